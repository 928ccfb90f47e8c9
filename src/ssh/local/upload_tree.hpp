#pragma once
// Expands an upload selection into one transfer item per file and folder, every folder before
// its contents. Blocking; the caller runs it on the blocking pool.
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ssh/transfer/errors.hpp"
#include "ssh/transfer/manager.hpp"

namespace ssh::local {

inline constexpr size_t kMaxUploadTreeItems = 10000;
inline constexpr uint32_t kMaxUploadTreeDepth = 64;

// Links and special files anywhere in the tree refuse the whole plan (UnsupportedLocalType);
// more than 10000 items or an entry deeper than 64 levels below a selected one, TreeLimit.
core::Result<std::vector<transfer::TransferItem>, transfer::TransferError> plan_local_upload_tree(
    const std::vector<std::filesystem::path>& paths, std::string_view remote_folder);

}  // namespace ssh::local
