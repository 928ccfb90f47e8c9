#pragma once
// URLs as browsers parse and write them (the WHATWG URL Standard): parsing against an optional
// base, host parsing with its IPv4 and IPv6 forms, and serialization.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace core::url {

struct Host {
  enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };
  Kind kind = Kind::Empty;
  // The serialized form: a lower-case ASCII domain, dotted IPv4, bracketed IPv6, an opaque host.
  std::string text;
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};
};

// Parses a host as the URL parser does: `special` for the schemes with their own host rules
// (http, https, ws, wss, ftp, file); otherwise the host is opaque unless it is bracketed IPv6.
Result<Host> parse_host(std::string_view input, bool special = true);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21), if any.
std::optional<uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<uint16_t> port;  // absent when it is the scheme's default
  bool opaque_path = false;
  std::string opaque;  // the path when `opaque_path`
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }
  std::string href(bool exclude_fragment = false) const;
  // "/a/b" for a hierarchical path, the opaque path as it is otherwise.
  std::string pathname() const;
  // The port given or else the scheme's default.
  std::optional<uint16_t> port_or_default() const;
};

// Parses `input` (UTF-8) against `base`. Failure is an ordinary outcome ("invalid URL: ...").
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// %XX sequences as the bytes they stand for; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// application/x-www-form-urlencoded bytes: letters, digits and *-._ kept, space as "+", every
// other byte %XX.
void append_form_urlencoded(std::string& out, std::string_view bytes);

}  // namespace core::url
