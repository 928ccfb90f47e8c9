#pragma once
// Running a task to its end from a test's thread.
#include <future>

#include "core/async/runtime.hpp"

namespace testing_support {

// Runs `task` on the shared runtime and waits for its value.
template <class T>
T run(core::async::Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  auto drive = [](core::async::Task<T> t, std::promise<T>* out) -> core::async::Task<void> {
    out->set_value(co_await std::move(t));
  };
  core::async::shared_runtime().spawn(drive(std::move(task), &done));
  return result.get();
}

inline void run(core::async::Task<void> task) {
  auto wrap = [](core::async::Task<void> t) -> core::async::Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  run(wrap(std::move(task)));
}

}  // namespace testing_support
