#pragma once
// A lazily started coroutine that produces one value, and the executor interface tasks resume on.
// Kept free of the networking library so that command code compiles quickly.
#include <coroutine>
#include <exception>
#include <functional>
#include <utility>
#include <variant>

namespace core::async {

// Where work runs. Implemented by the shared runtime (and by test executors).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> fn) = 0;
};

// The executor whose thread is running now, or nullptr outside any.
Executor* current_executor();
void set_current_executor(Executor* ex);

// Resumes `h` on `ex` when given, else at once on this thread.
inline void resume_on(Executor* ex, std::coroutine_handle<> h) {
  if (ex) {
    ex->post([h] { h.resume(); });
  } else {
    h.resume();
  }
}

template <class T = void>
class [[nodiscard]] Task;

namespace detail {

struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    auto c = h.promise().continuation;
    return c ? c : std::noop_coroutine();
  }
  void await_resume() noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
};

// What a finished task leaves behind: its value or its failure.
template <class T>
struct ValuePromise : PromiseBase {
  std::variant<std::monostate, T, std::exception_ptr> result;
  template <class U>
  void return_value(U&& v) {
    result.template emplace<1>(std::forward<U>(v));
  }
  void unhandled_exception() { result.template emplace<2>(std::current_exception()); }
  T take() {
    if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
    return std::move(std::get<1>(result));
  }
};

template <>
struct ValuePromise<void> : PromiseBase {
  std::exception_ptr error;
  void return_void() {}
  void unhandled_exception() { error = std::current_exception(); }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::ValuePromise<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> cont) noexcept {
    h_.promise().continuation = cont;
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// Starts `task` now on this thread and lets it run to its end on its own; `on_failure` gets any
// failure that escapes it.
void start_detached(Task<void> task, std::function<void(std::exception_ptr)> on_failure);

// Moves the awaiting coroutine onto `ex`.
struct ScheduleOn {
  Executor& ex;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { ex.post([h] { h.resume(); }); }
  void await_resume() const noexcept {}
};

}  // namespace core::async
