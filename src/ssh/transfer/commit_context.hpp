#pragma once
// What the byte movers of one run are handed besides their paths.
#include <memory>

#include "core/async/watch.hpp"
#include "ssh/sftp/session.hpp"
#include "ssh/transfer/manager.hpp"

namespace ssh::transfer {

// Finds the run's task for begin_transfer_finalizing.
struct FinalizingContext {
  TransferManager manager;
  WindowOwner owner;
  core::Uuid task_id;
};

struct TransferContext {
  std::shared_ptr<sftp::SftpClientState> sftp;
  core::async::WatchReceiver<bool> cancel;  // read, never awaited
  ProgressReporter progress;
  FinalizingContext finalizing;
};

// Data moves in requests of this size, one in flight per transfer.
inline constexpr uint32_t kTransferChunk = 32768;

}  // namespace ssh::transfer
