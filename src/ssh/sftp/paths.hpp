#pragma once
// Remote names and paths: the rules every name and path passes before a request is built from it.
// Remote paths are SFTP paths (UTF-8, "/" only), whatever the local system.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "ssh/sftp/errors.hpp"

namespace ssh::sftp {

inline constexpr size_t kMaxRemoteName = 255;
inline constexpr size_t kMaxRemotePath = 4096;

// U+0000-U+001F and U+007F-U+009F anywhere, or text that is not UTF-8.
bool has_control_or_bad_utf8(std::string_view s);

core::Result<void, SftpError> validate_remote_name(std::string_view name);
core::Result<std::string, SftpError> normalize_remote_path(std::string_view path);
core::Result<std::string, SftpError> join_remote_path(std::string_view parent, std::string_view name);

// The parent folder and the name of a normal path ("/a" → "/", "a"); none for the root.
struct RemoteSplit {
  std::string parent;
  std::string name;
};
core::Result<RemoteSplit, SftpError> split_remote_path(std::string_view path);

}  // namespace ssh::sftp
