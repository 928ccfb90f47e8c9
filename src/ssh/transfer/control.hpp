#pragma once
// The transfer control commands' bodies, after the window check: they read the task table, cancel
// a task, answer a conflict (for one task or its batch) and queue a stopped task again.
#include <string>
#include <vector>

#include "core/async/task.hpp"
#include "core/command_error.hpp"
#include "core/result.hpp"
#include "ssh/sftp/remote.hpp"
#include "ssh/transfer/manager.hpp"

namespace ssh::transfer {

template <class T>
using CommandResult = core::Result<T, core::CommandError>;

// The session's tasks of the caller, ordered by creation time text, then id.
core::async::Task<CommandResult<std::vector<TransferTask>>> transfer_snapshot(TransferManager manager,
                                                                              WindowOwner owner,
                                                                              std::string session_id);
core::async::Task<CommandResult<void>> cancel_transfer(TransferManager manager, WindowOwner owner,
                                                       std::string task_id);
core::async::Task<CommandResult<void>> skip_transfer_conflict(TransferManager manager, WindowOwner owner,
                                                              std::string session_id, std::string task_id);
// With `overwrite` the session must be ready, and every task put back in the queue gets a run.
core::async::Task<CommandResult<void>> resolve_transfer_conflict(TransferManager manager, sftp::FileContext files,
                                                                 std::string session_id, std::string task_id,
                                                                 bool overwrite, bool apply_batch);
// The new task's id.
core::async::Task<CommandResult<core::Uuid>> retry_transfer(TransferManager manager, sftp::FileContext files,
                                                            std::string session_id, std::string task_id,
                                                            bool overwrite);

}  // namespace ssh::transfer
