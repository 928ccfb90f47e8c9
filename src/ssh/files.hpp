#pragma once
// The two SSH files' shared disk steps: a bounded read that never follows a link, and a
// replacement through a private temporary file whose every step reports what failed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace ssh::files {

// {"version": 1, "<list_key>": [...]} in the indented form, each record's text written at depth 2
// by `write_record`; its error ends the text.
core::Result<std::string> versioned_file_text(std::string_view list_key, size_t count,
                                              const std::function<core::Status(std::string&, size_t)>& write_record);

struct ReadFailure {
  bool too_large = false;  // more than the limit; else `os_text` says why
  std::string os_text;
};
// The file's bytes, none when it does not exist, or why it cannot be read (at most limit + 1
// bytes are read).
core::Result<std::optional<std::string>, ReadFailure> read_bounded(const std::filesystem::path& path, size_t limit);

struct WriteFailure {
  enum Step { NoParent, CreateFolder, CreateTemp, Write, Sync, Replace };
  Step step;
  std::string os_text;
};
// Creates the folder (0700) and its parents, writes a 0600 temporary file beside `path`, syncs
// it and renames it over `path`; on failure the temporary file is gone and `path` untouched.
core::Result<void, WriteFailure> replace_file(const std::filesystem::path& path, std::string_view bytes);

// Keeps a copy of a file that cannot be read as its format, so the write that follows loses nothing:
// "<name>.damaged-<UTC time>". Best effort; a failure is printed, never secret-bearing.
void keep_damaged_aside(const std::filesystem::path& path);

}  // namespace ssh::files
