#include "ssh/sftp/remote.hpp"

#include "ssh/connections.hpp"
#include "ssh/errors.hpp"
#include "ssh/sftp/paths.hpp"

namespace ssh::sftp {

using core::async::Task;
using VoidResult = core::Result<void, core::CommandError>;

Task<core::Result<std::shared_ptr<SftpClientState>, core::CommandError>> require_sftp_session(FileContext ctx,
                                                                                            core::Uuid session_id) {
  auto st = ctx.sessions->ensure_session_owner(ctx.owner, session_id);
  if (!st) co_return core::Err{session_command_error(st.error())};
  if (*st != SshSessionState::Connected) co_return core::Err{command_error_from_sftp_error(SftpError::NotReady)};
  auto handle = ctx.sftp->find(session_id);
  if (!handle) co_return core::Err{command_error_from_sftp_error(SftpError::NotReady)};
  if (handle->owner_label != ctx.owner.first || handle->owner_id != ctx.owner.second) {
    co_return core::Err{command_error_from_sftp_error(SftpError::WrongOwner)};
  }
  co_return handle->state;
}

namespace {

core::CommandError sftp_error(SftpError e) { return command_error_from_sftp_error(e); }

// The change itself: only an OK status is success; the server's text is not passed on.
VoidResult judge(const Reply<Packet>& r) {
  if (is_ok_status(r)) return {};
  return core::Err{sftp_error(SftpError::OperationFailed)};
}

}  // namespace

Task<VoidResult> rename_remote(FileContext ctx, std::string session_id, std::string parent, std::string old_name,
                               std::string new_name) {
  auto id = parse_connection_id(session_id);
  if (!id) co_return core::Err{id.error()};
  auto state = co_await require_sftp_session(ctx, *id);
  if (!state) co_return core::Err{state.error()};
  auto from = join_remote_path(parent, old_name);
  if (!from) co_return core::Err{sftp_error(from.error())};
  auto to = join_remote_path(parent, new_name);
  if (!to) co_return core::Err{sftp_error(to.error())};
  auto& client = *(*state)->client;
  if (auto absent = co_await ensure_remote_absent(client, *to); !absent) co_return core::Err{sftp_error(absent.error())};
  co_return judge(co_await client.rename(*from, *to));
}

Task<VoidResult> make_remote_directory(FileContext ctx, std::string session_id, std::string parent, std::string name) {
  auto id = parse_connection_id(session_id);
  if (!id) co_return core::Err{id.error()};
  auto state = co_await require_sftp_session(ctx, *id);
  if (!state) co_return core::Err{state.error()};
  auto path = join_remote_path(parent, name);
  if (!path) co_return core::Err{sftp_error(path.error())};
  auto& client = *(*state)->client;
  if (auto absent = co_await ensure_remote_absent(client, *path); !absent) co_return core::Err{sftp_error(absent.error())};
  co_return judge(co_await client.mkdir(*path, Attrs{}));
}

}  // namespace ssh::sftp
