#pragma once
// A blocking mutex around a value that becomes unusable (poisoned) when a failure unwinds while it
// is held, so that nobody goes on with half-changed state.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include "core/panic.hpp"

namespace core {

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(o.m_), entry_(o.entry_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!m_) return;
      if (std::uncaught_exceptions() > entry_) m_->poisoned_.store(true);
      m_->mu_.unlock();
    }
    T& operator*() { return m_->value_; }
    T* operator->() { return &m_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* m) : m_(m), entry_(std::uncaught_exceptions()) {}
    Mutex* m_;
    int entry_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}

  // A poisoned lock is a broken invariant: the process stops.
  Guard lock(SourceLocation loc = SourceLocation::current()) {
    mu_.lock();
    if (poisoned_.load()) {
      mu_.unlock();
      fatal("a lock was found poisoned: a failure happened while it was held", loc);
    }
    return Guard(this);
  }

  // For callers that answer a poisoned lock with an error of their own.
  std::optional<Guard> lock_unpoisoned() {
    mu_.lock();
    if (poisoned_.load()) {
      mu_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace core
