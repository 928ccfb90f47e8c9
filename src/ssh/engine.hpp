#pragma once
// The SSH protocol engine behind a small interface: one connection per session, all of whose
// library calls run on the connection's own strand, woken by the readiness of its socket. Nothing
// here exposes the SSH library or the networking library, so callers compile quickly.
//
// Completion handlers run on the connection's strand and must not block; they usually store their
// result in a Slot and poke the session task's Wakeup.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/secret.hpp"
#include "records/ssh.hpp"
#include "ssh/errors.hpp"
#include "ssh/signals.hpp"

namespace ssh::engine {

// A result handed from the strand to a session task.
template <class T>
class Slot {
 public:
  explicit Slot(std::shared_ptr<Wakeup> w) : wake_(std::move(w)) {}
  void set(T v) {
    {
      std::lock_guard g(mu_);
      value_.emplace(std::move(v));
    }
    wake_->notify();
  }
  std::optional<T> take() {
    std::lock_guard g(mu_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  std::shared_ptr<Wakeup> wake_;
};

struct ServerKey {
  std::string algorithm;  // the key type name ("ssh-ed25519", "ssh-rsa", ...)
  std::string blob;       // SSH wire encoding
};

// Asked once, after the first key exchange; `done` (any thread) answers with nothing to accept.
using ServerKeyCheck =
    std::function<void(ServerKey key, std::function<void(std::optional<SshConnectError>)> done)>;

struct Target {
  std::string host;  // normalized: a name or an address literal without brackets
  uint16_t port = 0;
  std::chrono::milliseconds timeout{0};
};

// One message of a channel, in arrival order.
struct ChannelMessage {
  enum class Kind {
    Data,    // one data or extended-data message of the server, exactly as it came
    Closed,  // end of file or channel close from the server
    Lost,    // the connection broke (network, keepalive, protocol, another host key after a re-key)
  };
  Kind kind = Kind::Data;
  std::string bytes;
};

class Connection;

// An open session channel. Thread-safe; its library calls go through the connection's strand.
class Channel {
 public:
  virtual ~Channel() = default;
  // The next message without waiting; `wake` is poked whenever one may have arrived.
  virtual std::optional<ChannelMessage> take() = 0;
  virtual void set_wakeup(std::shared_ptr<Wakeup> wake) = 0;
  // Writes all bytes, waiting for the peer's window as needed; `done(false)` when it failed.
  virtual void write(std::string bytes, std::function<void(bool)> done) = 0;
  virtual void resize(uint32_t cols, uint32_t rows, std::function<void(bool)> done) = 0;
  // Sends a channel close (once); the channel delivers nothing afterwards.
  virtual void close() = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Resolves and connects under the target's time limit, runs the SSH handshake on the socket and
  // the host-key check right after the first key exchange.
  virtual void start(Target target, ServerKeyCheck check, std::function<void(std::optional<SshConnectError>)> done) = 0;
  // One attempt with the password, or with the private key (the secret as its passphrase).
  virtual void authenticate(std::string user, records::SshAuth method, std::optional<std::string> key_path,
                            const core::Secret& secret, std::function<void(std::optional<SshConnectError>)> done) = 0;
  // A session channel with an "xterm-256color" terminal of that size and a shell on it.
  virtual void open_shell(uint32_t cols, uint32_t rows,
                          std::function<void(core::Result<std::shared_ptr<Channel>, SshConnectError>)> done) = 0;
  // A session channel with the named subsystem on it (extended data is dropped); the error is only
  // that it failed. Called once the shell is open, while no other bring-up step runs.
  virtual void open_subsystem(std::string name, std::function<void(std::shared_ptr<Channel>)> done) = 0;
  // Sends a disconnect with this description (by application) and ends the connection.
  virtual void disconnect(std::string description) = 0;
  // Ends the connection without a word to the server; pending steps never complete.
  virtual void abort() = 0;
};

// A new connection, idle until start().
std::shared_ptr<Connection> new_connection();
// Connections whose memory is not yet released (every session's ends up released).
size_t live_connections();

// The checks of a private key file before any parsing: a regular file of at most 1 MiB, UTF-8,
// one "OPENSSH PRIVATE KEY" block. The text comes back in a buffer that is wiped when released.
core::Result<core::Secret, SshConnectError> read_private_key_file(const std::string& path);

}  // namespace ssh::engine
