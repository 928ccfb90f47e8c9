#pragma once
// An echo server on 127.0.0.1 with a random port that speaks HTTP/2 (over TLS, chosen by ALPN),
// HTTP/1.1 and WebSocket, for tests of clients and proxies that must carry all three. Every
// request is answered 200 with the body "<method> <path> <body>" and the header "x-protocol"
// naming the protocol it came over; "?delay=<ms>" in the path holds that answer back, so answers
// on one HTTP/2 connection can overtake each other. A WebSocket upgrade is accepted and every
// message is sent back as it came. One thread per connection, blocking sockets.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace testing_support {

class EchoPeer {
 public:
  struct Tls {
    std::string cert_pem, key_pem;
  };
  explicit EchoPeer(std::optional<Tls> tls = std::nullopt);
  ~EchoPeer();
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  uint16_t port() const;
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A WebSocket client that reaches its server through an HTTP proxy: by an absolute-form upgrade
// request, or inside a CONNECT tunnel, with TLS in the tunnel when `ca_file` is given.
class WebSocketClient {
 public:
  struct Options {
    uint16_t proxy_port = 0;
    std::string authority;  // host:port of the server
    bool tunnel = false;
    std::string ca_file;  // TLS inside the tunnel, trusting this CA
    std::string path = "/ws";
  };
  explicit WebSocketClient(const Options& options);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The status of the upgrade's answer; 0 when none came.
  int status() const { return status_; }
  bool send_text(const std::string& text);
  // The next message; none on close, error or after 10 s.
  std::optional<std::string> receive();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
};

}  // namespace testing_support
