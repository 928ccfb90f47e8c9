#pragma once
// The plain capture proxy: CONNECT becomes an opaque tunnel, any other request goes on to its
// server with "Connection: close"; each exchange becomes an entry of the store. Bodies are relayed
// whole as they arrive; the entry keeps a capped copy. The networking stays behind this header.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/store.hpp"
#include "core/files.hpp"
#include "core/result.hpp"

namespace capture {

// A TCP listener bound to 127.0.0.1 on a port the system chose, handed to the proxy as it is.
struct BoundListener {
  core::UniqueFd fd;
  uint16_t port = 0;
};
core::Result<BoundListener> bind_loopback_listener();

class PlainProxy {
 public:
  virtual ~PlainProxy() = default;
  // Ends every connection at once and returns when none is served any more.
  virtual void stop() = 0;
};

class CaptureCa;

// `on_end` is called (on a thread of the proxy) with a text when the listener ends on its own.
// With `ca`, CONNECT tunnels are decrypted: the client gets a certificate for the host signed by
// `ca`, and each HTTP/1.1 request inside goes on to its server over TLS that trusts the public
// roots only.
core::Result<std::unique_ptr<PlainProxy>> start_plain_proxy(BoundListener listener, std::shared_ptr<CaptureStore> store,
                                                           std::function<void(const std::string&)> on_end,
                                                           std::shared_ptr<const CaptureCa> ca = nullptr);

// Exposed for tests.
struct RequestTarget {
  std::string method;
  std::string url;
  uint16_t port = 80;
};
RequestTarget parse_request_target(std::string_view request_line, std::string_view head_text);
std::optional<uint16_t> parse_response_status(std::string_view response);

struct ParsedUrl {
  std::string scheme, userinfo, host;  // host without brackets
  std::optional<uint16_t> port;        // as written
  std::string path, query;             // query without '?'
  std::optional<std::string> fragment;
  bool ipv6 = false;
  std::string text() const;  // normalised: lower-case scheme and host, no default port, "/" for no path
  uint16_t effective_port() const;
};
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace capture
