#pragma once
// The local record store: one SQLite file with the tool records that sync mirrors (`records`) and
// a key/value table of account and sync state (`meta`). Every operation runs on the one open
// connection, which its owner keeps behind a lock; errors are SQLite's own message texts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct sqlite3;

namespace account {

struct RecordRow {
  std::string tool_id;
  std::string record_id;
  std::string data_json;
  std::string updated_at;
  bool synced = false;
  bool deleted = false;
  bool operator==(const RecordRow&) const = default;
};

// One open connection. Moves, never copies; closed when dropped.
class Store {
 public:
  Store() = default;
  explicit Store(sqlite3* db) : db_(db) {}
  Store(Store&& o) noexcept;
  Store& operator=(Store&& o) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Opens (creating when missing) the file at `path` and creates the two tables when absent.
core::Result<Store> open_local_store(std::string_view path);

core::Result<std::optional<RecordRow>> get_record(Store& s, std::string_view tool_id, std::string_view record_id);
core::Result<std::vector<RecordRow>> records_of_tool(Store& s, std::string_view tool_id);
core::Result<std::vector<RecordRow>> unsynced_records(Store& s);
core::Status upsert_record(Store& s, const RecordRow& row);
core::Status soft_delete_record(Store& s, std::string_view tool_id, std::string_view record_id,
                                std::string_view updated_at);
core::Status mark_record_synced(Store& s, std::string_view tool_id, std::string_view record_id);
core::Status delete_tool_records(Store& s, std::string_view tool_id);
core::Result<std::optional<std::string>> get_meta(Store& s, std::string_view key);
core::Status set_meta(Store& s, std::string_view key, std::string_view value);
core::Status delete_meta(Store& s, std::string_view key);

// Runs statements without parameters (transactions; tests use it to shape a database).
core::Status exec_batch(Store& s, const char* sql);

// A deferred transaction that rolls back unless committed.
class Transaction {
 public:
  static core::Result<Transaction> begin(Store& s);
  Transaction(Transaction&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  core::Status commit();

 private:
  explicit Transaction(Store* s) : s_(s) {}
  Store* s_;
};

}  // namespace account
