/*
 * Runs the terminal session commands on top of SshSessionRegistry, mapping each SshSessionError to
 * a CommandError. connect_session checks the terminal size, the connection id and the stored
 * connection, resolves the secret on the blocking pool, registers the session and sends its first
 * Connecting event before spawning run_ssh_session with the shared link and event counter. It
 * replies with the new id before the task has connected. The other commands parse the session id
 * and forward to the registry; resize and write go through send_session_input and may wait for
 * room in the input queue.
 */
#include "ssh/session_commands.hpp"

#include "core/async/runtime.hpp"
#include "ssh/connections.hpp"
#include "ssh/credentials.hpp"
#include "ssh/session_task.hpp"

namespace ssh {

namespace {

using core::async::Task;

core::Err<core::CommandError> fail(SshSessionError e) { return core::Err{session_command_error(e)}; }

// Keeps a value or nothing on success and maps only the error, so void and valued registry calls
// share one path.
template <class T>
CommandResult<T> from_session(core::Result<T, SshSessionError> r) {
  if (!r) return fail(r.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

Task<CommandResult<std::string>> connect_session(platform::CredentialStore& credentials,
                                                 std::shared_ptr<SshSessionRegistry> sessions,
                                                 std::shared_ptr<KnownHostsStore> known_hosts,
                                                 core::Result<std::filesystem::path> app_folder, WindowOwner owner,
                                                 ConnectRequest request) {
  // The size is checked before any file or credential work.
  if (!terminal_size_ok(request.cols, request.rows)) co_return core::Err{config_error(std::string(kInvalidSizeText))};
  auto id = parse_connection_id(request.connection_id);
  if (!id) co_return core::Err{id.error()};
  auto path = connections_file_path(app_folder);
  if (!path) co_return core::Err{path.error()};
  auto connection = load_connection(*path, *id);
  if (!connection) co_return core::Err{connection.error()};

  // The credential store may block: it runs on the blocking pool.
  const bool given = request.temporary_secret.has_value();
  // The lambda captures locals by reference; the coroutine frame keeps them until the awaited call
  // returns.
  auto secret = co_await core::async::blocking(core::async::shared_runtime(), [&] {
    return resolve_session_secret(credentials, connection->id, connection->auth, std::move(request.temporary_secret),
                                  request.save_credential, connection->credential_saved);
  });
  if (!secret) co_return core::Err{credential_error_to_command_error(secret.error())};
  // Marked saved only when a secret was typed and saving was asked for; a failure here returns
  // before any session is registered.
  if (given && request.save_credential) {
    if (auto marked = mark_credential_saved(*path, *id); !marked) co_return core::Err{marked.error()};
  }

  auto registered = sessions->register_session(owner);
  if (!registered) co_return fail(registered.error());
  EventCounter sequence = new_event_counter();
  auto first = send_session_event(*request.events, sequence, registered->id,
                                  records::SshSessionEvent::State{SshSessionState::Connecting});
  if (!first) {
    // Recorded as Closed, so the entry stops counting against the live limit, and no task is
    // spawned.
    sessions->finish_unstarted_session(registered->id);
    co_return core::Err{first.error()};
  }
  const uint32_t ms = connection->connect_timeout_ms;
  SessionTaskInput input{registered->id,
                         owner,
                         std::move(*connection),
                         std::move(*secret),
                         std::chrono::milliseconds(ms),
                         sessions,
                         std::move(known_hosts),
                         request.events,
                         sequence,
                         registered->link,
                         request.cols,
                         request.rows,
                         request.sftp,
                         std::move(request.before_sftp_teardown)};
  // Spawned without waiting, so the reply does not wait for the connection.
  core::async::shared_runtime().spawn(run_ssh_session(std::move(input)));
  co_return registered->id.to_string();
}

CommandResult<SshSessionState> session_status(SshSessionRegistry& sessions, const WindowOwner& owner,
                                              std::string_view session_id) {
  auto id = parse_connection_id(session_id);
  if (!id) return core::Err{id.error()};
  return from_session(sessions.ensure_session_owner(owner, *id));
}

CommandResult<void> disconnect_session(SshSessionRegistry& sessions, const WindowOwner& owner,
                                       std::string_view session_id) {
  auto id = parse_connection_id(session_id);
  if (!id) return core::Err{id.error()};
  return from_session(sessions.close_session(owner, *id));
}

CommandResult<void> ack_session_output(SshSessionRegistry& sessions, const WindowOwner& owner,
                                       std::string_view session_id, uint64_t sequence) {
  auto id = parse_connection_id(session_id);
  if (!id) return core::Err{id.error()};
  return from_session(sessions.acknowledge_output(owner, *id, sequence));
}

Task<CommandResult<void>> resize_session(std::shared_ptr<SshSessionRegistry> sessions, WindowOwner owner,
                                         std::string session_id, uint32_t cols, uint32_t rows) {
  auto id = parse_connection_id(session_id);
  if (!id) co_return core::Err{id.error()};
  // An out-of-range size is reported as the mapped InvalidState error and never queued.
  if (!terminal_size_ok(cols, rows)) co_return fail(SshSessionError::InvalidState);
  co_return from_session(co_await sessions->send_session_input(owner, *id, SessionInput::resize(cols, rows)));
}

Task<CommandResult<void>> write_session(std::shared_ptr<SshSessionRegistry> sessions, WindowOwner owner,
                                        std::string session_id, std::string bytes) {
  auto id = parse_connection_id(session_id);
  if (!id) co_return core::Err{id.error()};
  // 65536 bytes pass and 65537 are refused before reaching the queue.
  if (bytes.size() > kMaxInputBytes) co_return fail(SshSessionError::InputTooLarge);
  co_return from_session(co_await sessions->send_session_input(owner, *id, SessionInput::data(std::move(bytes))));
}

}  // namespace ssh
