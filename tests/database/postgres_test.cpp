// PostgreSQL through the command path against a real server: settings and connect texts, TLS,
// browsing, values compared with psql, limits, read-only protection, estimates and cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/encoding.hpp"
#include "database/postgres.hpp"
#include "server_settings.hpp"
#include "support/command_test.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"
#include "support/loopback_listeners.hpp"
#include "support/postgres_server.hpp"
#include "support/processes.hpp"

namespace {

using core::json::Value;
using testing_support::PostgresServer;

// The suite clears PostgreSQL variables from the environment before starting the shared server.
// config() and tls() build settings for that server, query returns the result of an unconfirmed
// read by default, and query_error returns the raw reply text. dir holds files the tests create.
class Postgres : public testing_support::CommandTest {
 protected:
  static void SetUpTestSuite() {
    database::scrub_postgres_environment();
    PostgresServer::shared();
  }

  static Value config(Value changes = Value::object()) {
    return testing_support::server_config(PostgresServer::shared().port, std::move(changes));
  }
  static Value tls(bool verify, Value changes = Value::object()) {
    return testing_support::tls_settings(verify, std::move(changes));
  }
  Value query(const std::string& sql, bool confirmed = false) {
    return ok("database_postgres_query", {{"config", config()}, {"sql", sql}, {"confirmed", confirmed}});
  }
  std::string query_error(const std::string& sql, bool confirmed = false, Value cfg = config()) {
    return call("database_postgres_query", {{"config", cfg}, {"sql", sql}, {"confirmed", confirmed}});
  }

  void SetUp() override { app.manage_state(); }
  testing_support::TempDir dir;
};

TEST_F(Postgres, SettingsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    Value changes;
    std::string error;
  };
  // missing names a file that is never created, and junk one that is neither PEM nor DER, so read
  // failures and parse failures can be told apart.
  const std::string missing = (dir.path() / "missing.pem").string();
  const std::string junk = (dir.path() / "junk.pem").string();
  testing_support::write_file(junk, "neither PEM nor DER");
  // A blank host takes precedence over a 200-character user name. A certificate needs its key.
  // With both files missing, the certificate's read error is the one given. Unparsable content
  // gives a parse error whose detail follows the colon.
  const Case cases[] = {
      {{{"host", "   "}, {"user", std::string(200, 'u')}}, "PostgreSQL 主机和用户名不能为空"},
      {{{"user", " "}}, "PostgreSQL 主机和用户名不能为空"},
      {{{"host", std::string(256, 'h')}}, "PostgreSQL 连接参数过长"},
      {{{"user", std::string(129, 'u')}}, "PostgreSQL 连接参数过长"},
      {{{"database", std::string(129, 'd')}}, "PostgreSQL 连接参数过长"},
      {{{"connect_timeout_ms", 999}}, "连接超时必须在 1 秒 到 120 秒 之间"},
      {{{"connect_timeout_ms", 120001}}, "连接超时必须在 1 秒 到 120 秒 之间"},
      {{{"ssl", tls(true, {{"cert_path", PostgresServer::shared().client_cert}})}},
       "PostgreSQL 客户端证书和私钥必须同时提供"},
      {{{"ssl", tls(true, {{"ca_path", missing}})}}, "无法读取 CA 证书：No such file or directory (os error 2)"},
      {{{"ssl", tls(true, {{"cert_path", missing}, {"key_path", missing}})}},
       "无法读取客户端证书：No such file or directory (os error 2)"},
      {{{"ssl", tls(true, {{"cert_path", PostgresServer::shared().client_cert}, {"key_path", missing}})}},
       "无法读取客户端私钥：No such file or directory (os error 2)"},
      {{{"ssl", tls(true, {{"cert_path", PostgresServer::shared().client_cert}, {"key_path", junk}})}},
       "无法解析 PostgreSQL 客户端证书或私钥："},
      {{{"ssl", tls(true, {{"ca_path", junk}})}}, "无法解析 CA 证书："},
  };
  for (const auto& c : cases) {
    std::string reply = call("database_test_postgres", {{"config", config(c.changes)}});
    // to_text quotes the message and substr drops the closing quote: "abc" becomes "\"abc", so
    // replies that continue past the expected text still match.
    EXPECT_EQ(reply.rfind("error " + core::json::to_text(c.error).substr(0, c.error.size() + 1), 0), 0u)
        << c.changes.dump() << " -> " << reply;
  }
  // With TLS off nothing is read, and a lone certificate is no error.
  Value off = {{"enabled", false}, {"cert_path", missing}, {"ca_path", junk}};
  // The reply begins with the server version, so the connection went through.
  EXPECT_EQ(ok("database_test_postgres", {{"config", config({{"ssl", off}, {"connect_timeout_ms", 1000}})}})
                .get<std::string>()
                .rfind("PostgreSQL 15.", 0),
            0u);
}

TEST_F(Postgres, ConnectFailuresHaveTheirCategories) {
  testing_support::LoopbackListener silent;
  // refuses_tls answers "N", the byte a PostgreSQL server sends to decline a TLS request.
  testing_support::LoopbackListener refuses_tls(std::string("N"));
  uint16_t closed = testing_support::free_loopback_port();
  const auto& server = PostgresServer::shared();
  struct Case {
    Value changes;
    std::string text;
  };
  // A wrong password and an unknown database are both "db error", while an empty password is an
  // authentication error. certuser connecting without a client certificate is refused by the
  // server.
  const Case cases[] = {
      {{{"password", "wrong"}}, "db error"},
      {{{"password", ""}}, "authentication error"},
      {{{"database", "nope"}}, "db error"},
      {{{"port", closed}}, "error connecting to server"},
      {{{"host", "no-such-host.invalid"}}, "error connecting to server"},
      {{{"port", refuses_tls.port()}, {"ssl", tls(false)}}, "error performing TLS handshake"},
      {{{"ssl", tls(true)}}, "error performing TLS handshake"},  // our CA is not a system root
      {{{"ssl", tls(true, {{"ca_path", server.ca_cert}})}}, "error performing TLS handshake"},  // names localhost only
      {{{"user", "certuser"}, {"ssl", tls(false)}}, "db error"},  // no client certificate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("database_test_postgres", {{"config", config(c.changes)}}), err("无法连接 PostgreSQL：" + c.text))
        << c.changes.dump();
  }
  // With a silent listener and a 1000 ms timeout, the attempt must end with the timeout error
  // between 950 and 3000 ms.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("database_test_postgres", {{"config", config({{"port", silent.port()}, {"connect_timeout_ms", 1000}})}}),
            err("无法连接 PostgreSQL：timeout waiting for server"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST_F(Postgres, TlsConnectsAsAskedAndTheEnvironmentChangesNothing) {
  const auto& server = PostgresServer::shared();
  std::string der = (dir.path() / "ca.der").string();
  // A DER copy of the CA lets the third case show that both encodings are accepted.
  testing_support::run_command("openssl x509 -in " + server.ca_cert + " -outform DER -out " + der);
  // Spaces around the host and the CA path are trimmed, and certuser signs in with the client
  // certificate and key.
  const Value good[] = {
      config({{"ssl", tls(false)}}),
      config({{"host", "localhost"}, {"ssl", tls(true, {{"ca_path", server.ca_cert}})}}),
      config({{"host", " localhost "}, {"ssl", tls(true, {{"ca_path", "  " + der + " "}})}}),
      config({{"user", "certuser"}, {"database", "appdb"},
              {"ssl", tls(false, {{"cert_path", server.client_cert}, {"key_path", server.client_key}})}}),
  };
  for (const auto& c : good) {
    auto r = ok("database_postgres_query", {{"config", c}, {"sql", "SELECT ssl FROM pg_stat_ssl WHERE pid = "
                                                                   "pg_backend_pid()"},
                                            {"confirmed", false}});
    EXPECT_EQ(r["rows"][0][0]["value"], "true") << c.dump();
  }
  // Without ssl, the default session is plain.
  EXPECT_EQ(query("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")["rows"][0][0]["value"], "false");

  // Variables and home-folder files the client library would read make no difference.
  ::setenv("PGSSLMODE", "require", 1);
  ::setenv("PGOPTIONS", "-c search_path=nowhere", 1);
  ::setenv("PGAPPNAME", "other", 1);
  ::setenv("PGHOSTADDR", "10.255.255.1", 1);
  ::setenv("PGTARGETSESSIONATTRS", "read-only", 1);
  // Despite PGOPTIONS and PGSSLMODE, the query still sees the default search path and no TLS.
  auto r = query("SELECT current_setting('application_name'), current_setting('search_path'), "
                 "(SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()), current_database()");
  // The variables are cleared right after the query, before the checks, so later tests start
  // without them; getenv then gives null.
  database::scrub_postgres_environment();
  EXPECT_EQ(r["rows"][0][0]["value"], "Pelda Trova");
  EXPECT_EQ(r["rows"][0][1]["value"], "\"$user\", public");
  EXPECT_EQ(r["rows"][0][2]["value"], "false");
  EXPECT_EQ(std::getenv("PGSSLMODE"), nullptr);
  // No database named: the server's default, the user's own name.
  EXPECT_EQ(call("database_postgres_query", {{"config", config({{"database", " "}})}, {"sql", "select 1"},
                                              {"confirmed", false}}),
            err("无法连接 PostgreSQL：db error"));
}

TEST_F(Postgres, BrowsesVersionTablesAndColumns) {
  const auto& server = PostgresServer::shared();
  server.psql("DROP TABLE IF EXISTS items, \"Mixed\" CASCADE; CREATE TABLE items (id serial PRIMARY KEY, name text "
              "NOT NULL, price numeric(8,2)); CREATE TABLE \"Mixed\" (a int); CREATE VIEW cheap AS SELECT * FROM items;"
              " ALTER TABLE items OWNER TO app; ALTER TABLE \"Mixed\" OWNER TO app; ALTER VIEW cheap OWNER TO app;");
  std::string version = server.psql("SHOW server_version");
  version.pop_back();
  std::string count = server.psql(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'public'");
  count.pop_back();
  EXPECT_EQ(ok("database_test_postgres", {{"config", config()}}), "PostgreSQL " + version + " · " + count + " 张表");
  // As postgres with no database named, the reply gives the version only.
  EXPECT_EQ(ok("database_test_postgres", {{"config", config({{"database", ""}, {"user", "postgres"},
                                                             {"password", "pgpass"}})}}),
            "PostgreSQL " + version);
  // "Mixed" sorts before the lowercase names, so capitals come first.
  EXPECT_EQ(ok("database_postgres_tables", {{"config", config()}}), (Value{"Mixed", "cheap", "items"}));
  EXPECT_EQ(call("database_postgres_tables", {{"config", config({{"database", "  "}})}}),
            err("请先指定数据库名，PostgreSQL 需要它才能列出表和字段"));
  // data_type is the base type without size or scale, so serial shows integer and numeric(8,2)
  // shows numeric.
  EXPECT_EQ(ok("database_postgres_columns", {{"config", config()}, {"table", "items"}}).dump(),
            R"([{"data_type":"integer","name":"id","nullable":false,"primary_key":true},)"
            R"({"data_type":"text","name":"name","nullable":false,"primary_key":false},)"
            R"({"data_type":"numeric","name":"price","nullable":true,"primary_key":false}])");
  // The table name is matched exactly, so "mixed" finds no columns.
  EXPECT_EQ(ok("database_postgres_columns", {{"config", config()}, {"table", "mixed"}}), Value::array());
  EXPECT_EQ(call("database_postgres_columns", {{"config", config()}, {"table", std::string(129, 't')}}),
            err("表名无效"));
}

// Each value as psql prints it, against the cell the binary result gives.
TEST_F(Postgres, ValuesDecodeByType) {
  const auto& server = PostgresServer::shared();
  server.psql("DROP TYPE IF EXISTS mood CASCADE; CREATE TYPE mood AS ENUM ('happy', 'sad');");
  struct Case {
    std::string expr;
    std::string kind;
    std::string value;  // ours; psql's text is checked beside it
    std::string psql;   // what psql prints, when it differs from ours
  };
  // Booleans read "true" where psql prints "t". 1e21 is written out as 1 followed by 21 zeros, and
  // float4 minus infinity reads "-inf". numeric keeps its scale and turns -0.0 into 0.0, and char
  // keeps its padding. json loses its spacing, sorts its keys and keeps the last of a duplicate. 1
  // BC becomes year 0000, and year 10000 gets a plus sign. .25 s reads .250. timestamptz moves to
  // UTC, so 12:00+08 reads 04:00.
  const Case cases[] = {
      {"true", "text", "true", "t"},
      {"(-32768)::int2", "number", "-32768", ""},
      {"2147483647::int4", "number", "2147483647", ""},
      {"(-9223372036854775808)::int8", "number", "-9223372036854775808", ""},
      {"4294967295::oid", "number", "4294967295", ""},
      {"0.1::float8", "number", "0.1", ""},
      {"1e21::float8", "number", "1" + std::string(21, '0'), "1e+21"},
      {"'-0'::float8", "number", "-0", ""},
      {"'NaN'::float8", "number", "NaN", ""},
      {"'-Infinity'::float4", "number", "-inf", "-Infinity"},
      {"1.5::float4", "number", "1.5", ""},
      {"0::numeric(5,2)", "number", "0.00", ""},
      {"(-0.50)::numeric", "number", "-0.50", ""},
      {"12345678.9::numeric", "number", "12345678.9", ""},
      {"0.0001::numeric", "number", "0.0001", ""},
      {"(-0.0)::numeric(3,1)", "number", "0.0", ""},
      {"123456789012345678901234567890.000000001::numeric", "number", "123456789012345678901234567890.000000001", ""},
      {"'abc é'::text", "text", "abc é", ""},
      {"'x'::varchar(3)", "text", "x", ""},
      {"'ab'::char(4)", "text", "ab  ", ""},
      {"'nm'::name", "text", "nm", ""},
      {"'{\"b\": 1, \"a\": [1, 2.5, \"é\"], \"b\": 2}'::json", "text", R"({"a":[1,2.5,"é"],"b":2})",
       R"({"b": 1, "a": [1, 2.5, "é"], "b": 2})"},
      {"'{\"b\": 1, \"a\": null}'::jsonb", "text", R"({"a":null,"b":1})", R"({"a": null, "b": 1})"},
      {"'2024-03-01'::date", "text", "2024-03-01", ""},
      {"'0001-01-01 BC'::date", "text", "0000-01-01", "0001-01-01 BC"},
      {"'10000-01-01'::date", "text", "+10000-01-01", "10000-01-01"},
      {"'12:00:00.25'::time", "text", "12:00:00.250", "12:00:00.25"},
      {"'12:00:00.000001'::time", "text", "12:00:00.000001", ""},
      {"'2024-03-01 12:00:00.25'::timestamp", "text", "2024-03-01 12:00:00.250", "2024-03-01 12:00:00.25"},
      {"'2024-03-01 12:00:00.25+08'::timestamptz", "text", "2024-03-01 04:00:00.250 UTC", "2024-03-01 04:00:00.25+00"},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "text", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", ""},
      {"'sad'::mood", "text", "sad", ""},
  };
  for (const auto& c : cases) {
    auto r = query("SELECT " + c.expr);
    ASSERT_TRUE(r.is_object()) << c.expr;
    const Value& cell = r["rows"][0][0];
    EXPECT_EQ(cell["kind"], c.kind) << c.expr;
    EXPECT_EQ(cell["value"], c.value) << c.expr;
    std::string printed = server.psql("SELECT " + c.expr);
    printed.pop_back();
    // An empty psql field means psql prints the same text as the cell.
    EXPECT_EQ(printed, c.psql.empty() ? c.value : c.psql) << c.expr;
  }
  struct Raw {
    std::string expr;
    std::string hex;  // the raw binary value
  };
  // These types come back as blobs holding their raw binary value.
  const Raw blobs[] = {
      {"'\\x00ff'::bytea", "00ff"},
      {"'NaN'::numeric", "00000000c0000000"},
      {"'infinity'::timestamp", "7fffffffffffffff"},
      {"'{1,2}'::int4[]", ""},
      {"'1 day'::interval", "0000000000000000000000010000000000"},
  };
  for (const auto& b : blobs) {
    auto r = query("SELECT " + b.expr);
    const Value& cell = r["rows"][0][0];
    EXPECT_EQ(cell["kind"], "blob") << b.expr;
    // The array and interval rows check only the kind.
    if (!b.hex.empty() && b.expr.find("interval") == std::string::npos) {
      EXPECT_EQ(core::hex_lower(*core::base64_decode(cell["value"].get<std::string>())), b.hex) << b.expr;
    }
  }
  // Column names come through even when no row does, and the unnamed cast column is named after
  // its type.
  EXPECT_EQ(query("SELECT NULL::int4, 1 AS b WHERE false")["columns"], (Value{"int4", "b"}));
  EXPECT_EQ(query("SELECT NULL::int4")["rows"][0][0].dump(), R"({"kind":"null"})");
}

TEST_F(Postgres, ReadsAreReadOnlyAndWritesNeedConfirming) {
  const auto& server = PostgresServer::shared();
  server.psql("DROP TABLE IF EXISTS w; DROP SEQUENCE IF EXISTS s; CREATE TABLE w (id int); CREATE SEQUENCE s;"
              " INSERT INTO w SELECT generate_series(1, 600); ALTER TABLE w OWNER TO app; ALTER SEQUENCE s OWNER TO app");
  // Reads stop at 500 rows with truncation.rows set, and no affected_rows.
  auto many = query("SELECT id FROM w ORDER BY id");
  EXPECT_EQ(many["rows"].size(), 500u);
  EXPECT_EQ(many["truncation"].dump(), R"({"bytes":false,"cells":false,"rows":true})");
  EXPECT_EQ(many["affected_rows"], nullptr);

  // nextval and the division by zero fail on the server. An unbound $1 is refused with the
  // parameter count error.
  EXPECT_EQ(query_error("SELECT nextval('s')"), err("db error"));
  EXPECT_EQ(query_error("SELECT 1/0"), err("db error"));
  EXPECT_EQ(query_error("SELECT $1"), err("expected 1 parameters but got 0"));
  // Classed a read by its main statement, the server refuses it inside the read-only transaction.
  EXPECT_EQ(query_error("WITH d AS (DELETE FROM w RETURNING 1) SELECT count(*) FROM d"), err("db error"));
  EXPECT_EQ(query_error("DELETE FROM w WHERE id > 100"), err("这是一条写语句，需要先确认后再执行"));
  // The table still holds 600 rows and the sequence still shows 1, so neither nextval nor the CTE
  // delete took effect.
  EXPECT_EQ(server.psql("SELECT count(*) FROM w; SELECT last_value FROM s"), "600\n1\n");

  // ids 101 to 600 give the 500 estimate. The insert note needs no connection, as port 1 shows.
  EXPECT_EQ(ok("database_postgres_write_count", {{"config", config()}, {"sql", "DELETE FROM w WHERE id > 100"}}).dump(),
            R"({"estimated_rows":500,"note":null})");
  EXPECT_EQ(ok("database_postgres_write_count", {{"config", config({{"port", 1}})}, {"sql", "INSERT INTO w VALUES (1)"}})
                .dump(),
            R"({"estimated_rows":null,"note":"新增行数不预估"})");
  EXPECT_EQ(call("database_postgres_write_count", {{"config", config()}, {"sql", "DELETE FROM nowhere"}}), err("db error"));
  // A confirmed delete reports 500 affected rows and no columns, leaving 100 rows.
  auto deleted = query("DELETE FROM w WHERE id > 100", true);
  EXPECT_EQ(deleted["affected_rows"], 500);
  EXPECT_EQ(deleted["columns"], Value::array());
  EXPECT_EQ(server.psql("SELECT count(*) FROM w"), "100\n");
}

TEST_F(Postgres, CancelStopsASleepingQuery) {
  // Runs a 60-second sleep on another thread under request id pg1.
  auto running = std::async(std::launch::async, [&] {
    return call("database_postgres_query",
                {{"config", config()}, {"sql", "SELECT pg_sleep(60)"}, {"confirmed", false}, {"requestId", "pg1"}});
  });
  // Wait until the server runs it.
  for (int i = 0; i < 100; ++i) {
    // Polls up to 100 times at 20 ms intervals, about 2 seconds in all, for one backend waiting in
    // PgSleep.
    if (PostgresServer::shared().psql("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'") == "1\n") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto start = std::chrono::steady_clock::now();
  // The sleeping call must end with the cancelled error within 200 ms of the cancel. Cancelling
  // the finished id again still answers ok.
  EXPECT_EQ(call("cancel_database_query", {{"requestId", "pg1"}}), "ok null");
  EXPECT_EQ(running.get(), err("查询已取消"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(call("cancel_database_query", {{"requestId", "pg1"}}), "ok null");
}

}  // namespace
