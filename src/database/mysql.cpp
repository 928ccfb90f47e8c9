/*
 * Runs the database tool's statements against MySQL through the C client library. run_mysql_query
 * passes the statement through the gate and builds options from the settings. It connects with
 * non-blocking calls under its own deadline, using a read-only session for reads. It registers a
 * MysqlKill target that can interrupt the query from a second connection, then reads the first
 * result into budgeted cells and drains any others. Table listing, column listing and connection
 * tests build on run_mysql_query. Write estimates run the estimate module's count query on a
 * read-only session.
 */
#include "database/mysql.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <errmsg.h>
#include <mysql.h>

#include "core/text.hpp"
#include "core/url.hpp"
#include "database/estimate.hpp"
#include "database/gate.hpp"
#include "database/values.hpp"

namespace database {

using records::MysqlConfig;

namespace {

constexpr uint64_t kDefaultTimeoutMs = 10'000;
constexpr unsigned kReadOnlyViolation = 1792;
constexpr unsigned kQueryInterrupted = 1317;
constexpr unsigned kNoSuchThread = 1094;
// The system's trusted roots, given to the client only when the server certificate is verified.
constexpr const char* kSystemRoots = "/etc/ssl/certs";

// The options a connection is opened with, built from the settings without touching anything.
struct Options {
  std::string host;
  uint16_t port = 0;
  std::string user, password, database;
  uint64_t timeout_ms = kDefaultTimeoutMs;
  bool tls = false, verify = true;
  std::string ca, cert, key;
  // The kill connection's read and write time-outs (none for queries).
  unsigned io_timeout_s = 0;
};

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Conn = std::unique_ptr<MYSQL, MysqlCloser>;

struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using Res = std::unique_ptr<MYSQL_RES, ResultFree>;

// A client failure: the server's code and state when the server reported it.
struct MyError {
  unsigned code = 0;
  std::string sqlstate;
  std::string message;
  // Set only when the connect deadline passed; code is then 0.
  bool timeout = false;
};

MyError error_of(MYSQL* m) { return {mysql_errno(m), mysql_sqlstate(m), mysql_error(m)}; }

// "<Kind> { <detail> }", as the description of a client error reads.
std::string describe(const MyError& e, const Options* o = nullptr) {
  if (e.timeout) return "DriverError { Could not connect: connection timeout }";
  // Codes 1–1999 are printed with the server's SQLSTATE; higher codes are client codes and are
  // sorted by kind below.
  if (e.code > 0 && e.code < 2000) {
    return "MySqlError { ERROR " + std::to_string(e.code) + " (" + e.sqlstate + "): " + e.message + " }";
  }
  if (e.code == CR_CONN_HOST_ERROR || e.code == CR_UNKNOWN_HOST || e.code == CR_CONNECTION_ERROR) {
    std::string why;
    if (e.code == CR_UNKNOWN_HOST) {
      why = "failed to lookup address information: Name or service not known";
    } else if (size_t open = e.message.rfind('('); open != std::string::npos) {
      why = core::text::os_error(std::atoi(e.message.c_str() + open + 1));
    } else {
      why = e.message;
    }
    std::string where = o ? o->host + ":" + std::to_string(o->port) : std::string();
    return "DriverError { Could not connect to address `" + where + "': " + why + " }";
  }
  if (e.code == CR_SSL_CONNECTION_ERROR) {
    // Either wording in a TLS error means the server lacks TLS, which gets its own fixed text.
    if (e.message.find("doesn't support") != std::string::npos || e.message.find("not support") != std::string::npos) {
      return "DriverError { Client requires secure connection but server does not have this capability }";
    }
    return "TlsError { " + e.message + " }";
  }
  if (e.code == CR_SERVER_LOST || e.code == CR_SERVER_GONE_ERROR) return "IoError { " + e.message + " }";
  return "DriverError { " + e.message + " }";
}

std::string mysql_error_text(const MyError& e) {
  // An interrupted query comes from the kill loop, so it reads as a cancellation. A read-only
  // violation comes from the read-only session refusing a change.
  if (e.code == kQueryInterrupted) return std::string(kQueryCancelled);
  if (e.code == kReadOnlyViolation) return "为保护数据库，MySQL 工具只读取数据，这条语句会修改数据";
  return describe(e);
}

core::Result<Options> mysql_connect_options(const MysqlConfig& config) {
  // Emptiness is judged after trimming, and the length limits apply to the raw settings. User and
  // password are kept untrimmed. The TLS fields are filled only when ssl is present and enabled.
  std::string host(trim_white_space(config.host));
  if (host.empty() || trim_white_space(config.user).empty()) return core::err("MySQL 主机和用户名不能为空");
  if (config.host.size() > 255 || config.user.size() > 128 || config.database.size() > 128) {
    return core::err("MySQL 连接参数过长");
  }
  Options o;
  o.host = mysql_client_host(host);
  o.port = config.port;
  o.user = config.user;
  o.password = config.password;
  o.database = std::string(trim_white_space(config.database));
  o.timeout_ms = config.connect_timeout_ms.value_or(kDefaultTimeoutMs);
  if (config.ssl && config.ssl->enabled) {
    o.tls = true;
    o.verify = config.ssl->reject_unauthorized;
    o.ca = std::string(trim_white_space(config.ssl->ca_path));
    o.cert = std::string(trim_white_space(config.ssl->cert_path));
    o.key = std::string(trim_white_space(config.ssl->key_path));
  }
  return o;
}

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Connects under the options' own deadline with the client's non-blocking calls.
core::Result<Conn, MyError> open_connection(const Options& o) {
  library_init();
  Conn conn(mysql_init(nullptr));
  MYSQL* m = conn.get();
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" would otherwise mean the local socket
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Enables the _start/_cont connect calls below, which let the loop enforce timeout_ms itself.
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  // Only the kill connection sets these time-outs; query connections are opened without them.
  if (o.io_timeout_s) {
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &o.io_timeout_s);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &o.io_timeout_s);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &o.io_timeout_s);
  }
  if (o.tls) {
    // TLS is enforced whether or not the certificate is verified; with verification off no CA is
    // set.
    my_bool on = 1, verify = o.verify ? 1 : 0;
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (o.verify) {
      // The system's roots, and the extra CA's certificates when one is given.
      mysql_options(m, MYSQL_OPT_SSL_CAPATH, kSystemRoots);
      if (!o.ca.empty()) mysql_options(m, MYSQL_OPT_SSL_CA, o.ca.c_str());
    }
    if (!o.cert.empty() && !o.key.empty()) {
      mysql_options(m, MYSQL_OPT_SSL_CERT, o.cert.c_str());
      mysql_options(m, MYSQL_OPT_SSL_KEY, o.key.c_str());
    }
  }
  // Each pass waits for what the client asked for: at most one second, at most the time left, and
  // at most the client's own time-out when it asked for one. Example: timeout_ms 10000 with 9.6 s
  // gone waits at most 400 ms; the next pass finds no time left and reports a timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeout_ms);
  MYSQL* ret = nullptr;
  int status = mysql_real_connect_start(&ret, m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                                        o.database.empty() ? nullptr : o.database.c_str(), o.port, nullptr, 0);
  while (status) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      MyError e;
      e.timeout = true;
      return core::Err{e};
    }
    int wait = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    if (status & MYSQL_WAIT_TIMEOUT) wait = std::min<int>(wait, static_cast<int>(mysql_get_timeout_value_ms(m)));
    pollfd p{mysql_get_socket(m), 0, 0};
    if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
    int n = ::poll(&p, 1, wait);
    int ready = 0;
    if (n > 0) {
      // Hang-up and error wake both directions, so the continue call sees the failure.
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (p.revents & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
      if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    } else if (n == 0 && (status & MYSQL_WAIT_TIMEOUT)) {
      ready = MYSQL_WAIT_TIMEOUT;
    } else {
      // An interrupted poll, or a poll that timed out while the client was not waiting on a
      // time-out, loops to recheck the deadline.
      continue;
    }
    status = mysql_real_connect_cont(&ret, m, ready);
  }
  if (!ret) return core::Err{error_of(m)};
  if (o.tls && !mysql_get_ssl_cipher(m)) {
    // With verification off the client library falls back to a plain session when the server
    // has no TLS; never go on unencrypted when TLS was asked for.
    MyError e;
    e.code = CR_SSL_CONNECTION_ERROR;
    e.message = "server doesn't support TLS";
    return core::Err{e};
  }
  return conn;
}

std::string connect_error_message(const MyError& e, const Options& o) {
  if (e.timeout) {
    return "连接超时（" + mysql_timeout_duration(o.timeout_ms) + "），请检查主机与端口：" + describe(e, &o);
  }
  return "无法连接 MySQL：" + describe(e, &o);
}

core::Result<Conn> connect_mysql(const Options& o) {
  auto conn = open_connection(o);
  if (!conn) return core::err(connect_error_message(conn.error(), o));
  return std::move(*conn);
}

// Sends one text statement and reads every row of every result to the end.
core::Result<size_t, MyError> run_and_drain(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return core::Err{error_of(m)};
  size_t results = 0;
  while (true) {
    if (Res r = Res(mysql_use_result(m))) {
      ++results;
      while (mysql_fetch_row(r.get())) {
      }
      if (mysql_errno(m)) return core::Err{error_of(m)};
    } else if (mysql_errno(m)) {
      return core::Err{error_of(m)};
    }
    int next = mysql_next_result(m);
    if (next > 0) return core::Err{error_of(m)};
    if (next < 0) return results;
  }
}

core::Result<Conn> open_read_only_session(const Options& o) {
  auto conn = connect_mysql(o);
  if (!conn) return conn;
  // On this session the server refuses data changes with kReadOnlyViolation, which
  // mysql_error_text turns into the read-only message.
  if (auto r = run_and_drain(conn->get(), "SET SESSION TRANSACTION READ ONLY"); !r) {
    return core::err("无法将 MySQL 会话设为只读：" + mysql_error_text(r.error()));
  }
  return conn;
}

// The kill loop of a running query, on a connection of its own.
class MysqlKill final : public CancelTarget {
 public:
  // The kill connection's 5 s connect deadline and 5 s read and write time-outs bound each step of
  // a cancel.
  MysqlKill(Options options, unsigned long id) : options_(std::move(options)), id_(id) {
    options_.timeout_ms = 5000;
    options_.io_timeout_s = 5;
  }
  Mode mode() const override { return Mode::Kill; }

  // Connects, then sends KILL QUERY for the query's thread every 20 ms. It stops with success when
  // the entry's handle is no longer attached to this target or the server reports no such thread.
  // A failed connect also counts as success once the query has detached.
  core::Status cancel(QueryEntry& entry) override {
    auto conn = open_connection(options_);
    if (!conn) {
      auto handle = entry.handle.lock_unpoisoned();
      if (!handle) return core::err(std::string(kCancelStateUnavailable));
      if (!still_mine(**handle)) return {};
      return core::err(describe(conn.error(), &options_));
    }
    std::string kill = "KILL QUERY " + std::to_string(id_);
    while (true) {
      {
        auto handle = entry.handle.lock_unpoisoned();
        if (!handle) return core::err(std::string(kCancelStateUnavailable));
        if (!still_mine(**handle)) return {};
        // Sent under the entry's lock, so the query cannot clear its handle mid-kill.
        if (mysql_real_query(conn->get(), kill.data(), kill.size()) != 0) {
          MyError e = error_of(conn->get());
          if (e.code == kNoSuchThread) return {};
          return core::err(describe(e, &options_));
        }
      }
      // The sleep is outside the lock so the query side can take it and detach.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  // Compared by identity, so a loop left from an earlier query never kills a later query on the
  // same entry.
  bool still_mine(const CancelHandle& h) const {
    return h.state == CancelHandle::State::Attached && h.target.get() == this;
  }
  Options options_;
  unsigned long id_;
};

enum class ColumnGroup { Numeric, DateTime, Json, Other };

// Sorts the client's numeric column type codes into the groups that change how cells are built;
// any other code is Other.
ColumnGroup group_of(enum_field_types t) {
  switch (static_cast<int>(t)) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 8: case 9: case 13: case 246: return ColumnGroup::Numeric;
    case 7: case 10: case 11: case 12: case 14: case 17: case 18: case 19: return ColumnGroup::DateTime;
    case 245: return ColumnGroup::Json;
    default: return ColumnGroup::Other;
  }
}

// Numeric columns become number cells from their text. Other columns whose charsetnr is 63 or that
// carry BINARY_FLAG become blobs, except in listing statements. Everything else is text when it is
// valid UTF-8 and a blob otherwise.
records::CellValue cell_of(const MYSQL_FIELD& f, bool listing, std::string_view bytes, records::ResultBudget& budget) {
  ColumnGroup g = group_of(f.type);
  if (g == ColumnGroup::Numeric) return budget.number_cell(core::text::utf8_lossy(bytes));
  bool binary = f.charsetnr == 63 || (f.flags & BINARY_FLAG);
  if (g == ColumnGroup::Other && binary && !listing) return budget.blob_cell(bytes);
  return core::text::is_valid_utf8(bytes) ? budget.text_cell(bytes) : budget.blob_cell(bytes);
}

// Judged on the gate's head keyword; a statement the gate cannot check or head counts as not
// listing.
bool is_listing(std::string_view sql) {
  auto checked = check_single_statement(sql);
  if (!checked) return false;
  auto head = statement_head(*checked);
  return head && (head->keyword == "describe" || head->keyword == "desc" || head->keyword == "show" ||
                  head->keyword == "explain");
}

// Accepts an optional sign followed by digits only. "42" gives 42; "1e3", an empty cell or a value
// beyond the int64 range gives none, the last through the caught stoll exception.
std::optional<int64_t> signed_integer(const char* p, unsigned long n) {
  if (!p || n == 0) return std::nullopt;
  std::string_view s(p, n);
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size() || !std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  try {
    return std::stoll(std::string(s));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Whole seconds print as seconds: 10000 gives "10 秒", while 1500 gives "1500 毫秒" and 500 gives
// "500 毫秒".
std::string mysql_timeout_duration(uint64_t t) {
  if (t >= 1000 && t % 1000 == 0) return std::to_string(t / 1000) + " 秒";
  return std::to_string(t) + " 毫秒";
}

// The client takes an IPv6 address without brackets: [::1] becomes ::1. A host the parser rejects
// is passed on unchanged.
std::string mysql_client_host(std::string_view host) {
  auto parsed = core::url::parse_host(host, true);
  if (!parsed) return std::string(host);
  if (parsed->kind == core::url::Host::Kind::Ipv6) {
    const std::string& t = parsed->text;  // bracketed
    return t.size() >= 2 && t.front() == '[' ? t.substr(1, t.size() - 2) : t;
  }
  return parsed->text;
}

core::Result<std::string> test_mysql(const MysqlConfig& config) {
  auto options = mysql_connect_options(config);
  if (!options) return core::err(options.error());
  // The test connection closes at the end of this block, before the table listing opens its own.
  std::string version;
  {
    auto conn = connect_mysql(*options);
    if (!conn) return core::err(conn.error());
    unsigned long v = mysql_get_server_version(conn->get());
    // The server version integer is major×10000 + minor×100 + patch: 80036 reads as 8.0.36.
    version = "MySQL " + std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." + std::to_string(v % 100);
  }
  if (trim_white_space(config.database).empty()) return version;
  auto listing = run_mysql_query(config, "SHOW FULL TABLES", false, nullptr);
  if (!listing) return core::err(listing.error());
  return version + " · " + std::to_string(listing->rows.size()) + (listing->truncation.any() ? "+ 张表" : " 张表");
}

core::Result<std::vector<std::string>> mysql_tables(const MysqlConfig& config) {
  if (trim_white_space(config.database).empty()) return core::err("请先指定数据库名，MySQL 需要它才能列出表和字段");
  auto r = run_mysql_query(config, "SHOW FULL TABLES", false, nullptr);
  if (!r) return core::err(r.error());
  return listed_names(*r);
}

core::Result<std::vector<records::QueryColumn>> mysql_columns(const MysqlConfig& config, const std::string& table) {
  // The name goes inside backticks unescaped, so names holding a backtick or NUL are refused.
  if (table.empty() || table.size() > 128 || table.find('`') != std::string::npos ||
      table.find('\0') != std::string::npos) {
    return core::err("表名无效");
  }
  if (trim_white_space(config.database).empty()) return core::err("请先指定数据库名，MySQL 需要它才能列出表和字段");
  auto r = run_mysql_query(config, "DESCRIBE `" + table + "`", false, nullptr);
  if (!r) return core::err(r.error());
  std::vector<records::QueryColumn> columns;
  for (const auto& row : r->rows) {
    std::vector<std::optional<std::string>> texts;
    for (const auto& cell : row) {
      bool usable = cell.kind == records::CellKind::Text || cell.kind == records::CellKind::Number;
      texts.push_back(usable ? std::optional<std::string>(cell.value) : std::nullopt);
    }
    columns.push_back(records::mysql_query_column(texts));
  }
  return columns;
}

core::Result<records::QueryResult> run_mysql_query(const MysqlConfig& config, std::string_view sql, bool confirmed,
                                                   QueryRegistration* registration) {
  // The gate runs before anything connects, and a registration that is already cancelled stops
  // here as well.
  auto c = require_confirmation(DatabaseEngine::Mysql, sql, confirmed);
  if (!c) return core::err(c.error());
  if (registration && registration->cancelled()) return core::err(std::string(kQueryCancelled));
  bool listing = is_listing(sql);
  std::string_view text = trim_white_space(sql);
  bool write = c->kind == records::StatementKind::Write;
  auto options = mysql_connect_options(config);
  if (!options) return core::err(options.error());
  auto conn = write ? connect_mysql(*options) : open_read_only_session(*options);
  if (!conn) return core::err(conn.error());
  MYSQL* m = conn->get();

  // Created before the kill target is attached, so it is in scope for every return after that.
  ClearOnExit clear(registration);
  if (registration) {
    // The kill target gets this connection's thread id, which KILL QUERY must name.
    auto target = std::make_shared<MysqlKill>(*options, mysql_thread_id(m));
    if (auto r = attach_cancel_handle(*registration, std::move(target)); !r) return core::err(r.error());
  }

  // The text protocol with one statement: the client never asks for multiple statements, so a
  // text the gate let through as one statement is one statement on the server too.
  if (mysql_real_query(m, text.data(), text.size()) != 0) return core::err(mysql_error_text(error_of(m)));
  records::QueryResult result;
  records::ResultBudget budget;
  // mysql_use_result streams rows. A null result with no error means the statement produced no
  // result set, as for a write.
  Res first(mysql_use_result(m));
  if (!first && mysql_errno(m)) return core::err(mysql_error_text(error_of(m)));
  if (first) {
    unsigned n = mysql_num_fields(first.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(first.get());
    for (unsigned i = 0; i < n; ++i) {
      result.columns.push_back(core::text::utf8_lossy(std::string_view(fields[i].name, fields[i].name_length)));
    }
    // Once the budget refuses a row, later rows are still fetched and dropped, because the
    // streamed result must be read to its end before the connection can go on.
    bool collecting = true;
    while (MYSQL_ROW row = mysql_fetch_row(first.get())) {
      if (!collecting) continue;  // read and discarded to the end
      if (!budget.admit_row()) {
        collecting = false;
        continue;
      }
      unsigned long* lengths = mysql_fetch_lengths(first.get());
      std::vector<records::CellValue> cells;
      for (unsigned i = 0; i < n; ++i) {
        if (!row[i]) {
          cells.push_back(records::ResultBudget::null_cell());
        } else {
          cells.push_back(cell_of(fields[i], listing, std::string_view(row[i], lengths[i]), budget));
        }
      }
      result.rows.push_back(std::move(cells));
    }
    if (mysql_errno(m)) return core::err(mysql_error_text(error_of(m)));
  }
  // Affected rows are read before the next result is requested, and only when there was no result
  // set.
  uint64_t affected = first ? 0 : mysql_affected_rows(m);
  first.reset();
  // Any further result the server sends is read to its end.
  while (true) {
    int next = mysql_next_result(m);
    if (next > 0) return core::err(mysql_error_text(error_of(m)));
    if (next < 0) break;
    if (Res more = Res(mysql_use_result(m))) {
      while (mysql_fetch_row(more.get())) {
      }
    }
    if (mysql_errno(m)) return core::err(mysql_error_text(error_of(m)));
  }
  if (write) result.affected_rows = affected;
  finish_result(result, budget);
  return result;
}

// A plan that is only a note comes back as an estimate without a count, without connecting.
// Otherwise the count query runs on a read-only session with trailing semicolons removed.
core::Result<records::WriteEstimate> count_mysql_write_rows(const MysqlConfig& config, std::string_view sql) {
  auto plan = build_write_count_query(DatabaseEngine::Mysql, sql);
  if (plan.is_note) return records::WriteEstimate{std::nullopt, plan.text};
  auto options = mysql_connect_options(config);
  if (!options) return core::err(options.error());
  auto conn = open_read_only_session(*options);
  if (!conn) return core::err(conn.error());
  MYSQL* m = conn->get();
  std::string query = plan.text;
  while (!query.empty() && query.back() == ';') query.pop_back();
  if (mysql_real_query(m, query.data(), query.size()) != 0) return core::err(mysql_error_text(error_of(m)));
  records::WriteEstimate unknown{std::nullopt, std::string(kNoEstimate)};
  size_t results = 0;
  std::optional<int64_t> count;
  bool row_failed = false;
  while (true) {
    if (Res r = Res(mysql_use_result(m))) {
      ++results;
      while (MYSQL_ROW row = mysql_fetch_row(r.get())) {
        // Only the first column of the first row is parsed, yet every row of every result is still
        // read to its end.
        if (!count && mysql_num_fields(r.get()) > 0) count = signed_integer(row[0], mysql_fetch_lengths(r.get())[0]);
      }
      if (mysql_errno(m)) row_failed = true;
    }
    int next = mysql_next_result(m);
    if (next != 0) {
      if (next > 0) row_failed = true;
      break;
    }
  }
  // A count stands only with exactly one result set, no error, and a non-negative integer;
  // anything else gives the kNoEstimate note.
  if (results != 1 || row_failed || !count || *count < 0) return unknown;
  return records::WriteEstimate::counted(static_cast<uint64_t>(*count));
}

}  // namespace database
