#pragma once
// Turning a local selection into transfer tasks: the whole tree is planned first (uploads on the
// local side, downloads over SFTP), then every item becomes one queued task of one batch and gets
// a transfer run of its own. Also the look-up behind showing a finished download.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/async/task.hpp"
#include "core/command_error.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "ssh/registry.hpp"
#include "ssh/sftp/remote.hpp"
#include "ssh/sftp/session.hpp"
#include "ssh/transfer/manager.hpp"
#include "ssh/transfer/selections.hpp"

namespace ssh::transfer {

inline constexpr size_t kMaxDownloadNames = 100;
inline constexpr size_t kMaxPlanItems = 10000;
inline constexpr uint32_t kMaxPlanDepth = 64;
// A call with no folder item queues at most this many files.
inline constexpr size_t kMaxFileBatch = 100;

// Removes and gives the caller's unexpired selection for that session.
core::async::Task<core::Result<LocalSelection, TransferError>> take_local_selection(TransferManager manager,
                                                                                    WindowOwner owner,
                                                                                    core::Uuid session_id,
                                                                                    core::Uuid selection_id);

// The named entries of the remote folder (normal form) and everything below them, as download
// items into the local folder; every folder precedes its contents. Nothing is written locally.
core::async::Task<core::Result<std::vector<TransferItem>, TransferError>> plan_remote_download_tree(
    std::shared_ptr<sftp::SftpClientState> sftp, std::string remote_folder, std::filesystem::path local_folder,
    std::vector<std::string> names);

// One queued task per item under one new batch id; the ids in item order.
core::async::Task<core::Result<std::vector<core::Uuid>, TransferError>> queue_transfer_items(
    TransferManager manager, WindowOwner owner, core::Uuid session_id, std::vector<TransferItem> items);

struct TransferContext {
  sftp::FileContext files;
  TransferManager manager;
};

// The transfer start after the window check: plans the selection, queues it and starts one run
// per task without waiting for any. The new task ids in plan order.
core::async::Task<core::Result<std::vector<core::Uuid>, core::CommandError>> start_transfer(
    TransferContext ctx, std::string session_id, std::string selection_id, std::string remote_directory,
    std::vector<std::string> remote_names);

// The local file of the caller's completed download task, checked to be neither a folder nor a
// link; the caller shows it.
core::async::Task<core::Result<std::filesystem::path, core::CommandError>> download_to_reveal(
    TransferManager manager, WindowOwner owner, std::string session_id, std::string task_id);

}  // namespace ssh::transfer
