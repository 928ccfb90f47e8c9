/*
 * Serves a remote folder's listing in pages. A first call resolves the path on the server, opens a
 * directory handle, and keeps it in the session's single listing slot under a fresh cursor. Later
 * calls that pass that cursor continue from the entries buffered there. Each page drains the
 * buffer before sending another READDIR, holds at most kListingPage entries, and stops for good at
 * kListingCap. The slot is guarded by the session's listing lock, and a failure, the end of the
 * listing or the cap closes the handle, so only a page that carries next_cursor leaves a listing
 * open.
 */
#include "ssh/sftp/listing.hpp"

#include "ssh/connections.hpp"
#include "ssh/sftp/paths.hpp"

namespace ssh::sftp {

using core::async::Task;
using PageResult = core::Result<records::RemoteDirectoryPage, core::CommandError>;

records::DirectoryEntry directory_entry_of(const NameEntry& e) {
  records::DirectoryEntry d;
  d.name = e.filename;
  d.kind = records::EntryKind::Other;
  // Without the permissions field the kind stays Other. With it, masking with 0xF000 keeps the
  // file-type bits; for example 0100644 & 0xF000 is 0x8000, which gives File.
  if (e.attrs.permissions) {
    switch (*e.attrs.permissions & 0xF000) {
      case 0xA000: d.kind = records::EntryKind::Symlink; break;
      case 0x8000: d.kind = records::EntryKind::File; break;
      case 0x4000: d.kind = records::EntryKind::Directory; break;
      default: break;
    }
  }
  d.size = e.attrs.size;
  // The time is converted only when the server sent it; otherwise modified_at keeps its default.
  if (e.attrs.mtime) d.modified_at = core::DateTime::from_unix_seconds(*e.attrs.mtime);
  return d;
}

namespace {

core::CommandError err(SftpError e) { return command_error_from_sftp_error(e); }

// Takes the listing out of the slot and closes its handle; the answer is only looked at by callers
// that must report a failed close.
Task<bool> close_open_listing(SftpClient& client, std::optional<OpenListing>& slot) {
  // An empty slot counts as a successful close.
  if (!slot) co_return true;
  std::string handle = std::move(slot->handle);
  // The slot is emptied before the close is awaited, so a failed close still leaves no listing
  // that could be resumed.
  slot.reset();
  co_return is_ok_status(co_await client.close_handle(std::move(handle)));
}

// REALPATH's first name, in normal form.
Task<core::Result<std::string, SftpError>> realpath_of(SftpClient& client, std::string path) {
  auto r = co_await client.realpath(std::move(path));
  // A transport failure, or a reply other than NAME (such as a STATUS for a missing path), becomes
  // ReadFailed.
  if (!r || r->type != kName) co_return core::Err{SftpError::ReadFailed};
  auto names = parse_names(r->body);
  if (!names || names->empty()) co_return core::Err{SftpError::ReadFailed};
  // Normalizing the server's answer can still fail with InvalidPath, for example if the name is
  // not absolute; list_remote_directory passes that error through unchanged.
  co_return normalize_remote_path(names->front().filename);
}

// "." and "~" are the server's starting folder; "~/rest" is below it.
Task<core::Result<std::string, SftpError>> prepare_path(SftpClient& client, const std::string& path) {
  // "." is passed on raw, and REALPATH on the server turns it into the absolute starting folder.
  if (path == "." || path == "~") co_return std::string(".");
  if (path.starts_with("~/")) {
    // The raw text is checked before the extra REALPATH round trip, because the joined path is
    // only checked after it.
    if (path.size() > kMaxRemotePath || has_control_or_bad_utf8(path)) co_return core::Err{SftpError::InvalidPath};
    auto home = co_await realpath_of(client, ".");
    if (!home) co_return core::Err{home.error()};
    // For example, a home of "/home/u" and a path of "~/a/../b" give "/home/u/a/../b", which
    // normalizes to "/home/u/b".
    co_return normalize_remote_path(*home + "/" + path.substr(2));
  }
  // Any other path must already be absolute, so a relative "docs" fails with InvalidPath.
  co_return normalize_remote_path(path);
}

}  // namespace

Task<PageResult> list_remote_directory(FileContext ctx, std::string session_id, std::string path,
                                       std::optional<std::string> cursor_text) {
  // A malformed session id or cursor fails here, before any session lookup.
  auto id = parse_connection_id(session_id);
  if (!id) co_return core::Err{id.error()};
  std::optional<core::Uuid> cursor;
  if (cursor_text) {
    auto c = parse_connection_id(*cursor_text);
    if (!c) co_return core::Err{c.error()};
    cursor = *c;
  }
  auto state_r = co_await require_sftp_session(ctx, *id);
  if (!state_r) co_return core::Err{state_r.error()};
  auto state = std::move(*state_r);
  SftpClient& client = *state->client;
  auto prepared = co_await prepare_path(client, path);
  if (!prepared) co_return core::Err{err(prepared.error())};

  // The lock is held for the rest of the call, so page requests on one session run one at a time
  // over their shared slot.
  auto lock = co_await state->listing_lock.lock();
  auto& slot = state->listing;
  if (cursor) {
    // A cursor is honored only for the listing that is open now and only for the same resolved
    // path. Because a new first page replaces the slot, any older cursor becomes stale.
    if (!slot || slot->cursor != *cursor || slot->canonical_path != *prepared) co_return core::Err{err(SftpError::StaleCursor)};
  } else {
    // A first page always ends the previous listing. If that handle fails to close, the new
    // request fails.
    if (!co_await close_open_listing(client, slot)) co_return core::Err{err(SftpError::ReadFailed)};
    auto canonical = co_await realpath_of(client, *prepared);
    if (!canonical) {
      co_return core::Err{err(canonical.error() == SftpError::InvalidPath ? SftpError::InvalidPath : SftpError::ReadFailed)};
    }
    auto opened = co_await client.opendir(*canonical);
    if (!opened || opened->type != kHandle) co_return core::Err{err(SftpError::ReadFailed)};
    PacketReader hr(opened->body);
    auto handle = hr.str();
    if (!handle) co_return core::Err{err(SftpError::ReadFailed)};
    // The new listing starts with an empty buffer, no entries handed out and the end not seen, and
    // a new random cursor.
    slot.emplace(OpenListing{*canonical, std::string(*handle), {}, core::Uuid::new_v4(), 0, false});
  }

  records::RemoteDirectoryPage page;
  page.entries.reserve(kListingPage);
  // The loop stops when this page holds kListingPage entries or when kListingCap entries have been
  // handed out over all pages.
  while (page.entries.size() < kListingPage && slot->handed_out < kListingCap) {
    if (!slot->buffered.empty()) {
      NameEntry e = std::move(slot->buffered.front());
      slot->buffered.pop_front();
      // The "." and ".." entries are skipped and count neither toward the page nor toward
      // handed_out.
      if (e.filename == "." || e.filename == "..") continue;
      // A single entry with a bad name fails the whole listing and closes it.
      if (!validate_remote_name(e.filename)) {
        (void)co_await close_open_listing(client, slot);
        co_return core::Err{err(SftpError::InvalidName)};
      }
      page.entries.push_back(directory_entry_of(e));
      ++slot->handed_out;
      continue;
    }
    if (slot->end_reached) break;
    // READDIR is sent only when the buffer is empty and EOF has not been seen.
    auto r = co_await client.readdir(slot->handle);
    std::optional<std::vector<NameEntry>> names;
    if (r && r->type == kName) names = parse_names(r->body);
    // An empty NAME reply is no progress: a server that only sends those would keep us reading.
    if (names && !names->empty()) {
      for (auto& n : *names) slot->buffered.push_back(std::move(n));
      continue;
    }
    if (r) {
      // On EOF the buffer is already empty, so the next pass breaks out of the loop.
      if (auto s = status_of(*r); s && s->code == kEof) {
        slot->end_reached = true;
        continue;
      }
    }
    (void)co_await close_open_listing(client, slot);
    co_return core::Err{err(SftpError::ReadFailed)};
  }
  // capped is set once kListingCap entries have gone out, even if the server has more.
  page.capped = slot->handed_out >= kListingCap;
  page.canonical_path = slot->canonical_path;
  // Example: a folder of 450 entries gives pages of 200 and 200 with cursors, then 50 when EOF is
  // seen, and that last page closes the handle. If exactly 200 entries remain, the page fills
  // before EOF is read, so it still carries a cursor and the next call returns an empty final
  // page.
  const bool done = page.capped || (slot->end_reached && slot->buffered.empty());
  if (done) {
    (void)co_await close_open_listing(client, slot);
  } else {
    page.next_cursor = slot->cursor;
  }
  co_return page;
}

}  // namespace ssh::sftp
