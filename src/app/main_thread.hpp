#pragma once
// Hopping from a task to the main thread and back: the job runs on the main thread, the task
// waits without blocking a thread and resumes on its runtime.
#include <memory>
#include <optional>
#include <type_traits>

#include "app/app_handle.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/task.hpp"

namespace app {

// The job's result, or none when the main thread dropped the job without running it (the event
// loop has ended). The job may refer to the awaiting task's locals: the task outlives it.
template <class F>
core::async::Task<std::optional<std::invoke_result_t<F&>>> on_main_thread(AppHandle& app, F job) {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = core::async::oneshot<R>();
  // The job alone holds the sender, so that a job dropped unrun closes the channel.
  app.main_thread().post([sender = std::make_shared<core::async::OneShotSender<R>>(std::move(tx)),
                          job = std::make_shared<F>(std::move(job))] { sender->send((*job)()); });
  co_return co_await rx;
}

}  // namespace app
