#pragma once
// Directory listings and transfer tasks as the SSH tool's file browser receives them (written
// only). Times are written with the offset +00:00, UUIDs hyphenated in lower case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace records {

enum class EntryKind { File, Directory, Symlink, Other };

std::string_view entry_kind_name(EntryKind kind);

struct DirectoryEntry {
  std::string name;  // the entry's own name, not a path
  EntryKind kind = EntryKind::Other;
  std::optional<uint64_t> size;
  std::optional<core::DateTime> modified_at;
};

// One page of a remote listing: the cursor names the open remote listing.
struct RemoteDirectoryPage {
  std::string canonical_path;
  std::vector<DirectoryEntry> entries;
  std::optional<core::Uuid> next_cursor;
  bool capped = false;
};

// One page of a local listing: the cursor is the index of the next page's first entry.
struct LocalDirectoryPage {
  std::string canonical_path;
  std::vector<DirectoryEntry> entries;
  std::optional<uint64_t> next_cursor;
  bool capped = false;
};

enum class TransferDirection { Upload, Download };

enum class TransferStatus { Queued, Running, Finalizing, WaitingConflict, Completed, Failed, Cancelled, Skipped };

std::string_view transfer_direction_name(TransferDirection direction);
std::string_view transfer_status_name(TransferStatus status);

struct TransferTask {
  core::Uuid id;
  core::Uuid session_id;
  TransferDirection direction = TransferDirection::Upload;
  std::string source;
  std::string target;
  TransferStatus status = TransferStatus::Queued;
  uint64_t total_bytes = 0;
  uint64_t transferred_bytes = 0;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  core::DateTime created_at;
  bool is_directory = false;
  core::Uuid batch_id;
};

void write_directory_entry(std::string& out, const DirectoryEntry& entry);
void write_entry_kind(std::string& out, EntryKind kind);
std::string serialize_remote_directory_page(const RemoteDirectoryPage& page);
std::string serialize_local_directory_page(const LocalDirectoryPage& page);
void write_transfer_task(std::string& out, const TransferTask& task);
void write_transfer_direction(std::string& out, TransferDirection direction);
void write_transfer_status(std::string& out, TransferStatus status);
// Orders a transfer snapshot: by `created_at` as written text, then by the ids' bytes.
void sort_transfer_snapshot(std::vector<TransferTask>& tasks);

void serialize(core::json::Writer& w, EntryKind v);
void serialize(core::json::Writer& w, const DirectoryEntry& v);
void serialize(core::json::Writer& w, const RemoteDirectoryPage& v);
void serialize(core::json::Writer& w, const LocalDirectoryPage& v);
void serialize(core::json::Writer& w, TransferDirection v);
void serialize(core::json::Writer& w, TransferStatus v);
void serialize(core::json::Writer& w, const TransferTask& v);

}  // namespace records
