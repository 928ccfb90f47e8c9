#pragma once
// Paged remote listings: one open listing per session, read lazily, handed out 200 at a time and
// at most 10000 in all.
#include <optional>
#include <string>

#include "core/async/task.hpp"
#include "core/command_error.hpp"
#include "core/result.hpp"
#include "records/transfer.hpp"
#include "ssh/sftp/remote.hpp"

namespace ssh::sftp {

inline constexpr size_t kListingPage = 200;
inline constexpr uint64_t kListingCap = 10000;

// `cursor` is none for a first page.
core::async::Task<core::Result<records::RemoteDirectoryPage, core::CommandError>> list_remote_directory(
    FileContext ctx, std::string session_id, std::string path, std::optional<std::string> cursor);

// The entry as the page shows it (the long name is not used).
records::DirectoryEntry directory_entry_of(const NameEntry& e);

}  // namespace ssh::sftp
