/*
 * Downloads one remote regular file into a local folder. download_remote_file validates the name,
 * checks both paths and any existing target, then LSTATs and opens the remote file. It hands a
 * Download record to copy_and_commit, which reads the file chunk by chunk into a private temporary
 * file beside the target. copy_and_commit then checks that the source did not change, flushes the
 * file and commits it under the target name. Local writes run on the blocking pool, one LocalJob
 * at a time, overlapping the next reads; on failure the caller waits for that job, closes the
 * remote handle if still open and removes the temporary file.
 */
#include "ssh/transfer/download.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/files.hpp"
#include "ssh/local/commit.hpp"
#include "ssh/local/paths.hpp"
#include "ssh/sftp/paths.hpp"
#include "ssh/transfer/remote_paths.hpp"

namespace ssh::transfer {

namespace {

using core::async::Task;
using K = TransferError::Kind;
using Step = core::Result<void, TransferError>;
using Written = core::Result<std::string, TransferError>;
namespace fs = std::filesystem;
constexpr auto fail = transfer_failure;

struct Download {
  std::string remote;
  fs::path folder, target, temp;
  std::string handle;
  // Cleared just before the close request, so the failure path never closes the handle a second
  // time, even when that close fails.
  bool handle_open = true;
  // Shared with the write jobs, which hold it while they run on the pool.
  std::shared_ptr<core::UniqueFd> fd;  // the temporary file while it is open
  sftp::Attrs source;                  // what the first LSTAT said
  bool overwrite = false;
  TransferContext& ctx;
  std::optional<LocalJob<Written>> writing;  // a block still being written to it; gives its buffer back
};

// Repeats partial writes until every byte is out. EINTR is retried; any other error, or a write of
// zero bytes, is a local failure.
Step write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(K::LocalIo);
    done += static_cast<size_t>(n);
  }
  return {};
}

Task<TransferBytes> copy_and_commit(Download& d) {
  auto& client = *d.ctx.sftp->client;
  auto& rt = d.ctx.finalizing.manager.runtime();
  // The caller has already checked that the size is present.
  const uint64_t expected = *d.source.size;
  auto create = [temp = d.temp]() -> core::Result<std::shared_ptr<core::UniqueFd>, TransferError> {
    // Private from the first byte; it gets the source's mode once complete.
    core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The open fails when anything already has the temporary name, a symbolic link included,
    // because of O_EXCL with O_NOFOLLOW.
    if (!fd) return fail(K::LocalIo);
    return std::make_shared<core::UniqueFd>(std::move(fd));
  };
  auto created = co_await run_local_job(rt, std::move(create));
  if (!created) co_return core::Err{created.error()};
  d.fd = *created;

  uint64_t offset = 0;
  // One block is written behind the reads while the next fills the other buffer; each write is
  // awaited before the next starts.
  std::string pending, spare;
  auto write_pending = [&]() -> Task<Step> {
    // The previous write must finish before a new one starts. Its returned buffer becomes the
    // spare, so the two buffers alternate.
    if (d.writing) {
      auto wrote = co_await d.writing->result();
      d.writing.reset();
      if (!wrote) co_return core::Err{wrote.error()};
      spare = std::move(*wrote);
    }
    // With nothing pending this only waits, which is how the second call after the loop ends.
    if (pending.empty()) co_return Step{};
    d.writing.emplace(LocalJob<Written>::start(rt, [fd = d.fd, bytes = std::move(pending)]() mutable -> Written {
      if (auto w = write_all(fd->get(), bytes); !w) return core::Err{w.error()};
      return std::move(bytes);
    }));
    pending = std::move(spare);
    pending.clear();
    // The size check before each read lets pending pass kLocalBlock by at most one chunk: 32
    // chunks of 32768 bytes fill 1 MiB, and one more read can follow.
    pending.reserve(kLocalBlock + kTransferChunk);
    co_return Step{};
  };
  pending.reserve(kLocalBlock + kTransferChunk);
  for (;;) {
    // Cancellation is read once per chunk, so it takes effect within one request.
    if (d.ctx.cancel.borrow()) co_return fail(K::Cancelled);
    if (pending.size() >= kLocalBlock) {
      if (auto w = co_await write_pending(); !w) co_return core::Err{w.error()};
    }
    auto r = co_await client.read(d.handle, offset, kTransferChunk);
    if (!r) co_return fail(K::RemoteIo);
    if (r->type == sftp::kStatus) {
      auto s = sftp::status_of(*r);
      // An EOF status ends the loop; any other status, OK included, is a remote failure.
      if (s && s->code == sftp::kEof) break;
      co_return fail(K::RemoteIo);
    }
    if (r->type != sftp::kData) co_return fail(K::RemoteIo);
    sftp::PacketReader pr(r->body);
    auto data = pr.str();
    // An empty DATA reply would not advance the offset, so it counts as a failure rather than
    // being read again.
    if (!data || data->empty()) co_return fail(K::RemoteIo);
    const auto len = data->size();
    pending.append(*data);
    offset += len;
    report_transfer_progress(d.ctx.progress, offset, expected);
  }
  // The last block, then the wait for it.
  if (auto w = co_await write_pending(); !w) co_return core::Err{w.error()};
  if (auto w = co_await write_pending(); !w) co_return core::Err{w.error()};

  // Compares the bytes read with the first LSTAT size, so a file that grew or shrank during the
  // read fails here: for example, 100000 expected but 98304 read.
  if (offset != expected) co_return fail(K::SourceChanged);
  // Same size and same modification time, so a rewrite of equal length is caught too.
  auto now = classify_stat_reply(co_await client.stat(d.remote));
  if (now.kind != RemoteLook::Kind::Found) co_return fail(K::RemoteIo);
  if (now.attrs.size != d.source.size || now.attrs.mtime != d.source.mtime) co_return fail(K::SourceChanged);
  d.handle_open = false;
  if (!sftp::is_ok_status(co_await client.close_handle(d.handle))) co_return fail(K::RemoteIo);

  // Keeps only the permission bits, so setuid, setgid and sticky are dropped: 04755 becomes 0755.
  const mode_t mode = static_cast<mode_t>(*d.source.permissions & 0777);
  auto flush = [fd = d.fd, mode]() -> Step {
    if (::fchmod(fd->get(), mode) != 0 || ::fsync(fd->get()) != 0) return fail(K::LocalIo);
    // The descriptor is released from its owner and closed by hand, so a close error is reported
    // instead of lost.
    const int raw = fd->release();
    if (::close(raw) != 0) return fail(K::LocalIo);
    return {};
  };
  auto flushed = co_await run_local_job(rt, std::move(flush));
  d.fd.reset();
  if (!flushed) co_return core::Err{flushed.error()};
  // Cancellation is checked again after the flush, the last point before the task is marked as
  // finalizing.
  if (d.ctx.cancel.borrow()) co_return fail(K::Cancelled);
  auto& fin = d.ctx.finalizing;
  if (auto f = co_await begin_transfer_finalizing(fin.manager, fin.owner, fin.task_id); !f) co_return core::Err{f.error()};
  // Both path checks run again after the copy, because either side may have changed during it.
  if (auto c = co_await check_remote_path_chain(client, d.remote, false); !c) co_return core::Err{c.error()};
  if (auto e = co_await local::ensure_local_directory_async(rt, d.folder, d.ctx.cancel); !e) co_return core::Err{e.error()};

  struct stat st {};
  // Replacing is chosen only when overwrite is set and something is at the target now; otherwise
  // the no-clobber commit is used, including for a target that vanished during the copy.
  const bool replace = d.overwrite && ::lstat(d.target.c_str(), &st) == 0;
  auto committed = replace ? local::commit_download_replace(d.temp, d.target)
                           : local::commit_download_no_clobber(d.temp, d.target);
  if (!committed) co_return core::Err{committed.error()};
  // Reports the expected size, which the checks above have matched to the bytes written.
  co_return expected;
}

}  // namespace

Task<TransferBytes> download_remote_file(std::string remote_parent, std::string name, fs::path local_folder, bool overwrite,
                                 TransferContext ctx) {
  // A name from the server becomes a local file name: "..", "/" or a control character never do.
  if (!local::validate_download_name(name)) co_return fail(K::InvalidName);
  auto remote = sftp::join_remote_path(remote_parent, name);
  if (!remote) co_return fail(K::InvalidName);
  auto& client = *ctx.sftp->client;
  auto& rt = ctx.finalizing.manager.runtime();
  if (auto c = co_await check_remote_path_chain(client, *remote, false); !c) co_return core::Err{c.error()};
  if (auto e = co_await local::ensure_local_directory_async(rt, local_folder, ctx.cancel); !e) co_return core::Err{e.error()};

  const fs::path target = local_folder / name;
  struct stat st {};
  // An existing target is a conflict without overwrite; with overwrite, a directory or symbolic
  // link is still refused. Any lstat error other than ENOENT is a local failure.
  if (::lstat(target.c_str(), &st) == 0) {
    if (!overwrite) co_return fail(K::Conflict);
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) co_return fail(K::InvalidTargetType);
  } else if (errno != ENOENT) {
    co_return fail(K::LocalIo);
  }

  auto look = classify_stat_reply(co_await client.lstat(*remote));
  // The size must be known and the entry must be a regular file; since this is an LSTAT, a link is
  // refused. copy_and_commit relies on that size.
  if (look.kind != RemoteLook::Kind::Found || !look.attrs.size || !look.attrs.is_regular()) co_return fail(K::RemoteIo);
  sftp::Reply<sftp::Packet> opened = co_await client.open(*remote, sftp::kFxfRead, sftp::Attrs{});
  if (!opened || opened->type != sftp::kHandle) co_return fail(K::RemoteIo);
  sftp::PacketReader hr(opened->body);
  auto h = hr.str();
  if (!h) co_return fail(K::RemoteIo);

  // The temporary file sits in the target's folder under a fresh random name.
  Download d{*remote, local_folder, target,
             local_folder / (std::string(kDownloadTempPrefix) + core::Uuid::new_v4().to_string()),
             std::string(*h), true, nullptr, look.attrs, overwrite, ctx};
  auto outcome = co_await copy_and_commit(d);
  // Only failures reach the cleanup below; the original error is returned unless removing the
  // temporary file fails.
  if (outcome) co_return outcome;

  // A block still being written finishes before the temporary file goes.
  if (d.writing) (void)co_await d.writing->result();
  d.writing.reset();
  d.fd.reset();
  if (d.handle_open) (void)co_await client.close_handle(d.handle);
  // When nothing is at the temporary path there is nothing to remove, and the error stands as it
  // is.
  if (::stat(d.temp.c_str(), &st) != 0) co_return outcome;
  auto remove = [temp = d.temp]() -> Step {
    if (::unlink(temp.c_str()) != 0) return fail(K::LocalIo);
    return {};
  };
  auto removed = co_await run_local_job(rt, std::move(remove));
  // A temporary file that cannot be removed replaces the error with one that names its path.
  if (!removed) co_return core::Err{TransferError::residual(d.temp.string())};
  co_return outcome;
}

}  // namespace ssh::transfer
