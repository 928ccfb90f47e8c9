#pragma once
// A raw HTTP/1.1 server on 127.0.0.1 with a random port, for tests that must see the bytes a
// client sends (request line, header order and case, body) and script the bytes it gets back
// (chunked, oversized, hanging, interim heads, anything malformed). One thread per connection;
// plain sockets, so it compiles fast.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct RawRequest {
  std::string request_line;  // "GET /a?x=1 HTTP/1.1"
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent: order, case, value bytes
  std::string body;                                          // chunked bodies decoded
  int connection = 0;                                        // which connection carried it (0, 1, ...)

  // The first value of a header, by name in any case.
  std::optional<std::string> header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

// What a script can do with its connection.
class RawConnection {
 public:
  virtual ~RawConnection() = default;
  virtual bool write(std::string_view bytes) = 0;
  // Waits until the client closes the connection or the server stops; true when the client closed.
  virtual bool wait_closed(std::chrono::milliseconds limit) = 0;
  virtual void close() = 0;
};

// A complete reply with Content-Length (unless the headers carry their own framing).
std::string http_reply(int status, std::string_view reason,
                       const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

class RawHttpServer {
 public:
  // Called for each request in turn; the connection stays open for the next one unless the
  // script closes it or the request asked to close.
  using Script = std::function<void(const RawRequest&, RawConnection&)>;
  explicit RawHttpServer(Script script);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  uint16_t port() const;
  std::string url(std::string_view path = "/") const;
  std::vector<RawRequest> requests() const;
  int connections() const;
  // When the client last closed a connection, if it ever did (for cancel tests).
  std::optional<std::chrono::steady_clock::time_point> last_client_close() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A forward proxy on 127.0.0.1: absolute-form requests are passed to their origin, CONNECT opens
// a tunnel. With credentials set, a request without the matching Proxy-Authorization gets 407.
class ForwardProxy {
 public:
  struct Seen {
    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  explicit ForwardProxy(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt);
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  uint16_t port() const;
  std::vector<Seen> seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
