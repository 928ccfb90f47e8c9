#pragma once
// The paths the pages may read and write through the shell's file commands during this run. It
// starts empty; paths join it when the user picks them in a dialog or drops files on a window,
// and when a command allows a file (the Markdown documents the user opened). Thread-safe.
#include <filesystem>

#include "core/result.hpp"

namespace app {

class FileScope {
 public:
  virtual ~FileScope() = default;
  // Compared in canonical form: symbolic links resolved, "." and ".." removed.
  virtual bool is_allowed(const std::filesystem::path& path) const = 0;
  // Adds one file, which need not exist yet (a save target); its folder must exist.
  virtual core::Status allow_file(const std::filesystem::path& path) = 0;
  // Adds a folder: its direct entries, or everything below it when `recursive`.
  virtual core::Status allow_directory(const std::filesystem::path& path, bool recursive) = 0;
};

}  // namespace app
