#pragma once
// The bodies of the terminal session commands, after the window check and the caller's owner:
// opening a session, and the five commands that act on one.
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "core/async/task.hpp"
#include "core/command_error.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "platform/credentials.hpp"
#include "ssh/events.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/registry.hpp"
#include "ssh/sftp/session.hpp"

namespace ssh {

template <class T>
using CommandResult = core::Result<T, core::CommandError>;

struct ConnectRequest {
  std::string connection_id;
  std::optional<core::Secret> temporary_secret;
  bool save_credential = false;
  uint32_t cols = 0, rows = 0;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<sftp::SftpSessions> sftp;
  // Run at the session's end before its SFTP side goes (the transfers' cancellation and clean-up).
  std::function<core::async::Task<void>(core::Uuid)> before_sftp_teardown;
};

// Registers the session, sends its first message and starts its task; the reply is its id.
// `credentials` outlives the session's start.
core::async::Task<CommandResult<std::string>> connect_session(platform::CredentialStore& credentials,
                                                              std::shared_ptr<SshSessionRegistry> sessions,
                                                              std::shared_ptr<KnownHostsStore> known_hosts,
                                                              core::Result<std::filesystem::path> app_folder,
                                                              WindowOwner owner, ConnectRequest request);

CommandResult<SshSessionState> session_status(SshSessionRegistry& sessions, const WindowOwner& owner,
                                              std::string_view session_id);
CommandResult<void> disconnect_session(SshSessionRegistry& sessions, const WindowOwner& owner,
                                       std::string_view session_id);
CommandResult<void> ack_session_output(SshSessionRegistry& sessions, const WindowOwner& owner,
                                       std::string_view session_id, uint64_t sequence);
core::async::Task<CommandResult<void>> resize_session(std::shared_ptr<SshSessionRegistry> sessions, WindowOwner owner,
                                                      std::string session_id, uint32_t cols, uint32_t rows);
core::async::Task<CommandResult<void>> write_session(std::shared_ptr<SshSessionRegistry> sessions, WindowOwner owner,
                                                     std::string session_id, std::string bytes);

}  // namespace ssh
