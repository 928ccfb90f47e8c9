#pragma once
// A minimal loopback client for tests of the automation transport: one HTTP request, or a
// WebSocket with masked text frames. Every read waits a bounded time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace testing_support {

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }

  void write_all(const std::string& s) {
    for (size_t done = 0; done < s.size();) {
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Up to `n` bytes, waiting at most `ms` (longer than the server's 5 s deadlines, so a close sent at
  // one still arrives on a loaded machine); empty at the end or on time-out.
  std::string read_some(size_t n, int ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    std::string buf(n, '\0');
    ssize_t got = ::recv(fd_, buf.data(), n, 0);
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buf;
  }
  bool read_exact(std::string& out, size_t n) {
    while (pending_.size() < n) {
      std::string more = read_some(65536);
      if (more.empty()) return false;
      pending_ += more;
    }
    out = pending_.substr(0, n);
    pending_.erase(0, n);
    return true;
  }

  // The status line's code and the whole head of the answer.
  int request(const std::string& head) {
    write_all(head);
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      std::string more = read_some(65536);
      if (more.empty()) break;
      pending_ += more;
    }
    size_t end = pending_.find("\r\n\r\n");
    response_head_ = pending_.substr(0, end);
    pending_.erase(0, end == std::string::npos ? pending_.size() : end + 4);
    if (response_head_.size() < 12) return 0;
    return std::stoi(response_head_.substr(9, 3));
  }
  std::string body() {
    for (std::string more; !(more = read_some(65536, 1000)).empty();) pending_ += more;
    return pending_;
  }
  const std::string& head() const { return response_head_; }

  void send_text(const std::string& text) {
    // One write, as a browser sends a frame: a head sent alone would hold the payload back for
    // the peer's delayed acknowledgement (about 40 ms of Nagle's wait).
    write_all(text_frame_head(text.size()) + masked(text));
  }
  // The head of a masked text frame that announces `length` payload bytes.
  static std::string text_frame_head(uint64_t length) {
    std::string f;
    f += static_cast<char>(0x81);
    if (length < 126) {
      f += static_cast<char>(0x80 | length);
    } else if (length < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>((length >> 8) & 0xff);
      f += static_cast<char>(length & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((length >> shift) & 0xff);
    }
    f.append(reinterpret_cast<const char*>(kMask), 4);
    return f;
  }
  static std::string masked(const std::string& text) {
    std::string out = text;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ kMask[i % 4]);
    return out;
  }
  // Whether the server ended the connection within `ms` (whatever it sent before is dropped).
  bool wait_closed(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  // The next frame: opcode and payload; opcode -1 when the socket ended.
  std::pair<int, std::string> read_frame() {
    std::string h;
    if (!read_exact(h, 2)) return {-1, ""};
    int opcode = h[0] & 0x0f;
    uint64_t len = h[1] & 0x7f;
    std::string ext;
    if (len == 126 && read_exact(ext, 2)) len = (uint8_t(ext[0]) << 8) | uint8_t(ext[1]);
    if (len == 127 && read_exact(ext, 8)) {
      len = 0;
      for (char c : ext) len = (len << 8) | uint8_t(c);
    }
    std::string payload;
    if (!read_exact(payload, len)) return {-1, ""};
    return {opcode, payload};
  }
  core::json::Value next_json() {
    auto [op, text] = read_frame();
    if (op != 1) return {{"opcode", op}, {"payload", text}};
    return core::json::parse(text).value();
  }
  bool connected() const { return ok_; }

 private:
  static constexpr unsigned char kMask[4] = {0x12, 0x34, 0x56, 0x78};
  int fd_ = -1;
  bool ok_ = false;
  std::string pending_;
  std::string response_head_;
};

inline std::string upgrade(const std::string& host, const std::string& origin, const std::string& path = "/ipc") {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  return r + "\r\n";
}

}  // namespace testing_support
