/*
 * Turns a selection of local paths into a flat list of upload transfer items by walking folders
 * depth-first with an explicit stack of Pending entries. Each selected path is checked with lstat,
 * made canonical with realpath and mapped under remote_folder by its file name. The loop then pops
 * one entry at a time: a regular file becomes an item, while a folder has its children pushed one
 * level deeper and is emitted itself before any child is popped, so every folder precedes its
 * contents. Any failure returns one error for the whole plan, never a partial list.
 */
#include "ssh/local/upload_tree.hpp"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "core/text.hpp"
#include "ssh/sftp/paths.hpp"

namespace ssh::local {

namespace fs = std::filesystem;

namespace {

using transfer::TransferError;
using transfer::TransferItem;
using K = TransferError::Kind;

// One entry waiting on the stack: the local path, the remote path joined so far, and its depth
// below the selected root, which is 0.
struct Pending {
  fs::path local;
  std::string remote;
  uint32_t depth = 0;
};

core::Err<TransferError> fail(K k) { return core::Err{TransferError::of(k)}; }

TransferItem item(const Pending& p, bool is_directory) {
  TransferItem out;
  out.source = core::text::utf8_lossy(p.local.string());
  out.target = p.remote;
  out.local_path = p.local;
  out.direction = records::TransferDirection::Upload;
  out.is_directory = is_directory;
  return out;
}

// Reads the folder's names ("." and ".." left out); false when it cannot be opened or read.
bool read_names(const fs::path& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool ok = true;
  for (;;) {
    // Reset so a null from readdir can be told apart: end of the stream leaves errno at 0, a read
    // error sets it.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      ok = errno == 0;
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return ok;
}

}  // namespace

core::Result<std::vector<TransferItem>, TransferError> plan_local_upload_tree(const std::vector<fs::path>& paths,
                                                                              std::string_view remote_folder) {
  std::vector<Pending> stack;
  std::vector<TransferItem> out;
  for (const auto& p : paths) {
    struct stat st {};
    // lstat rather than stat, so a selected link is seen as a link and refused instead of its
    // target being read.
    if (::lstat(p.c_str(), &st) != 0) return fail(K::LocalIo);
    if (S_ISLNK(st.st_mode)) return fail(K::UnsupportedLocalType);
    char resolved[PATH_MAX];
    if (!::realpath(p.c_str(), resolved)) return fail(K::LocalIo);
    fs::path canonical(resolved);
    // The name comes from the canonical path, so a selection like "dir/.." yields the real folder
    // name; the root "/" gives an empty name and fails below.
    std::string name = canonical.filename().string();
    if (name.empty() || !core::text::is_valid_utf8(name) || !sftp::validate_remote_name(name)) {
      return fail(K::InvalidName);
    }
    auto remote = sftp::join_remote_path(remote_folder, name);
    if (!remote) return fail(K::InvalidName);
    stack.push_back({std::move(canonical), std::move(*remote), 0});
  }
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    // Limits are checked on pop: out.size() > 9999 means 10000 items are already emitted, so the
    // 10001st fails; roots are depth 0, so depth 65 is the first refused.
    if (cur.depth > kMaxUploadTreeDepth || out.size() > kMaxUploadTreeItems - 1) return fail(K::TreeLimit);
    struct stat st {};
    if (::lstat(cur.local.c_str(), &st) != 0) return fail(K::LocalIo);
    if (S_ISREG(st.st_mode)) {
      out.push_back(item(cur, false));
      continue;
    }
    // Links are never followed; FIFOs, sockets and devices are not files to read.
    if (!S_ISDIR(st.st_mode)) return fail(K::UnsupportedLocalType);
    std::vector<std::string> names;
    if (!read_names(cur.local, names)) return fail(K::LocalIo);
    for (auto& child : names) {
      // Counts queued and emitted entries together, so an oversized folder fails while its names
      // are being pushed, e.g. stack 3 plus out 9997 gives 10000 > 9999.
      if (stack.size() + out.size() > kMaxUploadTreeItems - 1) return fail(K::TreeLimit);
      if (!core::text::is_valid_utf8(child)) return fail(K::InvalidName);
      auto remote = sftp::join_remote_path(cur.remote, child);
      if (!remote) return fail(K::InvalidName);
      stack.push_back({cur.local / child, std::move(*remote), cur.depth + 1});
    }
    out.push_back(item(cur, true));
  }
  return out;
}

}  // namespace ssh::local
