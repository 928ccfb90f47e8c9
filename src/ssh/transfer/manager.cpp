/*
 * Runs the operations on the shared task table: creating a manager, inserting queued tasks, moving
 * a task through progress and finalizing, throttled progress publishing, and cancellation by
 * window or by session. Each async operation takes the state's async lock before touching the
 * table; the plain helpers expect the caller to hold it already. Cancelling sets a task's status
 * and fires its watch signal, and the run reacts to that signal on its own. Terminal tasks go into
 * a retirement queue that bounds how many stay in the table for the page.
 */
#include "ssh/transfer/manager.hpp"

#include <utility>

#include "core/panic.hpp"
#include "ssh/transfer/selections.hpp"

namespace ssh::transfer {

namespace {

using K = TransferError::Kind;

// The production clock: steady time drives progress throttling, wall-clock time stamps task
// creation.
class SystemClock final : public TransferClock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }
  core::DateTime utc_now() override { return core::DateTime::now(); }
};

void raise_cancel(TransferRecord& r) {
  // Records without a sender are skipped; every record made by insert_transfer_tasks has one.
  if (r.cancel_signal) r.cancel_signal->send(true);
}

// Both cancellations: every matching task that can still be cancelled is, then retired in turn.
void cancel_matching(TransferState& st, const WindowOwner& owner, const std::optional<core::Uuid>& session) {
  // Ids are collected and retired only after the loop, because retiring can erase entries from
  // st.tasks while it is being iterated.
  std::vector<core::Uuid> noted;
  for (auto& [id, r] : st.tasks) {
    if (!owner_matches(r, owner)) continue;
    // A missing session means every session of the owner, as used by cancel_owner_transfers.
    if (session && r.task.session_id != *session) continue;
    switch (r.task.status) {
      case TransferStatus::Finalizing:
        // The run decides at commit time; the state stays.
        raise_cancel(r);
        break;
      case TransferStatus::Queued:
      case TransferStatus::Running:
      case TransferStatus::WaitingConflict:
        r.task.status = TransferStatus::Cancelled;
        raise_cancel(r);
        noted.push_back(id);
        break;
      // Any other status is left alone, so a task that is already cancelled is not put on the
      // retirement queue a second time.
      default:
        break;
    }
  }
  for (const auto& id : noted) retire_transfer_task(st, id);
}

}  // namespace

std::shared_ptr<TransferClock> system_transfer_clock() {
  // A function-local static, so every caller shares one clock, created on first use.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

TransferManager new_transfer_manager(core::async::Runtime& rt, std::shared_ptr<TransferClock> clock) {
  TransferManager m;
  m.selections = std::make_shared<SelectionTable>();
  m.state = std::make_shared<SharedTransferState>();
  m.state->clock = std::move(clock);
  m.state->runtime = &rt;
  // Limits concurrently running transfers to kTransferPermits (2), granted in request order.
  m.transfer_permits = std::make_shared<FairSemaphore>(kTransferPermits);
  return m;
}

void retire_transfer_task(TransferState& state, const core::Uuid& id) {
  state.finished.push_back(id);
  // Keeps the newest kMaxRetiredTasks retired ids; each one beyond that evicts the oldest from
  // both the queue and the table, e.g. retiring a 101st task erases the first one retired.
  while (state.finished.size() > kMaxRetiredTasks) {
    state.tasks.erase(state.finished.front());
    state.finished.pop_front();
  }
}

bool owner_matches(const TransferRecord& r, const WindowOwner& owner) {
  return r.owner_label == owner.first && r.owner_id == owner.second;
}

core::Result<TransferRecord*, TransferError> find_task_of_owner(TransferState& state, const WindowOwner& owner,
                                                                const core::Uuid& task_id) {
  auto it = state.tasks.find(task_id);
  if (it == state.tasks.end()) return core::Err{TransferError::of(K::UnknownTask)};
  if (!owner_matches(it->second, owner)) return core::Err{TransferError::of(K::SelectionWrongOwner)};
  return &it->second;
}

core::Result<TransferRecord*, TransferError> find_owned_task(TransferState& state, const WindowOwner& owner,
                                                             const core::Uuid& session_id, const core::Uuid& task_id) {
  auto r = find_task_of_owner(state, owner, task_id);
  // The session is checked only once the task exists and belongs to the owner, so those two errors
  // pass through unchanged.
  if (r && (*r)->task.session_id != session_id) return core::Err{TransferError::of(K::TaskWrongSession)};
  return r;
}

core::async::Task<core::Result<std::vector<core::Uuid>, TransferError>> insert_transfer_tasks(
    TransferManager manager, WindowOwner owner, core::Uuid session_id, std::vector<TransferItem> items) {
  auto guard = co_await manager.state->lock.lock();
  auto& st = manager.state->value;
  // Path locks whose mutex nobody holds any more are swept here, at every insertion.
  std::erase_if(st.path_locks, [](const auto& e) { return e.second.expired(); });
  size_t unfinished = 0;
  for (const auto& [id, r] : st.tasks) unfinished += is_unfinished(r.task.status) ? 1 : 0;
  // Counts unfinished tasks of all owners and sessions; the batch is refused whole, e.g. 9990
  // unfinished plus 20 new items exceeds 10000 and adds nothing.
  if (unfinished + items.size() > kMaxUnfinishedTasks) co_return core::Err{TransferError::of(K::QueueLimit)};

  const auto batch = core::Uuid::new_v4();
  std::vector<core::Uuid> ids;
  ids.reserve(items.size());
  for (auto& item : items) {
    TransferRecord r;
    r.owner_label = owner.first;
    r.owner_id = owner.second;
    r.task.id = core::Uuid::new_v4();
    r.task.session_id = session_id;
    r.task.direction = item.direction;
    r.task.source = item.source;
    r.task.target = item.target;
    r.task.status = TransferStatus::Queued;
    r.task.created_at = manager.clock().utc_now();
    r.task.is_directory = item.is_directory;
    r.task.batch_id = batch;
    r.queue_item = std::move(item);
    // Each task gets its own watch that starts at false; only the sender is kept, and runs
    // subscribe from it later.
    r.cancel_signal = std::make_shared<core::async::WatchSender<bool>>(core::async::watch(false).first);
    ids.push_back(r.task.id);
    st.tasks.insert_or_assign(r.task.id, std::move(r));
  }
  co_return ids;
}

core::async::Task<core::Result<void, TransferError>> set_transfer_progress(TransferManager manager, WindowOwner owner,
                                                                           core::Uuid task_id, uint64_t transferred,
                                                                           uint64_t total) {
  auto guard = co_await manager.state->lock.lock();
  auto found = find_task_of_owner(manager.state->value, owner, task_id);
  if (!found) co_return core::Err{found.error()};
  auto& task = (*found)->task;
  // Progress is accepted only while Running or Finalizing; any other status answers TaskClosed,
  // which publish_progress drops.
  if (task.status != TransferStatus::Running && task.status != TransferStatus::Finalizing) {
    co_return core::Err{TransferError::of(K::TaskClosed)};
  }
  task.total_bytes = total;
  task.transferred_bytes = transferred;
  co_return core::Result<void, TransferError>{};
}

core::async::Task<core::Result<void, TransferError>> begin_transfer_finalizing(TransferManager manager,
                                                                               WindowOwner owner, core::Uuid task_id) {
  auto guard = co_await manager.state->lock.lock();
  auto found = find_task_of_owner(manager.state->value, owner, task_id);
  if (!found) co_return core::Err{found.error()};
  auto& task = (*found)->task;
  // A cancellation that came before this call is reported as Cancelled, not TaskClosed. Once the
  // status is Finalizing, cancel_matching only signals and leaves the status as is.
  if (task.status == TransferStatus::Cancelled) co_return core::Err{TransferError::of(K::Cancelled)};
  if (task.status != TransferStatus::Running) co_return core::Err{TransferError::of(K::TaskClosed)};
  task.status = TransferStatus::Finalizing;
  co_return core::Result<void, TransferError>{};
}

ProgressReporter new_progress_reporter(TransferManager manager, WindowOwner owner, core::Uuid task_id) {
  ProgressReporter r;
  // The mutex and timestamp are shared pointers, so copies of one reporter throttle together.
  r.last_report_mu = std::make_shared<std::mutex>();
  // One interval in the past, so the first report is always published.
  r.last_report = std::make_shared<std::chrono::steady_clock::time_point>(manager.clock().monotonic_now() -
                                                                          kProgressInterval);
  r.manager = std::move(manager);
  r.owner = std::move(owner);
  r.task_id = task_id;
  return r;
}

namespace {
core::async::Task<void> publish_progress(TransferManager manager, WindowOwner owner, core::Uuid id, uint64_t done,
                                         uint64_t total) {
  // A task that finished meanwhile answers TaskClosed; that is expected and dropped.
  (void)co_await set_transfer_progress(std::move(manager), std::move(owner), id, done, total);
}
}  // namespace

void report_transfer_progress(const ProgressReporter& reporter, uint64_t transferred, uint64_t total) {
  std::lock_guard g(*reporter.last_report_mu);
  const auto now = reporter.manager.clock().monotonic_now();
  // Reports within 100 ms of the last published one are dropped, not delayed: reports at 0, 50 and
  // 120 ms publish at 0 and 120.
  if (now - *reporter.last_report < kProgressInterval) return;
  *reporter.last_report = now;
  // Spawned because setting progress waits for the async state lock, and this function must return
  // at once.
  reporter.manager.runtime().spawn(
      publish_progress(reporter.manager, reporter.owner, reporter.task_id, transferred, total));
}

core::async::Task<void> cancel_session_transfers(TransferManager manager, WindowOwner owner, core::Uuid session_id) {
  auto guard = co_await manager.state->lock.lock();
  cancel_matching(manager.state->value, owner, session_id);
}

core::async::Task<void> settle_session_transfers(TransferManager manager, WindowOwner owner, core::Uuid session_id,
                                                 std::chrono::milliseconds limit) {
  // Cancels first, then waits for the session's runs to leave working_runs.
  co_await cancel_session_transfers(manager, owner, session_id);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      auto guard = co_await manager.state->lock.lock();
      auto& working = manager.state->value.working_runs;
      if (!working.contains(session_id)) co_return;
    }
    // On timeout it returns silently, with runs possibly still working; otherwise it polls every
    // 20 ms.
    if (std::chrono::steady_clock::now() >= end) co_return;
    co_await core::async::sleep_for(manager.runtime(), std::chrono::milliseconds(20));
  }
}

core::async::Task<void> cancel_owner_transfers(TransferManager manager, WindowOwner owner) {
  auto guard = co_await manager.state->lock.lock();
  // No session filter, so every session of this window is cancelled.
  cancel_matching(manager.state->value, owner, std::nullopt);
}

}  // namespace ssh::transfer
