#pragma once
// Loopback listeners that misbehave on purpose: one that never accepts, one that accepts and
// answers every connection with fixed bytes (after the peer's first bytes, or at once when it
// speaks first), then closes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {

class LoopbackListener {
 public:
  // With `reply` none, connections are left in the backlog and never accepted.
  explicit LoopbackListener(std::optional<std::string> reply = std::nullopt, bool speaks_first = false)
      : reply_(std::move(reply)), speaks_first_(speaks_first) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (reply_) thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[512];
      pollfd q{c, POLLIN, 0};
      if (!speaks_first_ && ::poll(&q, 1, 2000) > 0) (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, reply_->data(), reply_->size(), MSG_NOSIGNAL);
      // Let the peer read it before the close.
      if (speaks_first_ && ::poll(&q, 1, 2000) > 0) (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::optional<std::string> reply_;
  bool speaks_first_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
