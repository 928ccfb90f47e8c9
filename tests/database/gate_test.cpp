// The statement gate, its scanning helpers and the write-count estimate, from tables of cases.
#include <gtest/gtest.h>

#include <string>

#include "database/estimate.hpp"
#include "database/gate.hpp"

namespace {

using database::DatabaseEngine;
using records::StatementKind;

constexpr const char* kOne = "为保护数据库，一次只能执行一条语句";
constexpr const char* kNone = "没有可执行的语句";

// Each case carries either an empty error, meaning exactly one statement is expected, or the exact
// error text.
struct CheckCase {
  std::string sql;
  std::string error;  // empty: one statement
};

// Semicolons end statements only outside literals and comments, and empty statements between them
// are ignored, so ";;select 1;;" is one statement while ";" and whitespace-only input have none.
TEST(StatementGate, CountsStatementsOutsideLiteralsAndComments) {
  const CheckCase cases[] = {
      {"select 1;", ""},
      {";;select 1;;", ""},
      {";", kNone},
      {"", kNone},
      {"  \u3000\n", kNone},
      {"select 1; select 2", kOne},
      {"select ';'", ""},
      {"select 1 -- a; b", ""},
      {"select 1 --x; select 2", kOne},
      {"select 1 --\u3000; b", ""},
      {"-- only a comment", kNone},
      {"'only a literal'", kNone},
      {"/* c */ ; /* d */", kNone},
      {"select 'it''s; x'", ""},
      {"select 'a\\'; b'", ""},
      {"select `a\\`; b`", kOne},  // no escapes in backticks: the literal ends at the second backtick
      {"select \"x;\" # ; here\n", ""},
      {"select 1 /* ; */", ""},
      {"select 1 /*/ ; */", ""},
      {"select 'unterminated ; ", ""},
      {"select 1 /* unclosed ; ", ""},
      {"/*!40101 SET NAMES utf8 */", ""},
      {"/*!40101 SET a=1; SET b=2 */", kOne},  // an executable comment's ";" separates statements
      {"/*!40101 select ';' */ ; select 2", kOne},  // its content is not scanned for literals
      {"select $$ ; $$", kOne},  // dollar quoting is no literal
      {std::string(100'000 - 8, 'x') + " select 1", "查询语句过长"},
  };
  for (const auto& c : cases) {
    auto r = database::check_single_statement(c.sql);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.sql.substr(0, 80) << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.sql.substr(0, 80);
      EXPECT_EQ(r.error(), c.error) << c.sql.substr(0, 80);
    }
  }
}

TEST(StatementGate, LengthLimitCountsTrimmedBytes) {
  // "select '", the padding and the closing quote add up to exactly 100,000 bytes.
  std::string at_limit = "select '" + std::string(100'000 - 9, 'a') + "'";
  ASSERT_EQ(at_limit.size(), 100'000u);
  // Surrounding whitespace, including the three-byte U+3000, is trimmed before the length is
  // measured.
  EXPECT_TRUE(database::check_single_statement("  \n" + at_limit + "\t\u3000").ok());
  EXPECT_EQ(database::check_single_statement(at_limit + "b").error(), "查询语句过长");
}

TEST(StatementGate, MaskKeepsOffsetsAndRecordsLiteralSpans) {
  auto r = database::check_single_statement("  select 'it''s', \"a\\\"b\", `c` /* x */ -- y\n/*!40101 é */ #z");
  ASSERT_TRUE(r.ok());
  // The statement is the trimmed input.
  EXPECT_EQ(r->statement, "select 'it''s', \"a\\\"b\", `c` /* x */ -- y\n/*!40101 é */ #z");
  auto sp = [](size_t n) { return std::string(n, ' '); };
  EXPECT_EQ(r->masked, "select " + sp(7) + ", " + sp(6) + ", " + sp(3) + " " + sp(7) + " " + sp(4) + "\n" + sp(8) +
                           " é " + sp(2) + " " + sp(2));
  ASSERT_EQ(r->masked.size(), r->statement.size());
  // Only the three quoted literals are recorded as spans; comments are blanked but not listed.
  // Each span is a half-open byte range [first, second).
  ASSERT_EQ(r->literal_spans.size(), 3u);
  EXPECT_EQ(r->statement.substr(r->literal_spans[0].first, r->literal_spans[0].second - r->literal_spans[0].first),
            "'it''s'");
  EXPECT_EQ(r->statement.substr(r->literal_spans[1].first, r->literal_spans[1].second - r->literal_spans[1].first),
            "\"a\\\"b\"");
  EXPECT_EQ(r->statement.substr(r->literal_spans[2].first, r->literal_spans[2].second - r->literal_spans[2].first),
            "`c`");
  // A three-byte character inside a literal becomes three spaces.
  auto wide = database::check_single_statement("select '表'");
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->masked, "select      ");
}

struct ClassCase {
  DatabaseEngine engine;
  std::string sql;
  StatementKind kind;
  // The operation and table are empty when the statement is not a recognised write.
  std::optional<std::string> operation;
  std::optional<std::string> table;
};

TEST(StatementGate, ClassifiesByLeadingKeywordPerEngine) {
  using E = DatabaseEngine;
  const auto R = StatementKind::Read, W = StatementKind::Write, X = StatementKind::Refused;
  const ClassCase cases[] = {
      {E::Sqlite, "SeLeCt 1", R, {}, {}},
      {E::Mysql, "WITH a AS (SELECT 1), b AS (SELECT 2) SELECT * FROM a", R, {}, {}},
      {E::Postgres, "WITH RECURSIVE t(n) AS (SELECT 1) SELECT n FROM t", R, {}, {}},
      {E::Postgres, "WITH x AS (SELECT 1) DELETE FROM t", W, "delete", "t"},
      {E::Postgres, "WITH x AS MATERIALIZED (SELECT 1) SELECT 1", W, {}, {}},
      {E::Sqlite, "WITH x AS (SELECT 1", W, {}, {}},
      {E::Sqlite, "INSERT OR REPLACE INTO users VALUES (1)", W, "insert", "users"},
      {E::Mysql, "INSERT INTO `my table` VALUES (1)", W, "insert", "`my table`"},
      {E::Sqlite, "insert into \"q\"\"t\" values (1)", W, "insert", "\"q\"\"t\""},
      {E::Sqlite, "UPDATE OR ROLLBACK t SET a = 1", W, "update", "t"},
      {E::Sqlite, "DELETE FROM main.t", W, "delete", "main"},
      {E::Sqlite, "delete /* x */ from -- y\n t", W, "delete", "t"},
      {E::Sqlite, "/* select */ delete from t", W, "delete", "t"},
      {E::Mysql, "INSERT INTO", W, "insert", {}},
      {E::Mysql, "REPLACE INTO t VALUES (1)", W, "replace", "t"},
      {E::Sqlite, "REPLACE INTO t VALUES (1)", W, "replace", "t"},
      {E::Postgres, "REPLACE INTO t VALUES (1)", X, {}, {}},
      {E::Postgres, "TABLE t", R, {}, {}},
      {E::Mysql, "TABLE t", X, {}, {}},
      {E::Mysql, "DESC t", R, {}, {}},
      {E::Sqlite, "DESC t", X, {}, {}},
      {E::Sqlite, "PRAGMA user_version", R, {}, {}},
      {E::Postgres, "PRAGMA user_version", X, {}, {}},
      {E::Sqlite, "(SELECT 1)", X, {}, {}},
      {E::Postgres, "VALUES (1)", X, {}, {}},
      {E::Mysql, "DROP TABLE t", X, {}, {}},
      {E::Mysql, "/*!40101 DROP TABLE t */", X, {}, {}},
      {E::Mysql, "/*!40101 select 1 */", R, {}, {}},
      {E::Sqlite, "\u00e9l\u00e8ve", X, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = database::classify_statement(c.engine, c.sql);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error();
    EXPECT_EQ(r->kind, c.kind) << c.sql;
    EXPECT_EQ(r->operation, c.operation) << c.sql;
    EXPECT_EQ(r->table, c.table) << c.sql;
    // A reason is present exactly when the statement is refused.
    EXPECT_EQ(r->reason.has_value(), c.kind == X) << c.sql;
  }
  EXPECT_EQ(*database::classify_statement(E::Postgres, "VACUUM")->reason,
            "为保护数据库，PostgreSQL 工具目前只允许读取（SELECT、WITH、SHOW、TABLE、EXPLAIN）和增删改数据（INSERT、"
            "UPDATE、DELETE）");
  EXPECT_EQ(*database::classify_statement(E::Sqlite, "VACUUM")->reason,
            "为保护本地数据，数据库工具目前只允许读取（SELECT、WITH、PRAGMA、EXPLAIN）和增删改数据（INSERT、UPDATE、"
            "DELETE、REPLACE）");
  EXPECT_EQ(*database::classify_statement(E::Mysql, "VACUUM")->reason,
            "为保护数据库，MySQL 工具目前只允许读取（SELECT、WITH、DESCRIBE、SHOW、EXPLAIN）和增删改数据（INSERT、"
            "UPDATE、DELETE、REPLACE）");
}

// The single-statement check comes first, so several statements fail with that error even when
// confirmed; a refused statement gives the classifier's reason, and only a write needs the confirm
// flag.
TEST(StatementGate, ConfirmationGatePassesReadsAndConfirmedWritesOnly) {
  EXPECT_TRUE(database::require_confirmation(DatabaseEngine::Sqlite, "select 1", false).ok());
  EXPECT_EQ(database::require_confirmation(DatabaseEngine::Sqlite, "delete from t", false).error(),
            "这是一条写语句，需要先确认后再执行");
  EXPECT_EQ(database::require_confirmation(DatabaseEngine::Sqlite, "delete from t", true)->operation, "delete");
  EXPECT_EQ(database::require_confirmation(DatabaseEngine::Sqlite, "drop table t", true).error(),
            *database::classify_statement(DatabaseEngine::Sqlite, "drop table t")->reason);
  EXPECT_EQ(database::require_confirmation(DatabaseEngine::Sqlite, "select 1; delete from t", true).error(), kOne);
}

TEST(StatementGate, ScanningHelpers) {
  // Offsets are in bytes: a space, a two-byte U+00A0 and a three-byte U+3000 end at 6;
  // all-whitespace input returns its length.
  EXPECT_EQ(database::skip_whitespace(" \u00a0\u3000x", 0), 6u);
  EXPECT_EQ(database::skip_whitespace("  ", 0), 2u);
  // The result is the offset just past the matching closing parenthesis; an unbalanced group gives
  // nullopt.
  EXPECT_EQ(database::skip_parenthesized("(a(b)c)d", 0), 7u);
  EXPECT_EQ(database::skip_parenthesized("(a(b)", 0), std::nullopt);
  // Words may start with a digit and include "_" and non-ASCII bytes, but "$" ends a word and
  // cannot start one.
  EXPECT_EQ(database::read_word("9ab_\u00e9$x", 0)->first, "9ab_\u00e9");
  EXPECT_EQ(database::read_word("$x", 0), std::nullopt);
  // Words are lower-cased, parenthesized content and "=" are skipped, and a dot splits "x.Y" into
  // two words.
  EXPECT_EQ(database::top_level_words("SET a = (select B) WHERE x.Y", 0),
            (std::vector<std::string>{"set", "a", "where", "x", "y"}));
  // The result is the offset just past the first WHERE outside parentheses, 15 here.
  EXPECT_EQ(database::find_top_level_where("a (where) WhErE b", 0), 15u);
  EXPECT_EQ(database::find_top_level_where("a (where b", 0), std::nullopt);
}

struct EstimateCase {
  DatabaseEngine engine;
  std::string sql;
  // When true, text is a note for the user rather than a query to run.
  bool is_note;
  std::string text;
};

// Only a plain UPDATE or DELETE on one unaliased table becomes a count query, with any WHERE tail
// copied verbatim, subqueries and a trailing semicolon included. Without a WHERE, a trailing
// semicolon is dropped.
TEST(WriteEstimate, BuildsCountQueriesOnlyForSimpleShapes) {
  using E = DatabaseEngine;
  const std::string no = "影响行数无法预估", ins = "新增行数不预估";
  const EstimateCase cases[] = {
      {E::Sqlite, "UPDATE t SET a = 1 WHERE id = 5", false, "SELECT COUNT(*) FROM t WHERE id = 5"},
      {E::Sqlite, "DELETE FROM t WHERE name = 'x;y'", false, "SELECT COUNT(*) FROM t WHERE name = 'x;y'"},
      {E::Sqlite, "DELETE FROM t WHERE id = 1;", false, "SELECT COUNT(*) FROM t WHERE id = 1;"},
      {E::Sqlite, "DELETE FROM t", false, "SELECT COUNT(*) FROM t"},
      {E::Sqlite, "DELETE FROM t;", false, "SELECT COUNT(*) FROM t"},
      {E::Sqlite, "UPDATE t SET a = 1", false, "SELECT COUNT(*) FROM t"},
      {E::Mysql, "DELETE FROM `a b` WHERE x = 1", false, "SELECT COUNT(*) FROM `a b` WHERE x = 1"},
      {E::Postgres, "UPDATE \"T\" SET a = 1", false, "SELECT COUNT(*) FROM \"T\""},
      {E::Sqlite, "UPDATE t SET a = 1 WHERE id IN (SELECT id FROM u JOIN v ON u.k = v.k)", false,
       "SELECT COUNT(*) FROM t WHERE id IN (SELECT id FROM u JOIN v ON u.k = v.k)"},
      {E::Sqlite, "DELETE FROM t LIMIT 5", true, no},
      {E::Sqlite, "UPDATE t SET a = 1 WHERE id = 1 ORDER BY id", true, no},
      {E::Mysql, "DELETE t FROM t JOIN u ON t.id = u.id", true, no},
      {E::Postgres, "DELETE FROM t USING u WHERE t.id = u.id", true, no},
      {E::Sqlite, "UPDATE t SET a = lower(a) WHERE id = 1", true, no},
      {E::Sqlite, "UPDATE t SET a = lower(a)", true, no},
      {E::Sqlite, "UPDATE t AS x SET a = 1", true, no},
      {E::Sqlite, "DELETE t FROM t", true, no},
      {E::Sqlite, "DELETE FROM t x", true, no},
      {E::Sqlite, "UPDATE t SET", true, no},
      {E::Sqlite, "INSERT INTO t VALUES (1)", true, ins},
      {E::Postgres, "INSERT INTO t VALUES (1)", true, ins},
      {E::Mysql, "REPLACE INTO t VALUES (1)", true, ins},
      {E::Postgres, "REPLACE INTO t VALUES (1)", true, no},
      {E::Sqlite, "SELECT 1", true, no},
      {E::Sqlite, "WITH x AS MATERIALIZED (SELECT 1) DELETE FROM t", true, no},
      {E::Sqlite, "DELETE FROM t; DELETE FROM u", true, no},
  };
  for (const auto& c : cases) {
    auto plan = database::build_write_count_query(c.engine, c.sql);
    EXPECT_EQ(plan.is_note, c.is_note) << c.sql;
    EXPECT_EQ(plan.text, c.text) << c.sql;
  }
}

// Only whole, lower-case words count, so "ORDER", "ordered", "use" and "onto" do not match, and an
// empty list has no such clause.
TEST(WriteEstimate, ClauseTestMatchesWholeLowerCaseWords) {
  using V = std::vector<std::string>;
  EXPECT_FALSE(database::has_unestimable_clause(V{"where", "id", "=", "1"}));
  EXPECT_TRUE(database::has_unestimable_clause(V{"a", "order"}));
  EXPECT_TRUE(database::has_unestimable_clause(V{"using"}));
  EXPECT_FALSE(database::has_unestimable_clause(V{"use"}));
  EXPECT_FALSE(database::has_unestimable_clause(V{"onto", "ordered", "ORDER"}));
  EXPECT_FALSE(database::has_unestimable_clause(V{}));
}

}  // namespace
