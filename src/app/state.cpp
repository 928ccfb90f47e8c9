/*
 * Builds the shared application state and keeps one owner id per window label in a locked map.
 * owner_id_for_window returns the stored id, drawing a new one on first use. owner_id_of_window
 * removes the id and then withdraws that owner's host-key questions, so the next call for the same
 * label draws a fresh id. The account store is opened in the constructor, and a failure to open it
 * ends the process.
 */
#include "app/state.hpp"

#include "core/async/runtime.hpp"
#include "core/panic.hpp"
#include "ssh/decisions.hpp"

namespace app {

namespace {
account::Store open_store_or_stop(const std::string& path) {
  auto store = account::open_local_store(path);
  // A store that cannot be opened is fatal, so AppState never exists without its store.
  if (!store) core::fatal("open local db: " + store.error());
  return std::move(store).value();
}
}  // namespace

// Members are built in the order of their declaration. `signed_in` comes before `account`, so the
// reference handed to `account` already points at a built value.
AppState::AppState(std::string database_path, const std::filesystem::path& app_folder,
                   platform::CredentialStore& credentials)
    : account(open_store_or_stop(database_path), account::configured_api_base_url(), signed_in, credentials),
      known_hosts(ssh::new_known_hosts_store(ssh::known_hosts_file_path(app_folder))),
      capture(app_folder),
      transfers(ssh::transfer::new_transfer_manager(core::async::shared_runtime())) {}

WindowOwner AppState::owner_id_for_window(const std::string& label) {
  auto owners = window_owners.lock();
  auto it = owners->find(label);
  // First use draws a random v4 id. Later calls return the same id until owner_id_of_window
  // removes it.
  if (it == owners->end()) it = owners->emplace(label, core::Uuid::new_v4()).first;
  return {label, it->second};
}

std::optional<WindowOwner> AppState::owner_id_of_window(const std::string& label) {
  std::optional<WindowOwner> removed;
  {
    auto owners = window_owners.lock();
    auto it = owners->find(label);
    if (it == owners->end()) return std::nullopt;
    removed.emplace(label, it->second);
    owners->erase(it);
  }
  // The lock is released before the SSH side is told, so the two locks are never held together.
  ssh::cancel_window_challenges(*known_hosts, *removed);
  return removed;
}

bool AppState::is_signed_in() { return *signed_in.lock(); }

}  // namespace app
