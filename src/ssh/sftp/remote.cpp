/*
 * Runs the remote file commands on a session's SFTP client. Each command resolves the session id
 * to the caller's ready SFTP state, builds its target from a checked parent and name, and sends
 * the request. Rename and mkdir first LSTAT the target and refuse if something is there. Removal
 * plans the whole tree through LSTAT and directory reads, bounded by kDeleteMaxItems and
 * kDeleteMaxDepth. It then deletes the plan in reverse, checking each entry and its planned
 * folders again just before, and stops with DeleteChanged on any change of type.
 */
#include "ssh/sftp/remote.hpp"

#include <set>
#include <vector>

#include "ssh/connections.hpp"
#include "ssh/errors.hpp"
#include "ssh/sftp/paths.hpp"

namespace ssh::sftp {

using core::async::Task;
using VoidResult = core::Result<void, core::CommandError>;

Task<core::Result<std::shared_ptr<SftpClientState>, core::CommandError>> require_sftp_session(FileContext ctx,
                                                                                            core::Uuid session_id) {
  // The registry's owner check comes first, and its errors map through session_command_error.
  auto st = ctx.sessions->ensure_session_owner(ctx.owner, session_id);
  if (!st) co_return core::Err{session_command_error(st.error())};
  if (*st != SshSessionState::Connected) co_return core::Err{command_error_from_sftp_error(SftpError::NotReady)};
  // The session can be connected while its SFTP side is not registered yet; that case also reports
  // NotReady.
  auto handle = ctx.sftp->find(session_id);
  if (!handle) co_return core::Err{command_error_from_sftp_error(SftpError::NotReady)};
  // The SFTP handle carries its own owner, and both the label and the id must match the caller.
  if (handle->owner_label != ctx.owner.first || handle->owner_id != ctx.owner.second) {
    co_return core::Err{command_error_from_sftp_error(SftpError::WrongOwner)};
  }
  co_return handle->state;
}

namespace {

core::CommandError sftp_error(SftpError e) { return command_error_from_sftp_error(e); }

// The change itself: only an OK status is success; the server's text is not passed on.
VoidResult judge(const Reply<Packet>& r) {
  // Any reply that is not an OK status, including a transport failure, maps to the same
  // OperationFailed.
  if (is_ok_status(r)) return {};
  return core::Err{sftp_error(SftpError::OperationFailed)};
}

// The session id's text, then the session's SFTP side.
Task<core::Result<std::shared_ptr<SftpClientState>, core::CommandError>> sftp_of(const FileContext& ctx,
                                                                                const std::string& session_id) {
  auto id = parse_connection_id(session_id);
  if (!id) co_return core::Err{id.error()};
  co_return co_await require_sftp_session(ctx, *id);
}

}  // namespace

Task<VoidResult> rename_remote(FileContext ctx, std::string session_id, std::string parent, std::string old_name,
                               std::string new_name) {
  auto state = co_await sftp_of(ctx, session_id);
  if (!state) co_return core::Err{state.error()};
  auto from = join_remote_path(parent, old_name);
  if (!from) co_return core::Err{sftp_error(from.error())};
  auto to = join_remote_path(parent, new_name);
  if (!to) co_return core::Err{sftp_error(to.error())};
  auto& client = *(*state)->client;
  // The rename goes ahead only when LSTAT says no such file. An existing target gives Conflict,
  // and any other answer gives OperationFailed.
  if (auto absent = co_await ensure_remote_absent(client, *to); !absent) co_return core::Err{sftp_error(absent.error())};
  co_return judge(co_await client.rename(*from, *to));
}

Task<VoidResult> make_remote_directory(FileContext ctx, std::string session_id, std::string parent, std::string name) {
  auto state = co_await sftp_of(ctx, session_id);
  if (!state) co_return core::Err{state.error()};
  auto path = join_remote_path(parent, name);
  if (!path) co_return core::Err{sftp_error(path.error())};
  auto& client = *(*state)->client;
  if (auto absent = co_await ensure_remote_absent(client, *path); !absent) co_return core::Err{sftp_error(absent.error())};
  // Empty Attrs send flags 0, so the server picks the new folder's mode.
  co_return judge(co_await client.mkdir(*path, Attrs{}));
}

namespace {

using Step = core::Result<void, SftpError>;

bool is_folder(const Packet& attrs_reply) {
  if (attrs_reply.type != kAttrs) return false;
  PacketReader r(attrs_reply.body);
  auto a = r.attrs();
  // LSTAT does not follow links, so a link to a folder counts as a non-folder and the link itself
  // is removed, not its target.
  return a && a->permissions && (*a->permissions & 0xF000) == 0x4000;
}

// LSTAT: whether the entry is a folder, or why it could not be looked at.
Task<core::Result<bool, SftpError>> lstat_folder(SftpClient& client, const std::string& path) {
  auto r = co_await client.lstat(path);
  // A permission-denied status becomes DeletePermission; every other failure becomes
  // OperationFailed.
  if (!r || r->type != kAttrs) co_return core::Err{removal_failure_kind(r)};
  co_return is_folder(*r);
}

struct PlanItem {
  std::string path;
  bool folder = false;
};

// The children of one folder onto the pending list.
Task<Step> list_children(SftpClient& client, const std::string& path, size_t depth, bool recursive,
                         std::vector<std::pair<std::string, size_t>>& pending, size_t planned) {
  auto opened = co_await client.opendir(path);
  if (!opened || opened->type != kHandle) co_return core::Err{removal_failure_kind(opened)};
  PacketReader hr(opened->body);
  auto h = hr.str();
  if (!h) co_return core::Err{SftpError::OperationFailed};
  std::string handle(*h);
  Step outcome;
  for (;;) {
    auto r = co_await client.readdir(handle);
    // EOF ends the read normally, and any other status is a failure.
    if (r && r->type == kStatus) {
      auto st = status_of(*r);
      if (st && st->code == kEof) break;
      outcome = core::Err{removal_failure_kind(r)};
      break;
    }
    if (!r || r->type != kName) {
      outcome = core::Err{removal_failure_kind(r)};
      break;
    }
    auto names = parse_names(r->body);
    if (!names) {
      outcome = core::Err{SftpError::OperationFailed};
      break;
    }
    // An empty NAME reply makes no progress, so it is treated as a read failure instead of being
    // read again.
    if (names->empty()) {
      outcome = core::Err{SftpError::ReadFailed};
      break;
    }
    for (const auto& n : *names) {
      if (n.filename == "." || n.filename == "..") continue;
      // Without recursive, the first child that is not "." or ".." makes the removal
      // DirectoryNotEmpty.
      if (!recursive) {
        outcome = core::Err{SftpError::DirectoryNotEmpty};
        break;
      }
      // The folder being listed is planned after its children, hence the − 1. For example, with
      // 9000 planned and 998 pending a child is queued; at 999 pending the next one fails with
      // DeleteLimit.
      if (pending.size() + planned >= kDeleteMaxItems - 1) {
        outcome = core::Err{SftpError::DeleteLimit};
        break;
      }
      auto child = join_remote_path(path, n.filename);
      if (!child) {
        outcome = core::Err{child.error()};
        break;
      }
      pending.emplace_back(std::move(*child), depth + 1);
    }
    // An error inside the entry loop also ends the outer read loop.
    if (!outcome) break;
  }
  // The handle is closed on every path once it was opened. An earlier error takes priority over a
  // failed close.
  auto closed = co_await client.close_handle(handle);
  if (!outcome) co_return outcome;
  if (!is_ok_status(closed)) co_return core::Err{removal_failure_kind(closed)};
  co_return Step{};
}

Task<Step> remove_tree(SftpClient& client, const std::string& named, bool recursive) {
  // pending is used as a stack, so the walk is depth-first. Each path carries its depth below the
  // named entry, which starts at 0.
  std::vector<std::pair<std::string, size_t>> pending{{named, 0}};
  std::vector<PlanItem> plan;
  std::set<std::string> planned_folders;
  while (!pending.empty()) {
    auto [path, depth] = std::move(pending.back());
    pending.pop_back();
    // Depths up to kDeleteMaxDepth are accepted, and one deeper fails.
    if (depth > kDeleteMaxDepth || plan.size() >= kDeleteMaxItems) co_return core::Err{SftpError::DeleteLimit};
    auto folder = co_await lstat_folder(client, path);
    if (!folder) co_return core::Err{folder.error()};
    if (!*folder) {
      plan.push_back({std::move(path), false});
      continue;
    }
    // These folders are the ones checked again during deletion.
    planned_folders.insert(path);
    if (auto listed = co_await list_children(client, path, depth, recursive, pending, plan.size()); !listed) {
      co_return listed;
    }
    // A folder enters the plan before any of its children do, so walking the plan in reverse
    // deletes children before their parents.
    plan.push_back({std::move(path), true});
  }

  // Example: if "/t" holds the file "/t/a", the plan is ["/t" folder, "/t/a" file]. The reverse
  // walk removes "/t/a" and then rmdirs "/t".
  for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
    // Every planned folder between the item and the named entry must still be a folder.
    std::string up = it->path;
    for (;;) {
      if (planned_folders.count(up)) {
        auto still = co_await lstat_folder(client, up);
        if (!still) co_return core::Err{still.error()};
        if (!*still) co_return core::Err{SftpError::DeleteChanged};
      }
      // Each step strips the last component, so "/t/x/y" becomes "/t/x" and then "/t". The size
      // check stops the walk before it goes above the named entry.
      if (up == named || up.size() <= named.size()) break;
      up = up.substr(0, up.rfind('/'));
    }
    auto now = co_await lstat_folder(client, it->path);
    if (!now) co_return core::Err{now.error()};
    // A file that became a folder, or a folder that became a file, stops the whole deletion.
    if (*now != it->folder) co_return core::Err{SftpError::DeleteChanged};
    // Two awaits in one conditional expression destroy their result twice under GCC 12.
    Reply<Packet> r = core::Err{RequestError::Closed};
    if (it->folder) {
      r = co_await client.rmdir(it->path);
    } else {
      r = co_await client.remove(it->path);
    }
    // A reply that is not a STATUS counts as a plain failure, and a failed status is then sorted
    // by removal_failure_kind.
    if (!r || r->type != kStatus) co_return core::Err{SftpError::OperationFailed};
    if (!is_ok_status(r)) co_return core::Err{removal_failure_kind(r)};
  }
  co_return Step{};
}

}  // namespace

Task<VoidResult> remove_remote(FileContext ctx, std::string session_id, std::string parent, std::string name,
                               bool recursive) {
  auto state = co_await sftp_of(ctx, session_id);
  if (!state) co_return core::Err{state.error()};
  auto path = join_remote_path(parent, name);
  if (!path) co_return core::Err{sftp_error(path.error())};
  // Errors from the walk map through command_error_from_sftp_error.
  auto r = co_await remove_tree(*(*state)->client, *path, recursive);
  if (!r) co_return core::Err{sftp_error(r.error())};
  co_return VoidResult{};
}

}  // namespace ssh::sftp
