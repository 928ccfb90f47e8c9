#pragma once
// One remote regular file into a local folder through a hidden temporary sibling that is flushed
// to disk and then renamed over the target or hard-linked where nothing stands.
#include <filesystem>
#include <string>

#include "core/async/task.hpp"
#include "core/result.hpp"
#include "ssh/transfer/commit_context.hpp"

namespace ssh::transfer {

inline constexpr std::string_view kDownloadTempPrefix = ".pelda-download-";

// The bytes copied (the source's size), or why not. The target only ever holds the old file or the
// whole, verified new one.
core::async::Task<core::Result<uint64_t, TransferError>> download_remote_file(std::string remote_parent,
                                                                              std::string name,
                                                                              std::filesystem::path local_folder,
                                                                              bool overwrite, TransferContext ctx);

}  // namespace ssh::transfer
