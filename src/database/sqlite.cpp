/*
 * Runs commands against a SQLite file. Each function opens its own connection, read-only unless
 * the statement is a write, and closes it on return. run_sqlite_query polls the registration's
 * cancel flag through a progress handler and attaches an interrupt target so a cancel request can
 * stop a step. It then collects rows under a ResultBudget, turning each cell into a value by its
 * storage class. Test, table listing, column listing and write estimates read the schema tables or
 * run a counting query.
 */
#include "database/sqlite.hpp"

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include <sqlite3.h>

#include "core/text.hpp"
#include "database/estimate.hpp"
#include "database/gate.hpp"
#include "database/values.hpp"

namespace database {

namespace {

// Waits up to 5000 ms for locks held by other connections before a step fails as busy.
constexpr int kBusyTimeoutMs = 5000;
// How often (in virtual-machine steps) a registered query looks at its cancel flag.
constexpr int kProgressPeriod = 1000;

// Lets another thread interrupt the open connection; does nothing once it is closed.
class SqliteInterrupt final : public CancelTarget {
 public:
  explicit SqliteInterrupt(sqlite3* db) : db_(db) {}
  Mode mode() const override { return Mode::Interrupt; }
  // Runs under the same mutex as closed(), so an interrupt never reaches a handle that is being
  // closed or already closed.
  core::Status cancel(QueryEntry&) override {
    std::lock_guard lock(mu_);
    if (db_) sqlite3_interrupt(db_);
    return {};
  }
  void closed() {
    std::lock_guard lock(mu_);
    db_ = nullptr;
  }

 private:
  std::mutex mu_;
  sqlite3* db_;
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db), interrupt_(std::make_shared<SqliteInterrupt>(db)) {}
  ~Connection() {
    // Detaches the interrupt target first, because a cancel request may still hold a reference to
    // it after the connection is gone.
    interrupt_->closed();
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return db_; }
  const std::shared_ptr<SqliteInterrupt>& interrupt() const { return interrupt_; }

 private:
  sqlite3* db_;
  std::shared_ptr<SqliteInterrupt> interrupt_;
};

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StmtCloser>;

std::string plain_error(sqlite3* db) { return sqlite3_errmsg(db); }

std::string query_error(sqlite3* db, int rc) {
  // Extended result codes are on, so the low byte gives the primary code; an interrupt, including
  // one from the progress handler, reads as a cancel.
  if ((rc & 0xFF) == SQLITE_INTERRUPT) return std::string(kQueryCancelled);
  return plain_error(db);
}

core::Result<std::unique_ptr<Connection>> open_sqlite_file(const std::string& path, bool writable) {
  // c_str() would stop at an embedded NUL and open a different path.
  if (path.find('\0') != std::string::npos) return core::err("无法打开 SQLite 数据库：path contains a NUL character");
  struct stat st {};
  // Only an existing regular file is opened, so a missing path or a directory fails here, and the
  // open flags never create a file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return core::err("数据库文件不存在");
  sqlite3* db = nullptr;
  int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still allocate a handle that carries the message; it is closed either way.
    std::string text = db ? plain_error(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return core::err("无法打开 SQLite 数据库：" + text);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return std::make_unique<Connection>(db);
}

core::Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // The byte length is passed, so the view need not end in a NUL. Only the first statement in the
  // text is compiled.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return core::err(query_error(db, rc));
  }
  // The statement pointer is null when the text holds no statement, such as only whitespace or
  // comments.
  return Statement(s);
}

std::string column_text(sqlite3_stmt* s, int i) {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  // Uses the byte count so embedded NULs are kept; a NULL value gives an empty string.
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// Runs a one-value query and reads its first row's value.
template <class Read>
core::Result<std::invoke_result_t<Read, sqlite3_stmt*>> one_value(sqlite3* db, const char* sql, Read read) {
  auto s = prepare(db, sql);
  if (!s) return core::err(s.error());
  int rc = sqlite3_step(s->get());
  if (rc != SQLITE_ROW) return core::err(rc == SQLITE_DONE ? std::string("Query returned no rows") : plain_error(db));
  return read(s->get());
}

// Steps a prepared statement over every row; `row` sees each one.
template <class Row>
core::Status each_row(sqlite3* db, sqlite3_stmt* s, Row row) {
  while (true) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return core::err(plain_error(db));
    if (auto r = row(s); !r) return r;
  }
}

// Text that is not valid UTF-8 is returned as a blob cell. A zero-length blob can give a null
// pointer, which becomes an empty view.
records::CellValue cell_of(sqlite3_stmt* s, int i, records::ResultBudget& budget) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL: return records::ResultBudget::null_cell();
    case SQLITE_INTEGER: return budget.number_cell(std::to_string(sqlite3_column_int64(s, i)));
    case SQLITE_FLOAT: return budget.number_cell(format_real(sqlite3_column_double(s, i)));
    case SQLITE_TEXT: {
      std::string text = column_text(s, i);
      return core::text::is_valid_utf8(text) ? budget.text_cell(text) : budget.blob_cell(text);
    }
    default: {
      auto p = static_cast<const char*>(sqlite3_column_blob(s, i));
      int n = sqlite3_column_bytes(s, i);
      return budget.blob_cell(p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view());
    }
  }
}

// A nonzero return makes SQLite abort the running step with an interrupt.
int progress_check(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; }

constexpr const char* kTablesWhere = "FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite_%'";

}  // namespace

core::Result<std::string> test_sqlite(const std::string& path) {
  auto conn = open_sqlite_file(path, false);
  if (!conn) return core::err(conn.error());
  sqlite3* db = (*conn)->get();
  auto version = one_value(db, "SELECT sqlite_version()", [](sqlite3_stmt* s) { return column_text(s, 0); });
  if (!version) return core::err("无法读取 SQLite 版本：" + version.error());
  std::string count_sql = std::string("SELECT COUNT(*) ") + kTablesWhere;
  auto count = one_value(db, count_sql.c_str(), [](sqlite3_stmt* s) { return sqlite3_column_int64(s, 0); });
  if (!count) return core::err("无法统计表和视图：" + count.error());
  // The count covers both tables and views.
  return "SQLite " + *version + " · " + std::to_string(*count) + " 张表";
}

core::Result<std::vector<std::string>> sqlite_tables(const std::string& path) {
  auto conn = open_sqlite_file(path, false);
  if (!conn) return core::err(conn.error());
  sqlite3* db = (*conn)->get();
  auto s = prepare(db, std::string("SELECT name ") + kTablesWhere + " ORDER BY name");
  if (!s) return core::err(s.error());
  std::vector<std::string> names;
  auto r = each_row(db, s->get(), [&](sqlite3_stmt* st) -> core::Status {
    names.push_back(column_text(st, 0));
    return {};
  });
  if (!r) return core::err(r.error());
  return names;
}

core::Result<std::vector<records::QueryColumn>> sqlite_columns(const std::string& path, const std::string& table) {
  // Accepts names of 1 to 256 bytes with no NUL. Embedded quotes are doubled, so a"b becomes
  // "a""b".
  if (table.empty() || table.size() > 256 || table.find('\0') != std::string::npos) return core::err("表名无效");
  auto conn = open_sqlite_file(path, false);
  if (!conn) return core::err(conn.error());
  sqlite3* db = (*conn)->get();
  std::string quoted = "\"";
  for (char c : table) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += '"';
  auto s = prepare(db, "PRAGMA table_info(" + quoted + ")");
  if (!s) return core::err(s.error());
  std::vector<records::QueryColumn> columns;
  auto r = each_row(db, s->get(), [&](sqlite3_stmt* st) -> core::Status {
    // table_info gives the name in column 1, the declared type in 2, notnull in 3 and the
    // primary-key position in 5, where any value above zero marks a key column.
    if (sqlite3_column_type(st, 1) != SQLITE_TEXT) return core::err("Invalid column type at index: 1, name: name");
    records::QueryColumn c;
    c.name = column_text(st, 1);
    if (sqlite3_column_type(st, 2) == SQLITE_TEXT) c.data_type = column_text(st, 2);
    c.nullable = sqlite3_column_int64(st, 3) == 0;
    c.primary_key = sqlite3_column_int64(st, 5) > 0;
    columns.push_back(std::move(c));
    return {};
  });
  if (!r) return core::err(r.error());
  return columns;
}

core::Result<records::WriteEstimate> sqlite_write_count(const std::string& path, std::string_view sql) {
  auto plan = build_write_count_query(DatabaseEngine::Sqlite, sql);
  // A note from the planner is returned without opening the file.
  if (plan.is_note) return records::WriteEstimate{std::nullopt, plan.text};
  auto conn = open_sqlite_file(path, false);
  if (!conn) return core::err(conn.error());
  sqlite3* db = (*conn)->get();
  records::WriteEstimate unknown{std::nullopt, std::string(kNoEstimate)};
  auto s = prepare(db, plan.text);
  // A failed prepare, a placeholder, a missing row, a non-integer or a negative count all give the
  // unknown estimate, not an error.
  if (!s || sqlite3_bind_parameter_count(s->get()) > 0) return unknown;
  if (sqlite3_step(s->get()) != SQLITE_ROW || sqlite3_column_type(s->get(), 0) != SQLITE_INTEGER) return unknown;
  int64_t n = sqlite3_column_int64(s->get(), 0);
  if (n < 0) return unknown;
  return records::WriteEstimate::counted(static_cast<uint64_t>(n));
}

core::Result<records::QueryResult> run_sqlite_query(const std::string& path, std::string_view sql, bool confirmed,
                                                    QueryRegistration* registration) {
  // Confirmation and an earlier cancel are checked before the file is opened.
  auto c = require_confirmation(DatabaseEngine::Sqlite, sql, confirmed);
  if (!c) return core::err(c.error());
  if (registration && registration->cancelled()) return core::err(std::string(kQueryCancelled));
  bool write = c->kind == records::StatementKind::Write;
  auto conn = open_sqlite_file(path, write);
  if (!conn) return core::err(conn.error());
  sqlite3* db = (*conn)->get();

  // Declared after the connection, so the handle is cleared before the connection closes.
  ClearOnExit clear(registration);
  if (registration) {
    // The flag lives in the entry, which the registration owns and which outlives this connection.
    // The handler is installed before attaching, so a cancel that arrives while Pending is seen by
    // the running statement.
    sqlite3_progress_handler(db, kProgressPeriod, progress_check, &registration->entry().cancelled);
    // Fails with the cancel message if a cancel arrived before this point.
    if (auto r = attach_cancel_handle(*registration, (*conn)->interrupt()); !r) return core::err(r.error());
  }

  auto s = prepare(db, trim_white_space(sql));
  if (!s) return core::err(s.error());
  sqlite3_stmt* st = s->get();
  if (!st) return core::err(std::string("没有可执行的语句"));
  // No values are bound, so any placeholder is rejected; for example, one "?" reports "needed 1".
  if (int needed = sqlite3_bind_parameter_count(st); needed > 0) {
    return core::err("Wrong number of parameters passed to query. Got 0, needed " + std::to_string(needed));
  }

  records::QueryResult result;
  int ncols = sqlite3_column_count(st);
  for (int i = 0; i < ncols; ++i) {
    const char* name = sqlite3_column_name(st, i);
    std::string text = name ? name : "";
    // Column names must be valid UTF-8 for the result to be sent.
    if (!core::text::is_valid_utf8(text)) return core::err("结果列名不是有效的 UTF-8 文本");
    result.columns.push_back(std::move(text));
  }

  records::ResultBudget budget;
  while (true) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    // Any step error ends the query; an interrupt becomes the cancel message.
    if (rc != SQLITE_ROW) return core::err(query_error(db, rc));
    // A limit ends the collection: the statement is not stepped any further.
    if (!budget.admit_row()) break;
    std::vector<records::CellValue> row;
    row.reserve(static_cast<size_t>(ncols));
    for (int i = 0; i < ncols; ++i) row.push_back(cell_of(st, i, budget));
    result.rows.push_back(std::move(row));
  }
  finish_result(result, budget);
  // Counts the rows changed by the last INSERT, UPDATE or DELETE on this connection, and is set
  // only for writes.
  if (write) result.affected_rows = static_cast<uint64_t>(sqlite3_changes64(db));
  return result;
}

}  // namespace database
