/*
 * Keeps tool records and key/value meta entries in a SQLite file whose permissions are narrowed to
 * the owner before SQLite opens it. Each query function prepares a Stmt, binds its parameters in
 * placeholder order and steps it; the Stmt is finalised when the call returns. Column types are
 * checked, so a damaged row surfaces as an error instead of a default. Store owns the connection
 * and closes it when dropped; Transaction wraps BEGIN and COMMIT and rolls back whatever it leaves
 * open. The connection is opened without SQLite's own mutex, so all use must be serialised by the
 * caller.
 */
#include "account/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "core/text.hpp"

namespace account {

namespace {

// Records are keyed by tool and record id together, so one record id may exist under two tools.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS records(\n"
    "tool_id TEXT, record_id TEXT, data_json TEXT,\n"
    "updated_at TEXT, synced INTEGER, deleted INTEGER,\n"
    "PRIMARY KEY(tool_id, record_id));\n"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);";

constexpr const char* kSelectRow =
    "SELECT tool_id,record_id,data_json,updated_at,synced,deleted FROM records\n"
    "             WHERE tool_id=? AND record_id=?";
constexpr const char* kSelectTool =
    "SELECT tool_id,record_id,data_json,updated_at,synced,deleted FROM records WHERE tool_id=?";
constexpr const char* kSelectUnsynced =
    "SELECT tool_id,record_id,data_json,updated_at,synced,deleted FROM records WHERE synced=0";
constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO records(tool_id,record_id,data_json,updated_at,synced,deleted)\n"
    "             VALUES (?,?,?,?,?,?)";
constexpr const char* kSoftDelete =
    "UPDATE records SET deleted=1, updated_at=?, synced=0 WHERE tool_id=? AND record_id=?";
constexpr const char* kMarkSynced = "UPDATE records SET synced=1 WHERE tool_id=? AND record_id=?";
constexpr const char* kDeleteTool = "DELETE FROM records WHERE tool_id=?";
constexpr const char* kGetMeta = "SELECT value FROM meta WHERE key=?";
constexpr const char* kSetMeta = "INSERT OR REPLACE INTO meta(key,value) VALUES (?,?)";
constexpr const char* kDeleteMeta = "DELETE FROM meta WHERE key=?";

// Names for error messages, indexed like the columns of the three record selects.
constexpr const char* kColumns[] = {"tool_id", "record_id", "data_json", "updated_at", "synced", "deleted"};

std::string errmsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// One prepared statement, finalised when dropped; no statement outlives its call.
class Stmt {
 public:
  // A failed prepare is kept in rc_; binds then do nothing and step returns that code.
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // prepare_v2 can succeed yet leave no statement when the SQL holds none, so both conditions are
  // checked.
  bool ok() const { return rc_ == SQLITE_OK && st_; }
  Stmt& bind(std::string_view v) {
    if (ok()) {
      // Parameters are numbered from 1, so the pre-increment binds the first value at index 1;
      // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call.
      int rc = sqlite3_bind_text64(st_, ++index_, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      // Only the first bind error is kept; later binds are skipped.
      if (rc != SQLITE_OK) rc_ = rc;
    }
    return *this;
  }
  Stmt& bind(int64_t v) {
    if (ok()) {
      int rc = sqlite3_bind_int64(st_, ++index_, v);
      if (rc != SQLITE_OK) rc_ = rc;
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok() ? sqlite3_step(st_) : rc_; }
  sqlite3_stmt* get() const { return st_; }
  std::string error() const { return errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
  int index_ = 0;
};

core::Result<std::string> text_column(sqlite3_stmt* st, int i) {
  int t = sqlite3_column_type(st, i);
  // NULL is refused too: a null data_json gives "Invalid column type Null at index: 2, name:
  // data_json".
  if (t != SQLITE_TEXT) {
    return core::err(std::string("Invalid column type ") + type_name(t) + " at index: " + std::to_string(i) +
                     ", name: " + kColumns[i]);
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  // The length comes from sqlite3_column_bytes, read after the text pointer, so text with embedded
  // nul bytes is kept whole.
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

core::Result<bool> flag_column(sqlite3_stmt* st, int i) {
  int t = sqlite3_column_type(st, i);
  if (t != SQLITE_INTEGER) {
    return core::err(std::string("Invalid column type ") + type_name(t) + " at index: " + std::to_string(i) +
                     ", name: " + kColumns[i]);
  }
  int64_t v = sqlite3_column_int64(st, i);
  // Values outside the 32-bit range are refused; any other non-zero value, such as 2, reads as
  // true.
  if (v < INT32_MIN || v > INT32_MAX) {
    return core::err("Integer " + std::to_string(v) + " out of range at index " + std::to_string(i));
  }
  return v != 0;
}

core::Result<RecordRow> read_row(sqlite3_stmt* st) {
  RecordRow row;
  // Columns 0 to 3 fill these fields in select order, so kColumns and the selects must keep that
  // same order.
  std::string* texts[] = {&row.tool_id, &row.record_id, &row.data_json, &row.updated_at};
  for (int i = 0; i < 4; ++i) {
    auto v = text_column(st, i);
    if (!v) return core::err(v.error());
    *texts[i] = std::move(*v);
  }
  auto synced = flag_column(st, 4);
  if (!synced) return core::err(synced.error());
  auto deleted = flag_column(st, 5);
  if (!deleted) return core::err(deleted.error());
  row.synced = *synced;
  row.deleted = *deleted;
  return row;
}

core::Result<std::vector<RecordRow>> collect(Stmt& st) {
  std::vector<RecordRow> rows;
  for (;;) {
    int rc = st.step();
    // The first failing step or row ends the walk with its error, and the rows read so far are
    // dropped.
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return core::err(st.error());
    auto row = read_row(st.get());
    if (!row) return core::err(row.error());
    rows.push_back(std::move(*row));
  }
}

core::Status run(Stmt& st) {
  int rc = st.step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return core::err(st.error());
  return {};
}

}  // namespace

// The moved-from store holds null, so its destructor closes nothing.
Store::Store(Store&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
Store& Store::operator=(Store&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}
Store::~Store() {
  if (db_) sqlite3_close_v2(db_);
}

namespace {

// The records are kept in plain text: the file (and the journals, which take its mode) is the
// user's alone. SQLite would create it 0644; a file from an older version is narrowed too.
void keep_private(const std::string& path) {
  // Empty (temporary) paths, ":memory:" and URI names have no plain file to narrow.
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  // Creating the file here with 0600 means SQLite finds it already present and never creates it
  // with wider bits; O_NONBLOCK keeps a FIFO at the path from blocking the open.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return;  // SQLite reports why it cannot be opened
  struct stat st {};
  // Only regular files are narrowed, and everything outside the owner bits is cleared, so 0644
  // becomes 0600.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

}  // namespace

core::Result<Store> open_local_store(std::string_view path) {
  if (!core::text::is_valid_utf8(path)) return core::err("invalid path: not valid UTF-8");
  // A nul byte would cut the C string passed to SQLite short, so it would open a different file.
  if (path.find('\0') != std::string_view::npos) return core::err("nul byte found in provided data");
  std::string p(path);
  keep_private(p);
  sqlite3* db = nullptr;
  // READWRITE | CREATE | URI | NOMUTEX: the owner's lock serialises every use.
  int rc = sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle is wrapped first so the error return closes it too, since SQLite can hand back a
  // handle even when opening fails.
  Store store(db);
  if (rc != SQLITE_OK) return core::err(errmsg(db));
  // Waits up to 5000 ms for another connection's lock before a statement reports busy.
  sqlite3_busy_timeout(db, 5000);
  if (auto s = exec_batch(store, kSchema); !s) return core::err(s.error());
  return store;
}

core::Result<std::optional<RecordRow>> get_record(Store& s, std::string_view tool_id, std::string_view record_id) {
  Stmt st(s.handle(), kSelectRow);
  st.bind(tool_id).bind(record_id);
  int rc = st.step();
  // The two key columns form the primary key, so at most one row matches and one step suffices.
  if (rc == SQLITE_DONE) return std::optional<RecordRow>{};
  if (rc != SQLITE_ROW) return core::err(st.error());
  auto row = read_row(st.get());
  if (!row) return core::err(row.error());
  return std::optional<RecordRow>(std::move(*row));
}

core::Result<std::vector<RecordRow>> records_of_tool(Store& s, std::string_view tool_id) {
  Stmt st(s.handle(), kSelectTool);
  st.bind(tool_id);
  return collect(st);
}

core::Result<std::vector<RecordRow>> unsynced_records(Store& s) {
  Stmt st(s.handle(), kSelectUnsynced);
  return collect(st);
}

core::Status upsert_record(Store& s, const RecordRow& row) {
  Stmt st(s.handle(), kUpsert);
  st.bind(row.tool_id).bind(row.record_id).bind(row.data_json).bind(row.updated_at);
  st.bind(int64_t{row.synced ? 1 : 0}).bind(int64_t{row.deleted ? 1 : 0});
  return run(st);
}

core::Status soft_delete_record(Store& s, std::string_view tool_id, std::string_view record_id,
                                std::string_view updated_at) {
  Stmt st(s.handle(), kSoftDelete);
  st.bind(updated_at).bind(tool_id).bind(record_id);
  return run(st);
}

core::Status mark_record_synced(Store& s, std::string_view tool_id, std::string_view record_id) {
  Stmt st(s.handle(), kMarkSynced);
  st.bind(tool_id).bind(record_id);
  return run(st);
}

core::Status delete_tool_records(Store& s, std::string_view tool_id) {
  Stmt st(s.handle(), kDeleteTool);
  st.bind(tool_id);
  return run(st);
}

core::Result<std::optional<std::string>> get_meta(Store& s, std::string_view key) {
  Stmt st(s.handle(), kGetMeta);
  st.bind(key);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<std::string>{};
  if (rc != SQLITE_ROW) return core::err(st.error());
  int t = sqlite3_column_type(st.get(), 0);
  // A null value is an error rather than an absent entry; only a missing row gives none.
  if (t != SQLITE_TEXT) {
    return core::err(std::string("Invalid column type ") + type_name(t) + " at index: 0, name: value");
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
  return std::optional<std::string>(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st.get(), 0))));
}

core::Status set_meta(Store& s, std::string_view key, std::string_view value) {
  Stmt st(s.handle(), kSetMeta);
  st.bind(key).bind(value);
  return run(st);
}

core::Status delete_meta(Store& s, std::string_view key) {
  Stmt st(s.handle(), kDeleteMeta);
  st.bind(key);
  return run(st);
}

core::Status exec_batch(Store& s, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(s.handle(), sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  // Prefers SQLite's own message and frees it, falling back to the connection's error.
  std::string text = msg ? msg : errmsg(s.handle());
  sqlite3_free(msg);
  return core::err(text);
}

core::Result<Transaction> Transaction::begin(Store& s) {
  // DEFERRED takes no database lock until the first statement inside the transaction.
  if (auto r = exec_batch(s, "BEGIN DEFERRED"); !r) return core::err(r.error());
  return Transaction(&s);
}

core::Status Transaction::commit() {
  // s_ is cleared first, so the destructor does nothing after commit, whatever the outcome.
  Store* s = std::exchange(s_, nullptr);
  auto r = exec_batch(*s, "COMMIT");
  // A failed COMMIT can leave the transaction open; never leave it half done.
  if (!r && !sqlite3_get_autocommit(s->handle())) (void)exec_batch(*s, "ROLLBACK");
  return r;
}

Transaction::~Transaction() {
  // Rolls back only a transaction that was never committed and is still open; autocommit being on
  // means none is open.
  if (s_ && !sqlite3_get_autocommit(s_->handle())) (void)exec_batch(*s_, "ROLLBACK");
}

}  // namespace account
