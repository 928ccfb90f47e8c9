#pragma once
// A mutex whose lock is awaited by tasks; it may be held across awaits and is never poisoned.
#include <coroutine>
#include <deque>
#include <mutex>
#include <utility>

#include "core/async/task.hpp"

namespace core::async {

class AsyncMutex {
 public:
  class Lock {
   public:
    Lock() = default;
    explicit Lock(AsyncMutex* m) : m_(m) {}
    Lock(Lock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Lock& operator=(Lock&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Lock() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  struct LockAwaiter {
    AsyncMutex& m;
    bool await_ready() { return m.try_lock(); }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard g(m.mu_);
      if (!m.locked_) {
        m.locked_ = true;
        return false;
      }
      m.waiters_.push_back({h, current_executor()});
      return true;
    }
    Lock await_resume() { return Lock(&m); }
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // co_await m.lock() gives a Lock that releases on destruction.
  LockAwaiter lock() { return LockAwaiter{*this}; }

  bool try_lock() {
    std::lock_guard g(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Ownership passes straight to the first waiter, which resumes on its own executor.
  void unlock() {
    Waiter next;
    {
      std::lock_guard g(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = waiters_.front();
      waiters_.pop_front();
    }
    resume_on(next.ex, next.h);
  }

 private:
  struct Waiter {
    std::coroutine_handle<> h;
    Executor* ex = nullptr;
  };
  std::mutex mu_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace core::async
