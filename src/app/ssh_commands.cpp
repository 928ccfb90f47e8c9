// Wrappers of the SSH tool's commands on saved connections, known hosts, host-key answers and
// connection secrets.
#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "ssh/credentials.hpp"
#include "ssh/store_commands.hpp"

namespace app::cmd {

namespace {

using core::async::Task;

// Every failing path in this file ends here, turning the command error into the reply's error
// value.
Reply error_reply(const core::CommandError& e) { return Reply::error_value(core::command_error_to_reply(e)); }

// Commands with nothing to return answer a JSON null on success.
Reply null_reply(const ssh::CommandResult<void>& r) { return r ? Reply::null() : error_reply(r.error()); }

// Both a failed command and a failed JSON write become error replies; a write failure is wrapped
// as a config error. On success the reply is the compact JSON of the single connection.
Reply connection_reply(const ssh::CommandResult<records::SshConnection>& r) {
  if (!r) return error_reply(r.error());
  std::string out;
  if (auto s = records::write_ssh_connection_compact(out, *r); !s) return error_reply(ssh::config_error(s.error()));
  return Reply::success(std::move(out));
}

}  // namespace

Reply ssh_list_connections(Inputs& in) {
  // Every connection command here passes the calling window's label and the application's local
  // data folder.
  auto r = ssh::list_connections(in.window().label, in.app().app_local_data_dir());
  if (!r) return error_reply(r.error());
  std::string out;
  // The whole list is written as one JSON value; a write failure is reported as a config error, as
  // in connection_reply.
  if (auto s = records::write_ssh_connection_list(out, *r); !s) return error_reply(ssh::config_error(s.error()));
  return Reply::success(std::move(out));
}

Reply ssh_save_connection(Inputs& in) {
  auto connection = in.record<records::SshConnection>("connection");
  return connection_reply(ssh::save_connection(in.window().label, in.app().app_local_data_dir(), std::move(connection)));
}

Reply ssh_delete_connection(Inputs& in) {
  std::string id = in.text("connectionId");
  return null_reply(ssh::delete_connection(in.window().label, in.app().app_local_data_dir(), id));
}

Reply ssh_duplicate_connection(Inputs& in) {
  std::string id = in.text("connectionId");
  return connection_reply(ssh::duplicate_connection(in.window().label, in.app().app_local_data_dir(), id));
}

Reply ssh_read_credential(Inputs& in) {
  std::string id = in.text("connectionId");
  auto auth = in.record<records::SshAuth>("auth");
  // The stored credential is read for the connection and the given auth settings.
  auto r = ssh::read_credential(in.window().label, in.app().app_local_data_dir(), id, auth);
  if (!r) return error_reply(r.error());
  std::string out;
  // The secret's text goes into the reply as one JSON string.
  core::json::Writer(out).string(r->view());
  return Reply::success(std::move(out));
}

Reply ssh_save_credential(Inputs& in) {
  std::string id = in.text("connectionId");
  // The secret is moved into the save, and the reply is the connection as it stands after the
  // save.
  core::Secret secret = in.secret("secret");
  return connection_reply(
      ssh::save_credential(in.window().label, in.app().app_local_data_dir(), id, std::move(secret)));
}

Reply ssh_clear_credential(Inputs& in) {
  std::string id = in.text("connectionId");
  return null_reply(ssh::clear_credential(in.window().label, in.app().app_local_data_dir(), id));
}

Reply ssh_credential_status(Inputs& in) {
  std::string id = in.text("connectionId");
  auto auth = in.record<records::SshAuth>("auth");
  // Unlike the other connection commands, this one takes no data folder. The answer is the bare
  // JSON literal true or false.
  auto r = ssh::credential_status(in.window().label, id, auth);
  if (!r) return error_reply(r.error());
  return Reply::success(*r ? "true" : "false");
}

Reply ssh_decide_host_key(Inputs& in) {
  std::string challenge_id = in.text("challengeId");
  std::string decision = in.text("decision");
  const std::string& label = in.window().label;
  // The window is checked before any owner id is read, so a refused window never gets an owner id
  // drawn for it.
  if (auto w = ssh::require_ssh_window(label); !w) return error_reply(w.error());
  AppState& state = in.state();
  // owner_id_for_window draws a new owner id if this window has none yet.
  auto owner = state.owner_id_for_window(label);
  return null_reply(ssh::decide_host_key(*state.known_hosts, owner, challenge_id, decision));
}

Task<Reply> ssh_forget_host(Inputs& in) {
  std::string host = in.text("host");
  uint16_t port = in.u16("port");
  const std::string label = in.window().label;
  if (auto w = ssh::require_ssh_window(label); !w) co_return error_reply(w.error());
  AppState& state = in.state();
  state.owner_id_for_window(label);
  // Host and port name the known-hosts entry. A known-hosts error is converted into a command
  // error, and the boolean becomes the literal true or false.
  auto r = co_await ssh::forget_host(*state.known_hosts, std::move(host), port);
  if (!r) co_return error_reply(ssh::known_hosts_error_to_command_error(r.error()));
  co_return Reply::success(*r ? "true" : "false");
}

}  // namespace app::cmd
