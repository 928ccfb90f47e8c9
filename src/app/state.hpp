#pragma once
// The one object that every command and background task shares. Each part has its own lock; the
// parts belong to the subsystems that use them and are only created here.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "account/state.hpp"
#include "api/requests.hpp"
#include "capture/lifecycle.hpp"
#include "core/async/async_mutex.hpp"
#include "core/mutex.hpp"
#include "core/uuid.hpp"
#include "database/registry.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/registry.hpp"
#include "ssh/sftp/session.hpp"
#include "ssh/transfer/manager.hpp"
#include "ssh/transfer/selections.hpp"

namespace app {

// A window label and the owner id of that window's current lifetime (the SSH side's pair too).
using WindowOwner = std::pair<std::string, core::Uuid>;

class AppState {
 public:
  // `database_path` is the local store's file; `app_folder` places the known-hosts file;
  // `credentials` (the desktop's keyring, or a test's store) outlives the state.
  AppState(std::string database_path, const std::filesystem::path& app_folder, platform::CredentialStore& credentials);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The owner id stored for `label`, drawn on first use.
  WindowOwner owner_id_for_window(const std::string& label);
  // Removes and returns the owner id of `label`, if it had one, and withdraws that owner's open
  // host-key questions.
  std::optional<WindowOwner> owner_id_of_window(const std::string& label);
  bool is_signed_in();

  // Held by open_tool_window while it finds or builds a tool window.
  core::async::AsyncMutex tool_window_lock;
  core::Mutex<std::map<std::string, core::Uuid>> window_owners;
  core::Mutex<bool> signed_in{false};
  // The local store, the cloud session, the sync key and the account cache (opened here; a store
  // that cannot be opened stops the process).
  account::State account;
  // The trusted host keys of ssh/known-hosts.json and the open host-key questions (nothing is read
  // at start). The connections file has its process-wide lock in the SSH layer.
  std::shared_ptr<ssh::KnownHostsStore> known_hosts;
  // The running database queries by request id.
  database::QueryRegistry query_registry;
  // The running API requests by request id, each with its cancel signal.
  api::ApiRequests api_requests;
  // The terminal sessions of the SSH window.
  std::shared_ptr<ssh::SshSessionRegistry> ssh_sessions = std::make_shared<ssh::SshSessionRegistry>();
  // The running network capture, if any.
  capture::CaptureState capture;
  // The ready SFTP sides of those sessions.
  std::shared_ptr<ssh::sftp::SftpSessions> sftp_sessions = std::make_shared<ssh::sftp::SftpSessions>();
  // The transfer queue and task table of the SSH window (and its local selections).
  ssh::transfer::TransferManager transfers;
};

}  // namespace app
