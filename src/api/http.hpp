#pragma once
// One HTTP exchange without redirects on the API tool's shared client: a single libcurl multi
// loop on a thread of its own, whose connection pool every direct request shares. The request
// goes out exactly as given; the caller follows redirects itself.
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/task.hpp"

namespace api {

// The cancel signal of one request: firing it runs the registered hook once (which drops the
// connection), and later registrations run at once.
class CancelToken {
 public:
  void fire();
  bool fired() const;
  // Runs `hook` when the token fires (now if it already has); a new hook replaces the old one.
  void on_fire(std::function<void()> hook);
  void clear_hook();

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::function<void()> hook_;
};

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Proxy {
  std::string url;  // scheme, host and port only
  std::string username, password;
  bool reuse = true;  // false: the connection is closed after the exchange
};

struct Hop {
  std::string method;
  std::string url;      // absolute, without user info and fragment
  Headers headers;      // sent in this order with these names and values
  std::shared_ptr<const std::string> body;  // none: no body
  std::optional<Proxy> proxy;               // none: direct
  std::chrono::milliseconds timeout{1000};
  size_t body_limit = 0;  // bytes kept; the first chunk past it stops the transfer
};

struct HopResult {
  enum class Outcome { Done, Timeout, FailedBeforeHead, FailedInBody, Cancelled };
  Outcome outcome = Outcome::Done;
  std::string error;  // the client's text for the failures
  uint16_t status = 0;
  Headers headers;    // of the final response head, in arrival order
  std::chrono::steady_clock::time_point head_at{};
  std::string body;
  bool truncated = false;
};

class Client;

// co_await exchange(hop, token): the result; a fired token ends it at once as Cancelled.
class Exchange {
 public:
  Exchange(Hop hop, std::shared_ptr<CancelToken> token);
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  HopResult await_resume();

 private:
  Hop hop_;
  std::shared_ptr<CancelToken> token_;
  std::shared_ptr<struct Transfer> transfer_;
};

inline Exchange exchange(Hop hop, std::shared_ptr<CancelToken> token) {
  return Exchange(std::move(hop), std::move(token));
}

}  // namespace http
}  // namespace api
