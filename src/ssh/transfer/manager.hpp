#pragma once
// The in-memory state of every upload and download of the SSH window: the task table with its
// retirement order and per-target locks, the two transfer permits, and the slot of the local
// selection table. Nothing here is saved; the page reads the table by polling.
//
// The selection table hangs off `TransferManager::selections`: a `SelectionTable` (an async mutex
// over selection id -> `LocalSelection`) that the selection code defines and creates in
// `new_transfer_manager`. Its lock is separate from the transfer-state lock and the two are never
// held together; nothing in this file looks inside it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async_mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/async/watch.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "records/transfer.hpp"
#include "ssh/registry.hpp"
#include "ssh/transfer/errors.hpp"
#include "ssh/transfer/permits.hpp"

namespace ssh::transfer {

using records::TransferDirection;
using records::TransferStatus;
using records::TransferTask;

// Defined with the local selections; see the top of this file.
struct SelectionTable;

inline constexpr size_t kTransferPermits = 2;
// Finished tasks kept for the page after retirement; older ones are evicted.
inline constexpr size_t kMaxRetiredTasks = 100;
// Unfinished tasks (queued .. waiting_conflict) of all windows and sessions together.
inline constexpr size_t kMaxUnfinishedTasks = 10000;
inline constexpr std::chrono::milliseconds kProgressInterval{100};

inline bool is_unfinished(TransferStatus s) { return static_cast<int>(s) < static_cast<int>(TransferStatus::Completed); }

// One planned file or folder transfer.
struct TransferItem {
  std::string source;  // copied into the task's source and target
  std::string target;
  std::optional<std::filesystem::path> local_path;  // upload: read; download: written or created
  TransferDirection direction = TransferDirection::Upload;
  bool overwrite = false;  // an existing target may be replaced
  bool is_directory = false;
};

enum class ConflictDecision { Skip, Overwrite };

// One task-table entry.
struct TransferRecord {
  std::string owner_label;
  core::Uuid owner_id;
  TransferTask task;
  TransferItem queue_item;
  // Set once to true by a cancellation; runs subscribe when they need it.
  std::shared_ptr<core::async::WatchSender<bool>> cancel_signal;
  // The batch decision for conflicts, applied by the run.
  std::optional<ConflictDecision> conflict_decision;
};

struct TransferState {
  std::deque<core::Uuid> finished;  // retirement order, oldest first
  std::map<core::Uuid, TransferRecord> tasks;
  // Per-target locks, keyed "owner:session:target"; dead entries are swept at insertion.
  std::map<std::string, std::weak_ptr<core::async::AsyncMutex>> path_locks;
};

// Where the manager reads the time; tests put their own clock in.
class TransferClock {
 public:
  virtual ~TransferClock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  virtual core::DateTime utc_now() = 0;
};
std::shared_ptr<TransferClock> system_transfer_clock();

// The transfer-state lock with what it guards, plus what never changes after creation.
struct SharedTransferState {
  core::async::AsyncMutex lock;
  TransferState value;  // only under `lock`
  std::shared_ptr<TransferClock> clock;
  core::async::Runtime* runtime = nullptr;  // progress updates are spawned here
};

// Copies of one manager share all its parts.
class TransferManager {
 public:
  std::shared_ptr<SelectionTable> selections;
  std::shared_ptr<SharedTransferState> state;
  std::shared_ptr<FairSemaphore> transfer_permits;

  core::async::Runtime& runtime() const { return *state->runtime; }
  TransferClock& clock() const { return *state->clock; }
};

// An empty manager whose progress updates run on `rt`.
TransferManager new_transfer_manager(core::async::Runtime& rt,
                                     std::shared_ptr<TransferClock> clock = system_transfer_clock());

// Caller holds the transfer-state lock. Marks the task evictable; evicts beyond the newest 100.
void retire_transfer_task(TransferState& state, const core::Uuid& id);

bool owner_matches(const TransferRecord& r, const WindowOwner& owner);

// The insertion half of queuing: under one hold of the lock sweeps dead path locks, checks the
// unfinished-task limit (QueueLimit), and adds one queued task per item under a fresh batch id.
// Gives the new ids in item order. The item-count rules are the caller's.
core::async::Task<core::Result<std::vector<core::Uuid>, TransferError>> insert_transfer_tasks(
    TransferManager manager, WindowOwner owner, core::Uuid session_id, std::vector<TransferItem> items);

core::async::Task<core::Result<void, TransferError>> set_transfer_progress(TransferManager manager, WindowOwner owner,
                                                                           core::Uuid task_id, uint64_t transferred,
                                                                           uint64_t total);
core::async::Task<core::Result<void, TransferError>> begin_transfer_finalizing(TransferManager manager,
                                                                               WindowOwner owner, core::Uuid task_id);

// The progress context of one run.
struct ProgressReporter {
  std::shared_ptr<std::mutex> last_report_mu;
  std::shared_ptr<std::chrono::steady_clock::time_point> last_report;
  TransferManager manager;
  WindowOwner owner;
  core::Uuid task_id;
};
ProgressReporter new_progress_reporter(TransferManager manager, WindowOwner owner, core::Uuid task_id);
// Returns at once; publishes at most once per 100 ms, on a task of its own.
void report_transfer_progress(const ProgressReporter& reporter, uint64_t transferred, uint64_t total);

core::async::Task<void> cancel_session_transfers(TransferManager manager, WindowOwner owner, core::Uuid session_id);
core::async::Task<void> cancel_owner_transfers(TransferManager manager, WindowOwner owner);

// Caller holds the lock. The task when it exists (UnknownTask) and is the owner's
// (SelectionWrongOwner).
core::Result<TransferRecord*, TransferError> find_task_of_owner(TransferState& state, const WindowOwner& owner,
                                                                const core::Uuid& task_id);
// Caller holds the lock. The task, checked in the commands' order: exists (UnknownTask), belongs
// to the owner (SelectionWrongOwner) and to the session (TaskWrongSession).
core::Result<TransferRecord*, TransferError> find_owned_task(TransferState& state, const WindowOwner& owner,
                                                             const core::Uuid& session_id, const core::Uuid& task_id);

}  // namespace ssh::transfer
