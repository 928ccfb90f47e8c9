#pragma once
// What the byte movers of one run are handed besides their paths.
#include <memory>
#include <optional>
#include <utility>

#include "core/async/oneshot.hpp"
#include "core/async/runtime.hpp"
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

using TransferBytes = core::Result<uint64_t, TransferError>;
inline core::Err<TransferError> transfer_failure(TransferError::Kind k) { return core::Err{TransferError::of(k)}; }

// Data moves in requests of this size, one in flight per transfer.
inline constexpr uint32_t kTransferChunk = 32768;
// Local reads and writes go to the blocking pool in blocks of this many chunks: one pool hop per
// chunk cost more than the chunk's own bytes.
inline constexpr size_t kLocalBlock = 32 * size_t{kTransferChunk};

// Runs local file work on the blocking pool; a job that cannot complete is a local failure. Pass a
// named function object: temporaries inside a co_await are where this compiler has gone wrong.
template <class F>
auto run_local_job(core::async::Runtime& rt, F fn) -> core::async::Task<decltype(fn())> {
  using R = decltype(fn());
  std::optional<R> out;
  try {
    out.emplace(co_await core::async::blocking(rt, std::move(fn)));
  } catch (...) {
  }
  if (!out) co_return transfer_failure(TransferError::Kind::LocalIo);
  co_return std::move(*out);
}

}  // namespace ssh::transfer

namespace ssh::transfer {

// Local file work started on the blocking pool now and awaited later, so that it overlaps the SFTP
// requests in between (a block read ahead, a block written behind). Awaiting it gives the job's
// result, or a local failure when the job could not complete; dropping it unawaited lets the job
// finish on its own.
template <class R>
class LocalJob {
 public:
  template <class F>
  static LocalJob start(core::async::Runtime& rt, F fn) {
    auto [tx, rx] = core::async::oneshot<R>();
    auto sender = std::make_shared<core::async::OneShotSender<R>>(std::move(tx));
    rt.post_blocking([sender, fn = std::move(fn)]() mutable {
      try {
        sender->send(fn());
      } catch (...) {
        // The sender goes with the job unsent: a local failure for the awaiting side.
      }
    });
    return LocalJob(std::move(rx));
  }
  // Once only.
  core::async::Task<R> result() {
    auto got = co_await rx_;
    if (!got) co_return transfer_failure(TransferError::Kind::LocalIo);
    co_return std::move(*got);
  }

 private:
  explicit LocalJob(core::async::OneShotReceiver<R> rx) : rx_(std::move(rx)) {}
  core::async::OneShotReceiver<R> rx_;
};

}  // namespace ssh::transfer
