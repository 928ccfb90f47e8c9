// SQLite files through the command path: browsing, estimates, queries, limits, read-only
// protection and cancellation; the query registry on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "core/encoding.hpp"
#include "database/registry.hpp"
#include "database/sqlite.hpp"
#include "support/command_test.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"
#include "support/sqlite_files.hpp"

namespace {

using core::json::Value;
using testing_support::sqlite3_cli;

class SqliteCommands : public testing_support::CommandTest {
 protected:
  void SetUp() override {
    app.manage_state();
    db = (dir.path() / "t.db").string();
    // Builds a fresh database with the sqlite3 command-line client for every test. The `note`
    // column has no declared type. The quoted table name contains a doubled quote. The three rows
    // hold prices 1.5, 2.25 and 0.1, so two rows have a price above 1, and the write tests rely on
    // that count.
    sqlite3_cli(db, R"(
      CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note, price REAL);
      CREATE TABLE "we""ird" (a INT);
      CREATE TABLE SQLiteData (x);
      CREATE TABLE sqlite (x);
      CREATE VIEW cheap AS SELECT * FROM items WHERE price < 2;
      INSERT INTO items (name, note, price) VALUES ('a', NULL, 1.5), ('b', x'00ff', 2.25), ('c', 'é', 0.1);
    )");
  }


  testing_support::TempDir dir;
  std::string db;
};

TEST_F(SqliteCommands, BrowsesTablesViewsAndColumns) {
  // The client prints the version with a trailing newline, which `pop_back` strips so the string
  // can be compared inside the expected message.
  std::string version = sqlite3_cli(db, "SELECT sqlite_version();");
  version.pop_back();
  EXPECT_EQ(ok("database_test_sqlite", {{"path", db}}), "SQLite " + version + " · 4 张表");
  // The list keeps the view and the table named `sqlite` but leaves out `SQLiteData`, which gives
  // the four tables counted in the test message.
  EXPECT_EQ(ok("database_tables", {{"path", db}}), (Value{"cheap", "items", "sqlite", "we\"ird"}));

  auto cols = ok("database_columns", {{"path", db}, {"table", "items"}});
  // Keys come out alphabetically sorted. The untyped `note` column reports an empty data type.
  // `id` counts as nullable even though it is the primary key, because SQLite does not mark an
  // INTEGER PRIMARY KEY as NOT NULL.
  EXPECT_EQ(cols.dump(),
            R"([{"data_type":"INTEGER","name":"id","nullable":true,"primary_key":true},)"
            R"({"data_type":"TEXT","name":"name","nullable":false,"primary_key":false},)"
            R"({"data_type":"","name":"note","nullable":true,"primary_key":false},)"
            R"({"data_type":"REAL","name":"price","nullable":true,"primary_key":false}])");
  EXPECT_EQ(ok("database_columns", {{"path", db}, {"table", "we\"ird"}})[0]["name"], "a");
  // An unknown table gives an empty column list, not an error.
  EXPECT_EQ(ok("database_columns", {{"path", db}, {"table", "missing"}}), Value::array());
  std::string missing = (dir.path() / "none.db").string();
  // The path does not exist, yet the error is about the table name, so a 257-character name is
  // rejected before the file is looked at.
  EXPECT_EQ(call("database_columns", {{"path", missing}, {"table", std::string(257, 'x')}}), err("表名无效"));
  // An empty table name is refused the same way.
  EXPECT_EQ(call("database_columns", {{"path", db}, {"table", ""}}), err("表名无效"));

  std::string empty = (dir.path() / "empty.db").string();
  // A zero-byte file is accepted as an empty database and reports zero tables.
  testing_support::write_file(empty, "");
  EXPECT_EQ(ok("database_test_sqlite", {{"path", empty}}), "SQLite " + version + " · 0 张表");
}

TEST_F(SqliteCommands, NeverCreatesOrOpensWhatIsNotAFile) {
  std::string missing = (dir.path() / "none.db").string();
  // Both a missing path and a directory count as "no file".
  for (const auto& path : {missing, dir.path().string()}) {
    EXPECT_EQ(call("database_test_sqlite", {{"path", path}}), err("数据库文件不存在"));
    EXPECT_EQ(call("database_tables", {{"path", path}}), err("数据库文件不存在"));
    EXPECT_EQ(call("database_query", {{"path", path}, {"sql", "select 1"}, {"confirmed", false}}),
              err("数据库文件不存在"));
  }
  // None of the commands above may leave a new database file behind at the missing path.
  EXPECT_FALSE(std::filesystem::exists(missing));
  std::string junk = (dir.path() / "junk.db").string();
  // 4096 bytes of junk reach SQLite, and SQLite's own error text is passed through.
  testing_support::write_file(junk, std::string(4096, 'j'));
  EXPECT_EQ(call("database_tables", {{"path", junk}}), err("file is not a database"));
  // A missing argument fails in the dispatcher before any database code runs.
  EXPECT_EQ(call("database_test_sqlite", {}),
            err("invalid args `path` for command `database_test_sqlite`: command database_test_sqlite missing required key path"))
      << "argument errors come from the dispatcher";
}

TEST_F(SqliteCommands, EstimatesWritesWithoutRunningThem) {
  std::string missing = (dir.path() / "none.db").string();
  // An INSERT is answered with a note even on a missing file, so inserts are never estimated and
  // the file is not opened for them.
  EXPECT_EQ(ok("database_write_count", {{"path", missing}, {"sql", "INSERT INTO items VALUES (1)"}}).dump(),
            R"({"estimated_rows":null,"note":"新增行数不预估"})");
  // Only 1.5 and 2.25 are above 1, so the estimate is 2.
  EXPECT_EQ(ok("database_write_count", {{"path", db}, {"sql", "DELETE FROM items WHERE price > 1"}}).dump(),
            R"({"estimated_rows":2,"note":null})");
  // An unknown table and an unbound `?` both give a null estimate with a note instead of an error.
  EXPECT_EQ(ok("database_write_count", {{"path", db}, {"sql", "UPDATE nowhere SET a = 1"}}).dump(),
            R"({"estimated_rows":null,"note":"影响行数无法预估"})");
  EXPECT_EQ(ok("database_write_count", {{"path", db}, {"sql", "DELETE FROM items WHERE id = ?"}}).dump(),
            R"({"estimated_rows":null,"note":"影响行数无法预估"})");
  // A DELETE does open the file, so here the missing file is an error.
  EXPECT_EQ(call("database_write_count", {{"path", missing}, {"sql", "DELETE FROM items"}}), err("数据库文件不存在"));
  // Estimating must not have removed any row.
  EXPECT_EQ(sqlite3_cli(db, "SELECT COUNT(*) FROM items;"), "3\n");
}

// Each value as the engine's own client prints it, against the cell the query gives.
TEST_F(SqliteCommands, CellsFollowTheStorageClass) {
  struct Case {
    std::string expr;
    std::string kind;
  };
  const Case cases[] = {
      {"-42", "number"},        {"9223372036854775807", "number"}, {"1.0", "number"}, {"0.1", "number"},
      {"1e21", "number"},       {"-2.5e-7", "number"},             {"1e308*10", "number"},
      {"'text é'", "text"},     {"''", "text"},                    {"x'00ff10'", "blob"},
      {"CAST(x'ff61' AS TEXT)", "blob"}, {"NULL", "null"},
  };
  for (const auto& c : cases) {
    auto r = ok("database_query", {{"path", db}, {"sql", "SELECT " + c.expr + " AS v"}, {"confirmed", false}});
    ASSERT_EQ(r["columns"], Value{"v"});
    const Value& cell = r["rows"][0][0];
    EXPECT_EQ(cell["kind"], c.kind) << c.expr;
    if (c.kind == "null") continue;
    // The command-line client's own output is the reference value. Blobs are compared through
    // `hex()`, since raw bytes do not print.
    std::string printed = sqlite3_cli(db, "SELECT " + (c.kind == "blob" ? "hex(" + c.expr + ")" : c.expr) + ";");
    printed.pop_back();
    std::string value = cell["value"];
    if (c.kind == "blob") {
      // `hex()` prints upper case, while the cell holds base64 that is decoded and hex-encoded in
      // lower case.
      for (char& ch : printed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(core::hex_lower(*core::base64_decode(value)), printed) << c.expr;
    } else if (c.kind == "number" && value.find('.') != std::string::npos) {
      EXPECT_EQ(std::stod(value), std::stod(printed)) << c.expr;
      EXPECT_EQ(value.find('e'), std::string::npos) << value;
    } else if (c.expr == "1e308*10") {
      EXPECT_EQ(value, "inf");
    } else if (c.expr == "1e21" || c.expr == "1.0") {
      EXPECT_EQ(std::stod(value), std::stod(printed));
      EXPECT_EQ(value, c.expr == "1.0" ? "1" : "1" + std::string(21, '0'));
    } else {
      // Integers, including the largest 64-bit value, and text must match the client's output
      // exactly.
      EXPECT_EQ(value, printed) << c.expr;
    }
  }
}

TEST_F(SqliteCommands, ResultsStopAtFiveHundredRows) {
  const std::string count = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ";
  // With 600 generated rows, only the first 500 come back, and the last one holds 500.
  auto r = ok("database_query", {{"path", db}, {"sql", count + "600) SELECT i FROM n"}, {"confirmed", false}});
  EXPECT_EQ(r["rows"].size(), 500u);
  EXPECT_EQ(r["rows"][499][0]["value"], "500");
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["truncation"].dump(), R"({"bytes":false,"cells":false,"rows":true})");
  EXPECT_EQ(r["affected_rows"], nullptr);
  // Exactly 500 rows is not reported as truncated, so a row beyond the limit has to be seen before
  // the flag is set.
  auto exact = ok("database_query", {{"path", db}, {"sql", count + "500) SELECT i FROM n"}, {"confirmed", false}});
  EXPECT_EQ(exact["rows"].size(), 500u);
  EXPECT_EQ(exact["truncated"], false);
  // A 300000-byte blob keeps its full size in `size_bytes`. The text cell is cut to 262144
  // characters, which sets only the `cells` flag.
  auto big = ok("database_query", {{"path", db}, {"sql", "SELECT zeroblob(300000), printf('%.*c', 300000, 'x')"},
                                   {"confirmed", false}});
  EXPECT_EQ(big["rows"][0][0]["size_bytes"], 300000);
  EXPECT_EQ(big["rows"][0][1]["value"].get<std::string>().size(), 262144u);
  EXPECT_EQ(big["truncation"].dump(), R"({"bytes":false,"cells":true,"rows":false})");
}

TEST_F(SqliteCommands, WritesNeedConfirmingAndReadsCannotWrite) {
  EXPECT_EQ(call("database_query", {{"path", db}, {"sql", "DELETE FROM items"}, {"confirmed", false}}),
            err("这是一条写语句，需要先确认后再执行"));
  EXPECT_EQ(sqlite3_cli(db, "SELECT COUNT(*) FROM items;"), "3\n");
  // Once confirmed, the delete removes the two rows priced above 1, leaving one. A trailing
  // semicolon is accepted.
  auto r = ok("database_query", {{"path", db}, {"sql", "DELETE FROM items WHERE price > 1;"}, {"confirmed", true}});
  EXPECT_EQ(r.dump(), R"({"affected_rows":2,"columns":[],"returned_bytes":0,"rows":[],"truncated":false,)"
                      R"("truncation":{"bytes":false,"cells":false,"rows":false}})");
  EXPECT_EQ(sqlite3_cli(db, "SELECT COUNT(*) FROM items;"), "1\n");

  EXPECT_EQ(call("database_query", {{"path", db}, {"sql", "PRAGMA user_version = 5"}, {"confirmed", true}}),
            err("attempt to write a readonly database"));
  EXPECT_EQ(sqlite3_cli(db, "PRAGMA user_version;"), "0\n");
  EXPECT_EQ(call("database_query", {{"path", db}, {"sql", "SELECT ?"}, {"confirmed", false}}),
            err("Wrong number of parameters passed to query. Got 0, needed 1"));
  // DROP is refused even when confirmed, because only data statements are allowed.
  EXPECT_EQ(call("database_query", {{"path", db}, {"sql", "DROP TABLE items"}, {"confirmed", true}}),
            err("为保护本地数据，数据库工具目前只允许读取（SELECT、WITH、PRAGMA、EXPLAIN）和增删改数据（INSERT、UPDATE、"
                "DELETE、REPLACE）"));
  EXPECT_EQ(call("database_query", {{"path", db}, {"sql", "SELECT * FROM nowhere"}, {"confirmed", false}}),
            err("no such table: nowhere"));
}

TEST_F(SqliteCommands, CancelStopsALongReadAndFreesTheId) {
  const std::string endless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n";
  // The recursive count never ends on its own, so it runs on another thread until it is cancelled.
  auto running = std::async(std::launch::async, [&] {
    return call("database_query", {{"path", db}, {"sql", endless}, {"confirmed", false}, {"requestId", "q1"}});
  });
  // The pause lets the running query register "q1" before the duplicate request is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(call("database_query", {{"path", db}, {"sql", "select 1"}, {"confirmed", false}, {"requestId", "q1"}}),
            err("查询请求标识重复"));
  // The cancel must end the running query within 200 ms of being sent.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("cancel_database_query", {{"requestId", "q1"}}), "ok null");
  EXPECT_EQ(running.get(), err("查询已取消"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // Cancelling an id that is no longer running still answers ok.
  EXPECT_EQ(call("cancel_database_query", {{"requestId", "q1"}}), "ok null");
  // Once the cancelled query has ended, its id can be used again.
  EXPECT_EQ(ok("database_query", {{"path", db}, {"sql", "select 7"}, {"confirmed", false}, {"requestId", "q1"}})
                ["rows"][0][0]["value"],
            "7");
  EXPECT_EQ(call("database_query", {{"path", db}, {"sql", "select 1"}, {"confirmed", false}, {"requestId", ""}}),
            err("查询请求标识无效"));
}

TEST(QueryRegistry, RegistersCancelsAndUnregisters) {
  database::QueryRegistry registry;
  // Ids may be up to 100 characters long, and 101 characters is refused.
  EXPECT_TRUE(database::register_query(registry, std::string(100, 'a')).ok());
  EXPECT_EQ(database::register_query(registry, std::string(101, 'a')).error(), "查询请求标识无效");
  auto first = database::register_query(registry, "x");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(database::register_query(registry, "x").error(), "查询请求标识重复");
  // An unknown id yields a successful lookup holding null, not an error.
  EXPECT_EQ(*database::find_query(registry, "unknown"), nullptr);

  // A cancel while the query is still pending makes it stop before it opens anything.
  auto entry = *database::find_query(registry, "x");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(database::execute_query_cancel(*entry).ok());
  // The file does not exist, yet the result is "cancelled", so the cancel flag is checked before
  // the path is opened.
  EXPECT_EQ(database::run_sqlite_query("/nonexistent/file.db", "select 1", false, first->get()).error(),
            "查询已取消");
  // Attaching a handle after a cancel fails immediately.
  EXPECT_EQ(database::attach_cancel_handle(**first, nullptr).error(), "查询已取消");

  // Releasing the handle returned by `register_query` removes the id, so it can be registered
  // again.
  first->reset();
  EXPECT_EQ(*database::find_query(registry, "x"), nullptr);
  EXPECT_TRUE(database::register_query(registry, "x").ok());
}

}  // namespace

namespace {

class ClassifyCommand : public testing_support::CommandTest {};

TEST_F(ClassifyCommand, NamesTheEngineAndAnswersTheClassification) {
  EXPECT_EQ(call("database_classify_sql", {{"engine", "mysql"}, {"sql", "REPLACE INTO t VALUES (1)"}}),
            R"(ok {"kind":"write","operation":"replace","table":"t","reason":null})");
  EXPECT_EQ(call("database_classify_sql", {{"engine", "postgres"}, {"sql", "with a as (select 1) select * from a"}}),
            R"(ok {"kind":"read","operation":null,"table":null,"reason":null})");
  // Engine names are case-sensitive, so "SQLite" is unknown.
  EXPECT_EQ(call("database_classify_sql", {{"engine", "SQLite"}, {"sql", "select 1"}}), err("未知的数据库引擎：SQLite"));
  // Two statements in one text are refused, even though each is a read.
  EXPECT_EQ(call("database_classify_sql", {{"engine", "sqlite"}, {"sql", "select 1; select 2"}}),
            err("为保护数据库，一次只能执行一条语句"));
}

}  // namespace
