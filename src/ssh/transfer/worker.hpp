#pragma once
// One transfer run per task: waits for its target's lock and a permit, claims the task, moves the
// bytes, records the outcome, and runs again when the outcome queued the task anew.
#include <memory>

#include "core/async/task.hpp"
#include "core/uuid.hpp"
#include "ssh/sftp/session.hpp"
#include "ssh/transfer/manager.hpp"

namespace ssh::transfer {

core::async::Task<void> run_transfer_worker(TransferManager manager, std::shared_ptr<sftp::SftpClientState> sftp,
                                            WindowOwner owner, core::Uuid session_id, core::Uuid task_id,
                                            TransferItem item);

// Spawns run_transfer_worker on the manager's runtime; nobody waits for it.
void start_transfer_run(const TransferManager& manager, std::shared_ptr<sftp::SftpClientState> sftp,
                        const WindowOwner& owner, const core::Uuid& session_id, const core::Uuid& task_id,
                        TransferItem item);

}  // namespace ssh::transfer
