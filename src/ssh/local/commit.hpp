#pragma once
// The local side of a transfer: the re-check of an upload source, the folder chain a download
// writes into, and the two ways a finished download is put in place. All blocking except where
// the name says async; none follows a link.
#include <filesystem>

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/async/watch.hpp"
#include "core/result.hpp"
#include "ssh/transfer/errors.hpp"

namespace ssh::local {

using transfer::TransferError;

// The path must be a directory (or, with `folder_expected` false, neither a directory nor a link)
// and every folder above it a real directory, up to "/".
core::Result<void, TransferError> check_local_source_chain(const std::filesystem::path& path, bool folder_expected);

// Creates the missing levels of an absolute folder path one at a time; a file or link on the chain
// is refused. The cancel signal is read before each level and at the end.
core::Result<void, TransferError> ensure_local_directory(const std::filesystem::path& path,
                                                         const core::async::WatchReceiver<bool>& cancel);
core::async::Task<core::Result<void, TransferError>> ensure_local_directory_async(
    core::async::Runtime& rt, std::filesystem::path path, core::async::WatchReceiver<bool> cancel);

// Replaces an existing regular target with the finished temporary file (one rename).
core::Result<void, TransferError> commit_download_replace(const std::filesystem::path& temp,
                                                          const std::filesystem::path& target);
// Puts the temporary file where nothing exists (a hard link never replaces), then drops the
// temporary name.
core::Result<void, TransferError> commit_download_no_clobber(const std::filesystem::path& temp,
                                                             const std::filesystem::path& target);

}  // namespace ssh::local
