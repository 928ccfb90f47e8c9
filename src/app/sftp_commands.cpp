// Wrappers of the SFTP file commands.
#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "ssh/connections.hpp"
#include "records/transfer.hpp"
#include "ssh/local/listing.hpp"
#include "ssh/sftp/listing.hpp"
#include "ssh/sftp/remote.hpp"

namespace app::cmd {

namespace {

using core::async::Task;

// Sends the command error's reply value as the error side of the answer.
Reply command_error(const core::CommandError& e) { return Reply::error_value(core::command_error_to_reply(e)); }

// The window check, then the caller's owner and the session tables.
core::Result<ssh::sftp::FileContext, core::CommandError> file_context(Inputs& in) {
  // Fails through window() with an input error when the caller is not a whole window, and then
  // through the SSH window check.
  const std::string& label = in.window().label;
  if (auto ok = ssh::require_ssh_window(label); !ok) return core::Err{ok.error()};
  auto& state = in.state();
  return ssh::sftp::FileContext{state.ssh_sessions, state.sftp_sessions, state.owner_id_for_window(label)};
}

}  // namespace

// cursor may be missing or null and is then passed on as none; the page is written by the records
// serializer.
Task<Reply> ssh_list_directory(Inputs& in) {
  std::string session_id = in.text("sessionId");
  std::string path = in.text("path");
  std::optional<std::string> cursor = in.optional_text("cursor");
  // The context is built after the arguments, so input errors are reported before window errors.
  auto ctx = file_context(in);
  if (!ctx) co_return command_error(ctx.error());
  auto r = co_await ssh::sftp::list_remote_directory(std::move(*ctx), std::move(session_id), std::move(path),
                                                     std::move(cursor));
  co_return r ? Reply::success(records::serialize_remote_directory_page(*r)) : command_error(r.error());
}

// recursive defaults to false when it is missing or null, but a present non-bool value still
// refuses the call.
Task<Reply> ssh_remove(Inputs& in) {
  std::string session_id = in.text("sessionId");
  std::string parent = in.text("parent");
  std::string name = in.text("name");
  bool recursive = in.optional_flag("recursive").value_or(false);
  auto ctx = file_context(in);
  if (!ctx) co_return command_error(ctx.error());
  auto r = co_await ssh::sftp::remove_remote(std::move(*ctx), std::move(session_id), std::move(parent),
                                             std::move(name), recursive);
  co_return r ? Reply::null() : command_error(r.error());
}

// All four names are required texts and are read before the window check.
Task<Reply> ssh_rename(Inputs& in) {
  std::string session_id = in.text("sessionId");
  std::string parent = in.text("parent");
  std::string old_name = in.text("oldName");
  std::string new_name = in.text("newName");
  auto ctx = file_context(in);
  if (!ctx) co_return command_error(ctx.error());
  auto r = co_await ssh::sftp::rename_remote(std::move(*ctx), std::move(session_id), std::move(parent),
                                             std::move(old_name), std::move(new_name));
  co_return r ? Reply::null() : command_error(r.error());
}

// Here the path is optional too and the cursor is a number, unlike the text cursor of the remote
// listing; only the session table and owner of the context are used.
Task<Reply> ssh_list_local_directory(Inputs& in) {
  std::string session_id = in.text("sessionId");
  std::optional<std::string> path = in.optional_text("path");
  std::optional<uint64_t> cursor = in.optional_u64("cursor");
  auto ctx = file_context(in);
  if (!ctx) co_return command_error(ctx.error());
  auto r = co_await ssh::local::list_local_directory_command(std::move(ctx->sessions), std::move(ctx->owner),
                                                            std::move(session_id), std::move(path), cursor);
  // A failed local listing is reported in the same command error form as the remote commands.
  co_return r ? Reply::success(records::serialize_local_directory_page(*r)) : command_error(r.error());
}

// Answers null on success, as remove and rename do.
Task<Reply> ssh_make_directory(Inputs& in) {
  std::string session_id = in.text("sessionId");
  std::string parent = in.text("parent");
  std::string name = in.text("name");
  auto ctx = file_context(in);
  if (!ctx) co_return command_error(ctx.error());
  auto r = co_await ssh::sftp::make_remote_directory(std::move(*ctx), std::move(session_id), std::move(parent),
                                                     std::move(name));
  co_return r ? Reply::null() : command_error(r.error());
}

}  // namespace app::cmd
