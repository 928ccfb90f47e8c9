/*
 * Starts tasks that nobody awaits. drive() is an eager coroutine whose frame frees itself at its
 * end. It awaits the task on the calling thread until the first suspension, and passes any escaped
 * failure to on_failure.
 */
#include "core/async/task.hpp"

namespace core::async {

namespace {
thread_local Executor* t_current = nullptr;

struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    // Only on_failure itself throwing can reach this, since the await sits inside the try.
    void unhandled_exception() { std::terminate(); }
  };
};

Detached drive(Task<void> task, std::function<void(std::exception_ptr)> on_failure) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && on_failure) on_failure(failure);
}
}  // namespace

Executor* current_executor() { return t_current; }
void set_current_executor(Executor* ex) { t_current = ex; }

void start_detached(Task<void> task, std::function<void(std::exception_ptr)> on_failure) {
  drive(std::move(task), std::move(on_failure));
}

}  // namespace core::async
