/*
 * Wraps POSIX descriptors so that they close when their owner goes away, and reads small regular
 * files whole. read_regular_file opens without blocking and hands the descriptor to
 * read_open_file, which checks the file's type and size with fstat before reading. The UniqueFd
 * closes the descriptor on every return path. path_of_descriptor asks the kernel, through /proc,
 * where an open descriptor points.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"

namespace core {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // A self-move must not reset, or the descriptor would be closed and lost.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<fs::path> path_of_descriptor(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  // readlink neither terminates the text nor reports truncation, so a length that fills the whole
  // buffer is treated as too long.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return err(text::os_error(errno));
  if (static_cast<size_t>(n) >= sizeof buf) return err(text::os_error(ENAMETOOLONG));
  std::string path(buf, static_cast<size_t>(n));
  // Descriptors with no file system path, such as pipes and sockets, read back as text without a
  // leading slash.
  if (path.empty() || path.front() != '/') return err("the opened file has no path: " + path);
  return fs::path(std::move(path));
}

Result<std::string> read_open_file(int fd, size_t max_bytes, const std::string& shown) {
  // A cap of 16 MiB reads as "16 MiB". A cap of 1000000 bytes, not a whole number of MiB, reads as
  // "1000000 bytes".
  const std::string cap = max_bytes % kMiB == 0 ? std::to_string(max_bytes / kMiB) + " MiB"
                                                 : std::to_string(max_bytes) + " bytes";
  const std::string too_large = "file too large to read whole (over " + cap + "): " + shown;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(text::os_error(errno));
  if (!S_ISREG(st.st_mode)) return err("not a regular file: " + shown);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return err(too_large);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read cut short by a signal is retried, and any other failure ends the read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(text::os_error(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return err(too_large);  // it grew while we read
  }
  return out;
}

Result<std::string> read_regular_file(const fs::path& path, size_t max_bytes, LastLink last) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. read_open_file then refuses
  // such a file as not regular.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (last == LastLink::Refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return err(text::os_error(errno));
  return read_open_file(fd.get(), max_bytes, path.string());
}

}  // namespace core
