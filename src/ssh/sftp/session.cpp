/*
 * Keeps the table of SFTP clients by SSH session and sets up a client on a connection.
 * open_sftp_session asks the engine for the "sftp" subsystem and waits on the setup's wakeup for
 * the channel. It wraps the channel in a ChannelSink for outgoing bytes, spawns pump to pass
 * incoming bytes to the client, and then runs the version exchange. SftpSetup::abandon can cut
 * this short: it sets the flag the waits check and shuts down any client that is published in the
 * setup.
 */
#include "ssh/sftp/session.hpp"

#include "ssh/engine.hpp"
#include "ssh/signals.hpp"

namespace ssh::sftp {

using core::async::Task;

void SftpSessions::insert(const core::Uuid& session_id, SftpHandle handle) {
  // An existing entry for the same id is replaced without being shut down.
  table_.lock()->insert_or_assign(session_id, std::move(handle));
}

void SftpSessions::remove(const core::Uuid& session_id) {
  std::optional<SftpHandle> gone;
  {
    auto t = table_.lock();
    if (auto it = t->find(session_id); it != t->end()) {
      gone.emplace(std::move(it->second));
      t->erase(it);
    }
  }
  // The handle is moved out under the lock, and its client is shut down only after the lock is
  // released.
  if (gone && gone->state && gone->state->client) gone->state->client->shutdown();
}

std::optional<SftpHandle> SftpSessions::find(const core::Uuid& session_id) {
  auto t = table_.lock();
  auto it = t->find(session_id);
  if (it == t->end()) return std::nullopt;
  // The caller gets its own copy of the handle, which shares the same state.
  return it->second;
}

namespace {

// The client's bytes onto the engine's channel.
class ChannelSink final : public ByteSink {
 public:
  ChannelSink(std::shared_ptr<engine::Channel> ch, std::shared_ptr<Wakeup> wake)
      : ch_(std::move(ch)), wake_(std::move(wake)) {}
  void write(std::string bytes, std::function<void(bool)> done) override { ch_->write(std::move(bytes), std::move(done)); }
  void close() override {
    ch_->close();
    wake_->notify();  // the pump sees the closed client and ends
  }

 private:
  std::shared_ptr<engine::Channel> ch_;
  std::shared_ptr<Wakeup> wake_;
};

// Moves the channel's bytes into the client until either side ends. Holds the client weakly, so
// that the last user dropping it ends the channel too.
Task<void> pump(std::shared_ptr<engine::Channel> ch, std::shared_ptr<Wakeup> wake, std::weak_ptr<SftpClient> weak) {
  for (;;) {
    // All queued messages are drained before the pump sleeps again.
    while (auto m = ch->take()) {
      auto client = weak.lock();
      if (!client) co_return;
      // Any message that is not Data shuts down the client and ends the pump.
      if (m->kind != engine::ChannelMessage::Kind::Data) {
        client->shutdown();
        co_return;
      }
      client->receive(std::move(m->bytes));
    }
    {
      auto client = weak.lock();
      // Once the queue is empty, the pump ends if the client was dropped or closed; otherwise it
      // waits for the next wakeup.
      if (!client || client->closed()) co_return;
    }
    // Woken where the bytes arrived (the connection's strand), so the replies go on from there.
    co_await wake->wait_here();
  }
}

}  // namespace

void SftpSetup::abandon() {
  // The flag is set before client_ is read, and open_sftp_session publishes client_ before it
  // checks the flag, so at least one side shuts the client down.
  abandoned_.store(true);
  std::shared_ptr<SftpClient> client;
  {
    std::lock_guard g(mu_);
    client = client_;
  }
  if (client) client->shutdown();
  wake_->notify();
}

Task<core::Result<std::shared_ptr<SftpClientState>, SftpError>> open_sftp_session(
    std::shared_ptr<engine::Connection> connection, core::async::Runtime& rt, std::shared_ptr<SftpSetup> setup) {
  auto wake = setup->wake_;
  auto opened = std::make_shared<engine::Slot<std::shared_ptr<engine::Channel>>>(wake);
  connection->open_subsystem("sftp", [opened](std::shared_ptr<engine::Channel> ch) { opened->set(std::move(ch)); });
  // Nothing here keeps the connection: a teardown meanwhile may drop the step without an answer.
  connection.reset();
  std::optional<std::shared_ptr<engine::Channel>> ch;
  while (!(ch = opened->take()) && !setup->abandoned()) co_await wake->wait();
  if (!ch || !*ch) {
    if (ch && *ch) (*ch)->close();
    co_return core::Err{SftpError::NotReady};
  }

  auto channel = std::move(*ch);
  // The sink keeps the channel and the wakeup alive for as long as the client holds it.
  auto client = std::make_shared<SftpClient>(std::make_shared<ChannelSink>(channel, wake), rt);
  {
    std::lock_guard g(setup->mu_);
    // Publishing the client lets abandon shut it down while start is still waiting.
    setup->client_ = client;
  }
  if (setup->abandoned()) client->shutdown();
  channel->set_wakeup(wake);
  // The client converts to the weak pointer that pump keeps.
  rt.spawn(pump(channel, wake, client));
  channel.reset();
  // start waits up to kInitTimeout for the server's VERSION.
  auto version = co_await client->start(kInitTimeout);
  {
    std::lock_guard g(setup->mu_);
    // After start, abandon no longer reaches this client, so the flag is checked again just below.
    setup->client_.reset();
  }
  if (!version || setup->abandoned()) {
    client->shutdown();
    co_return core::Err{SftpError::NotReady};
  }
  // kInitTimeout applied only to start; from here on the client uses kRequestTimeout.
  client->set_timeout(kRequestTimeout);
  auto state = std::make_shared<SftpClientState>();
  state->client = std::move(client);
  // This is true only when the server advertised kPosixRename with the data "1".
  state->posix_rename_supported = state->client->extension_is(kPosixRename, "1");
  co_return state;
}

Task<core::Result<void, SftpError>> ensure_remote_absent(SftpClient& client, std::string path) {
  auto r = co_await client.lstat(std::move(path));
  if (!r) co_return core::Err{SftpError::OperationFailed};
  // An ATTRS reply means something exists at the path. A NO_SUCH_FILE status means the path is
  // free, and anything else, including permission denied, is OperationFailed.
  if (r->type == kAttrs) co_return core::Err{SftpError::Conflict};
  auto s = status_of(*r);
  if (s && s->code == kNoSuchFile) co_return core::Result<void, SftpError>{};
  co_return core::Err{SftpError::OperationFailed};
}

SftpError removal_failure_kind(const Reply<Packet>& failure) {
  if (failure) {
    // Only a permission-denied status is told apart from other failures.
    if (auto s = status_of(*failure); s && s->code == kPermissionDenied) return SftpError::DeletePermission;
  }
  return SftpError::OperationFailed;
}

}  // namespace ssh::sftp
