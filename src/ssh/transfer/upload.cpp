/*
 * Uploads one local file by writing it into a freshly named temporary file beside the target, then
 * committing it under the target name. The source is opened once without following links and
 * stamped; after the copy it is stamped again, and the upload fails if its size or modification
 * time moved. The copy overlaps the local read of the next block, run on the runtime, with the
 * remote writes of the current one. The commit is a posix-rename when replacing and otherwise a
 * hard link followed by removal of the temporary. After any failure the entry point closes the
 * handle if it is still open and removes the temporary.
 */
#include "ssh/transfer/upload.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "ssh/sftp/paths.hpp"
#include "ssh/transfer/remote_paths.hpp"

namespace ssh::transfer {

namespace {

using core::async::Task;
using K = TransferError::Kind;
constexpr auto fail = transfer_failure;

// What the source looked like when the copy began, to tell afterwards whether it changed.
struct SourceStamp {
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  mode_t mode = 0;
  // Mode takes no part in equality, so a permission change alone during the copy is not treated as
  // a changed source.
  bool operator==(const SourceStamp& o) const {
    return size == o.size && mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec;
  }
};

SourceStamp stamp_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
          st.st_mode};
}

struct OpenSource {
  std::shared_ptr<core::UniqueFd> fd;
  SourceStamp stamp;
};

// A FIFO, socket or device where a file was expected is refused, never read (or waited on).
core::Result<OpenSource, TransferError> open_source(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symlink as the last component, and O_NONBLOCK keeps open from waiting on
  // a FIFO with no writer before fstat can refuse it.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(K::LocalIo);
  struct stat st {};
  // The type is judged on the opened descriptor, not the path, so the file that is checked is the
  // one that gets read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(K::LocalIo);
  return OpenSource{std::make_shared<core::UniqueFd>(std::move(fd)), stamp_of(st)};
}

// A handle exists only in a HANDLE reply with a readable string field; a status reply or a
// malformed body gives none.
std::optional<std::string> handle_of(const sftp::Reply<sftp::Packet>& r) {
  if (!r || r->type != sftp::kHandle) return std::nullopt;
  sftp::PacketReader pr(r->body);
  auto h = pr.str();
  if (!h) return std::nullopt;
  return std::string(*h);
}

bool status_is(const sftp::Reply<sftp::Packet>& r, uint32_t code) {
  if (!r) return false;
  auto s = sftp::status_of(*r);
  return s && s->code == code;
}

struct Upload {
  std::string target, temp, handle;
  // Cleared just before the close request, so cleanup never sends a second close, even when the
  // first one fails.
  bool handle_open = true;
  bool overwrite = false;
  OpenSource source;
  TransferContext& ctx;
};

// Checks the target as it stands now; the answer is whether the commit replaces it.
Task<core::Result<bool, TransferError>> judge_target(sftp::SftpClientState& st, const std::string& target,
                                                     bool overwrite) {
  auto look = classify_stat_reply(co_await st.client->lstat(target));
  if (look.kind == RemoteLook::Kind::Missing) co_return false;
  if (look.kind == RemoteLook::Kind::Failed) co_return fail(K::RemoteIo);
  // Order matters: with overwrite off, any existing entry is a Conflict whatever its type. With
  // overwrite on, only a regular file may be replaced, and only when the server supports
  // posix-rename.
  if (!overwrite) co_return fail(K::Conflict);
  if (!look.attrs.is_regular()) co_return fail(K::InvalidTargetType);
  if (!st.posix_rename_supported) co_return fail(K::UnsupportedOverwrite);
  co_return true;
}

// Everything from the first chunk to the commit; the caller cleans up after a failure.
Task<TransferBytes> copy_and_commit(Upload& u) {
  auto& client = *u.ctx.sftp->client;
  auto& rt = u.ctx.finalizing.manager.runtime();
  // Two buffers take turns: one block goes out while the next is read into the other.
  using Block = core::Result<std::string, TransferError>;
  // Each read runs as a local job that owns its buffer and a shared copy of the descriptor, so the
  // job can outlive this frame. pread uses an absolute offset, is retried on EINTR, and returns
  // whatever it got; an empty block means end of file.
  auto read_block = [&rt, fd = u.source.fd](uint64_t at, std::string buf) {
    return LocalJob<Block>::start(rt, [fd, at, buf = std::move(buf)]() mutable -> Block {
      buf.resize(kLocalBlock);
      ssize_t n;
      do {
        n = ::pread(fd->get(), buf.data(), buf.size(), static_cast<off_t>(at));
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail(K::LocalIo);
      buf.resize(static_cast<size_t>(n));
      return std::move(buf);
    });
  };
  uint64_t offset = 0;
  std::string spare;
  // The first read is started before the loop; each later one is started as soon as the current
  // block arrives.
  auto next = read_block(0, {});
  for (;;) {
    if (u.ctx.cancel.borrow()) co_return fail(K::Cancelled);
    auto block = co_await next.result();
    if (!block) co_return core::Err{block.error()};
    if (block->empty()) break;
    // offset still holds this block's start here, because the writes below advance it, so the next
    // read begins right after this block and reuses the previous buffer.
    next = read_block(offset + block->size(), std::move(spare));
    const std::string_view bytes(*block);
    for (size_t at = 0; at < bytes.size(); at += kTransferChunk) {
      // The first chunk of each block is already covered by the cancel check at the top of the
      // loop.
      if (at > 0 && u.ctx.cancel.borrow()) co_return fail(K::Cancelled);
      const auto chunk = bytes.substr(at, kTransferChunk);
      if (!sftp::is_ok_status(co_await client.write(u.handle, offset, chunk))) co_return fail(K::RemoteIo);
      offset += chunk.size();
      report_transfer_progress(u.ctx.progress, offset, u.source.stamp.size);
    }
    spare = std::move(*block);
  }

  auto restat = [fd = u.source.fd]() -> core::Result<SourceStamp, TransferError> {
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(K::LocalIo);
    return stamp_of(st);
  };
  auto now = co_await run_local_job(rt, std::move(restat));
  if (!now) co_return core::Err{now.error()};
  // Both the byte count and a fresh stamp must match the opening stamp. For example, a 10-byte
  // file cut to 6 bytes mid-copy gives offset 6, not 10.
  if (offset != u.source.stamp.size || !(*now == u.source.stamp)) co_return fail(K::SourceChanged);

  // Created private; it takes the source's permission bits only once it is complete.
  sftp::Attrs mode;
  // Only the nine rwx bits are copied; setuid, setgid and sticky bits are dropped.
  mode.permissions = static_cast<uint32_t>(u.source.stamp.mode & 0777);
  if (!sftp::is_ok_status(co_await client.fsetstat(u.handle, mode))) co_return fail(K::RemoteIo);
  u.handle_open = false;
  if (!sftp::is_ok_status(co_await client.close_handle(u.handle))) co_return fail(K::RemoteIo);
  if (u.ctx.cancel.borrow()) co_return fail(K::Cancelled);
  auto& fin = u.ctx.finalizing;
  // The task enters finalizing before the target is judged again; if that step fails, the caller
  // still removes the temporary.
  if (auto f = co_await begin_transfer_finalizing(fin.manager, fin.owner, fin.task_id); !f) co_return core::Err{f.error()};

  // The target is judged again because it may have changed since the first check in
  // sftp_upload_writer.
  auto replace = co_await judge_target(*u.ctx.sftp, u.target, u.overwrite);
  if (!replace) co_return core::Err{replace.error()};
  if (*replace) {
    auto r = co_await client.posix_rename(u.temp, u.target);
    // The result is the byte count written, which the check above made equal to the source size.
    if (status_is(r, sftp::kOk)) co_return offset;
    if (status_is(r, sftp::kOpUnsupported)) co_return fail(K::UnsupportedOverwrite);
    // A failure status means the rename was not made; only a lost or odd answer leaves it open.
    if (r && sftp::status_of(*r)) co_return fail(K::RemoteIo);
    co_return fail(K::UnknownFinalization);
  }
  // A hard link fails when the name exists, so a target that appeared after the judge is never
  // replaced.
  auto r = co_await client.hardlink(u.temp, u.target);
  if (status_is(r, sftp::kOk)) {
    // The link is made but the temporary remains; reporting an unknown outcome sends the caller to
    // remove the temporary again.
    if (!sftp::is_ok_status(co_await client.remove(u.temp))) co_return fail(K::UnknownFinalization);
    co_return offset;
  }
  if (status_is(r, sftp::kOpUnsupported)) co_return fail(K::UnsupportedCommit);
  // refused means the server answered with some status rather than losing the reply or sending
  // another packet type.
  const bool refused = r && sftp::status_of(*r);
  auto look = classify_stat_reply(co_await client.lstat(u.target));
  // With the target still missing after a failed link, nothing was committed, so the failure is
  // plain remote I/O.
  if (look.kind == RemoteLook::Kind::Missing) co_return fail(K::RemoteIo);
  // A refused link made nothing: whatever holds the name now is someone else's.
  if (refused) co_return fail(look.kind == RemoteLook::Kind::Found ? K::Conflict : K::RemoteIo);
  // With no clear answer and something now at the target, it may be this upload's link, so the
  // outcome stays unknown.
  co_return fail(K::UnknownFinalization);
}

}  // namespace

Task<TransferBytes> sftp_upload_writer(std::filesystem::path local_path, std::string remote_folder, std::string file_name,
                               bool overwrite, TransferContext ctx) {
  auto target = sftp::join_remote_path(remote_folder, file_name);
  if (!target) co_return fail(K::InvalidName);
  // This early judge finds a conflict before any temporary is created; the commit repeats it.
  if (auto j = co_await judge_target(*ctx.sftp, *target, overwrite); !j) co_return core::Err{j.error()};

  auto& rt = ctx.finalizing.manager.runtime();
  auto open = [p = local_path] { return open_source(p); };
  auto source = co_await run_local_job(rt, std::move(open));
  if (!source) co_return core::Err{source.error()};

  // The temporary gets the prefix plus a new random UUID in the target's folder, so the link or
  // rename stays inside one directory.
  auto temp = sftp::join_remote_path(remote_folder, std::string(kUploadTempPrefix) + core::Uuid::new_v4().to_string());
  if (!temp) co_return fail(K::InvalidName);
  auto& client = *ctx.sftp->client;
  sftp::Attrs private_mode;
  private_mode.permissions = 0600;
  // Exclusive creation never reuses an existing name, and the file is created with 0600 while it
  // is partial.
  auto handle = handle_of(co_await client.open(*temp, sftp::kFxfWrite | sftp::kFxfCreat | sftp::kFxfExcl, private_mode));
  if (!handle) co_return fail(K::RemoteIo);

  Upload u{*target, *temp, *handle, true, overwrite, std::move(*source), ctx};
  auto outcome = co_await copy_and_commit(u);
  if (outcome) co_return outcome;
  // The close is sent only when copy_and_commit had not already handed the handle to close.
  if (u.handle_open) (void)co_await client.close_handle(u.handle);
  // If the temporary cannot be removed, the returned error names that file instead of the first
  // failure.
  if (!sftp::is_ok_status(co_await client.remove(u.temp))) co_return core::Err{TransferError::residual(u.temp)};
  co_return outcome;
}

}  // namespace ssh::transfer
