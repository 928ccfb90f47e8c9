#include "markdown/url.hpp"

#include <algorithm>
#include <vector>

#include "core/encoding.hpp"

namespace markdown::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

void percent_encode(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
    case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

std::string encode(std::string_view s, Set set) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) percent_encode(out, c);
    else out += ch;
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = core::hex_digit_value(s[i + 1]), lo = core::hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool is_single_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }
bool is_double_dot(std::string_view seg) {
  std::string l;
  for (char c : seg) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Splits a path on "/" and applies the dot segments onto `segments`.
void push_segments(std::vector<std::string>& segments, std::string_view path) {
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool last = slash == std::string_view::npos;
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.emplace_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
}

std::string join_path(const std::vector<std::string>& segments, Set set) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += encode(s, set);
  }
  return out.empty() ? "/" : out;
}

// The host of a special URL: percent-decoded, lower-cased; none when it holds a forbidden code point.
std::optional<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    std::string out;
    for (char c : raw) out += lower(c);
    return out;
  }
  std::string host = percent_decode(raw);
  std::string out;
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return std::nullopt;
    }
    out += lower(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string without_tabs_and_newlines(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::optional<std::string> scheme_of(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') {
      std::string scheme;
      for (char x : s.substr(0, i)) scheme += lower(x);
      return scheme;
    }
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> serialize(std::string_view s, const std::string& scheme) {
  std::string_view rest = s.substr(scheme.size() + 1);
  // Split off the fragment and the query first.
  std::optional<std::string_view> fragment, query;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (scheme == "mailto") {
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    std::string out = scheme + ":" + encode(rest, Set::C0);
    if (query) out += "?" + encode(*query, Set::Query);
    if (fragment) out += "#" + encode(*fragment, Set::Fragment);
    return out;
  }

  std::string body(rest);
  std::replace(body.begin(), body.end(), '\\', '/');
  size_t q = body.find('?');
  if (q != std::string::npos) {
    query = std::string_view(rest).substr(q + 1);
    body.resize(q);
  }
  size_t start = body.find_first_not_of('/');
  if (start == std::string::npos) return std::nullopt;  // no host
  std::string_view after(body);
  after.remove_prefix(start);
  size_t end = after.find('/');
  std::string_view authority = after.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : after.substr(end);

  std::string userinfo;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at), password;
    if (size_t colon = user.find(':'); colon != std::string_view::npos) {
      password = user.substr(colon + 1);
      user = user.substr(0, colon);
    }
    if (!user.empty() || !password.empty()) {
      userinfo = encode(user, Set::Userinfo);
      if (!password.empty()) userinfo += ":" + encode(password, Set::Userinfo);
      userinfo += "@";
    }
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority, port_text;
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host_text = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  std::string port;
  if (!port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return std::nullopt;
    size_t digits = port_text.find_first_not_of('0');
    std::string_view value = digits == std::string_view::npos ? "0" : port_text.substr(digits);
    if (value.size() > 5 || std::stoul(std::string(value)) > 65535) return std::nullopt;
    bool is_default = (scheme == "http" && value == "80") || (scheme == "https" && value == "443");
    if (!is_default) port = ":" + std::string(value);
  }
  std::vector<std::string> segments;
  if (!path.empty()) push_segments(segments, path.substr(1));
  std::string out = scheme + "://" + userinfo + *host + port + join_path(segments, Set::Path);
  if (query) out += "?" + encode(*query, Set::SpecialQuery);
  if (fragment) out += "#" + encode(*fragment, Set::Fragment);
  return out;
}

bool names_foreign_host(std::string_view href) {
  std::string s(href);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (!s.starts_with("//")) return false;
  std::string_view authority = std::string_view(s).substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return false;
  auto host = parse_host(authority);
  return !host || *host != "localhost";
}

std::optional<FileReference> resolve_file_reference(std::string_view href, std::string_view document_path) {
  if (names_foreign_host(href)) return std::nullopt;
  std::string s(href);
  std::replace(s.begin(), s.end(), '\\', '/');
  FileReference out;
  if (size_t h = s.find('#'); h != std::string::npos) s.resize(h);
  if (size_t q = s.find('?'); q != std::string::npos) {
    out.has_query = true;
    s.resize(q);
  }
  std::vector<std::string> segments;
  std::string_view doc = document_path;
  if (s.starts_with("//")) {
    // "//localhost/x" or "///x": a path from the root.
    std::string_view after = std::string_view(s).substr(2);
    size_t slash = after.find('/');
    if (slash != std::string_view::npos) push_segments(segments, after.substr(slash + 1));
  } else if (s.starts_with("/")) {
    push_segments(segments, std::string_view(s).substr(1));
  } else {
    // The document's own path is not percent-encoded: its "%" must stay as it is.
    std::string escaped;
    for (char c : doc.substr(1)) escaped += c == '%' ? std::string("%25") : std::string(1, c);
    push_segments(segments, escaped);
    if (!s.empty()) {
      segments.pop_back();  // the document's own name
      push_segments(segments, s);
    }
  }
  for (const auto& seg : segments) {
    std::string decoded = percent_decode(seg);
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    out.path += '/';
    out.path += decoded;
  }
  if (out.path.empty()) out.path = "/";
  return out;
}

}  // namespace markdown::url
