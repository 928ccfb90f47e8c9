#pragma once
// The server side of one HTTP/2 connection, as bytes in and bytes out: the proxy feeds it what
// the client sent and writes back what it produces. Keeps no socket, so it stays free of the
// networking library.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace capture {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct H2Request {
  int32_t stream = 0;
  std::string method, scheme, authority, path;
  HeaderList headers;  // regular headers as received (names in lower case), pseudo-headers left out
  std::string body;
};

class H2ServerSession {
 public:
  H2ServerSession();
  ~H2ServerSession();
  H2ServerSession(const H2ServerSession&) = delete;
  H2ServerSession& operator=(const H2ServerSession&) = delete;

  // False on a protocol error: the connection is to be closed once the output is written.
  bool receive(std::string_view bytes);
  // The requests whose last frame arrived since the previous call, in that order.
  std::vector<H2Request> take_requests();
  // Answers a stream; a stream the client has reset meanwhile is skipped.
  void respond(int32_t stream, uint16_t status, const HeaderList& headers, std::string body);
  // What is to be sent now; empty when nothing is.
  std::string output();
  // False once both sides are done with the connection.
  bool alive() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace capture
