#pragma once
// The shared multi-threaded runtime that asynchronous commands and background tasks run on, with
// timers and a separate pool for blocking work.
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/async/task.hpp"

namespace boost::asio {
class io_context;
}

namespace core::async {

class Runtime final : public Executor {
 public:
  Runtime(unsigned threads, unsigned blocking_threads);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void post(std::function<void()> fn) override;
  // Calls `fn` on a runtime thread after `delay`.
  void after(std::chrono::nanoseconds delay, std::function<void()> fn);
  void post_blocking(std::function<void()> fn);
  // The event loop under the runtime, for the few networking files that need sockets and timers.
  boost::asio::io_context& io_context();

  // Runs `task` on the runtime; a failure escaping it is reported as a panic and ends that task only.
  void spawn(Task<void> task);

  // Waits until every spawned task and posted job has finished, then stops the threads.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide runtime, created on first use.
Runtime& shared_runtime();

// co_await sleep_for(rt, 10ms)
struct SleepFor {
  Runtime& rt;
  std::chrono::nanoseconds delay;
  bool await_ready() const noexcept { return delay.count() <= 0; }
  void await_suspend(std::coroutine_handle<> h) { rt.after(delay, [h] { h.resume(); }); }
  void await_resume() const noexcept {}
};
inline SleepFor sleep_for(Runtime& rt, std::chrono::nanoseconds d) { return {rt, d}; }

// co_await blocking(rt, [] { return read_file(); }): runs on the blocking pool, resumes on the runtime.
template <class F>
struct Blocking {
  using R = std::invoke_result_t<F&>;
  Runtime& rt;
  F fn;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    rt.post_blocking([this, h] {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result = true;
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      rt.post([h] { h.resume(); });
    });
  }
  R await_resume() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }
};
template <class F>
Blocking<F> blocking(Runtime& rt, F fn) {
  return Blocking<F>{rt, std::move(fn)};
}

}  // namespace core::async
