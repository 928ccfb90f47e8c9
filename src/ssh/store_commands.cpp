/*
 * Runs the stored-side commands on the saved connection list. Each command checks the calling
 * window first. Every command that changes the list takes the connections lock, resolves the file
 * path and reads the list through lock_and_read, then edits the list in memory. It writes the list
 * back through write while the guard inside Locked is still held, so other locked commands cannot
 * interleave their reads and writes. Commands that name a connection go through lock_and_find,
 * which parses the id before it locks. Secret-store calls run inside the same lock, and their
 * errors map through credential_error_to_command_error.
 */
#include "ssh/store_commands.hpp"

#include "ssh/credentials.hpp"

namespace ssh {

namespace fs = std::filesystem;

namespace {

// What every command that changes the file does first: the lock, the path, the list.
struct Locked {
  // The lock taken by lock_connections; it travels with the path and the list so the caller still
  // holds it when it writes.
  ConnectionsGuard guard;
  fs::path path;
  ConnectionList list;
};

// The lock is taken first, so the list read here is the one the caller's later write replaces.
// Guard and path errors pass through unchanged, while a read failure is wrapped by config_error.
CommandResult<Locked> lock_and_read(const AppFolder& app_folder) {
  auto guard = lock_connections();
  if (!guard) return core::Err{guard.error()};
  auto path = connections_file_path(app_folder);
  if (!path) return core::Err{path.error()};
  auto list = read_connections_file(*path);
  if (!list) return core::Err{config_error(list.error())};
  return Locked{std::move(*guard), std::move(*path), std::move(*list)};
}

// Writes the given list, not l.list, to the path found under the lock; l supplies only that path.
CommandResult<void> write(const Locked& l, const ConnectionList& list) {
  if (auto s = write_connections_file(l.path, list); !s) return core::Err{config_error(s.error())};
  return {};
}

// The window check, then the id.
CommandResult<core::Uuid> window_and_id(std::string_view window, std::string_view id) {
  // A wrong window is reported even when the id text is also malformed, because the id is parsed
  // only after the check passes.
  if (auto w = require_ssh_window(window); !w) return core::Err{w.error()};
  return parse_connection_id(id);
}

// The window, the id, the lock and the list, and where the connection of that id is in it.
struct Found {
  core::Uuid id;
  Locked locked;
  size_t index = 0;
  // Indexes the list held inside locked, so it follows that list when Found is moved; it is valid
  // only while the list keeps its entries.
  SshConnection& connection() { return locked.list[index]; }
};

CommandResult<Found> lock_and_find(std::string_view window, const AppFolder& app_folder, std::string_view id_text) {
  // The id is parsed before the lock is taken, so a malformed id fails without touching the file.
  auto id = window_and_id(window, id_text);
  if (!id) return core::Err{id.error()};
  auto l = lock_and_read(app_folder);
  if (!l) return core::Err{l.error()};
  const SshConnection* c = find_connection_by_id(l->list, *id);
  if (!c) return core::Err{connection_not_found_error()};
  // The pointer into l->list becomes an index before *l is moved into Found, so nothing depends on
  // where the old Locked object lived.
  size_t index = static_cast<size_t>(c - l->list.data());
  return Found{*id, std::move(*l), index};
}

}  // namespace

CommandResult<ConnectionList> list_connections(std::string_view window, const AppFolder& app_folder) {
  if (auto w = require_ssh_window(window); !w) return core::Err{w.error()};
  auto l = lock_and_read(app_folder);
  if (!l) return core::Err{l.error()};
  // The guard is released when l goes out of scope, after the list has been moved out.
  return std::move(l->list);
}

CommandResult<SshConnection> save_connection(std::string_view window, const AppFolder& app_folder, SshConnection c) {
  if (auto w = require_ssh_window(window); !w) return core::Err{w.error()};
  auto l = lock_and_read(app_folder);
  if (!l) return core::Err{l.error()};
  // upsert_connection gives back the new list and the entry as stored; only the stored entry is
  // returned, and only after the file is written.
  auto up = upsert_connection(std::move(l->list), std::move(c));
  if (!up) return core::Err{config_error(up.error())};
  if (auto s = write(*l, up->list); !s) return core::Err{s.error()};
  return std::move(up->stored);
}

CommandResult<void> delete_connection(std::string_view window, const AppFolder& app_folder, std::string_view id_text) {
  auto f = lock_and_find(window, app_folder, id_text);
  if (!f) return core::Err{f.error()};
  // Secrets are removed first: when their removal fails, the file is left as it was.
  if (auto r = delete_connection_secrets(f->id); !r) return core::Err{credential_error_to_command_error(r.error())};
  ConnectionList rest = std::move(f->locked.list);
  // Removes every entry with that id, not only the one that lock_and_find located.
  std::erase_if(rest, [&](const SshConnection& c) { return c.id == f->id; });
  return write(f->locked, rest);
}

CommandResult<SshConnection> duplicate_connection(std::string_view window, const AppFolder& app_folder,
                                                  std::string_view id_text) {
  auto f = lock_and_find(window, app_folder, id_text);
  if (!f) return core::Err{f.error()};
  // The copy is taken from the located entry, and copy_with_new_id supplies its new id.
  SshConnection copy = copy_with_new_id(f->connection());
  auto up = upsert_connection(std::move(f->locked.list), std::move(copy));
  if (!up) return core::Err{config_error(up.error())};
  if (auto s = write(f->locked, up->list); !s) return core::Err{s.error()};
  return std::move(up->stored);
}

CommandResult<core::Secret> read_credential(std::string_view window, const AppFolder& app_folder,
                                            std::string_view id_text, records::SshAuth auth) {
  auto id = window_and_id(window, id_text);
  if (!id) return core::Err{id.error()};
  auto path = connections_file_path(app_folder);
  if (!path) return core::Err{path.error()};
  // Without the lock: a write replaces the file by a rename, so this sees the old or the new one.
  auto list = read_connections_file(*path);
  if (!list) return core::Err{config_error(list.error())};
  // The connection must still be in the file before its secret is read, so the secret of a deleted
  // connection is not handed out.
  if (!find_connection_by_id(*list, *id)) return core::Err{connection_not_found_error()};
  auto secret = read_required_secret(*id, auth);
  if (!secret) return core::Err{credential_error_to_command_error(secret.error())};
  return std::move(*secret);
}

CommandResult<SshConnection> save_credential(std::string_view window, const AppFolder& app_folder,
                                             std::string_view id_text, core::Secret secret) {
  auto f = lock_and_find(window, app_folder, id_text);
  if (!f) return core::Err{f.error()};
  if (auto r = store_connection_secret(f->id, f->connection().auth, secret.view()); !r) {
    return core::Err{credential_error_to_command_error(r.error())};
  }
  // The flag is set only after the secret store has accepted the secret, and the whole list is
  // rewritten with it.
  f->connection().credential_saved = true;
  if (auto s = write(f->locked, f->locked.list); !s) return core::Err{s.error()};
  // Returns a copy of the updated entry, taken from the list still held under the lock.
  return f->connection();
}

CommandResult<void> clear_credential(std::string_view window, const AppFolder& app_folder, std::string_view id_text) {
  auto f = lock_and_find(window, app_folder, id_text);
  if (!f) return core::Err{f.error()};
  if (auto r = delete_connection_secrets(f->id); !r) return core::Err{credential_error_to_command_error(r.error())};
  f->connection().credential_saved = false;
  return write(f->locked, f->locked.list);
}

CommandResult<bool> credential_status(std::string_view window, std::string_view id_text, records::SshAuth auth) {
  auto id = window_and_id(window, id_text);
  if (!id) return core::Err{id.error()};
  // Neither the file nor the lock is touched: the answer comes from the secret store alone, so an
  // id absent from the file still gets whatever the store reports.
  auto r = ssh_secret_exists(credential_account(*id, auth));
  if (!r) return core::Err{credential_error_to_command_error(r.error())};
  return *r;
}

}  // namespace ssh
