#include "ssh/transfer/worker.hpp"

namespace ssh::transfer {

core::async::Task<void> run_transfer_worker(TransferManager manager, std::shared_ptr<sftp::SftpClientState> sftp,
                                            WindowOwner owner, core::Uuid session_id, core::Uuid task_id,
                                            TransferItem item) {
  (void)manager, (void)sftp, (void)owner, (void)session_id, (void)task_id, (void)item;
  co_return;
}

void start_transfer_run(const TransferManager& manager, std::shared_ptr<sftp::SftpClientState> sftp,
                        const WindowOwner& owner, const core::Uuid& session_id, const core::Uuid& task_id,
                        TransferItem item) {
  manager.runtime().spawn(run_transfer_worker(manager, std::move(sftp), owner, session_id, task_id, std::move(item)));
}

}  // namespace ssh::transfer
