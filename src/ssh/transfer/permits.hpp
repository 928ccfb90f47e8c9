#pragma once
// A counting semaphore for tasks that grants its permits strictly in the order they were asked for.
#include <coroutine>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "core/async/task.hpp"

namespace ssh::transfer {

class FairSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(FairSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->give_back();
    }
    bool owns() const { return s_ != nullptr; }

   private:
    FairSemaphore* s_ = nullptr;
  };

  struct Acquire {
    FairSemaphore& s;
    bool await_ready() { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard g(s.mu_);
      // A free permit goes to a newcomer only when nobody is queued ahead of it.
      if (s.available_ > 0 && s.waiters_.empty()) {
        --s.available_;
        return false;
      }
      s.waiters_.push_back({h, core::async::current_executor()});
      return true;
    }
    Permit await_resume() { return Permit(&s); }
  };

  explicit FairSemaphore(size_t permits) : available_(permits) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  // co_await sem.acquire() gives a Permit that is returned on destruction.
  Acquire acquire() { return Acquire{*this}; }

  size_t available() {
    std::lock_guard g(mu_);
    return available_;
  }

 private:
  struct Waiter {
    std::coroutine_handle<> h;
    core::async::Executor* ex = nullptr;
  };
  // A returned permit passes straight to the oldest waiter.
  void give_back() {
    Waiter next;
    {
      std::lock_guard g(mu_);
      if (waiters_.empty()) {
        ++available_;
        return;
      }
      next = waiters_.front();
      waiters_.pop_front();
    }
    core::async::resume_on(next.ex, next.h);
  }

  std::mutex mu_;
  size_t available_;
  std::deque<Waiter> waiters_;
};

}  // namespace ssh::transfer
