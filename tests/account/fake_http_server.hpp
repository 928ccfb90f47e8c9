#pragma once
// A small HTTP/1.1 (or HTTPS) server on 127.0.0.1 with a random port, for tests and benchmarks. Each
// connection is served on a thread of its own; the handler decides every reply.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::string path() const { return target.substr(0, target.find('?')); }
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before answering
  bool drop = false;                   // close the connection without an answer
  // Sends the headers (with the whole body's length) and only this many bytes of the body, then
  // waits `stall` and closes the connection: a reply cut off mid-transfer.
  std::optional<size_t> cut_at;
  std::chrono::milliseconds stall{0};
};

// The certificate and key a server presents (PEM texts).
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  // With `tls`, the server speaks HTTPS only.
  explicit HttpServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake
