#pragma once
// Pages of a local folder for the file browser's local pane. Every page reads and sorts the folder
// afresh; nothing is kept between calls.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/async/task.hpp"
#include "core/command_error.hpp"
#include "core/result.hpp"
#include "records/transfer.hpp"
#include "ssh/local/errors.hpp"
#include "ssh/registry.hpp"

namespace ssh::local {

inline constexpr size_t kLocalPage = 200;
inline constexpr size_t kLocalCap = 10000;

// Blocking: canonicalizes, reads at most 10000 entries, sorts them folders first, then by
// lower-cased name, then by exact name, and cuts the page at `cursor`.
core::Result<records::LocalDirectoryPage, LocalFileError> list_local_directory_page(const std::filesystem::path& path,
                                                                                    std::optional<uint64_t> cursor);

// The text after a leading "~/" or "~\", if it has one.
std::optional<std::string> strip_home_prefix(std::string_view path);
// Missing, empty or "~": the home folder; "~/x" or "~\x": below it; anything else as given.
// None when the home folder is needed and unknown.
std::optional<std::filesystem::path> resolve_listing_path(const std::optional<std::string>& path);

// The command's body after the window check and the caller's owner.
core::async::Task<core::Result<records::LocalDirectoryPage, core::CommandError>> list_local_directory_command(
    std::shared_ptr<SshSessionRegistry> sessions, WindowOwner owner, std::string session_id,
    std::optional<std::string> path, std::optional<uint64_t> cursor);

}  // namespace ssh::local
