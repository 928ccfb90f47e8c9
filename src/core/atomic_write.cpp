/*
 * Writes whole files by creating an exclusive temporary file in the target's folder, filling and
 * flushing it, then moving it into place. The move is a rename, or a hard link for files that must
 * be new. A Plan chooses where the mode comes from and which ending is used. The four public
 * writers differ only in their Plan and in whether symbolic links are resolved first. A failure
 * after the temporary file exists closes and deletes it.
 */
#include "core/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "core/files.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// is_temporary_name checks this exact shape, so changing the prefix or the letter count also
// changes what clean-up recognises.
constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr size_t kTemporaryLetters = 6;

// Follows symbolic links (at most 40) to the path that is finally written.
fs::path resolve_links(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    // A missing path or an unreadable link ends the walk at the current path, so a dangling link
    // leads to creating the file it names; a relative target is taken from the link's own folder.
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

std::string temporary_name() { return std::string(kTemporaryPrefix) + random_alnum(kTemporaryLetters); }

enum class Ending { Replace, CreateNew };

struct Plan {
  std::optional<mode_t> new_mode;  // for a target that does not exist yet
  bool keep_existing_mode = true;  // a regular file at the target lends its mode
  Ending ending = Ending::Replace;
};

Status write_in(int dir_fd, const fs::path& dir, const std::string& name, std::string_view bytes, const Plan& plan) {
  std::optional<mode_t> mode = plan.new_mode;
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW a link at the name never lends a mode; only a regular file's
  // permission bits are kept, special bits included.
  if (plan.keep_existing_mode && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }

  // An exclusive temporary file beside the target, created with the final mode (the umask may
  // only narrow it; fchmod below widens it back).
  std::string tmp;
  UniqueFd fd;
  // Only a name clash is retried, up to 65536 random names; O_EXCL with O_NOFOLLOW makes sure the
  // opened file is newly created, never an existing file or link.
  for (int attempt = 0; attempt < 65536 && !fd; ++attempt) {
    tmp = temporary_name();
    fd = UniqueFd(::openat(dir_fd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           mode ? *mode & 0777 : 0666));
    if (!fd && errno != EEXIST) return err(at_path(text::os_error(errno), dir / tmp));
  }
  if (!fd) return err(at_path("too many temporary files exist", dir));

  auto fail = [&](std::string message) -> Status {
    fd.reset();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return err(std::move(message));
  };

  if (mode) {
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return fail(at_path(text::os_error(errno), dir / tmp));
    // Example: mode 0644 under umask 027 opens as 0640, and fchmod sets it back to 0644; special
    // bits left out at openat are set here too.
    if ((now.st_mode & 07777) != *mode && ::fchmod(fd.get(), *mode) != 0) {
      return fail(at_path(text::os_error(errno), dir / tmp));
    }
  }

  // The whole buffer, repeating interrupted writes.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(at_path(text::os_error(errno), dir / tmp));
    }
    // A zero-byte write would otherwise loop forever, so it counts as a failure.
    if (n == 0) return fail(at_path("failed to write whole buffer", dir / tmp));
    done += static_cast<size_t>(n);
  }

  // The data reaches the disk before the name switches to it.
  if (::fsync(fd.get()) != 0) return fail(text::os_error(errno));

  // linkat fails with EEXIST when anything holds the name, even a dangling link; fail() then
  // removes the temporary file.
  if (plan.ending == Ending::CreateNew) {
    // link() never replaces what is at the name, nor follows it.
    if (::linkat(dir_fd, tmp.c_str(), dir_fd, name.c_str(), 0) != 0) {
      return fail(at_path(text::os_error(errno), dir / name));
    }
    ::unlinkat(dir_fd, tmp.c_str(), 0);
  } else if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    // The old target is still in place here, and fail() deletes the temporary file; on success the
    // rename swaps the target in one step within the same folder.
    return fail("failed to persist temporary file: " + text::os_error(errno));
  }
  fd.reset();
  ::fsync(dir_fd);  // best effort: some file systems refuse it for folders
  return {};
}

// Opens the folder of `path` and writes its last component there.
Status write_beside(const fs::path& path, std::string_view bytes, const Plan& plan) {
  // A path such as "a/b/" has no last component to write.
  if (!path.has_filename()) return err("missing parent directory");
  fs::path dir = path.parent_path();
  // A bare name such as "notes.txt" is written in the current folder.
  if (dir.empty()) dir = ".";
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return err(at_path(text::os_error(errno), dir / temporary_name()));
  return write_in(dir_fd.get(), dir, path.filename().string(), bytes, plan);
}

}  // namespace

Status write_file_atomic(const fs::path& requested, std::string_view bytes, std::optional<mode_t> new_mode) {
  if (!requested.has_filename()) return err("missing parent directory");
  // Links are resolved before the folder is chosen, so the temporary file sits beside the real
  // file and the link itself stays.
  return write_beside(resolve_links(requested), bytes, Plan{new_mode});
}

Status write_file_atomic_at(int dir_fd, const fs::path& dir, const std::string& name, std::string_view bytes,
                            std::optional<mode_t> new_mode) {
  return write_in(dir_fd, dir, name, bytes, Plan{new_mode});
}

Status write_owned_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // Links are not resolved and no existing mode is kept, so the rename replaces whatever is at
  // path, a link included, and the result always has `mode`.
  return write_beside(path, bytes, Plan{mode, false});
}

Status create_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_beside(path, bytes, Plan{mode, false, Ending::CreateNew});
}

bool is_temporary_name(std::string_view name) {
  // Exactly ten bytes: the four-byte prefix followed by six ASCII letters or digits.
  if (name.size() != kTemporaryPrefix.size() + kTemporaryLetters || !name.starts_with(kTemporaryPrefix)) return false;
  for (char c : name.substr(kTemporaryPrefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace core
