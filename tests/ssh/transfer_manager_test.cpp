// The transfer manager's table, retirement, cancellation, progress throttle, permits and the run's
// admission, with a clock the test moves by hand.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "ssh/transfer/commit_context.hpp"
#include "ssh/transfer/manager.hpp"
#include "ssh/transfer/worker.hpp"
#include "support/run_task.hpp"

using namespace ssh::transfer;
using namespace std::chrono_literals;
using testing_support::run;

namespace {

// Wraps a void task in one that yields 0 and drives it through `run`, throwing the 0 away, so void
// operations such as the cancel calls can be awaited from plain test code.
void run_void(core::async::Task<void> t) {
  auto wrap = [](core::async::Task<void> t) -> core::async::Task<int> {
    co_await std::move(t);
    co_return 0;
  };
  (void)run(wrap(std::move(t)));
}

// A clock that moves only when told to: monotonic time is the instant of construction plus
// `offset`, so a test moves time by storing a new offset. Wall time stays fixed.
class HandClock final : public TransferClock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override { return base_ + offset.load(); }
  core::DateTime utc_now() override { return core::DateTime{1'700'000'000, 0}; }
  // Atomic so the test thread can store it while progress updates on other threads read it through
  // monotonic_now.
  std::atomic<std::chrono::nanoseconds> offset{0ns};

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
};

// Both owners carry the same label and differ only by their random id, so every wrong_owner check
// in these tests rests on the id alone.
const ssh::WindowOwner kOwner{"tool-ssh", core::Uuid::new_v4()};
const ssh::WindowOwner kOtherOwner{"tool-ssh", core::Uuid::new_v4()};

class TransferManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<HandClock> clock = std::make_shared<HandClock>();
  // Each test gets a fresh manager on the shared runtime, driven by the hand clock, plus one
  // session that `insert` uses unless told otherwise.
  TransferManager m = new_transfer_manager(core::async::shared_runtime(), clock);
  core::Uuid session = core::Uuid::new_v4();

  TransferItem item(std::string target = "/r/f") {
    TransferItem i;
    i.source = "/l/f";
    i.target = std::move(target);
    i.local_path = "/l/f";
    return i;
  }
  // Queues n copies of the same item in one call and returns their ids in insertion order. On
  // failure it records the failed expectation and returns an empty vector.
  std::vector<core::Uuid> insert(size_t n, const ssh::WindowOwner& owner = kOwner,
                                 std::optional<core::Uuid> in_session = {}) {
    std::vector<TransferItem> items(n, item());
    auto r = run(insert_transfer_tasks(m, owner, in_session.value_or(session), std::move(items)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<core::Uuid>{};
  }
  // Reads or changes the table under its lock.
  template <class F>
  auto with_state(F f) {
    // Captureless, with its arguments taken by value, so the coroutine frame holds its own copies.
    // The guard `g` stays alive until co_return, so `f` always runs with the table locked.
    auto t = [](TransferManager m, F f) -> core::async::Task<decltype(f(m.state->value))> {
      auto g = co_await m.state->lock.lock();
      co_return f(m.state->value);
    };
    return run(t(m, std::move(f)));
  }
  TransferStatus status(const core::Uuid& id) {
    // `at` throws if the id has already been evicted from the table, so callers ask only about ids
    // that are still there.
    return with_state([id](TransferState& st) { return st.tasks.at(id).task.status; });
  }
  void set_status(const core::Uuid& id, TransferStatus s) {
    // Writes the status directly, skipping the manager's own transition checks, to set up states
    // the tests need.
    with_state([&](TransferState& st) {
      st.tasks.at(id).task.status = s;
      return 0;
    });
  }
  bool cancel_raised(const core::Uuid& id) {
    // Reads the current value of the task's cancel signal without waiting on it.
    return with_state([id](TransferState& st) { return st.tasks.at(id).cancel_signal->borrow(); });
  }
  // Waits for spawned progress updates and runs to settle.
  template <class P>
  bool eventually(P p) {
    // 400 polls 5 ms apart give up after about two seconds. It returns as soon as `p` holds.
    for (int i = 0; i < 400; ++i) {
      if (p()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(TransferManagerTest, RetirementKeepsTheNewestHundredAndEvictsEachIdOnce) {
  // 101 tasks are retired in insertion order and the retired list keeps 100, so the oldest id
  // leaves both the list and the table.
  auto ids = insert(101);
  with_state([&](TransferState& st) {
    for (const auto& id : ids) retire_transfer_task(st, id);
    return 0;
  });
  with_state([&](TransferState& st) {
    EXPECT_EQ(st.tasks.size(), 100u);
    EXPECT_FALSE(st.tasks.contains(ids.front()));
    EXPECT_TRUE(st.tasks.contains(ids.back()));
    return 0;
  });
  // Once an id has been evicted, a progress update for it gets unknown_task instead of landing on
  // a stale row.
  auto p = run(set_transfer_progress(m, kOwner, ids.front(), 1, 1));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().code(), "unknown_task");

  // The same id twice: evicted when its first copy leaves the front; the second finds nothing.
  auto twice = insert(1).front();
  // Trace: the list is cleared, then `twice` is retired two times (2 entries) and 99 fresh ids are
  // added (101 entries). The first copy drops off the front and takes the task out of the table.
  // One more id pushes out the second copy, which finds no row, and the list stays at 100.
  with_state([&](TransferState& st) {
    st.finished.clear();
    retire_transfer_task(st, twice);
    retire_transfer_task(st, twice);
    for (int i = 0; i < 99; ++i) retire_transfer_task(st, core::Uuid::new_v4());
    EXPECT_FALSE(st.tasks.contains(twice));
    retire_transfer_task(st, core::Uuid::new_v4());
    EXPECT_EQ(st.finished.size(), 100u);
    return 0;
  });
}

TEST_F(TransferManagerTest, QueueLimitCountsUnfinishedTasksOfEveryOwner) {
  // 9990 unfinished tasks from another owner plus 11 more makes 10001, which is refused. After one
  // of them is completed, 9989 + 11 = 10000 is accepted, so the limit lies at exactly 10000
  // unfinished tasks across all owners.
  auto ids = insert(9990, kOtherOwner);
  EXPECT_EQ(run(insert_transfer_tasks(m, kOwner, session, std::vector<TransferItem>(11, item()))).error().code(),
            "queue_limit");
  // Finished tasks do not count.
  set_status(ids[0], TransferStatus::Completed);
  auto ok = run(insert_transfer_tasks(m, kOwner, session, std::vector<TransferItem>(11, item())));
  ASSERT_TRUE(ok.ok());
  // Every id from one insert call should share a single batch id, start Queued and carry the given
  // session.
  std::set<core::Uuid> batches;
  with_state([&](TransferState& st) {
    for (const auto& id : *ok) {
      const auto& t = st.tasks.at(id).task;
      batches.insert(t.batch_id);
      EXPECT_EQ(t.status, TransferStatus::Queued);
      EXPECT_EQ(t.session_id, session);
    }
    return 0;
  });
  EXPECT_EQ(batches.size(), 1u);
}

TEST_F(TransferManagerTest, ProgressIsThrottledAndOnlyLandsOnWorkingTasks) {
  auto id = insert(1).front();
  set_status(id, TransferStatus::Running);
  auto reporter = new_progress_reporter(m, kOwner, id);
  auto done = [&] { return with_state([id](TransferState& st) { return st.tasks.at(id).task.transferred_bytes; }); };

  // Trace on the hand clock: the report at 0 ms is published, and the reports at 50 ms and 99 ms
  // are both dropped. The report at 150 ms is published, so the gap needed since the last
  // published report is more than 99 ms and no more than 150 ms.
  report_transfer_progress(reporter, 10, 100);  // the first report is always published
  EXPECT_TRUE(eventually([&] { return done() == 10; }));
  clock->offset = 50ms;
  report_transfer_progress(reporter, 20, 100);  // dropped, not deferred
  clock->offset = 99ms;
  report_transfer_progress(reporter, 30, 100);
  // Leaves time for a deferred update to land, so its absence shows that dropped reports are
  // really gone.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(done(), 10u);
  clock->offset = 150ms;
  report_transfer_progress(reporter, 40, 100);
  EXPECT_TRUE(eventually([&] { return done() == 40; }));

  set_status(id, TransferStatus::Cancelled);
  // After cancellation the owner's update is refused with task_closed and another owner's with
  // wrong_owner. Neither call changes the 40 bytes already recorded.
  auto r = run(set_transfer_progress(m, kOwner, id, 50, 100));
  EXPECT_EQ(r.error().code(), "task_closed");
  EXPECT_EQ(run(set_transfer_progress(m, kOtherOwner, id, 50, 100)).error().code(), "wrong_owner");
  EXPECT_EQ(done(), 40u);
}

TEST_F(TransferManagerTest, FinalizingRefusesCancelledAndIdleTasks) {
  auto ids = insert(3);
  set_status(ids[0], TransferStatus::Cancelled);
  set_status(ids[1], TransferStatus::Running);
  // A cancelled task refuses finalizing and keeps its status. A task still Queued (ids[2]) gets
  // task_closed. Only the owner's Running task moves to Finalizing.
  EXPECT_EQ(run(begin_transfer_finalizing(m, kOwner, ids[0])).error().code(), "cancelled");
  EXPECT_EQ(status(ids[0]), TransferStatus::Cancelled);
  EXPECT_EQ(run(begin_transfer_finalizing(m, kOwner, ids[2])).error().code(), "task_closed");
  EXPECT_EQ(run(begin_transfer_finalizing(m, kOtherOwner, ids[1])).error().code(), "wrong_owner");
  EXPECT_TRUE(run(begin_transfer_finalizing(m, kOwner, ids[1])).ok());
  EXPECT_EQ(status(ids[1]), TransferStatus::Finalizing);
}

TEST_F(TransferManagerTest, CancellingASessionTouchesOnlyItsCancellableTasks) {
  const TransferStatus states[] = {TransferStatus::Queued, TransferStatus::Running, TransferStatus::WaitingConflict,
                                   TransferStatus::Finalizing, TransferStatus::Completed};
  auto ids = insert(5);
  for (size_t i = 0; i < 5; ++i) set_status(ids[i], states[i]);
  auto other_session = insert(1, kOwner, core::Uuid::new_v4()).front();
  auto other_owner = insert(1, kOtherOwner).front();

  // Expected outcome: Queued, Running and WaitingConflict become Cancelled with their signals
  // raised. Finalizing keeps its status, but its signal is still raised so the run can see it.
  // Completed is left untouched, and so are tasks of other sessions or owners.
  run_void(cancel_session_transfers(m, kOwner, session));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(status(ids[i]), TransferStatus::Cancelled) << i;
    EXPECT_TRUE(cancel_raised(ids[i]));
  }
  EXPECT_EQ(status(ids[3]), TransferStatus::Finalizing);
  EXPECT_TRUE(cancel_raised(ids[3]));
  EXPECT_EQ(status(ids[4]), TransferStatus::Completed);
  EXPECT_FALSE(cancel_raised(ids[4]));
  EXPECT_EQ(status(other_session), TransferStatus::Queued);
  EXPECT_EQ(status(other_owner), TransferStatus::Queued);
  // Only the three tasks that became Cancelled are retired. The Finalizing task is not.
  with_state([&](TransferState& st) {
    EXPECT_EQ(std::set<core::Uuid>(st.finished.begin(), st.finished.end()),
              (std::set<core::Uuid>{ids[0], ids[1], ids[2]}));
    return 0;
  });

  // Cancelling by owner reaches every session of kOwner but leaves the other owner's task Queued.
  run_void(cancel_owner_transfers(m, kOwner));
  EXPECT_EQ(status(other_session), TransferStatus::Cancelled);
  EXPECT_EQ(status(other_owner), TransferStatus::Queued);
}

TEST(FairSemaphore, GrantsPermitsInRequestOrder) {
  // Two permits for five requests: 0 and 1 get theirs at once, and 2, 3 and 4 wait in request
  // order.
  FairSemaphore sem(2);
  std::vector<int> order;
  std::array<FairSemaphore::Permit, 5> held;
  auto take = [&](int n) -> core::async::Task<void> {
    held[n] = co_await sem.acquire();
    order.push_back(n);
  };
  // Without an executor, a waiter resumes on the releasing thread, so the order is exact.
  for (int i = 0; i < 5; ++i) core::async::start_detached(take(i), [](std::exception_ptr) { FAIL(); });
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  // Permit 1 is released before permit 0, and it still goes to waiter 2, the earliest request, not
  // to the holder of any particular permit.
  held[1].release();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  held[0].release();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  for (int i = 2; i < 5; ++i) held[i].release();
  EXPECT_EQ(order.size(), 5u);
  // Once every holder has released, both permits are back in the pool.
  EXPECT_EQ(sem.available(), 2u);
}

// A run that cannot start its work records nothing; one whose item is unusable fails its task.
TEST_F(TransferManagerTest, RunAdmissionAndRecording) {
  // Both permits busy: the run waits, and a task cancelled meanwhile is never claimed.
  auto blockers = [](TransferManager m) -> core::async::Task<std::pair<FairSemaphore::Permit, FairSemaphore::Permit>> {
    // Holding both manager permits makes any run wait at admission.
    auto a = co_await m.transfer_permits->acquire();
    auto b = co_await m.transfer_permits->acquire();
    co_return std::pair{std::move(a), std::move(b)};
  };
  auto permits = run(blockers(m));
  auto waiting = insert(1).front();
  set_status(waiting, TransferStatus::Cancelled);
  with_state([&](TransferState& st) {
    // The error text is a marker: if it is still "kept" later, no run wrote to this task.
    st.tasks.at(waiting).task.error = "kept";
    return 0;
  });
  // A wrong-session run ends at admission too.
  auto queued = insert(1).front();
  start_transfer_run(m, nullptr, kOwner, core::Uuid::new_v4(), queued, item());
  // Put back to Queued before its run starts, so the run gets as far as the permit wait.
  set_status(waiting, TransferStatus::Queued);
  start_transfer_run(m, nullptr, kOwner, session, waiting, item());
  std::this_thread::sleep_for(20ms);
  // Still Queued after 20 ms shows the run is blocked on a permit and has not claimed the task.
  EXPECT_EQ(status(waiting), TransferStatus::Queued);
  // Cancels while the run waits. Releasing the permits then lets it admit, find the task
  // Cancelled, and hand its permit back without writing anything.
  run_void(cancel_session_transfers(m, kOwner, session));
  permits.first.release();
  permits.second.release();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(status(waiting), TransferStatus::Cancelled);
  EXPECT_EQ(with_state([&](TransferState& st) { return *st.tasks.at(waiting).task.error; }), "kept");
  EXPECT_EQ(m.transfer_permits->available(), 2u);

  // Items the work refuses before any request: each fails its task, retired, with its code.
  struct Case {
    std::string remote;
    std::optional<std::string> local;
    TransferDirection direction;
    const char* code;
  } cases[] = {
      {"no-slash", "/l/no-slash", TransferDirection::Upload, "invalid_name"},
      {"/r/f", std::nullopt, TransferDirection::Upload, "local_io"},
      {"/r/name", "/l/other", TransferDirection::Download, "invalid_name"},
  };
  // Each case is marked as a directory and run with no SFTP client, so its failure has to come
  // from checks on the item itself, made before any request.
  for (const auto& c : cases) {
    TransferItem it = item(c.remote);
    it.direction = c.direction;
    it.source = c.direction == TransferDirection::Download ? c.remote : "/l/x";
    it.target = c.direction == TransferDirection::Download ? c.local.value_or("") : c.remote;
    it.local_path = c.local ? std::optional<std::filesystem::path>(*c.local) : std::nullopt;
    it.is_directory = true;
    auto id = run(insert_transfer_tasks(m, kOwner, session, {it}))->front();
    start_transfer_run(m, nullptr, kOwner, session, id, it);
    EXPECT_TRUE(eventually([&] { return status(id) == TransferStatus::Failed; })) << c.remote;
    with_state([&](TransferState& st) {
      EXPECT_EQ(st.tasks.at(id).task.error_code, std::string(c.code)) << c.remote;
      // A failed task is retired at once, so it is the newest entry in the retired list.
      EXPECT_EQ(st.finished.back(), id);
      return 0;
    });
  }
}

// Random commands and progress from many tasks at once: the table's rules hold whatever the order.
TEST_F(TransferManagerTest, SeededInterleavingsKeepTheTableConsistent) {
  for (uint32_t seed : {1u, 7u, 42u}) {
    // A fresh manager for each seed, so tasks from earlier seeds neither count toward the queue
    // nor sit in the retired list.
    m = new_transfer_manager(core::async::shared_runtime(), clock);
    auto ids = insert(150);
    std::atomic<int> left{0};
    // Takes its arguments by value and the counter by pointer, so the coroutine frame owns
    // everything it reads after it is suspended.
    auto actor = [](TransferManager m, std::vector<core::Uuid> ids, uint32_t seed,
                    std::atomic<int>* left) -> core::async::Task<void> {
      std::mt19937 rng(seed);
      for (int step = 0; step < 300; ++step) {
        const auto& id = ids[rng() % ids.size()];
        // Cases 2 and 3 act like a run: one claims a Queued task as Running, the other commits a
        // Finalizing task as Completed and retires it. The default case cancels a random session,
        // which matches no task.
        switch (rng() % 5) {
          case 0: (void)co_await set_transfer_progress(m, kOwner, id, step, 300); break;
          case 1: (void)co_await begin_transfer_finalizing(m, kOwner, id); break;
          case 2: {
            auto g = co_await m.state->lock.lock();
            auto it = m.state->value.tasks.find(id);
            if (it != m.state->value.tasks.end() && it->second.task.status == TransferStatus::Queued) {
              it->second.task.status = TransferStatus::Running;
            }
            break;
          }
          case 3: {
            auto g = co_await m.state->lock.lock();
            auto it = m.state->value.tasks.find(id);
            if (it != m.state->value.tasks.end() && it->second.task.status == TransferStatus::Finalizing) {
              it->second.task.status = TransferStatus::Completed;
              retire_transfer_task(m.state->value, id);
            }
            break;
          }
          default: co_await cancel_session_transfers(m, kOwner, core::Uuid::new_v4()); break;
        }
      }
      --*left;
    };
    for (uint32_t a = 0; a < 8; ++a) {
      ++left;
      // Eight actors with seeds seed*100+a make each actor's choices repeatable, though not how
      // they interleave.
      core::async::shared_runtime().spawn(actor(m, ids, seed * 100 + a, &left));
    }
    ASSERT_TRUE(eventually([&] { return left.load() == 0; }));
    // A final cancel of the real session leaves Finalizing as the only unfinished state that can
    // remain.
    run_void(cancel_session_transfers(m, kOwner, session));
    with_state([&](TransferState& st) {
      std::set<core::Uuid> retired(st.finished.begin(), st.finished.end());
      EXPECT_EQ(retired.size(), st.finished.size()) << "a task was retired twice, seed " << seed;
      EXPECT_LE(st.finished.size(), kMaxRetiredTasks);
      for (const auto& [id, r] : st.tasks) {
        EXPECT_FALSE(is_unfinished(r.task.status) && r.task.status != TransferStatus::Finalizing) << seed;
        if (r.task.status != TransferStatus::Finalizing) {
          EXPECT_TRUE(retired.contains(id)) << seed;
        }
      }
      // With every non-Finalizing row retired, equal counts mean no retired id is missing from the
      // table or still Finalizing.
      EXPECT_EQ(st.tasks.size() - retired.size(),
                static_cast<size_t>(std::count_if(st.tasks.begin(), st.tasks.end(), [](const auto& e) {
                  return e.second.task.status == TransferStatus::Finalizing;
                })));
      return 0;
    });
  }
}

// Local file work that overlaps the requests: its result whenever it is awaited, a local failure
// for a job that cannot complete (never a wait without end), and one left unawaited just ends.
TEST(LocalJob, GivesTheResultOrALocalFailure) {
  auto& rt = core::async::shared_runtime();
  using R = core::Result<int, TransferError>;
  // One job returns a value, one throws, and one is dropped without ever being awaited.
  auto ok = LocalJob<R>::start(rt, [] { return R(7); });
  auto broken = LocalJob<R>::start(rt, []() -> R { throw std::runtime_error("job lost"); });
  (void)LocalJob<R>::start(rt, [] { return R(1); });
  // Lets all three jobs finish before anything is awaited, so the results are read after
  // completion.
  std::this_thread::sleep_for(20ms);
  auto got = run(ok.result());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 7);
  auto failed = run(broken.result());
  ASSERT_FALSE(failed.ok());
  // The thrown exception comes back as a LocalIo failure instead of escaping from `result`.
  EXPECT_EQ(failed.error().kind, TransferError::Kind::LocalIo);
}

}  // namespace
