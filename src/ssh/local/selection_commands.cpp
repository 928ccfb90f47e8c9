/*
 * Turns local choices into registered transfer selections: text from the page or a file dialog is
 * checked, the disk work runs on the shared blocking pool, and the resulting UploadPaths or
 * DownloadDirectory goes to the selection registry with the window owner and session. Commands
 * that take a session id as text first require a connected session owned by the caller; the dialog
 * entry points take an already parsed session id. Each command yields the selection's id or a
 * command error.
 */
#include "ssh/local/selection_commands.hpp"

#include <filesystem>

#include "core/async/runtime.hpp"
#include "ssh/connections.hpp"
#include "ssh/errors.hpp"
#include "ssh/local/paths.hpp"

namespace ssh::local {

namespace fs = std::filesystem;

// Every argument of an awaited call is a named value: GCC 12 destroys a temporary made inside an
// await expression twice.

namespace {

using transfer::TransferError;
using K = TransferError::Kind;

// Builds the command error of a transfer error kind without details.
core::CommandError transfer_error(K k) { return transfer::command_error_from_transfer_error(TransferError::of(k)); }

// A dialog answers paths as text; only an absolute one names a local entry.
bool is_local_path(const std::string& p) { return !p.empty() && p[0] == '/' && p.find('\0') == std::string::npos; }

// Local results whose error side is the local file error kind.
template <class T>
using Outcome = core::Result<T, LocalFileError>;

// Runs a local file-system job on the blocking pool; a job that does not complete is a read failure.
template <class T, class F>
core::async::Task<Outcome<T>> on_blocking_pool(F job) {
  // Exceptions thrown by the job become an Io error instead of leaving the coroutine.
  auto guarded = [job = std::move(job)]() -> Outcome<T> {
    try {
      return job();
    } catch (...) {
      return core::Err{LocalFileError::Io};
    }
  };
  co_return co_await core::async::blocking(core::async::shared_runtime(), std::move(guarded));
}

core::async::Task<core::Result<core::Uuid, core::CommandError>> add_selection(SelectionContext& ctx, core::Uuid session,
                                                                         transfer::LocalSelectionKind kind) {
  // The registry may refuse the selection; its transfer error becomes a command error.
  auto id = co_await ctx.selections->register_local_selection(std::move(kind), ctx.owner, session);
  if (!id) co_return core::Err{transfer::command_error_from_transfer_error(id.error())};
  co_return *id;
}

core::async::Task<core::Result<core::Uuid, core::CommandError>> register_directory(SelectionContext& ctx,
                                                                                   core::Uuid session,
                                                                                   fs::path directory) {
  // The folder is canonicalized on the pool, so the registered folder has links and dot components
  // already resolved.
  auto job = [directory = std::move(directory)] { return canonical_local_directory(directory); };
  auto canonical = co_await on_blocking_pool<fs::path>(std::move(job));
  if (!canonical) co_return core::Err{local_error_to_command_error(canonical.error())};
  transfer::LocalSelectionKind kind = transfer::DownloadDirectory{std::move(*canonical)};
  co_return co_await add_selection(ctx, session, std::move(kind));
}

}  // namespace

core::Result<core::Uuid, core::CommandError> require_connected_session(SshSessionRegistry& sessions,
                                                                       const WindowOwner& owner,
                                                                       std::string_view session_id) {
  // Parse, ownership and state are checked in that order, so a malformed id is reported before any
  // session lookup.
  auto id = parse_connection_id(session_id);
  if (!id) return core::Err{id.error()};
  auto st = sessions.ensure_session_owner(owner, *id);
  if (!st) return core::Err{session_command_error(st.error())};
  // A session that exists and is owned but not connected is reported as TaskWrongSession.
  if (*st != SshSessionState::Connected) return core::Err{transfer_error(K::TaskWrongSession)};
  return *id;
}

core::async::Task<core::Result<core::Uuid, core::CommandError>> select_local_upload(SelectionContext ctx,
                                                                                    std::string session_id,
                                                                                    std::string directory,
                                                                                    std::vector<std::string> names) {
  // The session is checked before any disk work.
  auto session = require_connected_session(*ctx.sessions, ctx.owner, session_id);
  if (!session) co_return core::Err{session.error()};
  auto job = [directory = std::move(directory), names = std::move(names)] {
    // Names resolve inside the canonical folder; the first bad name fails the whole upload.
    return resolve_local_selection(directory, names);
  };
  auto paths = co_await on_blocking_pool<std::vector<fs::path>>(std::move(job));
  if (!paths) co_return core::Err{local_error_to_command_error(paths.error())};
  transfer::LocalSelectionKind kind = transfer::UploadPaths{std::move(*paths)};
  co_return co_await add_selection(ctx, *session, std::move(kind));
}

core::async::Task<core::Result<core::Uuid, core::CommandError>> select_local_download_directory(
    SelectionContext ctx, std::string session_id, std::string directory) {
  auto session = require_connected_session(*ctx.sessions, ctx.owner, session_id);
  if (!session) co_return core::Err{session.error()};
  fs::path path(std::move(directory));
  // The folder text is taken as a path as given and canonicalized in register_directory.
  co_return co_await register_directory(ctx, *session, std::move(path));
}

core::async::Task<core::Result<core::Uuid, core::CommandError>> register_chosen_files(SelectionContext ctx,
                                                                                      core::Uuid session_id,
                                                                                      std::vector<std::string> paths) {
  transfer::UploadPaths upload;
  for (auto& p : paths) {
    // One path that is not absolute or holds a NUL fails the whole list; only the text is checked
    // here, and an empty list reaches the registry as it is.
    if (!is_local_path(p)) co_return core::Err{transfer_error(K::LocalIo)};
    upload.paths.emplace_back(std::move(p));
  }
  transfer::LocalSelectionKind kind = std::move(upload);
  co_return co_await add_selection(ctx, session_id, std::move(kind));
}

core::async::Task<core::Result<core::Uuid, core::CommandError>> register_chosen_directory(
    SelectionContext ctx, core::Uuid session_id, std::vector<std::string> paths) {
  // The folder dialog answers one folder; anything else is no local folder.
  if (paths.size() != 1 || !is_local_path(paths[0])) co_return core::Err{transfer_error(K::LocalIo)};
  // The one folder goes through the same canonicalization as a folder named on the page.
  fs::path path(std::move(paths[0]));
  co_return co_await register_directory(ctx, session_id, std::move(path));
}

}  // namespace ssh::local
