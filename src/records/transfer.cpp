/*
 * Turns directory listings and transfer tasks into JSON text through json::Writer, writing each
 * enum as its name from a fixed table. The serialize overloads do the writing. The write_* and
 * serialize_*_page functions only route a value into a string through append. Both page kinds
 * share write_page and differ only in how the next cursor is written. sort_transfer_snapshot
 * orders tasks in place by the text their creation time is written as.
 */
#include "records/transfer.hpp"

#include <algorithm>

#include "records/fields.hpp"

namespace records {

namespace {

// Each table is indexed by the enumerator's value, so its order must match the enum in
// transfer.hpp: Symlink is 2 and names "symlink". A new enumerator needs its name at the same
// position.
constexpr std::array<std::string_view, 4> kEntryKinds{"file", "directory", "symlink", "other"};
constexpr std::array<std::string_view, 2> kDirections{"upload", "download"};
constexpr std::array<std::string_view, 8> kStatuses{
    "queued", "running", "finalizing", "waiting_conflict", "completed", "failed", "cancelled", "skipped",
};

// Every time in these records goes through here, so created_at and modified_at share one text form
// with a numeric offset.
std::string time_text(core::DateTime t) { return core::format_rfc3339(t, core::UtcSuffix::Numeric); }

template <class T>
void append(std::string& out, const T& v) {
  json::Writer w(out);
  serialize(w, v);
}

// Only the cursor writer differs: a remote page writes a UUID string, a local page a number. A
// missing cursor becomes null.
template <class Page, class Cursor>
void write_page(json::Writer& w, const Page& v, Cursor&& write_cursor) {
  w.begin_object();
  w.key("canonical_path").string(v.canonical_path);
  w.key("entries");
  json::serialize(w, v.entries);
  w.key("next_cursor");
  if (v.next_cursor) {
    write_cursor(*v.next_cursor);
  } else {
    w.null();
  }
  w.key("capped").boolean(v.capped);
  w.end_object();
}

}  // namespace

std::string_view entry_kind_name(EntryKind kind) { return kEntryKinds[static_cast<size_t>(kind)]; }
std::string_view transfer_direction_name(TransferDirection direction) {
  return kDirections[static_cast<size_t>(direction)];
}
std::string_view transfer_status_name(TransferStatus status) { return kStatuses[static_cast<size_t>(status)]; }

void serialize(json::Writer& w, EntryKind v) { w.string(entry_kind_name(v)); }
void serialize(json::Writer& w, TransferDirection v) { w.string(transfer_direction_name(v)); }
void serialize(json::Writer& w, TransferStatus v) { w.string(transfer_status_name(v)); }

void serialize(json::Writer& w, const DirectoryEntry& v) {
  w.begin_object();
  w.key("name").string(v.name);
  w.key("kind");
  serialize(w, v.kind);
  w.key("size");
  json::serialize(w, v.size);
  w.key("modified_at");
  if (v.modified_at) {
    w.string(time_text(*v.modified_at));
  } else {
    w.null();
  }
  w.end_object();
}

void serialize(json::Writer& w, const RemoteDirectoryPage& v) {
  write_page(w, v, [&](const core::Uuid& cursor) { w.string(cursor.to_string()); });
}

void serialize(json::Writer& w, const LocalDirectoryPage& v) {
  write_page(w, v, [&](uint64_t cursor) { w.number(cursor); });
}

void serialize(json::Writer& w, const TransferTask& v) {
  w.begin_object();
  w.key("id").string(v.id.to_string());
  w.key("session_id").string(v.session_id.to_string());
  w.key("direction");
  serialize(w, v.direction);
  w.key("source").string(v.source);
  w.key("target").string(v.target);
  w.key("status");
  serialize(w, v.status);
  w.key("total_bytes").number(v.total_bytes);
  w.key("transferred_bytes").number(v.transferred_bytes);
  w.key("error");
  json::serialize(w, v.error);
  w.key("error_code");
  json::serialize(w, v.error_code);
  w.key("created_at").string(time_text(v.created_at));
  w.key("is_directory").boolean(v.is_directory);
  w.key("batch_id").string(v.batch_id.to_string());
  w.end_object();
}

void write_directory_entry(std::string& out, const DirectoryEntry& entry) { append(out, entry); }
void write_entry_kind(std::string& out, EntryKind kind) { append(out, kind); }
void write_transfer_task(std::string& out, const TransferTask& task) { append(out, task); }
void write_transfer_direction(std::string& out, TransferDirection direction) { append(out, direction); }
void write_transfer_status(std::string& out, TransferStatus status) { append(out, status); }

std::string serialize_remote_directory_page(const RemoteDirectoryPage& page) {
  std::string out;
  append(out, page);
  return out;
}

std::string serialize_local_directory_page(const LocalDirectoryPage& page) {
  std::string out;
  append(out, page);
  return out;
}

void sort_transfer_snapshot(std::vector<TransferTask>& tasks) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(tasks.size());
  // Each time's text is built once per task, not in every comparison. Each key keeps the task's
  // original index so the tasks can be moved out afterwards.
  for (size_t i = 0; i < tasks.size(); ++i) keys.emplace_back(time_text(tasks[i].created_at), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // Equal times fall back to the ids. Tasks equal in both keep their input order, because the
    // sort is stable.
    return tasks[a.second].id < tasks[b.second].id;
  });
  std::vector<TransferTask> sorted;
  sorted.reserve(tasks.size());
  // Each index appears in exactly one key, so each task is moved out once before the moved-from
  // originals are replaced.
  for (const auto& k : keys) sorted.push_back(std::move(tasks[k.second]));
  tasks = std::move(sorted);
}

}  // namespace records
