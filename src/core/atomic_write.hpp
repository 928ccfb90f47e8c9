#pragma once
// Replaces a whole file so that readers see the old or the new content, never a mixture, and a
// failed write leaves the old file untouched. The temporary file has its final mode from the
// moment it exists, so a secret is never readable by others while it is written.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/result.hpp"

namespace core {

// The user's documents: writes `bytes` to a fresh temporary file in the target's folder, flushes
// it to the disk and renames it over the target. An existing target keeps its mode; a new one gets
// `new_mode` (default: 0666 less the umask). A symbolic link is written through to the file it
// names. The folder must exist. Errors are texts as the callers show them.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<mode_t> new_mode = std::nullopt);

// As write_file_atomic, inside a folder the caller has opened (`dir_fd`, shown as `dir` in errors):
// `name` is replaced, never followed, so the write stays in that folder.
Status write_file_atomic_at(int dir_fd, const std::filesystem::path& dir, const std::string& name,
                            std::string_view bytes, std::optional<mode_t> new_mode = std::nullopt);

// Files the application owns: always `mode`, and a symbolic link at `path` is replaced, not
// followed.
Status write_owned_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// A new file that must not exist yet, with `mode`, whole or not at all: anything already at `path`
// (a file, a folder, a symbolic link, dangling or not) is refused and left alone.
Status create_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Whether `name` is one of the temporary names the writes above use (".tmp" and six letters or
// digits), for the clean-up of files a crash left behind.
bool is_temporary_name(std::string_view name);

}  // namespace core
