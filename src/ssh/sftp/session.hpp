#pragma once
// One SSH session's SFTP side: its client state, the table of ready sessions, the readiness check
// every file command runs, and the channel set-up on the session's connection.
#include <atomic>
#include <deque>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/async/async_mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "ssh/sftp/client.hpp"
#include "ssh/sftp/errors.hpp"
#include "ssh/signals.hpp"

namespace ssh::engine {
class Connection;
}

namespace ssh::sftp {

// The remote listing a cursor points into (filled by the listing commands).
struct OpenListing {
  std::string canonical_path;
  std::string handle;
  std::deque<NameEntry> buffered;  // read from the server, not handed out yet
  core::Uuid cursor;
  uint64_t handed_out = 0;
  bool end_reached = false;
};

struct SftpClientState {
  std::shared_ptr<SftpClient> client;
  bool posix_rename_supported = false;
  // The session's one open remote listing.
  core::async::AsyncMutex listing_lock;
  std::optional<OpenListing> listing;
  // Taken only while remote folders are created.
  core::async::AsyncMutex directory_lock;
};

struct SftpHandle {
  std::string owner_label;
  core::Uuid owner_id;
  std::shared_ptr<SftpClientState> state;
};

// The ready SFTP sides, by SSH session id.
class SftpSessions {
 public:
  void insert(const core::Uuid& session_id, SftpHandle handle);
  // Removes the entry and shuts its client down (every waiter fails at once).
  void remove(const core::Uuid& session_id);
  std::optional<SftpHandle> find(const core::Uuid& session_id);

 private:
  core::Mutex<std::map<core::Uuid, SftpHandle>> table_;
};

inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kInitTimeout{15};

// A set-up in progress that the session's teardown can call off: it then ends at once (its client
// shut down) and keeps nothing of the connection.
class SftpSetup {
 public:
  void abandon();
  bool abandoned() const { return abandoned_.load(); }

 private:
  friend core::async::Task<core::Result<std::shared_ptr<SftpClientState>, SftpError>> open_sftp_session(
      std::shared_ptr<engine::Connection>, core::async::Runtime&, std::shared_ptr<SftpSetup>);
  std::atomic<bool> abandoned_{false};
  std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
  std::mutex mu_;
  std::shared_ptr<SftpClient> client_;
};

// Opens the "sftp" subsystem on a new channel of the connection and starts the client on it.
// Any failure is NotReady; the engine's own error is dropped.
core::async::Task<core::Result<std::shared_ptr<SftpClientState>, SftpError>> open_sftp_session(
    std::shared_ptr<engine::Connection> connection, core::async::Runtime& rt, std::shared_ptr<SftpSetup> setup);

// LSTAT: NO_SUCH_FILE → absent; attributes → Conflict; anything else → OperationFailed.
core::async::Task<core::Result<void, SftpError>> ensure_remote_absent(SftpClient& client, std::string path);

// PERMISSION_DENIED → DeletePermission; any other failure → OperationFailed.
SftpError removal_failure_kind(const Reply<Packet>& failure);

}  // namespace ssh::sftp
