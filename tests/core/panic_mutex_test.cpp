/*
 * Exercises the panic path and the poisoning mutex: a recorder swaps in a hook that collects each
 * reported failure, and core::run_guarded runs a task and returns a failure value when the task
 * panics or throws. A Mutex whose guard is still alive during such a failure is left poisoned, and
 * the death test checks that a plain lock() on it ends the process.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/mutex.hpp"
#include "core/panic.hpp"

namespace {

// Collects what the hook sees while a test runs, then puts the previous hook back.
class HookRecorder {
 public:
  // The previous hook is taken out, not copied, and the destructor hands it back. The installed
  // lambda captures this, so a recorder must stay where it was built until it is destroyed.
  HookRecorder() : previous_(core::take_panic_hook()) {
    core::set_panic_hook([this](const core::PanicInfo& i) { seen.push_back(i); });
  }
  ~HookRecorder() { core::set_panic_hook(std::move(previous_)); }
  std::vector<core::PanicInfo> seen;

 private:
  core::PanicHook previous_;
};

}  // namespace

TEST(Panic, IsReportedOnceAndStopsAtTheTaskBoundary) {
  HookRecorder rec;
  bool after = false;
  // The returned optional holds a value only when the task failed; unwinding out of panic is what
  // keeps the assignment to after from running.
  auto failure = core::run_guarded([&] {
    core::panic("broken invariant");
    after = true;
  });
  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(after);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].message, "broken invariant");
  EXPECT_EQ(rec.seen[0].file, "tests/core/panic_mutex_test.cpp");  // the path as recorded at build time
  EXPECT_GT(rec.seen[0].line, 0u);
}

TEST(Panic, OtherFailuresAtTheBoundaryAreReportedToo) {
  HookRecorder rec;
  EXPECT_TRUE(core::run_guarded([] { throw std::runtime_error("oops"); }).has_value());
  EXPECT_TRUE(core::run_guarded([] { throw 42; }).has_value());
  // A task that returns normally gives an empty optional and reports nothing, which is why three
  // calls leave exactly two recorded failures.
  EXPECT_FALSE(core::run_guarded([] {}).has_value());
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[0].message, "oops");
  // The thrown int has no what(), so run_guarded can report it but has no message to attach.
  EXPECT_FALSE(rec.seen[1].message.has_value());  // a failure without text
}

TEST(Mutex, AFailureWhileHeldPoisonsIt) {
  HookRecorder rec;
  core::Mutex<int> m(1);
  core::run_guarded([&] {
    // The guard is still alive when panic unwinds through it, which is what marks the mutex as
    // poisoned.
    auto g = m.lock();
    *g = 2;
    core::panic("half-way");
  });
  EXPECT_TRUE(m.is_poisoned());
  // On a poisoned mutex lock_unpoisoned hands back an empty optional instead of stopping the
  // process.
  EXPECT_FALSE(m.lock_unpoisoned().has_value());

  core::Mutex<int> fine(1);
  { *fine.lock() += 1; }
  EXPECT_FALSE(fine.is_poisoned());
  // The outer dereference opens the optional and the inner one opens the guard; the value is 1
  // plus the earlier increment, 2.
  EXPECT_EQ(**fine.lock_unpoisoned(), 2);
}

TEST(MutexDeathTest, LockingAPoisonedMutexStopsTheProcess) {
  // EXPECT_EXIT runs the block in a child process and requires exit code 101 with standard error
  // matching "poisoned".
  EXPECT_EXIT(
      {
        core::Mutex<int> m;
        core::run_guarded([&] {
          auto g = m.lock();
          core::panic("first");
        });
        m.lock();
      },
      ::testing::ExitedWithCode(101), "poisoned");
}
