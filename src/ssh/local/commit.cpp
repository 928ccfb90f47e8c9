/*
 * Checks and prepares local paths for transfers with plain POSIX calls: an upload source and each
 * folder above it are re-examined, a download folder chain is created level by level from the
 * root, and a finished temporary file is put on its target either by rename or by hard link and
 * unlink. Every check goes through lstat, so a link is seen as a link and never as what it points
 * to. Each failure maps to one TransferError kind.
 */
#include "ssh/local/commit.hpp"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace ssh::local {

namespace fs = std::filesystem;
using K = TransferError::Kind;

namespace {

// Wraps a kind into the error side of a Result so each check can return in one line.
core::Err<TransferError> fail(K k) { return core::Err{TransferError::of(k)}; }

// lstat with errno kept: 0 on success.
int own_metadata(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0 ? 0 : errno; }

// The temporary file must sit in the target's folder (or below it), never elsewhere.
bool same_folder_family(const fs::path& temp, const fs::path& target) {
  // A bare file name has no folder to compare, so it never qualifies.
  if (!temp.has_parent_path() || !target.has_parent_path()) return false;
  const auto tp = temp.parent_path(), gp = target.parent_path();
  auto t = tp.begin();
  // Walks the target's folder components in step with the temporary's, so the target folder must
  // be a prefix: for target /a/b/x, temp /a/b/.x or /a/b/c/.x passes, while /a/.x runs out of
  // components at b and fails.
  for (auto g = gp.begin(); g != gp.end(); ++g, ++t) {
    if (t == tp.end() || *t != *g) return false;
  }
  return true;
}

}  // namespace

// Climbs from the given path to the root one parent at a time; only the first level checked is the
// leaf.
core::Result<void, TransferError> check_local_source_chain(const fs::path& path, bool folder_expected) {
  fs::path current = path;
  for (bool leaf = true;; leaf = false) {
    struct stat st {};
    if (own_metadata(current, st) != 0) return fail(K::LocalIo);
    // With folder_expected false the leaf must be neither folder nor link; every other level, and
    // a leaf that should be a folder, must be a real directory, and because of lstat a linked
    // folder fails here.
    const bool ok = leaf && !folder_expected ? !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) : S_ISDIR(st.st_mode);
    if (!ok) return fail(K::UnsupportedLocalType);
    // Stops at the root, or for a relative path when no parent is left, so only the levels written
    // in the path are checked.
    if (!current.has_relative_path() || current == current.root_path()) return {};
    auto parent = current.parent_path();
    if (parent == current || parent.empty()) return {};
    current = std::move(parent);
  }
}

core::Result<void, TransferError> ensure_local_directory(const fs::path& path,
                                                         const core::async::WatchReceiver<bool>& cancel) {
  if (!path.is_absolute()) return fail(K::InvalidName);
  std::vector<fs::path> chain;
  // Collects the normalized path and each parent up to the root, e.g. /a/b/ gives /a/b, /a and /.
  for (fs::path p = path.lexically_normal(); ; p = p.parent_path()) {
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // trailing "/"
    chain.push_back(p);
    if (p == p.root_path() || p.parent_path() == p) break;
  }
  // Reversed so each level is created only after its parent exists.
  std::reverse(chain.begin(), chain.end());
  for (const auto& level : chain) {
    if (cancel.borrow()) return fail(K::Cancelled);
    struct stat st {};
    const int e = own_metadata(level, st);
    if (e == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(K::InvalidLocalDirectoryTarget);
      continue;
    }
    // Only a missing level is created; any other lstat error stops the walk.
    if (e != ENOENT) return fail(K::LocalIo);
    // Created with mode 0777, which the process umask narrows; EEXIST is left to the re-check
    // below.
    if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) return fail(K::LocalIo);
    // Someone may have raced us to it; what stands there now decides.
    if (own_metadata(level, st) != 0) return fail(K::LocalIo);
    if (!S_ISDIR(st.st_mode)) return fail(K::InvalidLocalDirectoryTarget);
  }
  if (cancel.borrow()) return fail(K::Cancelled);
  return {};
}

core::async::Task<core::Result<void, TransferError>> ensure_local_directory_async(
    core::async::Runtime& rt, fs::path path, core::async::WatchReceiver<bool> cancel) {
  auto job = [path = std::move(path), cancel = std::move(cancel)] { return ensure_local_directory(path, cancel); };
  std::optional<core::Result<void, TransferError>> out;
  try {
    out.emplace(co_await core::async::blocking(rt, std::move(job)));
  } catch (...) {
  }
  // Any exception from the blocking call leaves out empty and is reported as LocalIo.
  if (!out) co_return fail(K::LocalIo);
  co_return std::move(*out);
}

core::Result<void, TransferError> commit_download_replace(const fs::path& temp, const fs::path& target) {
  // The temporary must lie in the target's folder or below it before anything is touched.
  if (!same_folder_family(temp, target)) return fail(K::LocalIo);
  struct stat st {};
  if (own_metadata(temp, st) != 0) return fail(K::LocalIo);
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail(K::InvalidTargetType);
  // This mode needs an existing target: a missing one is a Conflict, and a folder or link there is
  // refused.
  if (own_metadata(target, st) != 0) return fail(K::Conflict);
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail(K::InvalidTargetType);
  // rename replaces the target in one step, so a reader sees either the old file or the new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(K::LocalIo);
  return {};
}

core::Result<void, TransferError> commit_download_no_clobber(const fs::path& temp, const fs::path& target) {
  if (!same_folder_family(temp, target)) return fail(K::LocalIo);
  struct stat st {};
  // An existing target of any type, a dangling link included, is a Conflict.
  if (own_metadata(target, st) == 0) return fail(K::Conflict);
  if (own_metadata(temp, st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail(K::LocalIo);
  // link fails with EEXIST when the name appeared after the check above, which is again a
  // Conflict.
  if (::link(temp.c_str(), target.c_str()) != 0) return fail(errno == EEXIST ? K::Conflict : K::LocalIo);
  // After the link the file is already in place under both names, so a failed unlink is reported
  // as UnknownFinalization rather than as a failed commit.
  if (::unlink(temp.c_str()) != 0) return fail(K::UnknownFinalization);
  return {};
}

}  // namespace ssh::local
