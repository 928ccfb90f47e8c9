/*
 * Exercises the async runtime: mutual exclusion by AsyncMutex across awaits and threads, one-shot
 * delivery and dropped ends, watch change notification up to the sender's end, blocking work on
 * separate threads, and failures reported through the panic hook. Each test drives coroutines by
 * spawning them on a Runtime and waiting on a std::latch from the plain test thread; block_on
 * wraps that pattern. Tests that install a panic hook first take the previous one and put it back
 * at the end, so later tests see the hook they expect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async/async_mutex.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/runtime.hpp"
#include "core/async/watch.hpp"
#include "core/panic.hpp"

using namespace core::async;
using namespace std::chrono_literals;

namespace {

// Runs `body` on the runtime and waits for it on this thread.
template <class F>
void block_on(Runtime& rt, F body) {
  // The latch is the only way the calling thread learns the coroutine has finished.
  std::latch done(1);
  // body and done are coroutine parameters, not captures, because a coroutine frame copies its
  // parameters but not the captures of a lambda, and the lambda object dies at the end of this
  // statement while the task keeps running.
  rt.spawn([](F body, std::latch& done) -> Task<void> {
    co_await body();
    done.count_down();
  }(std::move(body), done));
  // Blocks this plain thread, not a runtime thread, until the task counts down, so `done` outlives
  // its last use inside the task.
  done.wait();
}

}  // namespace

TEST(AsyncMutex, ExcludesAcrossAwaitsAndThreads) {
  // Several runtime threads, so the tasks contend for the mutex from different threads at once.
  Runtime rt(4, 1);
  AsyncMutex m;
  // Counts the tasks inside the critical section; any value other than 0 on entry means two tasks
  // held the lock together.
  std::atomic<int> holders{0};
  // A plain int read and written non-atomically; a lost update would leave the total below 16 ×
  // 200 = 3200.
  int counter = 0;  // guarded by m only
  constexpr int kTasks = 16, kRounds = 200;
  std::latch done(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    rt.spawn([](Runtime& rt, AsyncMutex& m, std::atomic<int>& holders, int& counter, std::latch& done) -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        // The returned guard releases the mutex when it goes out of scope at the end of each
        // round.
        auto lock = co_await m.lock();
        EXPECT_EQ(holders.fetch_add(1), 0);
        int seen = counter;
        // Rounds 0, 50, 100 and 150 suspend while holding the lock, so other tasks run and try to
        // lock meanwhile.
        if (i % 50 == 0) co_await sleep_for(rt, 100us);  // held across an await
        counter = seen + 1;
        // Drops the count before the guard is destroyed, so the next holder sees 0.
        holders.fetch_sub(1);
      }
      done.count_down();
    }(rt, m, holders, counter, done));
  }
  done.wait();
  EXPECT_EQ(counter, kTasks * kRounds);
  // With every guard gone the mutex must be free again; a leaked lock would make try_lock fail.
  EXPECT_TRUE(m.try_lock());
}

TEST(OneShot, DeliversOnceOrReportsTheDroppedSide) {
  Runtime rt(2, 1);
  {
    // Each block makes its own sender/receiver pair.
    auto [tx, rx] = oneshot<int>();
    // The sender moves to another thread; the 2 ms pause makes it likely that the receiver is
    // already suspended when the value arrives.
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(2ms);
      EXPECT_TRUE(tx.send(7));
      // A second send fails once a value has been delivered.
      EXPECT_FALSE(tx.send(8));
    });
    std::optional<int> got;
    block_on(rt, [&]() -> Task<void> { got = co_await rx; });
    sender.join();
    EXPECT_EQ(got, 7);
  }
  {
    auto [tx, rx] = oneshot<>();
    // Starts engaged, so the check below shows that the await itself produced an empty optional.
    std::optional<Unit> got{Unit{}};
    // The thread owns the sender and destroys it without sending, which the receiver sees as
    // nullopt.
    std::thread dropper([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(2ms); });
    block_on(rt, [&]() -> Task<void> { got = co_await rx; });
    dropper.join();
    EXPECT_FALSE(got.has_value());
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_dropped());
    EXPECT_FALSE(tx.send(1));
  }
  {
    // The sender outlives the receiver after sending: it holds the last reference to the state.
    auto [tx, rx] = oneshot<int>();
    // Held on the heap so `reset` can destroy it after the receiver; this case has no assertion
    // and checks only that this order of destruction completes.
    auto sender = std::make_unique<OneShotSender<int>>(std::move(tx));
    EXPECT_TRUE(sender->send(3));
    { auto gone = std::move(rx); }
    sender.reset();
  }
}

TEST(Watch, ReceiversSeeChangesAndTheEnd) {
  Runtime rt(2, 1);
  // Starts at 0; the receiver below is copied into the task as a parameter.
  auto [tx, rx] = watch<int>(0);
  auto sender = std::make_unique<WatchSender<int>>(std::move(tx));
  std::vector<int> seen;
  std::latch done(1);
  // changed() yields true for each new value it sees and false once the sender is gone, which ends
  // the loop; values sent in quick succession can be skipped, so only the last value and the order
  // are checked.
  rt.spawn([](WatchReceiver<int> rx, std::vector<int>& seen, std::latch& done) -> Task<void> {
    while (co_await rx.changed()) seen.push_back(rx.borrow());
    done.count_down();
  }(rx, seen, done));
  for (int i = 1; i <= 3; ++i) {
    sender->send(i);
    std::this_thread::sleep_for(2ms);
  }
  // Dropping the sender is what makes the receiver's loop end.
  sender.reset();
  done.wait();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 3);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(Runtime, BlockingWorkRunsOffTheRuntimeAndFailuresEndOneTask) {
  Runtime rt(2, 2);
  std::thread::id runtime_thread, blocking_thread;
  int value = 0;
  block_on(rt, [&]() -> Task<void> {
    runtime_thread = std::this_thread::get_id();
    // The lambda runs on a blocking-pool thread and its result, 41 + 1 = 42, comes back through
    // the await.
    value = co_await blocking(rt, [&] {
      blocking_thread = std::this_thread::get_id();
      return 41 + 1;
    });
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(runtime_thread, blocking_thread);

  // Removes the current hook and keeps it to restore at the end.
  auto previous = core::take_panic_hook();
  std::atomic<int> reported{0};
  core::set_panic_hook([&](const core::PanicInfo&) { ++reported; });
  rt.spawn([]() -> Task<void> {
    // A co_await is needed to make the lambda a coroutine; suspend_never does not actually
    // suspend.
    co_await std::suspend_never{};
    // The exception ends only this task; the runtime reports it through the panic hook.
    throw std::runtime_error("task failure");
  }());
  block_on(rt, []() -> Task<void> { co_return; });  // the runtime still serves tasks
  // The report may arrive after the other task finishes, so this polls for up to about 100 ms.
  for (int i = 0; i < 100 && reported == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reported.load(), 1);
  core::set_panic_hook(std::move(previous));
}

TEST(Runtime, AFailingJobTimerOrBlockingCallIsReportedAndTheRuntimeGoesOn) {
  Runtime rt(1, 1);
  auto previous = core::take_panic_hook();
  std::mutex mu;
  std::vector<std::string> reasons;
  // Called from the runtime thread and the blocking thread, possibly at once, hence the mutex.
  core::set_panic_hook([&](const core::PanicInfo& i) {
    std::lock_guard lock(mu);
    // A report without a message is recorded as an empty string.
    reasons.push_back(i.message.value_or(""));
  });
  // One failure each from a posted job, a timer and a blocking call.
  rt.post([] { throw std::runtime_error("job"); });
  rt.after(1ms, [] { throw std::runtime_error("timer"); });
  rt.post_blocking([] { throw std::runtime_error("blocking"); });
  // The one runtime thread and the one blocking thread still serve work afterwards.
  std::latch served(2);
  // 20 ms puts this timer well after the failing 1 ms one on the single runtime thread.
  rt.after(20ms, [&] { served.count_down(); });
  rt.post_blocking([&] { served.count_down(); });
  // With one thread of each kind, both count-downs mean each thread got past its failing work.
  served.wait();
  core::set_panic_hook(std::move(previous));
  // Reports come from two threads in no fixed order, so they are compared sorted.
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<std::string>{"blocking", "job", "timer"}));
}
