/*
 * Reads one page of a local folder: the path is canonicalized, the entries are read with readdir
 * and typed with fstatat without following links, then sorted and sliced at a numeric cursor.
 * Helpers turn a requested path, possibly starting with a tilde, into a folder, and the command
 * runs the listing on the shared blocking runtime after checking that the caller owns a connected
 * session.
 */
#include "ssh/local/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/async/runtime.hpp"
#include "core/text.hpp"
#include "ssh/connections.hpp"
#include "ssh/errors.hpp"
#include "ssh/transfer/errors.hpp"

namespace ssh::local {

namespace fs = std::filesystem;

namespace {

// Pairs an entry with its folded name so the sort does not recompute it on each comparison.
struct Kept {
  records::DirectoryEntry entry;
  std::string folded;  // lower-cased name, for the order
};

// Lower-cases with GLib's UTF-8 rules; if that yields nothing the name is used unchanged.
std::string fold(const std::string& name) {
  gchar* down = g_utf8_strdown(name.data(), static_cast<gssize>(name.size()));
  std::string out = down ? down : name;
  g_free(down);
  return out;
}

}  // namespace

core::Result<records::LocalDirectoryPage, LocalFileError> list_local_directory_page(const fs::path& path,
                                                                                    std::optional<uint64_t> cursor) {
  char resolved[PATH_MAX];
  // realpath follows links, so a link to a folder is listed under the folder's own path.
  if (!::realpath(path.c_str(), resolved)) return core::Err{LocalFileError::Io};
  struct stat st {};
  if (::stat(resolved, &st) != 0) return core::Err{LocalFileError::Io};
  if (!S_ISDIR(st.st_mode)) return core::Err{LocalFileError::NotDirectory};
  // The folder is opened once and its descriptor is reused by fstatat below, so entries are looked
  // up in the folder that was opened.
  int fd = ::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Err{LocalFileError::Io};
  DIR* dir = ::fdopendir(fd);
  // When fdopendir fails it has not taken the descriptor, so it is closed here; on success
  // closedir releases it.
  if (!dir) {
    ::close(fd);
    return core::Err{LocalFileError::Io};
  }
  std::vector<Kept> kept;
  bool capped = false;
  bool failed = false;
  for (;;) {
    // errno is cleared so that a null from readdir can tell the end of the folder from a read
    // error.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      failed = errno != 0;
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    // Names that are not valid UTF-8 are skipped without counting toward the cap.
    if (!core::text::is_valid_utf8(name)) continue;
    // Stops at the 10001st kept name: 10000 entries are listed and the page reports that the list
    // was cut.
    if (kept.size() >= kLocalCap) {
      capped = true;
      break;
    }
    struct stat es {};
    if (::fstatat(fd, d->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished or cannot be examined is skipped; any other error fails the whole
      // listing.
      if (errno == ENOENT || errno == EACCES) continue;
      failed = true;
      break;
    }
    records::DirectoryEntry e;
    e.name = name;
    // Links are typed as links, not as their target; anything neither link nor folder, special
    // files included, is typed File and carries its size.
    if (S_ISLNK(es.st_mode)) {
      e.kind = records::EntryKind::Symlink;
    } else if (S_ISDIR(es.st_mode)) {
      e.kind = records::EntryKind::Directory;
    } else {
      e.kind = records::EntryKind::File;
      e.size = static_cast<uint64_t>(es.st_size);
    }
    e.modified_at = core::DateTime{static_cast<int64_t>(es.st_mtim.tv_sec), static_cast<uint32_t>(es.st_mtim.tv_nsec)};
    kept.push_back({std::move(e), fold(name)});
  }
  ::closedir(dir);
  if (failed) return core::Err{LocalFileError::Io};

  // Folders come first, with links and files sharing the second group; ties on the folded name
  // fall back to byte order, e.g. "B" before "b".
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    const bool da = a.entry.kind == records::EntryKind::Directory, db = b.entry.kind == records::EntryKind::Directory;
    if (da != db) return da;
    if (a.folded != b.folded) return a.folded < b.folded;
    return a.entry.name < b.entry.name;
  });
  const uint64_t from = cursor.value_or(0);
  // A cursor past the end is stale; a cursor equal to the entry count gives an empty page.
  if (from > kept.size() || from > kLocalCap) return core::Err{LocalFileError::StaleCursor};
  // Example: 450 entries and cursor 400 give entries 400 to 449 and no next cursor; no cursor
  // gives 0 to 199 and next cursor 200.
  const uint64_t to = std::min<uint64_t>(from + kLocalPage, kept.size());
  records::LocalDirectoryPage page;
  // The canonical path is returned with invalid UTF-8 replaced.
  page.canonical_path = core::text::utf8_lossy(resolved);
  for (uint64_t i = from; i < to; ++i) page.entries.push_back(std::move(kept[i].entry));
  if (from + kLocalPage < kept.size()) page.next_cursor = from + kLocalPage;
  page.capped = capped;
  return page;
}

std::optional<std::string> strip_home_prefix(std::string_view path) {
  // Only a tilde directly followed by a separator counts; "~user/x" and "~x" are taken as given.
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) return std::string(path.substr(2));
  return std::nullopt;
}

std::optional<fs::path> resolve_listing_path(const std::optional<std::string>& path) {
  const char* home = g_get_home_dir();
  // A missing, empty or bare "~" path means the home folder.
  if (!path || path->empty() || *path == "~") {
    if (!home || !*home) return std::nullopt;
    return fs::path(home);
  }
  if (auto rest = strip_home_prefix(*path)) {
    if (!home || !*home) return std::nullopt;
    return fs::path(home) / *rest;
  }
  // Other paths, relative ones included, pass on as given; realpath later resolves a relative one
  // against the process's working folder.
  return fs::path(*path);
}

core::async::Task<core::Result<records::LocalDirectoryPage, core::CommandError>> list_local_directory_command(
    std::shared_ptr<SshSessionRegistry> sessions, WindowOwner owner, std::string session_id,
    std::optional<std::string> path, std::optional<uint64_t> cursor) {
  // The session must parse, belong to this window and be connected before the disk is read.
  auto id = parse_connection_id(session_id);
  if (!id) co_return core::Err{id.error()};
  auto st = sessions->ensure_session_owner(owner, *id);
  if (!st) co_return core::Err{session_command_error(st.error())};
  if (*st != SshSessionState::Connected) {
    co_return core::Err{transfer::command_error_from_transfer_error(
        transfer::TransferError::of(transfer::TransferError::Kind::TaskWrongSession))};
  }
  auto resolved = resolve_listing_path(path);
  // An unknown home folder is reported as a local read error.
  if (!resolved) co_return core::Err{local_error_to_command_error(LocalFileError::Io)};
  // A job that fails to complete is a read failure like any other.
  // The job is a named value: a temporary in the await expression is destroyed twice by GCC 12.
  std::string dir = resolved->string();
  auto job = [dir, cursor] {
    try {
      return list_local_directory_page(dir, cursor);
    } catch (...) {
      return core::Result<records::LocalDirectoryPage, LocalFileError>(core::Err{LocalFileError::Io});
    }
  };
  // The listing runs on the shared runtime's blocking pool so that disk reads do not hold up the
  // awaiting coroutine.
  auto r = co_await core::async::blocking(core::async::shared_runtime(), std::move(job));
  if (!r) co_return core::Err{local_error_to_command_error(r.error())};
  co_return std::move(*r);
}

}  // namespace ssh::local
