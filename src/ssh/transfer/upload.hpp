#pragma once
// One local file to one remote name through a hidden temporary sibling, committed by one
// server-side hard link (never replaces) or posix-rename (replaces atomically).
#include <filesystem>
#include <string>

#include "core/async/task.hpp"
#include "core/result.hpp"
#include "ssh/transfer/commit_context.hpp"

namespace ssh::transfer {

inline constexpr std::string_view kUploadTempPrefix = ".pelda-upload-";

// The bytes written, or why not. No failure leaves a partly written file under the target name.
core::async::Task<core::Result<uint64_t, TransferError>> sftp_upload_writer(std::filesystem::path local_path,
                                                                            std::string remote_folder,
                                                                            std::string file_name, bool overwrite,
                                                                            TransferContext ctx);

}  // namespace ssh::transfer
