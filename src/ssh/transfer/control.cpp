/*
 * Implements the transfer control commands over the shared task table. Each command parses its ids
 * and takes the manager's state lock. It then locates the task through a lookup that also checks
 * the calling owner, and the session when one is given, and changes the task's status under that
 * lock. Commands that need a ready SFTP session check for it before locking. New runs start only
 * after the lock is released, using items copied out while it was held.
 */
#include "ssh/transfer/control.hpp"

#include "ssh/connections.hpp"
#include "ssh/transfer/worker.hpp"

namespace ssh::transfer {

namespace {

using core::async::Task;
using K = TransferError::Kind;

// Turns a transfer error kind into the command error the caller receives, as used for refusing a
// task in the wrong state.
core::Err<core::CommandError> refuse(K k) { return core::Err{command_error_from_transfer_error(TransferError::of(k))}; }

// The two lookup failures of a task without a session argument.
core::Result<TransferRecord*, core::CommandError> find_task(TransferState& st, const WindowOwner& owner,
                                                            const core::Uuid& id) {
  auto r = find_task_of_owner(st, owner, id);
  if (!r) return core::Err{command_error_from_transfer_error(r.error())};
  return *r;
}

core::Result<TransferRecord*, core::CommandError> find_session_task(TransferState& st, const WindowOwner& owner,
                                                                    const core::Uuid& session, const core::Uuid& id) {
  auto r = find_owned_task(st, owner, session, id);
  if (!r) return core::Err{command_error_from_transfer_error(r.error())};
  return *r;
}

// A task counts as waiting on a conflict only when both its status and its error code say so; a
// WaitingConflict task with any other error code, or none, does not.
bool waiting_on_conflict(const TransferTask& t) {
  return t.status == TransferStatus::WaitingConflict && t.error_code == std::string("conflict");
}

}  // namespace

Task<CommandResult<std::vector<TransferTask>>> transfer_snapshot(TransferManager manager, WindowOwner owner,
                                                                 std::string session_id) {
  auto session = parse_connection_id(session_id);
  if (!session) co_return core::Err{session.error()};
  std::vector<TransferTask> out;
  {
    auto g = co_await manager.state->lock.lock();
    for (const auto& [id, r] : manager.state->value.tasks) {
      // Both the owner and the session must match, so tasks of other windows on the same session
      // are left out.
      if (owner_matches(r, owner) && r.task.session_id == *session) out.push_back(r.task);
    }
  }
  // Sorting happens on the copies, after the lock has been released.
  records::sort_transfer_snapshot(out);
  co_return out;
}

Task<CommandResult<void>> cancel_transfer(TransferManager manager, WindowOwner owner, std::string task_id) {
  auto id = parse_connection_id(task_id);
  if (!id) co_return core::Err{id.error()};
  auto g = co_await manager.state->lock.lock();
  auto& st = manager.state->value;
  auto r = find_task(st, owner, *id);
  if (!r) co_return core::Err{r.error()};
  auto& t = (*r)->task;
  // Only a queued, running or conflict-waiting task can be cancelled; any other status is refused
  // with TaskClosed.
  if (t.status != TransferStatus::Queued && t.status != TransferStatus::Running &&
      t.status != TransferStatus::WaitingConflict) {
    co_return refuse(K::TaskClosed);
  }
  t.status = TransferStatus::Cancelled;
  (*r)->cancel_signal->send(true);
  retire_transfer_task(st, *id);
  co_return CommandResult<void>{};
}

Task<CommandResult<void>> skip_transfer_conflict(TransferManager manager, WindowOwner owner, std::string session_id,
                                                 std::string task_id) {
  auto session = parse_connection_id(session_id);
  if (!session) co_return core::Err{session.error()};
  auto id = parse_connection_id(task_id);
  if (!id) co_return core::Err{id.error()};
  auto g = co_await manager.state->lock.lock();
  auto& st = manager.state->value;
  auto r = find_session_task(st, owner, *session, *id);
  if (!r) co_return core::Err{r.error()};
  // Unlike resolve_transfer_conflict, this changes only the named task and records no conflict
  // decision.
  if (!waiting_on_conflict((*r)->task)) co_return refuse(K::TaskClosed);
  (*r)->task.status = TransferStatus::Skipped;
  retire_transfer_task(st, *id);
  co_return CommandResult<void>{};
}

Task<CommandResult<void>> resolve_transfer_conflict(TransferManager manager, sftp::FileContext files,
                                                    std::string session_id, std::string task_id, bool overwrite,
                                                    bool apply_batch) {
  const WindowOwner owner = files.owner;
  auto session = parse_connection_id(session_id);
  if (!session) co_return core::Err{session.error()};
  std::shared_ptr<sftp::SftpClientState> sftp;
  // Only overwriting needs a ready session, because only overwriting starts runs; skipping works
  // even when the session is not ready.
  if (overwrite) {
    auto ready = co_await sftp::require_sftp_session(files, *session);
    if (!ready) co_return core::Err{ready.error()};
    sftp = *ready;
  }
  auto id = parse_connection_id(task_id);
  if (!id) co_return core::Err{id.error()};

  std::vector<std::pair<core::Uuid, TransferItem>> restart;
  {
    auto g = co_await manager.state->lock.lock();
    auto& st = manager.state->value;
    auto r = find_session_task(st, owner, *session, *id);
    if (!r) co_return core::Err{r.error()};
    // Taken as a copy because the loop below may change this same record; the batch and direction
    // it compares stay those of the named task.
    const TransferTask named = (*r)->task;
    if (named.status != TransferStatus::WaitingConflict) co_return refuse(K::TaskClosed);
    std::vector<core::Uuid> skipped;
    for (auto& [tid, rec] : st.tasks) {
      if (!owner_matches(rec, owner) || rec.task.session_id != *session) continue;
      // With apply_batch, every task of the same batch and direction is included; without it, only
      // the named task is.
      const bool in_batch = apply_batch && rec.task.batch_id == named.batch_id && rec.task.direction == named.direction;
      if (tid != *id && !in_batch) continue;
      // The decision is recorded on every included task, even one not yet waiting on a conflict,
      // while only waiting tasks change status below.
      if (apply_batch) rec.conflict_decision = overwrite ? ConflictDecision::Overwrite : ConflictDecision::Skip;
      if (rec.task.status != TransferStatus::WaitingConflict) continue;
      rec.task.error.reset();
      rec.task.error_code.reset();
      if (overwrite) {
        // The stored item is marked overwrite before it is copied for the restart, so both the
        // record and the new run carry the flag.
        rec.queue_item.overwrite = true;
        rec.task.status = TransferStatus::Queued;
        restart.emplace_back(tid, rec.queue_item);
      } else {
        rec.task.status = TransferStatus::Skipped;
        skipped.push_back(tid);
      }
    }
    // Retirement waits until the walk over st.tasks has finished.
    for (const auto& s : skipped) retire_transfer_task(st, s);
  }
  // Runs start after the lock is released. sftp is set here, because restart is filled only when
  // overwrite is true.
  for (auto& [tid, item] : restart) start_transfer_run(manager, sftp, owner, *session, tid, std::move(item));
  co_return CommandResult<void>{};
}

Task<CommandResult<core::Uuid>> retry_transfer(TransferManager manager, sftp::FileContext files,
                                               std::string session_id, std::string task_id, bool overwrite) {
  const WindowOwner owner = files.owner;
  auto session = parse_connection_id(session_id);
  if (!session) co_return core::Err{session.error()};
  auto ready = co_await sftp::require_sftp_session(files, *session);
  if (!ready) co_return core::Err{ready.error()};
  auto id = parse_connection_id(task_id);
  if (!id) co_return core::Err{id.error()};

  TransferItem item;
  {
    auto g = co_await manager.state->lock.lock();
    auto r = find_session_task(manager.state->value, owner, *session, *id);
    if (!r) co_return core::Err{r.error()};
    const auto& t = (*r)->task;
    // A task can be retried only after it stopped on a conflict, a failure or a cancellation. With
    // overwrite, it must also carry the conflict error code, so a Failed task with any other code
    // is refused.
    const bool stopped = t.status == TransferStatus::WaitingConflict || t.status == TransferStatus::Failed ||
                         t.status == TransferStatus::Cancelled;
    if (!stopped || (overwrite && t.error_code != std::string("conflict"))) co_return refuse(K::TaskClosed);
    item = (*r)->queue_item;
    // The copy takes the caller's overwrite choice, whatever the old item had.
    item.overwrite = overwrite;
  }
  // One item is always within the batch rules, so the insertion half of queuing is enough here.
  std::vector<TransferItem> one{item};
  // The retried task gets a fresh id, and the old task's record stays as it is.
  auto ids = co_await insert_transfer_tasks(manager, owner, *session, std::move(one));
  if (!ids) co_return core::Err{command_error_from_transfer_error(ids.error())};
  CommandResult<core::Uuid> new_id(ids->front());
  // Started after the table lock is released, with the session that was obtained before the lock
  // was taken.
  start_transfer_run(manager, *ready, owner, *session, new_id.value(), std::move(item));
  co_return new_id;
}

}  // namespace ssh::transfer
