// Wrappers of the SSH window's local selection commands, the transfer start and the display of a
// finished download.
#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "core/async/runtime.hpp"
#include "core/async/oneshot.hpp"
#include "ssh/connections.hpp"
#include "ssh/local/selection_commands.hpp"
#include "ssh/transfer/queue.hpp"

namespace app::cmd {

namespace {

using core::async::Task;
using ChosenPaths = std::optional<std::vector<std::string>>;

// Sends the command error's reply value as the error side of the answer.
Reply command_error(const core::CommandError& e) { return Reply::error_value(core::command_error_to_reply(e)); }

// Builds a command error from a bare transfer error kind, for failures detected in this file
// rather than by the SSH code.
core::CommandError transfer_error(ssh::transfer::TransferError::Kind k) {
  return ssh::transfer::command_error_from_transfer_error(ssh::transfer::TransferError::of(k));
}

// On success answers the id as a JSON string, written through write_string so that it is quoted
// and escaped.
Reply id_reply(const core::Result<core::Uuid, core::CommandError>& r) {
  if (!r) return command_error(r.error());
  std::string out;
  core::json::write_string(out, r->to_string());
  return Reply::success(std::move(out));
}

// The window check, then the caller's owner and the tables.
core::Result<ssh::local::SelectionContext, core::CommandError> selection_context(Inputs& in) {
  // window() throws when the caller is not a whole window, so this check runs before the SSH
  // window check and before state is touched.
  const std::string& label = in.window().label;
  if (auto ok = ssh::require_ssh_window(label); !ok) return core::Err{ok.error()};
  auto& state = in.state();
  return ssh::local::SelectionContext{state.ssh_sessions, state.transfers.selections, state.owner_id_for_window(label)};
}

// Shows the open dialog on the main thread and waits, holding no thread, for its answer: the
// chosen paths, none when cancelled, or an empty outer value when it ended without one.
Task<std::optional<ChosenPaths>> choose(AppHandle& app, bool directory) {
  // The sender sits behind a shared pointer because it passes from the posted job into the dialog
  // callback, which runs later on the main thread.
  auto [tx, rx] = core::async::oneshot<ChosenPaths>();
  auto sender = std::make_shared<core::async::OneShotSender<ChosenPaths>>(std::move(tx));
  app.main_thread().post([&app, directory, sender = std::move(sender)]() mutable {
    app.choose_local_paths(directory,
                           [sender = std::move(sender)](ChosenPaths chosen) { sender->send(std::move(chosen)); });
  });
  co_return co_await rx;
}

// The arguments, the window check and the connected-session check all come before the dialog, so a
// refused call never shows a dialog.
Task<Reply> choose_command(Inputs& in, bool directory) {
  std::string session_id = in.text("sessionId");
  auto ctx = selection_context(in);
  if (!ctx) co_return command_error(ctx.error());
  auto session = ssh::local::require_connected_session(*ctx->sessions, ctx->owner, session_id);
  if (!session) co_return command_error(session.error());
  auto answer = co_await choose(in.app(), directory);
  // Having no answer at all is reported as SelectionGone, while a cancelled dialog answers null
  // and registers nothing.
  if (!answer) {
    co_return command_error(transfer_error(ssh::transfer::TransferError::Kind::SelectionGone));
  }
  if (!*answer) co_return Reply::null();
  // A directory pick registers the chosen directory and a file pick the chosen files; both answer
  // the new selection id.
  if (directory) {
    auto r = co_await ssh::local::register_chosen_directory(std::move(*ctx), *session, std::move(**answer));
    co_return id_reply(r);
  }
  auto r = co_await ssh::local::register_chosen_files(std::move(*ctx), *session, std::move(**answer));
  co_return id_reply(r);
}

}  // namespace

// The two dialog commands differ only in the directory flag they pass to choose_command.
Task<Reply> ssh_choose_download_directory(Inputs& in) { return choose_command(in, true); }

Task<Reply> ssh_choose_upload_files(Inputs& in) { return choose_command(in, false); }

// The directory comes as text from the page instead of from a dialog and is handed on here without
// a check of its own.
Task<Reply> ssh_select_local_download_directory(Inputs& in) {
  std::string session_id = in.text("sessionId");
  std::string directory = in.text("directory");
  auto ctx = selection_context(in);
  if (!ctx) co_return command_error(ctx.error());
  auto r = co_await ssh::local::select_local_download_directory(std::move(*ctx), std::move(session_id),
                                                                std::move(directory));
  co_return id_reply(r);
}

// All three arguments are read before the window check, so a missing one is refused with the input
// error first.
Task<Reply> ssh_select_local_upload(Inputs& in) {
  std::string session_id = in.text("sessionId");
  std::string directory = in.text("directory");
  std::vector<std::string> names = in.text_list("names");
  auto ctx = selection_context(in);
  if (!ctx) co_return command_error(ctx.error());
  auto r = co_await ssh::local::select_local_upload(std::move(*ctx), std::move(session_id), std::move(directory),
                                                    std::move(names));
  co_return id_reply(r);
}

Task<Reply> ssh_reveal_download(Inputs& in) {
  std::string session_id = in.text("sessionId");
  std::string task_id = in.text("taskId");
  const std::string& label = in.window().label;
  if (auto ok = ssh::require_ssh_window(label); !ok) co_return command_error(ok.error());
  auto& state = in.state();
  auto path = co_await ssh::transfer::download_to_reveal(state.transfers, state.owner_id_for_window(label),
                                                         std::move(session_id), std::move(task_id));
  if (!path) co_return command_error(path.error());
  // The file manager's answer is waited for off the runtime's workers and off the window's thread.
  AppHandle& app = in.app();
  // The lambda copies the path and keeps only whether revealing it succeeded; a failure is
  // answered as LocalIo.
  auto job = [&app, p = *path] { return app.reveal_path(p).ok(); };
  bool shown = co_await core::async::blocking(core::async::shared_runtime(), std::move(job));
  co_return shown ? Reply::null() : command_error(transfer_error(ssh::transfer::TransferError::Kind::LocalIo));
}

Task<Reply> ssh_start_transfer(Inputs& in) {
  std::string session_id = in.text("sessionId");
  std::string selection_id = in.text("selectionId");
  std::string remote_directory = in.text("remoteDirectory");
  std::vector<std::string> remote_names = in.text_list("remoteNames");
  const std::string& label = in.window().label;
  if (auto ok = ssh::require_ssh_window(label); !ok) co_return command_error(ok.error());
  auto& state = in.state();
  // The context pairs both session tables and the caller's owner id with the transfer state.
  ssh::transfer::TransferContext ctx{{state.ssh_sessions, state.sftp_sessions, state.owner_id_for_window(label)},
                                     state.transfers};
  auto ids = co_await ssh::transfer::start_transfer(std::move(ctx), std::move(session_id), std::move(selection_id),
                                                    std::move(remote_directory), std::move(remote_names));
  if (!ids) co_return command_error(ids.error());
  // Builds the array by hand with a comma before every id but the first; two ids give ["a","b"]
  // and no ids give [].
  std::string out = "[";
  for (size_t i = 0; i < ids->size(); ++i) {
    if (i) out += ',';
    core::json::write_string(out, (*ids)[i].to_string());
  }
  co_return Reply::success(out + "]");
}

}  // namespace app::cmd
