#include "core/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/random.hpp"
#include "core/text.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// Follows symbolic links (at most 40) to the path that is finally written.
fs::path resolve_links(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::is_symlink(st)) return p;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return p;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

std::string at_path(const std::string& what, const fs::path& p) {
  return what + " at path " + text::debug_quote(p.string());
}

void fsync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: some file systems refuse it for folders
  ::close(fd);
}

}  // namespace

Status write_file_atomic(const fs::path& requested, std::string_view bytes, std::optional<mode_t> new_mode) {
  if (!requested.has_filename()) return err("missing parent directory");
  fs::path target = resolve_links(requested);
  fs::path dir = target.parent_path();

  // 2. An exclusive temporary file beside the target.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 65536; ++attempt) {
    tmp = dir / (".tmp" + random_alnum(6));
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno != EEXIST) return err(at_path(text::os_error(errno), tmp));
  }
  if (fd < 0) return err(at_path("too many temporary files exist", dir.empty() ? fs::path(".") : dir));

  auto fail = [&](std::string message) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(std::move(message));
  };

  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    ::fchmod(fd, st.st_mode & 07777);
  } else if (new_mode) {
    ::fchmod(fd, *new_mode);
  }

  // 3. The whole buffer, repeating interrupted writes.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(at_path(text::os_error(errno), tmp));
    }
    if (n == 0) return fail(at_path("failed to write whole buffer", tmp));
    done += static_cast<size_t>(n);
  }

  // 4. To the disk.
  if (::fsync(fd) != 0) return fail(text::os_error(errno));

  // 5. Into place.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail("failed to persist temporary file: " + text::os_error(errno));
  }
  ::close(fd);
  fsync_folder(dir);
  return {};
}

}  // namespace core
