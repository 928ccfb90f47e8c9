#pragma once
// A channel that carries at most one value from one sender to one receiver. Dropping the sender
// without sending closes it, which the receiver sees as no value (a cancel signal needs no value).
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/task.hpp"

namespace core::async {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;    // sent or dropped
  bool receiver_alive = true;
  std::coroutine_handle<> waiter;
  Executor* waiter_ex = nullptr;

  void wake(std::unique_lock<std::mutex>& lock, bool here = false) {
    auto h = std::exchange(waiter, {});
    Executor* ex = here ? nullptr : waiter_ex;
    lock.unlock();
    if (h) resume_on(ex, h);
  }
};
}  // namespace detail

struct Unit {};

template <class T = Unit>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // False when the receiver is gone or a value was already sent.
  bool send(T v = T{}) { return deliver(std::move(v), false); }
  // As send(), but a waiting receiver goes on at once on this thread rather than on its executor,
  // for a sender that knows it may run the receiver's code here (and holds no lock it might need).
  bool send_here(T v = T{}) { return deliver(std::move(v), true); }

  bool receiver_dropped() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  bool deliver(T v, bool here) {
    if (!s_) return false;
    std::unique_lock lock(s_->mu);
    if (s_->sender_done || !s_->receiver_alive) return false;
    s_->value.emplace(std::move(v));
    s_->sender_done = true;
    s_->wake(lock, here);
    return true;
  }
  void close() {
    if (!s_) return;
    // Our reference goes only after the lock: it may be the last one, and the mutex lives in it.
    auto s = std::move(s_);
    std::unique_lock lock(s->mu);
    if (!s->sender_done) {
      s->sender_done = true;
      s->wake(lock);
    }
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T = Unit>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
  }

  struct Awaiter {
    detail::OneShotState<T>& s;
    bool await_ready() {
      std::lock_guard lock(s.mu);
      return s.sender_done;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(s.mu);
      if (s.sender_done) return false;
      s.waiter = h;
      s.waiter_ex = current_executor();
      return true;
    }
    std::optional<T> await_resume() {
      std::lock_guard lock(s.mu);
      return std::exchange(s.value, std::nullopt);
    }
  };
  // co_await rx: the value, or none when the sender was dropped without sending.
  Awaiter operator co_await() { return Awaiter{*s_}; }

  // Without waiting: whether the sender has sent or was dropped.
  bool ready() const {
    std::lock_guard lock(s_->mu);
    return s_->sender_done;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T = Unit>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace core::async
