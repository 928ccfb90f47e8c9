#pragma once
// The saved SSH connections in ssh/connections.json: their checks, the file's read and write
// rules, and the one process-wide lock that serialises every read-modify-write of the file.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "records/ssh.hpp"

namespace ssh {

using records::SshConnection;
using ConnectionList = std::vector<SshConnection>;

inline constexpr size_t kMaxConnectionFileBytes = 2 * 1024 * 1024;
inline constexpr size_t kMaxConnections = 200;

// ---- shared by every SSH command ----

inline constexpr std::string_view kSshWindowLabel = "tool-ssh";

// A CommandError with code "config" and no details.
core::CommandError config_error(std::string context);
// "SSH 命令只能从 SSH 工具窗口调用" unless `label` is exactly "tool-ssh".
core::Result<void, core::CommandError> require_ssh_window(std::string_view label);
// Any UUID text form; anything else is "无效的连接 ID" (also for session and challenge ids).
core::Result<core::Uuid, core::CommandError> parse_connection_id(std::string_view text);
// "连接不存在".
core::CommandError connection_not_found_error();

// ---- the file ----

// The application folder (or its resolver's error), then ssh/connections.json.
core::Result<std::filesystem::path, core::CommandError> connections_file_path(
    const core::Result<std::filesystem::path>& app_folder);

// The connections in file order; a missing file is an empty list. Errors are the texts the
// commands show (code "config").
core::Result<ConnectionList> read_connections_file(const std::filesystem::path& path);
// Checks the whole list again, then replaces the file (temporary file, sync, rename). A file that
// could not be read is first kept aside as connections.json.damaged-<time>.
core::Status write_connections_file(const std::filesystem::path& path, const ConnectionList& list);

const SshConnection* find_connection_by_id(const ConnectionList& list, const core::Uuid& id);
SshConnection* find_connection_by_id(ConnectionList& list, const core::Uuid& id);

// The checks of one connection, in order; may fill a blank name with "user@host".
core::Status validate_connection(SshConnection& c);
core::Status validate_connection_list(ConnectionList& list);

struct Upserted {
  ConnectionList list;
  SshConnection stored;  // as it will be stored (name filled, credential_saved carried over)
};
// Replaces the entry with the same id or appends; credential_saved comes from the stored entry
// with the same id and auth, else false.
core::Result<Upserted> upsert_connection(ConnectionList stored, SshConnection c);
// A copy under a fresh v4 id, without saved credential or last use.
SshConnection copy_with_new_id(const SshConnection& c);

// ---- the lock ----

struct ConnectionsFileTag {};
// The process-wide lock of the connections file; it guards no memory of its own.
core::Mutex<ConnectionsFileTag>& ssh_connections_lock();
using ConnectionsGuard = core::Mutex<ConnectionsFileTag>::Guard;
// The lock, or "SSH 配置锁不可用" when a holder failed abnormally.
core::Result<ConnectionsGuard, core::CommandError> lock_connections();

// ---- for the session side (each takes the lock itself) ----

// The saved connection with this id, read under the lock; "SSH 连接不存在" when there is none.
core::Result<SshConnection, core::CommandError> load_connection(const std::filesystem::path& path,
                                                                const core::Uuid& id);
// Sets credential_saved on that entry and writes the file, under the lock; an entry no longer in
// the file is skipped.
core::Result<void, core::CommandError> mark_credential_saved(const std::filesystem::path& path,
                                                             const core::Uuid& id);

}  // namespace ssh
