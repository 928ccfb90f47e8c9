#pragma once
// Open files and whole-file reads that never block: a FIFO or a device where a file was expected is
// refused, not waited on.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace core {

// Closes the descriptor it holds.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

inline constexpr size_t kMiB = size_t{1} << 20;

// Whether the last component of a path may be a symbolic link. Files the application owns are
// opened with Refuse, so a link planted where they live is never followed.
enum class LastLink { Follow, Refuse };

// The path the kernel holds for an open descriptor: what was opened, whatever the path said.
Result<std::filesystem::path> path_of_descriptor(int fd);

// Reads an open descriptor whole. It must be a regular file of at most `max_bytes`; `shown` names it
// in the errors ("not a regular file: …", "file too large to read whole (over N MiB): …").
Result<std::string> read_open_file(int fd, size_t max_bytes, const std::string& shown);

// Opens `path` without blocking and reads it whole, as read_open_file does.
Result<std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes,
                                      LastLink last = LastLink::Follow);

}  // namespace core
