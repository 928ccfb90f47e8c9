#pragma once
// Local paths and names of the transfer side: the chosen folder's canonical form, the entries of
// an upload selection, and whether a remote name may become a local file name. Blocking, except
// the two name checks.
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ssh/local/errors.hpp"
#include "ssh/transfer/errors.hpp"

namespace ssh::local {

inline constexpr size_t kMaxDownloadName = 255;

// Links and dot components resolved; the result must be a folder (links followed).
core::Result<std::filesystem::path, LocalFileError> canonical_local_directory(const std::filesystem::path& path);

// One entry name inside a folder: not empty, "." or "..", no NUL, "/" or "\", valid UTF-8.
core::Result<void, LocalFileError> validate_local_name(std::string_view name);

// The named entries (1 to 100) inside the canonical folder, in the order of the names. Files and
// folders pass; links and special files are refused. Duplicates are kept.
core::Result<std::vector<std::filesystem::path>, LocalFileError> resolve_local_selection(
    const std::filesystem::path& directory, const std::vector<std::string>& names);

// A remote entry name usable as a local file name: 1 to 255 bytes, no separators, control
// characters or < > : " | ? *, no reserved device name, no trailing space or dot.
core::Result<void, transfer::TransferError> validate_download_name(std::string_view name);

}  // namespace ssh::local
