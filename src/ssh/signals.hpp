#pragma once
// The wake-up of a session task and the signals that reach it. The task sleeps on one Wakeup;
// every source it serves (stop, input, acknowledgement, engine results) pokes it, and the task then
// looks at its sources without waiting, so that no source has a fixed priority.
#include <coroutine>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/async/task.hpp"

namespace ssh {

class Wakeup {
 public:
  // Any thread; a poke while nobody sleeps is kept for the next wait.
  void notify() {
    std::coroutine_handle<> h;
    core::async::Executor* ex = nullptr;
    {
      std::lock_guard g(mu_);
      pending_ = true;
      h = std::exchange(waiter_, {});
      ex = ex_;
    }
    if (h) core::async::resume_on(ex, h);
  }

  struct Awaiter {
    Wakeup& w;
    bool here = false;
    bool await_ready() {
      std::lock_guard g(w.mu_);
      return std::exchange(w.pending_, false);
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard g(w.mu_);
      if (std::exchange(w.pending_, false)) return false;
      w.waiter_ = h;
      w.ex_ = here ? nullptr : core::async::current_executor();
      return true;
    }
    void await_resume() {
      std::lock_guard g(w.mu_);
      w.pending_ = false;
    }
  };
  // co_await wakeup.wait(): returns after the next poke (or at once when one is pending).
  Awaiter wait() { return Awaiter{*this}; }
  // As wait(), but the poke resumes the waiter on the poking thread, at once: for a waiter that
  // only hands on what it is woken for and never blocks.
  Awaiter wait_here() { return Awaiter{*this, true}; }

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::coroutine_handle<> waiter_;
  core::async::Executor* ex_ = nullptr;
};

// Parks coroutines until some condition may have changed; they look again when resumed.
class WaitList {
 public:
  void park(std::coroutine_handle<> h) { waiters_.push_back({h, core::async::current_executor()}); }
  // Called with the guarding lock held; the resumptions run after it is released, on the executors.
  std::vector<std::pair<std::coroutine_handle<>, core::async::Executor*>> take() { return std::move(waiters_); }
  static void resume(std::vector<std::pair<std::coroutine_handle<>, core::async::Executor*>> ws) {
    for (auto& [h, ex] : ws) {
      if (ex) {
        ex->post([h] { h.resume(); });
      } else {
        h.resume();
      }
    }
  }

 private:
  std::vector<std::pair<std::coroutine_handle<>, core::async::Executor*>> waiters_;
};

}  // namespace ssh
