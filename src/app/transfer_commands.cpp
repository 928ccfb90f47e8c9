// Wrappers of the SFTP transfer queue's control commands.
#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "records/transfer.hpp"
#include "ssh/connections.hpp"
#include "ssh/transfer/control.hpp"

namespace app::cmd {

namespace {

using core::async::Task;

// Turns a command error into the error reply with the shared converter, so every command here
// reports failures in one shape.
Reply command_error(const core::CommandError& e) { return Reply::error_value(core::command_error_to_reply(e)); }

// The SSH window's check, then its owner and the parts of the state a transfer command reaches.
struct TransferCaller {
  // The transfer queue the control calls act on; it is taken from the application state as it
  // stands when the caller is built.
  ssh::transfer::TransferManager manager;
  // The SSH and SFTP session tables together with the owner id of the calling window; only resolve
  // and retry need the session tables, the others use just the owner.
  ssh::sftp::FileContext files;
};

// Fails before touching the state when the window's label does not pass the SSH window check, so a
// command from any other window gets that check's error.
core::Result<TransferCaller, core::CommandError> transfer_caller(Inputs& in) {
  const std::string& label = in.window().label;
  if (auto ok = ssh::require_ssh_window(label); !ok) return core::Err{ok.error()};
  auto& state = in.state();
  return TransferCaller{state.transfers, {state.ssh_sessions, state.sftp_sessions, state.owner_id_for_window(label)}};
}

// Commands with no payload reply null on success and otherwise the converted error.
Reply null_or_error(const ssh::transfer::CommandResult<void>& r) { return r ? Reply::null() : command_error(r.error()); }

}  // namespace

// Arguments are read before the window check; the queue answers only for the owner of the calling
// window, and the reply is a JSON array with one serialised record per task, in the order the
// queue returns them.
Task<Reply> ssh_transfer_snapshot(Inputs& in) {
  std::string session_id = in.text("sessionId");
  auto c = transfer_caller(in);
  if (!c) co_return command_error(c.error());
  auto r = co_await ssh::transfer::transfer_snapshot(c->manager, c->files.owner, std::move(session_id));
  if (!r) co_return command_error(r.error());
  std::string out;
  core::json::Writer w(out);
  w.begin_array();
  for (const auto& task : *r) records::serialize(w, task);
  w.end_array();
  co_return Reply::success(std::move(out));
}

Task<Reply> ssh_cancel_transfer(Inputs& in) {
  std::string task_id = in.text("taskId");
  auto c = transfer_caller(in);
  if (!c) co_return command_error(c.error());
  co_return null_or_error(co_await ssh::transfer::cancel_transfer(c->manager, c->files.owner, std::move(task_id)));
}

Task<Reply> ssh_skip_transfer_conflict(Inputs& in) {
  std::string session_id = in.text("sessionId");
  std::string task_id = in.text("taskId");
  auto c = transfer_caller(in);
  if (!c) co_return command_error(c.error());
  co_return null_or_error(co_await ssh::transfer::skip_transfer_conflict(c->manager, c->files.owner,
                                                                         std::move(session_id), std::move(task_id)));
}

Task<Reply> ssh_resolve_transfer_conflict(Inputs& in) {
  std::string session_id = in.text("sessionId");
  std::string task_id = in.text("taskId");
  bool overwrite = in.flag("overwrite");
  bool apply_batch = in.flag("applyBatch");
  auto c = transfer_caller(in);
  if (!c) co_return command_error(c.error());
  // Takes the whole file context rather than just the owner, because an overwrite may have to
  // reach the SFTP session; the flags are passed to the queue as received.
  co_return null_or_error(co_await ssh::transfer::resolve_transfer_conflict(
      c->manager, c->files, std::move(session_id), std::move(task_id), overwrite, apply_batch));
}

Task<Reply> ssh_retry_transfer(Inputs& in) {
  std::string session_id = in.text("sessionId");
  std::string task_id = in.text("taskId");
  bool overwrite = in.flag("overwrite");
  auto c = transfer_caller(in);
  if (!c) co_return command_error(c.error());
  auto r = co_await ssh::transfer::retry_transfer(c->manager, c->files, std::move(session_id), std::move(task_id),
                                                  overwrite);
  if (!r) co_return command_error(r.error());
  std::string out;
  // The reply body is the JSON string of whatever the queue returns for the retried transfer,
  // written through the JSON writer so it is quoted and escaped.
  core::json::Writer(out).string(r->to_string());
  co_return Reply::success(std::move(out));
}

}  // namespace app::cmd
