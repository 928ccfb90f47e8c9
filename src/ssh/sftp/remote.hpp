#pragma once
// The remote file commands' bodies, after the window check and the caller's owner.
#include <memory>
#include <string>

#include "core/async/task.hpp"
#include "core/command_error.hpp"
#include "core/result.hpp"
#include "ssh/registry.hpp"
#include "ssh/sftp/session.hpp"

namespace ssh::sftp {

// Where the file commands find their sessions.
struct FileContext {
  std::shared_ptr<SshSessionRegistry> sessions;
  std::shared_ptr<SftpSessions> sftp;
  WindowOwner owner;
};

// The session must be the caller's, connected, with its SFTP side ready and registered for the
// caller. The two tables are looked at one after the other, never together.
core::async::Task<core::Result<std::shared_ptr<SftpClientState>, core::CommandError>> require_sftp_session(
    FileContext ctx, core::Uuid session_id);

core::async::Task<core::Result<void, core::CommandError>> rename_remote(FileContext ctx, std::string session_id,
                                                                       std::string parent, std::string old_name,
                                                                       std::string new_name);
core::async::Task<core::Result<void, core::CommandError>> make_remote_directory(FileContext ctx, std::string session_id,
                                                                               std::string parent, std::string name);

// Deletes one entry (a folder with everything below it only when `recursive`): the whole tree is
// planned first, then deleted deepest first, each entry and the folders above it examined again
// just before it goes.
core::async::Task<core::Result<void, core::CommandError>> remove_remote(FileContext ctx, std::string session_id,
                                                                       std::string parent, std::string name,
                                                                       bool recursive);

inline constexpr size_t kDeleteMaxDepth = 64;
inline constexpr size_t kDeleteMaxItems = 10000;

}  // namespace ssh::sftp
