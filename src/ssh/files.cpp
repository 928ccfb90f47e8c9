/*
 * Disk steps shared by the SSH files: the versioned JSON text they are saved as, a size-bounded
 * read that refuses symbolic links, a replacement that writes a private temporary file, syncs it
 * and renames it over the target, and a best-effort copy of a damaged file kept beside it before
 * that replacement.
 */
#include "ssh/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/json.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/folders.hpp"

namespace ssh::files {

namespace fs = std::filesystem;

// Each record is produced as its own text and inserted raw into the array; the first error from
// write_record abandons the whole text.
core::Result<std::string> versioned_file_text(std::string_view list_key, size_t count,
                                              const std::function<core::Status(std::string&, size_t)>& write_record) {
  std::string out;
  core::json::Writer w(out, core::json::Layout::Indented);
  w.begin_object();
  w.key("version").number(uint64_t{1});
  w.key(list_key).begin_array();
  for (size_t i = 0; i < count; ++i) {
    std::string record;
    if (auto s = write_record(record, i); !s) return core::err(s.error());
    w.raw(record);
  }
  w.end_array();
  w.end_object();
  return out;
}

core::Result<std::optional<std::string>, ReadFailure> read_bounded(const fs::path& path, size_t limit) {
  // O_NOFOLLOW makes a link at the path fail to open, which is reported as an OS failure rather
  // than followed; only a missing file gives the empty result.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return core::Err{ReadFailure{false, core::text::os_error(errno)}};
  }
  std::string out;
  char buf[65536];
  // Reading stops at end of file or as soon as more than limit bytes are held; a file of exactly
  // limit bytes reads once more, gets zero and passes.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return core::Err{ReadFailure{false, core::text::os_error(e)}};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit) return core::Err{ReadFailure{true, {}}};
  return std::optional<std::string>(std::move(out));
}

core::Result<void, WriteFailure> replace_file(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent and is refused before anything is created.
  if (dir.empty() || !path.has_filename()) return core::Err{WriteFailure{WriteFailure::NoParent, {}}};
  if (auto s = platform::create_private_dir(dir); !s) {
    return core::Err{WriteFailure{WriteFailure::CreateFolder, s.error()}};
  }
  fs::path tmp;
  int fd = -1;
  // O_EXCL guarantees a fresh file; a name collision retries with new random characters up to 100
  // times, while any other open error stops at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / ("." + path.filename().string() + "." + core::random_alnum(12) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return core::Err{WriteFailure{WriteFailure::CreateTemp, core::text::os_error(errno)}};
  // Every failure after the temporary file exists closes and removes it, so the target is never
  // touched on those paths.
  auto fail = [&](WriteFailure::Step step, int e) -> core::Result<void, WriteFailure> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::Err{WriteFailure{step, core::text::os_error(e)}};
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(WriteFailure::Write, errno);
    }
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename so the name never points at a file whose contents were
  // not yet on disk.
  if (::fsync(fd) != 0) return fail(WriteFailure::Sync, errno);
  // A rename replaces a link at `path` itself instead of writing through it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(WriteFailure::Replace, errno);
  ::close(fd);
  // Syncing the folder persists the rename itself; if the folder cannot be opened this is skipped
  // and the write still counts as done.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void keep_damaged_aside(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so only a regular file at the path itself is kept; a missing file
  // or a link is left alone.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Colons in the timestamp become dashes so the name works as a file name.
  std::string stamp = core::format_rfc3339(core::DateTime::now(), core::UtcSuffix::Z);
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  fs::path aside = path;
  aside += ".damaged-" + stamp;
  std::error_code ec;
  // An existing name for the same second gets four random characters appended instead of being
  // overwritten.
  if (fs::exists(aside, ec)) aside += "-" + core::random_alnum(4);
  // A second name keeps the old file in place until the rename of the write replaces it.
  if (::link(path.c_str(), aside.c_str()) == 0 || errno == ENOENT) return;
  // A hard link that fails for any reason other than a vanished file falls back to a full copy;
  // only when that also fails is anything printed.
  fs::copy_file(path, aside, ec);
  if (ec) {
    std::fprintf(stderr, "could not keep the damaged file %s aside: %s\n", path.c_str(),
                 core::text::os_error(ec.value()).c_str());
  }
}

}  // namespace ssh::files
