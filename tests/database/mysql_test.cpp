// MySQL commands against a real MariaDB server: settings and connect texts, TLS, browsing,
// values compared with the mariadb client, limits, the read-only session, estimates and cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/encoding.hpp"
#include "database/mysql.hpp"
#include "server_settings.hpp"
#include "support/command_test.hpp"
#include "support/fake_app.hpp"
#include "support/loopback_listeners.hpp"
#include "support/mariadb_server.hpp"
#include "support/processes.hpp"

namespace {

using core::json::Value;
using testing_support::MariadbServer;

// Tests share one MariaDB server started once for the suite. config() builds connection settings
// for its port with the given changes applied, and tls() builds an ssl object. query returns the
// parsed result of database_mysql_query; query_reply returns the raw reply text for error checks.
class Mysql : public testing_support::CommandTest {
 protected:
  static void SetUpTestSuite() { MariadbServer::shared(); }
  static Value config(Value changes = Value::object()) {
    return testing_support::server_config(MariadbServer::shared().port, std::move(changes));
  }
  static Value tls(bool verify, Value changes = Value::object()) {
    return testing_support::tls_settings(verify, std::move(changes));
  }
  Value query(const std::string& sql, bool confirmed = false, Value cfg = config()) {
    return ok("database_mysql_query", {{"config", cfg}, {"sql", sql}, {"confirmed", confirmed}});
  }
  std::string query_reply(const std::string& sql, bool confirmed = false, Value cfg = config()) {
    return call("database_mysql_query", {{"config", cfg}, {"sql", sql}, {"confirmed", confirmed}});
  }

  void SetUp() override { app.manage_state(); }
};

TEST(MysqlSettings, HostsAndDurations) {
  EXPECT_EQ(database::mysql_client_host("[::1]"), "::1");
  EXPECT_EQ(database::mysql_client_host("LocalHost"), "localhost");
  EXPECT_EQ(database::mysql_client_host("127.1"), "127.0.0.1");
  EXPECT_EQ(database::mysql_client_host("a b"), "a b");
  EXPECT_EQ(database::mysql_timeout_duration(10000), "10 秒");
  EXPECT_EQ(database::mysql_timeout_duration(3000), "3 秒");
  EXPECT_EQ(database::mysql_timeout_duration(1500), "1500 毫秒");
  EXPECT_EQ(database::mysql_timeout_duration(999), "999 毫秒");
}

TEST_F(Mysql, SettingsAndConnectFailures) {
  // silent accepts connections but never answers, which drives the timeout case. closed is a free
  // port with nothing listening, so the connection is refused.
  testing_support::LoopbackListener silent;
  uint16_t closed = testing_support::free_loopback_port();
  struct Case {
    Value changes;
    std::string text;
  };
  // A blank host is reported even alongside a 200-character database name, so emptiness is checked
  // before length. The user " app" reaches the server with its leading space. The 1500 ms timeout
  // appears in the text as mysql_timeout_duration formats it.
  const Case cases[] = {
      {{{"host", "  "}, {"database", std::string(200, 'd')}}, "MySQL 主机和用户名不能为空"},
      {{{"user", " "}}, "MySQL 主机和用户名不能为空"},
      {{{"host", std::string(256, 'h')}}, "MySQL 连接参数过长"},
      {{{"user", std::string(129, 'u')}}, "MySQL 连接参数过长"},
      {{{"database", std::string(129, 'd')}}, "MySQL 连接参数过长"},
      {{{"password", "wrong"}},
       "无法连接 MySQL：MySqlError { ERROR 1045 (28000): Access denied for user 'app'@'127.0.0.1' (using password: YES) }"},
      {{{"user", " app"}}, "无法连接 MySQL：MySqlError { ERROR 1045 (28000): Access denied for user ' app'@'127.0.0.1' "
                           "(using password: YES) }"},
      {{{"database", "nope"}},
       "无法连接 MySQL：MySqlError { ERROR 1049 (42000): Unknown database 'nope' }"},
      {{{"port", closed}},
       "无法连接 MySQL：DriverError { Could not connect to address `127.0.0.1:" + std::to_string(closed) +
           "': Connection refused (os error 111) }"},
      {{{"port", silent.port()}, {"connect_timeout_ms", 1500}},
       "连接超时（1500 毫秒），请检查主机与端口：DriverError { Could not connect: connection timeout }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("database_test_mysql", {{"config", config(c.changes)}}), err(c.text)) << c.changes.dump();
  }
  // A server without TLS ends the attempt: the session never goes on unencrypted.
  Value plain = config({{"port", MariadbServer::without_tls().port}, {"ssl", tls(false)}});
  EXPECT_EQ(call("database_test_mysql", {{"config", plain}}),
            err("无法连接 MySQL：DriverError { Client requires secure connection but server does not have this capability }"));
  // Without the ssl object, the same server connects in plain text and reports its version.
  plain.erase("ssl");
  EXPECT_EQ(call("database_test_mysql", {{"config", plain}}).rfind(R"(ok "MySQL 10.11.)", 0), 0u);
  // Certificates: our CA is no system root; the name must match when verifying.
  std::string tls_failure = call("database_test_mysql", {{"config", config({{"ssl", tls(true)}})}});
  EXPECT_EQ(tls_failure.rfind(R"(error "无法连接 MySQL：TlsError { )", 0), 0u) << tls_failure;
  std::string wrong_name = call(
      "database_test_mysql", {{"config", config({{"ssl", tls(true, {{"ca_path", MariadbServer::shared().ca_cert}})}})}});
  EXPECT_EQ(wrong_name.rfind(R"(error "无法连接 MySQL：TlsError { )", 0), 0u) << wrong_name;
}

TEST_F(Mysql, TlsSessionsAsAsked) {
  // A non-empty Ssl_cipher status means the session runs over TLS.
  const std::string cipher = "SHOW STATUS LIKE 'Ssl_cipher'";
  // The third case asks for TLS without verification and names a certificate path that does not
  // exist, with no key; the session still gets TLS.
  const Value with_tls[] = {
      config({{"ssl", tls(false)}}),
      config({{"host", "localhost"}, {"ssl", tls(true, {{"ca_path", MariadbServer::shared().ca_cert}})}}),
      config({{"ssl", tls(false, {{"cert_path", "/nonexistent/only-a-cert.pem"}})}}),
  };
  for (const auto& c : with_tls) {
    auto r = query(cipher, false, c);
    EXPECT_NE(r["rows"][0][1]["value"], "") << c.dump();
  }
  // With ssl disabled, the nonexistent CA path does not stop the connection, and the session is
  // plain.
  Value off = {{"enabled", false}, {"ca_path", "/nonexistent/ca.pem"}};
  EXPECT_EQ(query(cipher, false, config({{"ssl", off}}))["rows"][0][1]["value"], "");

  auto& server = MariadbServer::shared();
  // The global setting reaches every session on the shared server, so it is switched off again
  // right after the two calls that need it. Without ssl the attempt is refused, while with TLS it
  // still works.
  server.client("SET GLOBAL require_secure_transport = ON");
  std::string refused = call("database_test_mysql", {{"config", config()}});
  EXPECT_NE(query(cipher, false, config({{"ssl", tls(false)}}))["rows"][0][1]["value"], "");
  server.client("SET GLOBAL require_secure_transport = OFF");
  EXPECT_EQ(refused.rfind(R"(error "无法连接 MySQL：MySqlError { ERROR )", 0), 0u) << refused;
}

TEST_F(Mysql, BrowsesVersionTablesAndColumns) {
  auto& server = MariadbServer::shared();
  server.client("DROP TABLE IF EXISTS items, other; DROP VIEW IF EXISTS cheap;"
                " CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL, price DECIMAL(8,2), u INT UNIQUE);"
                " CREATE TABLE other (a INT); CREATE VIEW cheap AS SELECT * FROM items");
  // Client output ends in a newline, which is removed before comparing.
  std::string version = server.client("SELECT SUBSTRING_INDEX(VERSION(), '-', 1)");
  version.pop_back();
  std::string count = server.client("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'appdb'");
  count.pop_back();
  // With a database named, the reply adds the count of tables and views after the version; a blank
  // name gives the version alone.
  EXPECT_EQ(ok("database_test_mysql", {{"config", config()}}), "MySQL " + version + " · " + count + " 张表");
  EXPECT_EQ(ok("database_test_mysql", {{"config", config({{"database", "  "}})}}), "MySQL " + version);
  auto tables = ok("database_mysql_tables", {{"config", config()}});
  // Tables come sorted by name, and the list includes the view.
  EXPECT_EQ(tables, (Value{"cheap", "items", "other"}));
  EXPECT_EQ(call("database_mysql_tables", {{"config", config({{"database", " "}})}}),
            err("请先指定数据库名，MySQL 需要它才能列出表和字段"));
  // data_type carries the full column type with its size, and the UNIQUE column u is not marked as
  // a primary key.
  EXPECT_EQ(ok("database_mysql_columns", {{"config", config()}, {"table", "items"}}).dump(),
            R"j([{"data_type":"int(11)","name":"id","nullable":false,"primary_key":true},)j"
            R"j({"data_type":"varchar(20)","name":"name","nullable":false,"primary_key":false},)j"
            R"j({"data_type":"decimal(8,2)","name":"price","nullable":true,"primary_key":false},)j"
            R"j({"data_type":"int(11)","name":"u","nullable":true,"primary_key":false}])j");
  // Port 1 would fail any connection, so these replies show the name is rejected before
  // connecting: empty, 129 characters, or containing a backtick.
  for (std::string bad : {std::string(), std::string(129, 't'), std::string("a`b")}) {
    EXPECT_EQ(call("database_mysql_columns", {{"config", config({{"port", 1}})}, {"table", bad}}), err("表名无效"));
  }
}

// Each value as the mariadb client prints it, against the cell.
TEST_F(Mysql, CellsFollowColumnTypes) {
  struct Case {
    std::string expr;
    std::string kind;
  };
  // The unsigned 64-bit maximum, decimals and doubles become numbers. Dates, times, JSON and
  // latin1 text become text. Binary strings become blobs.
  const Case cases[] = {
      {"-42", "number"},
      {"CAST(18446744073709551615 AS UNSIGNED)", "number"},
      {"CAST(12.50 AS DECIMAL(6,2))", "number"},
      {"1e21", "number"},
      {"CAST(0.1 AS DOUBLE)", "number"},
      {"'héllo'", "text"},
      {"CAST('2024-03-01 12:00:00.25' AS DATETIME(2))", "text"},
      {"DATE '2024-03-01'", "text"},
      {"TIME '-12:00:01'", "text"},
      {"JSON_OBJECT('a', 1)", "text"},
      {"CAST('ab' AS BINARY)", "blob"},
      {"UNHEX('00FF')", "blob"},
      {"CONVERT('x' USING latin1)", "text"},
  };
  auto& server = MariadbServer::shared();
  for (const auto& c : cases) {
    auto r = query("SELECT " + c.expr);
    const Value& cell = r["rows"][0][0];
    EXPECT_EQ(cell["kind"], c.kind) << c.expr;
    if (c.kind == "blob") {
      // Blobs carry base64. The decoded bytes are compared with the client's hex of the same
      // expression.
      std::string hex = server.client("SELECT LOWER(HEX(" + c.expr + "))");
      hex.pop_back();
      EXPECT_EQ(core::hex_lower(*core::base64_decode(cell["value"].get<std::string>())), hex) << c.expr;
    } else {
      // Every other cell must match the client's printed text exactly.
      std::string printed = server.client("SELECT " + c.expr);
      printed.pop_back();
      EXPECT_EQ(cell["value"], printed) << c.expr;
    }
  }
  // A NULL cell carries only its kind.
  EXPECT_EQ(query("SELECT NULL")["rows"][0][0].dump(), R"({"kind":"null"})");
  // A listing's columns are text even where the server marks them binary.
  auto listing = query("SHOW CREATE TABLE mysql.user");
  EXPECT_EQ(listing["rows"][0][1]["kind"], "text");
}

TEST_F(Mysql, ReadsAreReadOnlyAndWritesNeedConfirming) {
  auto& server = MariadbServer::shared();
  // seq_1_to_600 is a MariaDB sequence-engine table giving 600 rows. The sequence s lets NEXTVAL
  // attempt a write from inside a SELECT.
  server.client("DROP TABLE IF EXISTS w; CREATE TABLE w (id INT); INSERT INTO w SELECT seq FROM seq_1_to_600;"
                " DROP SEQUENCE IF EXISTS s; CREATE SEQUENCE s");
  auto many = query("SELECT id FROM w ORDER BY id");
  // Results stop at 500 rows with truncation.rows set, and a read reports no affected_rows.
  EXPECT_EQ(many["rows"].size(), 500u);
  EXPECT_EQ(many["truncation"].dump(), R"({"bytes":false,"cells":false,"rows":true})");
  EXPECT_EQ(many["affected_rows"], nullptr);
  // NEXTVAL changes the sequence, so this SELECT is refused.
  EXPECT_EQ(query_reply("SELECT NEXTVAL(s)"), err("为保护数据库，MySQL 工具只读取数据，这条语句会修改数据"));
  // Port 1 shows that an unconfirmed write is stopped before any connection is made.
  EXPECT_EQ(query_reply("INSERT INTO w VALUES (1)", false, config({{"port", 1}})),
            err("这是一条写语句，需要先确认后再执行"));
  EXPECT_EQ(query_reply("SELECT 1; DELETE FROM w", true), err("为保护数据库，一次只能执行一条语句"));
  EXPECT_EQ(query_reply("SELECT 1 /*!; DELETE FROM w */", true), err("为保护数据库，一次只能执行一条语句"));
  EXPECT_EQ(server.client("SELECT COUNT(*) FROM w"), "600\n");
  // Under NO_BACKSLASH_ESCAPES the server ends the first literal where the gate does not: the
  // second statement it then sees is refused, since the client never allows several.
  server.client("SET GLOBAL sql_mode = 'NO_BACKSLASH_ESCAPES'");
  // The C++ text sends 'a\' to the server. Under that mode the first literal closes at the second
  // quote, and DELETE stands as a statement of its own.
  std::string hidden = query_reply("UPDATE w SET id = id WHERE 'a\\' = ''; DELETE FROM w; -- '", true);
  server.client("SET GLOBAL sql_mode = DEFAULT");
  // The server answers with error 1064, and the unchanged 600 rows show that nothing was deleted.
  EXPECT_EQ(hidden.rfind(R"(error "MySqlError { ERROR 1064 (42000): )", 0), 0u) << hidden;
  EXPECT_EQ(server.client("SELECT COUNT(*) FROM w"), "600\n");

  // ids 101 to 600 give the 500 estimated rows, and the trailing semicolon is accepted.
  EXPECT_EQ(ok("database_mysql_write_count", {{"config", config()}, {"sql", "DELETE FROM w WHERE id > 100;"}}).dump(),
            R"({"estimated_rows":500,"note":null})");
  // Inserts get a note instead of an estimate, and port 1 shows no connection is needed for it.
  EXPECT_EQ(ok("database_mysql_write_count", {{"config", config({{"port", 1}})}, {"sql", "INSERT INTO w VALUES (1)"}})
                .dump(),
            R"({"estimated_rows":null,"note":"新增行数不预估"})");
  EXPECT_EQ(call("database_mysql_write_count", {{"config", config()}, {"sql", "DELETE FROM nowhere WHERE a = 1"}}),
            err("MySqlError { ERROR 1146 (42S02): Table 'appdb.nowhere' doesn't exist }"));
  // Once confirmed, the delete removes 500 rows and the insert adds 2, leaving 100 + 2 = 102.
  EXPECT_EQ(query("DELETE FROM w WHERE id > 100", true)["affected_rows"], 500);
  EXPECT_EQ(query("INSERT INTO w VALUES (1), (2)", true)["affected_rows"], 2);
  EXPECT_EQ(server.client("SELECT COUNT(*) FROM w"), "102\n");
}

TEST_F(Mysql, CancelKillsALongQuery) {
  // Runs a very large cross join on another thread under request id my1, so that it can be
  // cancelled.
  auto running = std::async(std::launch::async, [&] {
    return call("database_mysql_query", {{"config", config()},
                                         {"sql", "SELECT COUNT(*) FROM seq_1_to_100000 a, seq_1_to_100000 b WHERE a.seq + b.seq > 0"},
                                         {"confirmed", false},
                                         {"requestId", "my1"}});
  });
  auto& server = MariadbServer::shared();
  // Polls the process list up to 100 times at 20 ms intervals, about 2 seconds in all, until the
  // query is seen running.
  for (int i = 0; i < 100; ++i) {
    if (server.client("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'SELECT COUNT(*) FROM seq%'") ==
        "1\n") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto start = std::chrono::steady_clock::now();
  // Cancelling must end the running call with the cancelled error within 200 ms. A second cancel
  // for the finished id still answers ok.
  EXPECT_EQ(call("cancel_database_query", {{"requestId", "my1"}}), "ok null");
  EXPECT_EQ(running.get(), err("查询已取消"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(call("cancel_database_query", {{"requestId", "my1"}}), "ok null");
}

}  // namespace
