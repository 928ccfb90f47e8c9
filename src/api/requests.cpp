#include "api/requests.hpp"

#include <coroutine>
#include <mutex>

#include "api/request.hpp"
#include "core/random.hpp"

namespace api {

using core::async::Task;
using records::ApiResponse;

namespace {

// Whichever of the request and the cancel signal is ready first decides; when both are ready
// at a wake-up, a coin decides, so neither has priority.
class Race {
 public:
  void finish(core::Result<ApiResponse> r) {
    std::unique_lock lock(mu_);
    result_.emplace(std::move(r));
    wake(lock);
  }
  void cancel() {
    std::unique_lock lock(mu_);
    cancelled_ = true;
    wake(lock);
  }

  struct Awaiter {
    Race& race;
    bool await_ready() {
      std::lock_guard g(race.mu_);
      return race.ready();
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard g(race.mu_);
      if (race.ready()) return false;
      race.waiter_ = h;
      race.waiter_ex_ = core::async::current_executor();
      return true;
    }
    // The request's result, or none when the cancel won.
    std::optional<core::Result<ApiResponse>> await_resume() {
      std::lock_guard g(race.mu_);
      bool take_result = race.result_.has_value();
      if (race.result_ && race.cancelled_) {
        unsigned char coin = 0;
        core::random_bytes(&coin, 1);
        take_result = coin & 1;
      }
      if (!take_result) return std::nullopt;
      return std::move(race.result_);
    }
  };
  Awaiter wait() { return Awaiter{*this}; }

 private:
  bool ready() const { return result_.has_value() || cancelled_; }
  void wake(std::unique_lock<std::mutex>& lock) {
    auto h = std::exchange(waiter_, {});
    auto* ex = waiter_ex_;
    lock.unlock();
    if (!h) return;
    // Resumed in place when already on its executor: one hand-off less per request.
    if (ex && ex != core::async::current_executor()) {
      core::async::resume_on(ex, h);
    } else {
      h.resume();
    }
  }
  std::mutex mu_;
  std::optional<core::Result<ApiResponse>> result_;
  bool cancelled_ = false;
  std::coroutine_handle<> waiter_;
  core::async::Executor* waiter_ex_ = nullptr;
};

Task<void> run_request(core::async::Runtime& rt, records::ApiRequestInput input, std::shared_ptr<CancelToken> token,
                       std::shared_ptr<Race> race) {
  auto r = co_await execute_api_request(rt, std::move(input), std::move(token));
  race->finish(std::move(r));
}

Task<void> watch_cancel(core::async::OneShotReceiver<> rx, std::shared_ptr<Race> race) {
  // A send and a dropped sender both end the wait.
  co_await rx;
  race->cancel();
}

}  // namespace

Task<core::Result<ApiResponse>> send_api_request(core::async::Runtime& rt, ApiRequests& requests,
                                                 records::ApiRequestInput input, std::string request_id) {
  if (request_id.empty() || request_id.size() > kMaxRequestIdBytes) co_return core::err("无效的请求标识");
  auto [tx, rx] = core::async::oneshot();
  uint64_t serial;
  core::async::OneShotSender<> earlier(nullptr);
  {
    auto lock = co_await requests.mu.lock();
    serial = requests.next_serial++;
    auto it = requests.entries.find(request_id);
    if (it != requests.entries.end()) {
      earlier = std::move(it->second.cancel);
      it->second = {serial, std::move(tx)};
    } else {
      requests.entries.emplace(request_id, ApiRequests::Entry{serial, std::move(tx)});
    }
  }
  earlier.send();

  auto race = std::make_shared<Race>();
  auto token = std::make_shared<CancelToken>();
  core::async::start_detached(watch_cancel(std::move(rx), race), [](std::exception_ptr) {});
  core::async::start_detached(run_request(rt, std::move(input), token, race), [race](std::exception_ptr) {
    race->finish(core::err("请求失败：unexpected failure"));
  });
  auto outcome = co_await race->wait();
  // Losing to the cancel drops the request now: its connection closes, a file read is abandoned.
  if (!outcome) token->fire();

  core::async::OneShotSender<> own(nullptr);
  {
    auto lock = co_await requests.mu.lock();
    auto it = requests.entries.find(request_id);
    if (it != requests.entries.end() && it->second.serial == serial) {
      own = std::move(it->second.cancel);
      requests.entries.erase(it);
    }
  }
  // The watcher ends here on this thread: dropping the sender would post its wake-up to another.
  own.send_here();
  if (!outcome) co_return core::err("请求已取消");
  co_return std::move(*outcome);
}

Task<void> cancel_api_request(ApiRequests& requests, std::string request_id) {
  core::async::OneShotSender<> tx(nullptr);
  {
    auto lock = co_await requests.mu.lock();
    auto it = requests.entries.find(request_id);
    if (it == requests.entries.end()) co_return;
    tx = std::move(it->second.cancel);
    requests.entries.erase(it);
  }
  tx.send();
}

}  // namespace api
