#pragma once
// The local sides of planned transfers: what the SSH window registered for upload or download,
// kept in memory until a transfer start uses it, it expires, or its window closes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/async/async_mutex.hpp"
#include "core/async/task.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "ssh/registry.hpp"
#include "ssh/transfer/errors.hpp"

namespace ssh::transfer {

inline constexpr size_t kMaxSelectionPaths = 100;
inline constexpr size_t kMaxLiveSelections = 200;
// A selection is handed out only while younger than this, in whole seconds.
inline constexpr std::chrono::seconds kSelectionLifetime{300};

// Local files or folders to upload, in the order given.
struct UploadPaths {
  std::vector<std::filesystem::path> paths;
};
// The canonical local folder that receives downloads.
struct DownloadDirectory {
  std::filesystem::path directory;
};
using LocalSelectionKind = std::variant<UploadPaths, DownloadDirectory>;

struct LocalSelection {
  std::string owner_label;
  core::Uuid owner_id;
  LocalSelectionKind kind;
  std::chrono::steady_clock::time_point registered_at;
  core::Uuid session_id;
};

using SelectionClock = std::function<std::chrono::steady_clock::time_point()>;

// The selection table: its own async lock, never held with the transfer-state lock.
struct SelectionTable {
  SelectionTable();
  explicit SelectionTable(SelectionClock clock);

  // Purges expired entries, then adds one under a new id unless 200 remain.
  core::async::Task<core::Result<core::Uuid, TransferError>> register_local_selection(LocalSelectionKind kind,
                                                                                       WindowOwner owner,
                                                                                       core::Uuid session_id);
  // Removes and gives the selection when it is unexpired, the owner's and the session's; an
  // expired one is removed and refused, one of another owner or session stays.
  core::async::Task<core::Result<LocalSelection, TransferError>> take(WindowOwner owner, core::Uuid session_id,
                                                                      core::Uuid id);
  // The window-close step: every selection of that owner goes.
  core::async::Task<void> discard_owner_selections(WindowOwner owner);

 private:
  bool expired(const LocalSelection& s) const;
  void purge_expired_selections();

  SelectionClock clock_;
  core::async::AsyncMutex lock_;
  std::map<core::Uuid, LocalSelection> entries_;  // only under lock_
};

}  // namespace ssh::transfer
