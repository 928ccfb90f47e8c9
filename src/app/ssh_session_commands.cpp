// Wrappers of the terminal session commands.
#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "ssh/connections.hpp"
#include "ssh/session_commands.hpp"

namespace app::cmd {

namespace {

using core::async::Task;

// The same error conversion as in the connection commands: a command error becomes the reply's
// error value.
Reply command_error(const core::CommandError& e) { return Reply::error_value(core::command_error_to_reply(e)); }

// Commands that succeed with nothing to return answer a JSON null.
Reply null_or_error(const ssh::CommandResult<void>& r) { return r ? Reply::null() : command_error(r.error()); }

// The page's per-call channel as the session's message sink.
class ChannelSink final : public ssh::EventSink {
 public:
  // Shared ownership keeps the channel alive for as long as the session holds this sink.
  explicit ChannelSink(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  // Returns the channel's own result for each message, so the session learns when a message could
  // not be delivered.
  bool send(std::string json_text) override { return ch_->send(std::move(json_text)); }

 private:
  std::shared_ptr<Channel> ch_;
};

// The window check and the caller's owner, in this order.
core::Result<WindowOwner, core::CommandError> ssh_caller(Inputs& in) {
  const std::string& label = in.window().label;
  // The window check comes first, so a refused window never draws an owner id.
  if (auto ok = ssh::require_ssh_window(label); !ok) return core::Err{ok.error()};
  // For an accepted window, this draws the owner id on first use.
  return in.state().owner_id_for_window(label);
}

}  // namespace

Task<Reply> ssh_connect(Inputs& in) {
  auto& state = in.state();
  ssh::ConnectRequest request;
  request.connection_id = in.text("connectionId");
  // The temporary secret is optional; when it is present, its text is taken into a Secret.
  if (auto secret = in.optional_text("temporarySecret")) request.temporary_secret = core::Secret::take(*secret);
  request.save_credential = in.flag("saveCredential");
  request.cols = in.u32("cols");
  request.rows = in.u32("rows");
  // Session events are sent through the page's eventChannel.
  request.events = std::make_shared<ChannelSink>(in.channel("eventChannel"));
  // The request carries the SFTP session table, so that the connect can reach the SFTP side.
  request.sftp = state.sftp_sessions;
  // All inputs are read before the caller is checked; a refused window still gets an error reply.
  auto owner = ssh_caller(in);
  if (!owner) co_return command_error(owner.error());
  // The connect gets the credential store, the session registry, the known-hosts store and the
  // data folder, and takes both the owner and the request. On success its result is sent back as
  // JSON text.
  auto r = co_await ssh::connect_session(in.app().credential_store(), state.ssh_sessions, state.known_hosts, in.app().app_local_data_dir(),
                                         std::move(*owner), std::move(request));
  co_return r ? Reply::success(core::json::to_text(*r)) : command_error(r.error());
}

Task<Reply> ssh_session_status(Inputs& in) {
  auto& state = in.state();
  std::string session_id = in.text("sessionId");
  auto owner = ssh_caller(in);
  if (!owner) co_return command_error(owner.error());
  // Status, disconnect and acknowledgement receive the registry by reference. Resize and write,
  // which are awaited, receive its shared pointer.
  auto r = ssh::session_status(*state.ssh_sessions, *owner, session_id);
  if (!r) co_return command_error(r.error());
  std::string out;
  records::write_session_state(out, *r);
  co_return Reply::success(std::move(out));
}

Task<Reply> ssh_disconnect(Inputs& in) {
  auto& state = in.state();
  std::string session_id = in.text("sessionId");
  auto owner = ssh_caller(in);
  if (!owner) co_return command_error(owner.error());
  auto r = ssh::disconnect_session(*state.ssh_sessions, *owner, session_id);
  // Transfers of the session are cancelled only after the disconnect succeeded; a failed
  // disconnect returns its error and leaves the transfers running.
  if (r) co_await ssh::transfer::cancel_session_transfers(state.transfers, *owner, *core::Uuid::parse(session_id));
  co_return null_or_error(r);
}

Task<Reply> ssh_ack_output(Inputs& in) {
  auto& state = in.state();
  std::string session_id = in.text("sessionId");
  uint64_t sequence = in.u64("sequence");
  auto owner = ssh_caller(in);
  if (!owner) co_return command_error(owner.error());
  // `sequence` is the output sequence number that the page acknowledges for this session.
  co_return null_or_error(ssh::ack_session_output(*state.ssh_sessions, *owner, session_id, sequence));
}

Task<Reply> ssh_resize(Inputs& in) {
  auto& state = in.state();
  std::string session_id = in.text("sessionId");
  uint32_t cols = in.u32("cols");
  uint32_t rows = in.u32("rows");
  auto owner = ssh_caller(in);
  if (!owner) co_return command_error(owner.error());
  co_return null_or_error(co_await ssh::resize_session(state.ssh_sessions, *owner, std::move(session_id), cols, rows));
}

Task<Reply> ssh_write(Inputs& in) {
  auto& state = in.state();
  std::string session_id = in.text("sessionId");
  // The byte list is read into a std::string and moved into the write.
  std::string bytes = in.byte_list("bytes");
  auto owner = ssh_caller(in);
  if (!owner) co_return command_error(owner.error());
  co_return null_or_error(
      co_await ssh::write_session(state.ssh_sessions, *owner, std::move(session_id), std::move(bytes)));
}

}  // namespace app::cmd
