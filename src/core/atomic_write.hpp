#pragma once
// Replaces a whole file so that readers see the old or the new content, never a mixture, and a
// failed write leaves the old file untouched.
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "core/result.hpp"

namespace core {

// Writes `bytes` to a fresh temporary file in the target's folder, flushes it to the disk and
// renames it over the target. An existing target keeps its mode; a new one gets `new_mode`
// (default: 0666 less the umask). A symbolic link is written through to the file it names. The
// folder must exist. Errors are texts as the callers show them.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<mode_t> new_mode = std::nullopt);

}  // namespace core
