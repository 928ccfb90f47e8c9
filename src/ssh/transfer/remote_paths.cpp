/*
 * Turns an SFTP stat reply into a three-way verdict and uses it in two remote path walks. One
 * climbs from a leaf up to "/" with one LSTAT per level and checks each level's type. The other
 * descends from the root and creates missing folders. Both put the path in normal form first and
 * refuse it if that fails. The creating walk holds the session's directory lock for its whole run,
 * so two creating walks on one session never interleave their checks and mkdir calls.
 */
#include "ssh/transfer/remote_paths.hpp"

#include "ssh/sftp/paths.hpp"

namespace ssh::transfer {

namespace {
using K = TransferError::Kind;
using core::async::Task;
using Step = core::Result<void, TransferError>;
core::Err<TransferError> fail(K k) { return core::Err{TransferError::of(k)}; }
}  // namespace

RemoteLook classify_stat_reply(const sftp::Reply<sftp::Packet>& reply) {
  RemoteLook out;
  // A lost or empty reply keeps the default verdict, Failed.
  if (!reply) return out;
  if (reply->type == sftp::kAttrs) {
    sftp::PacketReader r(reply->body);
    // An ATTRS packet whose attributes do not parse also stays Failed rather than Found.
    if (auto a = r.attrs()) {
      out.kind = RemoteLook::Kind::Found;
      out.attrs = *a;
    }
    return out;
  }
  // Only the no-such-file status counts as Missing; any other status, such as a permission
  // refusal, is Failed.
  if (auto s = sftp::status_of(*reply); s && s->code == sftp::kNoSuchFile) out.kind = RemoteLook::Kind::Missing;
  return out;
}

Task<Step> check_remote_path_chain(sftp::SftpClient& client, std::string path, bool leaf_is_directory) {
  auto normal = sftp::normalize_remote_path(path);
  if (!normal) co_return fail(K::InvalidName);
  std::string current = *normal;
  for (bool leaf = true;; leaf = false) {
    auto look = classify_stat_reply(co_await client.lstat(current));
    if (look.kind != RemoteLook::Kind::Found) co_return fail(K::RemoteIo);
    // Only the first pass is the leaf; every level above must be a directory. For "/a/b.txt" with
    // leaf_is_directory false, b.txt must be regular, then "/a" and "/" must be directories.
    const bool ok = leaf && !leaf_is_directory ? look.attrs.is_regular() : look.attrs.is_dir();
    if (!ok) co_return fail(K::UnsupportedRemoteType);
    if (current == "/") co_return Step{};
    const auto slash = current.rfind('/');
    // For "/a/b" the parent is "/a"; for "/a" the slash is at 0, so the parent is "/", which ends
    // the walk on the next pass.
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
}

Task<Step> ensure_remote_directory(sftp::SftpClientState& state, std::string path,
                                   core::async::WatchReceiver<bool> cancel) {
  auto normal = sftp::normalize_remote_path(path);
  if (!normal) co_return fail(K::InvalidName);
  auto guard = co_await state.directory_lock.lock();
  auto& client = *state.client;
  std::string prefix;
  // pos starts past the leading slash and each pass appends one component, so "/srv/in" gives
  // "/srv" then "/srv/in"; a bare "/" skips the loop.
  size_t pos = 1;
  const std::string& p = *normal;
  while (pos < p.size()) {
    auto next = p.find('/', pos);
    if (next == std::string::npos) next = p.size();
    if (cancel.borrow()) co_return fail(K::Cancelled);
    prefix += "/" + p.substr(pos, next - pos);
    pos = next + 1;
    auto look = classify_stat_reply(co_await client.lstat(prefix));
    if (look.kind == RemoteLook::Kind::Found) {
      if (!look.attrs.is_dir()) co_return fail(K::InvalidDirectoryTarget);
      continue;
    }
    // A lookup that neither found nor ruled out the entry stops the walk instead of trying mkdir
    // on an unknown state.
    if (look.kind == RemoteLook::Kind::Failed) co_return fail(K::RemoteIo);
    if (sftp::is_ok_status(co_await client.mkdir(prefix, sftp::Attrs{}))) continue;
    // Another writer may have made it in between: what stands there now decides.
    auto again = classify_stat_reply(co_await client.lstat(prefix));
    if (again.kind != RemoteLook::Kind::Found) co_return fail(K::RemoteIo);
    if (!again.attrs.is_dir()) co_return fail(K::InvalidDirectoryTarget);
  }
  if (cancel.borrow()) co_return fail(K::Cancelled);
  co_return Step{};
}

}  // namespace ssh::transfer
