/*
 * Turns a user's request into queued transfer tasks. It parses the ids, takes the window's local
 * selection, and plans either an upload from local paths or a download by walking the remote tree
 * over SFTP. The plan is a flat list of items, inserted as tasks under the batch limits; each item
 * is then started as its own run with its matching id. Any planning error stops the whole request
 * before a task is queued. download_to_reveal looks up a completed download and checks that its
 * local path still exists and is neither a folder nor a symlink.
 */
#include "ssh/transfer/queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "core/async/runtime.hpp"
#include "core/text.hpp"
#include "ssh/connections.hpp"
#include "ssh/local/paths.hpp"
#include "ssh/local/upload_tree.hpp"
#include "ssh/sftp/paths.hpp"
#include "ssh/transfer/remote_paths.hpp"
#include "ssh/transfer/worker.hpp"

namespace ssh::transfer {

namespace fs = std::filesystem;
using core::async::Task;

// Every argument of an awaited call is a named value: GCC 12 destroys a temporary made inside an
// await expression twice.

namespace {

using K = TransferError::Kind;
using Plan = core::Result<std::vector<TransferItem>, TransferError>;

core::Err<TransferError> fail(K k) { return core::Err{TransferError::of(k)}; }

core::CommandError command_error(const TransferError& e) { return command_error_from_transfer_error(e); }

// A remote and local path pair still to be examined; depth counts from the chosen names, which
// start at 0.
struct Pending {
  std::string remote;
  fs::path local;
  uint32_t depth = 0;
};

TransferItem download_item(const Pending& p, bool is_directory) {
  TransferItem out;
  out.source = p.remote;
  // The target is the local path shown as lossy UTF-8 for display, while local_path keeps the
  // exact path to write.
  out.target = core::text::utf8_lossy(p.local.string());
  out.local_path = p.local;
  out.direction = records::TransferDirection::Download;
  out.is_directory = is_directory;
  return out;
}

// Pushes the entries of one remote folder; the handle is closed whatever happened.
Task<core::Result<void, TransferError>> push_children(sftp::SftpClient& client, const Pending& folder,
                                                      std::vector<Pending>& stack, size_t planned) {
  auto opened = co_await client.opendir(folder.remote);
  // A reply other than a handle, or a handle that fails to parse, ends things before there is
  // anything to close.
  if (!opened || opened->type != sftp::kHandle) co_return fail(K::RemoteIo);
  sftp::PacketReader hr(opened->body);
  auto h = hr.str();
  if (!h) co_return fail(K::RemoteIo);
  std::string handle(*h);
  core::Result<void, TransferError> outcome;
  bool done = false;
  // Reads batches until an EOF status; any other status, or a missing, malformed or empty name
  // list, counts as a remote failure rather than as the end.
  while (!done && outcome) {
    auto r = co_await client.readdir(handle);
    if (r && r->type == sftp::kStatus) {
      auto st = sftp::status_of(*r);
      if (st && st->code == sftp::kEof) break;
      outcome = fail(K::RemoteIo);
      break;
    }
    std::optional<std::vector<sftp::NameEntry>> names;
    if (r && r->type == sftp::kName) names = sftp::parse_names(r->body);
    if (!names || names->empty()) {
      outcome = fail(K::RemoteIo);
      break;
    }
    for (const auto& n : *names) {
      if (n.filename == "." || n.filename == "..") continue;
      // A child is admitted only if the stacked and planned entries, with it and the current
      // folder, still fit: with a limit of N, a sum of N-2 still lets one more child in, making N
      // once the folder is added.
      if (stack.size() + planned > kMaxPlanItems - 2) {
        outcome = fail(K::TreeLimit);
        break;
      }
      auto child = sftp::join_remote_path(folder.remote, n.filename);
      // A name that fails the local download-name check or the remote join stops the whole listing
      // with InvalidName.
      if (!local::validate_download_name(n.filename) || !child) {
        outcome = fail(K::InvalidName);
        break;
      }
      stack.push_back({std::move(*child), folder.local / n.filename, folder.depth + 1});
    }
  }
  // The handle is closed even after a failure; the listing's own error takes precedence, and a
  // failed close on its own still fails the folder.
  auto closed = co_await client.close_handle(handle);
  if (!outcome) co_return outcome;
  if (!sftp::is_ok_status(closed)) co_return fail(K::RemoteIo);
  co_return core::Result<void, TransferError>{};
}

Task<Plan> plan_upload(std::vector<fs::path> paths, std::string remote_folder) {
  auto job = [paths = std::move(paths), remote_folder = std::move(remote_folder)]() -> Plan {
    // Local tree planning runs on the blocking pool; any exception from it becomes LocalIo.
    try {
      return local::plan_local_upload_tree(paths, remote_folder);
    } catch (...) {
      return fail(K::LocalIo);
    }
  };
  co_return co_await core::async::blocking(core::async::shared_runtime(), std::move(job));
}

}  // namespace

Task<core::Result<LocalSelection, TransferError>> take_local_selection(TransferManager manager, WindowOwner owner,
                                                                       core::Uuid session_id,
                                                                       core::Uuid selection_id) {
  co_return co_await manager.selections->take(std::move(owner), session_id, selection_id);
}

Task<Plan> plan_remote_download_tree(std::shared_ptr<sftp::SftpClientState> sftp, std::string remote_folder,
                                     fs::path local_folder, std::vector<std::string> names) {
  // An empty name list or one longer than kMaxDownloadNames is refused before any remote call.
  if (names.empty() || names.size() > kMaxDownloadNames) co_return fail(K::BatchLimit);
  sftp::SftpClient& client = *sftp->client;
  auto chain = co_await check_remote_path_chain(client, remote_folder, true);
  if (!chain) co_return core::Err{chain.error()};
  std::vector<Pending> stack;
  for (const auto& name : names) {
    if (!local::validate_download_name(name)) co_return fail(K::InvalidName);
    auto remote = sftp::join_remote_path(remote_folder, name);
    if (!remote) co_return fail(K::InvalidName);
    stack.push_back({std::move(*remote), local_folder / name, 0});
  }
  std::vector<TransferItem> plan;
  // Depth-first, popping from the back: a folder's item enters the plan before any of its entries,
  // since those are popped only afterwards.
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    // Too deep a path or an already full plan fails the whole download with TreeLimit.
    if (cur.depth > kMaxPlanDepth || plan.size() > kMaxPlanItems - 1) co_return fail(K::TreeLimit);
    // lstat, so a remote symlink is seen as itself and ends in UnsupportedRemoteType rather than
    // being followed.
    auto reply = co_await client.lstat(cur.remote);
    auto look = classify_stat_reply(reply);
    if (look.kind != RemoteLook::Kind::Found) co_return fail(K::RemoteIo);
    const sftp::Attrs* attrs = &look.attrs;
    if (attrs->is_dir()) {
      auto pushed = co_await push_children(client, cur, stack, plan.size());
      if (!pushed) co_return core::Err{pushed.error()};
      plan.push_back(download_item(cur, true));
    } else if (attrs->is_regular()) {
      plan.push_back(download_item(cur, false));
    } else {
      co_return fail(K::UnsupportedRemoteType);
    }
  }
  co_return plan;
}

Task<core::Result<std::vector<core::Uuid>, TransferError>> queue_transfer_items(TransferManager manager,
                                                                                 WindowOwner owner,
                                                                                 core::Uuid session_id,
                                                                                 std::vector<TransferItem> items) {
  const bool has_folder = std::any_of(items.begin(), items.end(), [](const TransferItem& i) { return i.is_directory; });
  // Plans that hold a folder may exceed kMaxFileBatch, since one tree expands into many items;
  // plain file batches are capped, and the unfinished-task limit still applies on insertion.
  if (items.empty() || (items.size() > kMaxFileBatch && !has_folder)) co_return fail(K::BatchLimit);
  co_return co_await insert_transfer_tasks(std::move(manager), std::move(owner), session_id, std::move(items));
}

Task<core::Result<std::vector<core::Uuid>, core::CommandError>> start_transfer(TransferContext ctx,
                                                                              std::string session_id,
                                                                              std::string selection_id,
                                                                              std::string remote_directory,
                                                                              std::vector<std::string> remote_names) {
  auto session = parse_connection_id(session_id);
  if (!session) co_return core::Err{session.error()};
  const WindowOwner owner = ctx.files.owner;
  auto sftp_state = co_await sftp::require_sftp_session(ctx.files, *session);
  if (!sftp_state) co_return core::Err{sftp_state.error()};
  auto folder = sftp::normalize_remote_path(remote_directory);
  if (!folder) co_return core::Err{sftp::command_error_from_sftp_error(folder.error())};
  auto selection_uuid = parse_connection_id(selection_id);
  if (!selection_uuid) co_return core::Err{selection_uuid.error()};
  auto selection = co_await take_local_selection(ctx.manager, owner, *session, *selection_uuid);
  if (!selection) co_return core::Err{command_error(selection.error())};

  // Starts as SelectionGone; both branches below replace it.
  Plan plan = core::Err{TransferError::of(K::SelectionGone)};
  if (auto* up = std::get_if<UploadPaths>(&selection->kind)) {
    // Remote names sent with an upload selection are answered as SelectionGone.
    if (!remote_names.empty()) co_return core::Err{command_error(TransferError::of(K::SelectionGone))};
    auto planned = co_await plan_upload(std::move(up->paths), *folder);
    plan = std::move(planned);
  } else {
    fs::path local = std::get<DownloadDirectory>(selection->kind).directory;
    auto planned = co_await plan_remote_download_tree(*sftp_state, *folder, std::move(local), std::move(remote_names));
    plan = std::move(planned);
  }
  if (!plan) co_return core::Err{command_error(plan.error())};
  // Copied so that each plan item can be moved into its run below while the copy goes to the
  // queue.
  std::vector<TransferItem> items = *plan;
  auto ids = co_await queue_transfer_items(ctx.manager, owner, *session, std::move(items));
  if (!ids) co_return core::Err{command_error(ids.error())};
  // Ids come back in item order, so id i belongs to plan item i.
  for (size_t i = 0; i < ids->size(); ++i) {
    start_transfer_run(ctx.manager, *sftp_state, owner, *session, (*ids)[i], std::move((*plan)[i]));
  }
  co_return std::move(*ids);
}

Task<core::Result<fs::path, core::CommandError>> download_to_reveal(TransferManager manager, WindowOwner owner,
                                                                    std::string session_id, std::string task_id) {
  auto session = parse_connection_id(session_id);
  if (!session) co_return core::Err{session.error()};
  auto task = parse_connection_id(task_id);
  if (!task) co_return core::Err{task.error()};
  fs::path path;
  {
    // The lock is held only for the lookup and path copy; the filesystem check runs after it is
    // released.
    auto held = co_await manager.state->lock.lock();
    auto record = find_owned_task(manager.state->value, owner, *session, *task);
    if (!record) co_return core::Err{command_error(record.error())};
    const TransferRecord& r = **record;
    const bool finished_download = r.task.status == records::TransferStatus::Completed &&
                                   r.task.direction == records::TransferDirection::Download;
    // Only a completed download has a local file to reveal; any other task answers TaskClosed.
    if (!finished_download) {
      co_return core::Err{command_error(TransferError::of(K::TaskClosed))};
    }
    if (!r.queue_item.local_path) co_return core::Err{command_error(TransferError::of(K::LocalIo))};
    path = *r.queue_item.local_path;
  }
  auto job = [path]() -> core::Result<void, TransferError> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(K::LocalIo);
    // A missing path gives LocalIo; a folder or a symlink at the path is refused, and a symlink is
    // not followed.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail(K::InvalidTargetType);
    return {};
  };
  auto checked = co_await core::async::blocking(core::async::shared_runtime(), std::move(job));
  if (!checked) co_return core::Err{command_error(checked.error())};
  co_return path;
}

}  // namespace ssh::transfer
