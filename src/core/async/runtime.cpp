/*
 * Runs the executor on a Boost.Asio io_context served by a fixed set of threads, with a separate
 * asio thread pool for blocking work. Posted jobs, timers and spawned tasks all enter the
 * io_context queue. Each loop thread registers the runtime as its current executor, so awaiters
 * that capture current_executor() resume back onto these threads.
 */
#include "core/async/runtime.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/panic.hpp"

namespace core::async {

namespace asio = boost::asio;

struct Runtime::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while the queue is empty; shutdown() drops it so the threads
  // leave once the queued work is done.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  asio::thread_pool blocking_pool;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};

  explicit Impl(unsigned blocking_threads) : blocking_pool(blocking_threads) {}
};

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads == 0 ? 1 : blocking_threads)) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([this] {
      set_current_executor(this);
      impl_->io.run();
      set_current_executor(nullptr);
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // The exchange lets only the first call do the work, so an explicit shutdown() followed by the
  // destructor stops and joins only once.
  if (impl_->stopped.exchange(true)) return;
  impl_->work.reset();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->blocking_pool.join();
}

void Runtime::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void Runtime::after(std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  // The handler owns a copy of the shared timer, which keeps the timer alive until it fires.
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
}

boost::asio::io_context& Runtime::io_context() { return impl_->io; }

void Runtime::post_blocking(std::function<void()> fn) { asio::post(impl_->blocking_pool, std::move(fn)); }

void Runtime::spawn(Task<void> task) {
  // Move the task into the job; the job starts it on a runtime thread.
  auto holder = std::make_shared<std::optional<Task<void>>>(std::move(task));
  // Task is move-only but std::function needs a copyable callable, hence the shared holder that
  // the job moves the task out of.
  post([holder] {
    start_detached(std::move(**holder), [](std::exception_ptr failure) {
      run_guarded([&] { std::rethrow_exception(failure); });
    });
  });
}

// hardware_concurrency() may report zero; the max still gives at least two loop threads.
Runtime& shared_runtime() {
  // Never destroyed: tasks may still wait on timers when the process ends.
  static Runtime* rt = new Runtime(std::max(2u, std::thread::hardware_concurrency()), 4);
  return *rt;
}

}  // namespace core::async
