#pragma once
// One HTTP exchange without redirects on a libcurl multi client that lives on an event loop's
// threads: a request goes out on the thread that starts it and completes on the loop thread that
// sees its answer, with no thread of the client's own in between. The shared direct client runs
// on the shared runtime and its connection pool serves every direct request. The request goes out
// exactly as given; the caller follows redirects itself.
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

namespace boost::asio {
class io_context;
}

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

class ClientImpl;

// A client whose sockets and timers are driven by the threads that run `io`.
class Client {
 public:
  explicit Client(boost::asio::io_context& io);
  // Call after `io` has stopped running, or never (the shared client lives to the end).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // `done` runs once with the result: on a thread of `io`, or on the caller's thread for a
  // transfer that ends before it goes out. A fired token ends it at once as Cancelled.
  void start(Hop hop, std::shared_ptr<CancelToken> token, std::function<void(HopResult)> done);
  // Ends every transfer under way as Cancelled; later ones end so at once.
  void shutdown();

 private:
  friend class Exchange;
  std::shared_ptr<ClientImpl> impl_;
};

// The shared direct client, on the shared runtime, built on first use.
Client& direct_client();

// co_await exchange(hop, token): the result; a fired token ends it at once as Cancelled. It
// resumes on the awaiting coroutine's executor, in place when the answer arrives there.
class Exchange {
 public:
  Exchange(Client& client, Hop hop, std::shared_ptr<CancelToken> token);
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  HopResult await_resume();

 private:
  Client& client_;
  Hop hop_;
  std::shared_ptr<CancelToken> token_;
  std::shared_ptr<struct Transfer> transfer_;
};

inline Exchange exchange(Hop hop, std::shared_ptr<CancelToken> token) {
  return Exchange(direct_client(), std::move(hop), std::move(token));
}

}  // namespace http
}  // namespace api
