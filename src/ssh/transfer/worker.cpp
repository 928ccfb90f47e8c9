/*
 * Runs one queued transfer task through three steps: admission claims it, perform does the upload
 * or download, and record_outcome writes the result into the shared transfer state. Admission
 * first takes the state lock to check the task and subscribe to cancellation, then a per-target
 * path lock keyed by owner, session and target, then a transfer permit, and finally the state lock
 * again to mark the task Running. The worker loops while record_outcome leaves the task Queued, as
 * after a conflict meets an overwrite decision, and re-reads the queued item each time. The table
 * keeps path locks through slots whose lock() may come back empty, so a fresh mutex is made when
 * none is live.
 */
#include "ssh/transfer/worker.hpp"

#include "ssh/local/commit.hpp"
#include "ssh/transfer/download.hpp"
#include "ssh/transfer/remote_paths.hpp"
#include "ssh/transfer/upload.hpp"

namespace ssh::transfer {

namespace {

using core::async::Task;
using K = TransferError::Kind;
constexpr auto fail = transfer_failure;

// What admission hands the work: the cancel receiver and the two things held while it works.
struct Admitted {
  core::async::WatchReceiver<bool> cancel;
  std::shared_ptr<core::async::AsyncMutex> path_lock;
  core::async::AsyncMutex::Lock path_guard;
  FairSemaphore::Permit permit;
};

std::string path_lock_key(const WindowOwner& owner, const core::Uuid& session, const std::string& target) {
  // The key joins the owner's id, the session id and the target with colons; the owner label is
  // not part of it.
  return owner.second.to_string() + ":" + session.to_string() + ":" + target;
}

// Claims the task for this run, or says why not (then the run ends without a trace).
Task<std::optional<Admitted>> admit(TransferManager& m, const WindowOwner& owner, const core::Uuid& session,
                                    const core::Uuid& id) {
  std::optional<core::async::WatchReceiver<bool>> cancel;
  std::shared_ptr<core::async::AsyncMutex> lock;
  {
    auto g = co_await m.state->lock.lock();
    auto& st = m.state->value;
    auto it = st.tasks.find(id);
    if (it == st.tasks.end() || !owner_matches(it->second, owner) || it->second.task.session_id != session ||
        it->second.task.status != TransferStatus::Queued) {
      // A missing task, a mismatch, or a task no longer Queued ends the run with nothing changed.
      co_return std::nullopt;
    }
    cancel.emplace(it->second.cancel_signal->subscribe());
    auto& slot = st.path_locks[path_lock_key(owner, session, it->second.task.target)];
    // When the slot yields no live mutex, a new one is stored, so runs on the same target wait on
    // one mutex while any of them holds it.
    lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<core::async::AsyncMutex>();
      slot = lock;
    }
  }
  // Target first, then a permit: a run held up by a busy target keeps no permit from others.
  auto guard = co_await lock->lock();
  auto permit = co_await m.transfer_permits->acquire();
  {
    auto g = co_await m.state->lock.lock();
    auto& st = m.state->value;
    auto it = st.tasks.find(id);
    // The task is rechecked after the two waits, because it may have been cancelled or removed in
    // the meantime.
    if (it == st.tasks.end() || !owner_matches(it->second, owner) ||
        it->second.task.status != TransferStatus::Queued) {
      co_return std::nullopt;
    }
    // The task becomes Running only once its target lock and a permit are already held.
    it->second.task.status = TransferStatus::Running;
  }
  co_return Admitted{std::move(*cancel), std::move(lock), std::move(guard), std::move(permit)};
}

Task<TransferBytes> perform(TransferManager& m, const std::shared_ptr<sftp::SftpClientState>& sftp, const WindowOwner& owner,
                    const core::Uuid& id, const TransferItem& item, core::async::WatchReceiver<bool> cancel) {
  const bool upload = item.direction == TransferDirection::Upload;
  // The remote side is the target for an upload and the source for a download. It splits at the
  // last slash, so "/srv/in/a.txt" gives "/srv/in" and "a.txt", and "/a.txt" gives "/" and
  // "a.txt".
  const std::string& remote = upload ? item.target : item.source;
  const auto slash = remote.rfind('/');
  if (slash == std::string::npos) co_return fail(K::InvalidName);
  const std::string parent = slash == 0 ? "/" : remote.substr(0, slash);
  const std::string name = remote.substr(slash + 1);
  auto& rt = m.runtime();
  FinalizingContext fin{m, owner, id};
  TransferContext ctx{sftp, cancel, new_progress_reporter(m, owner, id), fin};
  // An item without a local path fails before any remote call is made.
  if (!item.local_path) co_return fail(K::LocalIo);
  const auto& local = *item.local_path;

  if (upload) {
    auto check = [local, dir = item.is_directory] { return local::check_local_source_chain(local, dir); };
    // The local source chain is checked in a local job on the runtime before anything is created
    // remotely.
    if (auto c = co_await run_local_job(rt, std::move(check)); !c) co_return core::Err{c.error()};
    if (item.is_directory) {
      // A folder upload only creates the remote folder chain, enters finalizing and reports zero
      // bytes.
      if (auto e = co_await ensure_remote_directory(*sftp, remote, cancel); !e) co_return core::Err{e.error()};
      if (auto f = co_await begin_transfer_finalizing(m, owner, id); !f) co_return core::Err{f.error()};
      co_return uint64_t{0};
    }
    // The parent chain is created first so the writer's temporary file has a folder to go in.
    if (auto e = co_await ensure_remote_directory(*sftp, parent, cancel); !e) co_return core::Err{e.error()};
    co_return co_await sftp_upload_writer(local, parent, name, item.overwrite, std::move(ctx));
  }

  // A download writes only under the remote entry's own name.
  if (local.filename().string() != name || name.empty()) co_return fail(K::InvalidName);
  if (item.is_directory) {
    if (auto c = co_await check_remote_path_chain(*sftp->client, remote, true); !c) co_return core::Err{c.error()};
    if (auto e = co_await local::ensure_local_directory_async(rt, local, cancel); !e) co_return core::Err{e.error()};
    if (auto f = co_await begin_transfer_finalizing(m, owner, id); !f) co_return core::Err{f.error()};
    co_return uint64_t{0};
  }
  if (!local.has_parent_path()) co_return fail(K::InvalidName);
  // The file lands in the local path's parent under the remote name, which the check above made
  // equal to the local file name.
  co_return co_await download_remote_file(parent, name, local.parent_path(), item.overwrite, std::move(ctx));
}

// Writes the outcome into the task as the rules say; a conflict follows the batch decision.
void record_outcome(TransferState& st, const WindowOwner& owner, const core::Uuid& id, const TransferBytes& outcome) {
  auto it = st.tasks.find(id);
  if (it == st.tasks.end() || !owner_matches(it->second, owner)) return;
  auto& r = it->second;
  auto& t = r.task;
  // A cancelled task keeps its status; only a failure's message and code are recorded on it.
  if (t.status == TransferStatus::Cancelled) {
    if (!outcome) {
      t.error = outcome.error().message();
      t.error_code = outcome.error().code();
    }
    return;
  }
  // Any other status is left as it is.
  if (t.status != TransferStatus::Running && t.status != TransferStatus::Finalizing) return;
  t.error.reset();
  t.error_code.reset();
  if (outcome) {
    t.status = TransferStatus::Completed;
    // The final counts are set under the same hold that records completion.
    t.transferred_bytes = *outcome;
    // Both counts are set to the bytes written, so a finished task shows the full amount.
    t.total_bytes = *outcome;
  } else if (outcome.error().kind == K::Conflict) {
    if (r.conflict_decision == ConflictDecision::Skip) {
      t.status = TransferStatus::Skipped;
    } else if (r.conflict_decision == ConflictDecision::Overwrite && !r.queue_item.overwrite) {
      r.queue_item.overwrite = true;
      t.status = TransferStatus::Queued;
    } else {
      t.status = TransferStatus::WaitingConflict;
      t.error = outcome.error().message();
      t.error_code = outcome.error().code();
    }
  } else {
    t.status = TransferStatus::Failed;
    t.error = outcome.error().message();
    t.error_code = outcome.error().code();
  }
  // Statuses that is_unfinished rejects are handed to retire_transfer_task.
  if (!is_unfinished(t.status)) retire_transfer_task(st, id);
}

}  // namespace

Task<void> run_transfer_worker(TransferManager manager, std::shared_ptr<sftp::SftpClientState> sftp, WindowOwner owner,
                               core::Uuid session_id, core::Uuid task_id, TransferItem item) {
  for (;;) {
    auto admitted = co_await admit(manager, owner, session_id, task_id);
    if (!admitted) co_return;
    auto outcome = co_await perform(manager, sftp, owner, task_id, item, admitted->cancel);
    // Let go of the target and the permit before the table is touched again.
    { auto gone = std::move(admitted->cancel); }
    // The target lock and the permit are released before the state lock is taken, so runs waiting
    // on either can go on, and this run never holds them together with the state lock.
    admitted->path_guard.release();
    admitted->permit.release();
    admitted.reset();
    {
      auto g = co_await manager.state->lock.lock();
      auto& st = manager.state->value;
      record_outcome(st, owner, task_id, outcome);
      auto it = st.tasks.find(task_id);
      if (it == st.tasks.end() || !owner_matches(it->second, owner) ||
          it->second.task.status != TransferStatus::Queued) {
        co_return;
      }
      // The stored item, possibly with overwrite now on, replaces the local copy for the next
      // pass.
      item = it->second.queue_item;
    }
  }
}

void start_transfer_run(const TransferManager& manager, std::shared_ptr<sftp::SftpClientState> sftp,
                        const WindowOwner& owner, const core::Uuid& session_id, const core::Uuid& task_id,
                        TransferItem item) {
  // The run is spawned and not awaited; its outcome shows only in the task table.
  manager.runtime().spawn(run_transfer_worker(manager, std::move(sftp), owner, session_id, task_id, std::move(item)));
}

}  // namespace ssh::transfer
