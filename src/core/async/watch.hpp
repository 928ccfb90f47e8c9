/*
 * Shares one value between a WatchSender and any number of WatchReceivers through a mutex-guarded
 * state that counts versions. Each send replaces the value, bumps the version and wakes every
 * waiter. Each receiver remembers the version it last accepted, and changed() waits until the
 * count moves or the sender is destroyed. Values are handed out as copies taken under the lock.
 */
#pragma once
// A value that one side updates and many sides watch: each receiver can wait until the value
// changes after the version it last saw.
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/async/task.hpp"

namespace core::async {

namespace detail {
template <class T>
struct WatchState {
  std::mutex mu;
  T value;
  uint64_t version = 0;
  bool closed = false;
  struct Waiter {
    std::coroutine_handle<> h;
    Executor* ex;
  };
  std::vector<Waiter> waiters;

  explicit WatchState(T v) : value(std::move(v)) {}
  void wake_all(std::unique_lock<std::mutex>& lock) {
    // Waiters are moved out and resumed only after unlocking, so a coroutine resumed inline on
    // this thread can lock the state again without deadlocking.
    auto ws = std::move(waiters);
    waiters.clear();
    lock.unlock();
    for (auto& w : ws) resume_on(w.ex, w.h);
  }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    // Starting from the current version means a new receiver counts only later sends as changes.
    seen_ = s_->version;
  }

  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }

  struct Changed {
    WatchReceiver& r;
    // Closed stays true, so once the sender is gone changed() never waits again.
    bool fresh(detail::WatchState<T>& s) const { return s.version != r.seen_ || s.closed; }
    bool await_ready() {
      std::lock_guard lock(r.s_->mu);
      return fresh(*r.s_);
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(r.s_->mu);
      if (fresh(*r.s_)) return false;
      r.s_->waiters.push_back({h, current_executor()});
      return true;
    }
    // True when the value changed; false when the sender is gone and nothing changed.
    bool await_resume() {
      std::lock_guard lock(r.s_->mu);
      // Several sends between two waits collapse into one change. With seen_ at 3 and two sends,
      // version is 5, this returns true once and seen_ becomes 5, so the earlier value is never
      // seen.
      if (r.s_->version != r.seen_) {
        r.seen_ = r.s_->version;
        return true;
      }
      return false;
    }
  };
  Changed changed() { return Changed{*this}; }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() {
    // A moved-from sender has no state; otherwise closing wakes all waiters, so none waits for a
    // send that cannot come.
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    s_->closed = true;
    s_->wake_all(lock);
  }

  void send(T v) {
    std::unique_lock lock(s_->mu);
    s_->value = std::move(v);
    ++s_->version;
    s_->wake_all(lock);
  }
  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace core::async
