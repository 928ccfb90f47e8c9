/*
 * Checks the database records. MySQL and Postgres settings are read with exact refusal texts.
 * ResultBudget caps each cell, the total bytes and the rows, and records which limit cut; it is
 * checked through its cell methods and admit_row. MySQL column-listing rows become QueryColumn
 * values, has_nonzero_digit is checked, and the written forms are compared with database.jsonl.
 * Helpers drain a fresh budget to a chosen remainder and render one cell, so the limits can be hit
 * without building large results.
 */
#include <gtest/gtest.h>

#include "records/database.hpp"
#include "records/golden.hpp"

using namespace records;
using core::json::Value;
using records_test::json_of;

namespace {

// A budget with exactly `left` bytes remaining, spent on plain text cells.
ResultBudget budget_with(uint64_t left) {
  // Each pass spends at most kCellLimit bytes of plain text, the last pass exactly the gap, so
  // remaining() ends equal to left. If left is not below remaining(), nothing is spent.
  ResultBudget b;
  while (b.remaining() > left) {
    b.text_cell(std::string(std::min(b.remaining() - left, ResultBudget::kCellLimit), 'a'));
  }
  return b;
}

std::string cell_text(const CellValue& c) {
  std::string out;
  // write_cell_value appends the cell's JSON to out.
  write_cell_value(out, c);
  return out;
}

}  // namespace

TEST(DatabaseRecords, ServerSettingsDefaultsAndRefusals) {
  struct Case {
    std::string json;
    std::string error;  // empty: read
  };
  const std::string base = R"("host":"db","port":5432,"user":"u","password":"p")";
  // host, port, user and password are required. database, connect_timeout_ms and ssl may be
  // absent; the last two may also be null, but database may not. port is u16 (0 to 65535) and
  // refuses floats and strings. ssl fields may not be null, and six ssl array elements are too
  // many. The positional form accepts 4 of its 7 values but refuses 3 or 8.
  const Case cases[] = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"database":"app","connect_timeout_ms":null,"ssl":null,"extra":[1]})", ""},
      {"{" + base + R"(,"database":null})", "invalid type: null, expected a string"},
      {R"({"host":"db","port":65535,"user":"u","password":"p"})", ""},
      {R"({"host":"db","port":65536,"user":"u","password":"p"})", "invalid value: integer `65536`, expected u16"},
      {R"({"host":"db","port":-1,"user":"u","password":"p"})", "invalid value: integer `-1`, expected u16"},
      {R"({"host":"db","port":5432.0,"user":"u","password":"p"})",
       "invalid type: floating point `5432.0`, expected u16"},
      {"{" + base + R"(,"connect_timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"{" + base + R"(,"connect_timeout_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"host":"db","port":5432,"password":"p"})", "missing field `user`"},
      {R"({"port":"5432"})", "invalid type: string \"5432\", expected u16"},
      {"{" + base + R"(,"ssl":{"enabled":null}})", "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"ssl":{"ca_path":null}})", "invalid type: null, expected a string"},
      {"{" + base + R"(,"ssl":true})", "invalid type: boolean `true`, expected struct MysqlSsl"},
      {"{" + base + R"(,"ssl":[true,"","","",false,true]})", "invalid length 6, expected fewer elements in array"},
      {R"(["db",3306,"u","p"])", ""},
      {R"(["db",3306,"u"])", "invalid length 3, expected struct MysqlConfig with 7 elements"},
      {R"(["db",3306,"u","p","",null,null,0])", "invalid length 8, expected fewer elements in array"},
      {R"("db")", "invalid type: string \"db\", expected struct MysqlConfig"},
  };
  for (const auto& c : cases) {
    auto r = database_config_from_json<MysqlConfig>(json_of(c.json));
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.json;
  }

  // Absent optional fields read as an empty database and unset timeout and ssl.
  auto minimal = database_config_from_json<PostgresConfig>(json_of("{" + base + "}"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->database, "");
  EXPECT_FALSE(minimal->connect_timeout_ms.has_value());
  EXPECT_FALSE(minimal->ssl.has_value());
  EXPECT_EQ(database_config_from_json<PostgresConfig>(json_of(R"([])")).error(),
            "invalid length 0, expected struct PostgresConfig with 7 elements");

  // An empty ssl object defaults enabled to false and reject_unauthorized to true. A timeout of 0
  // is kept as a present zero.
  auto tls = database_config_from_json<PostgresConfig>(json_of("{" + base + R"(,"ssl":{},"connect_timeout_ms":0})"));
  ASSERT_TRUE(tls.ok());
  ASSERT_TRUE(tls->ssl.has_value());
  EXPECT_FALSE(tls->ssl->enabled);
  EXPECT_TRUE(tls->ssl->reject_unauthorized);
  EXPECT_EQ(tls->connect_timeout_ms, 0u);

  // A short array fills enabled and ca_path in order and defaults the rest.
  auto partial = tls_settings_from_json(json_of(R"([true,"/ca.pem"])"));
  ASSERT_TRUE(partial.ok());
  EXPECT_TRUE(partial->enabled);
  EXPECT_EQ(partial->ca_path, "/ca.pem");
  EXPECT_EQ(partial->key_path, "");
  EXPECT_TRUE(partial->reject_unauthorized);
  // A null TLS value is refused under the MysqlSsl name.
  EXPECT_EQ(tls_settings_from_json(Value()).error(), "invalid type: null, expected struct MysqlSsl");
}

TEST(DatabaseRecords, TextCellsAreCutAtACharacterBoundary) {
  // 'é' straddles the per-cell limit, so the cut steps back before it.
  std::string text = std::string(ResultBudget::kCellLimit - 1, 'a') + "\xc3\xa9";
  text += std::string(300'000 - text.size(), 'b');
  ResultBudget b;
  CellValue c = b.text_cell(text);
  // Cut before é, so kCellLimit - 1 bytes remain. size_bytes still reports the full 300000, only
  // the cell flag is set, and returned_bytes counts just the kept bytes.
  EXPECT_EQ(c.value.size(), ResultBudget::kCellLimit - 1);
  EXPECT_EQ(c.size_bytes, 300'000u);
  EXPECT_TRUE(c.truncated);
  EXPECT_TRUE(b.truncation().cells);
  EXPECT_FALSE(b.truncation().bytes);
  EXPECT_EQ(b.returned_bytes(), ResultBudget::kCellLimit - 1);

  // The remaining budget cuts too: three bytes left hold one 'é', not one and a half.
  ResultBudget tight = budget_with(3);
  CellValue cut = tight.text_cell("\xc3\xa9\xc3\xa9");
  EXPECT_EQ(cut.value, "\xc3\xa9");
  EXPECT_TRUE(cut.truncated);
  EXPECT_TRUE(tight.truncation().bytes);
  EXPECT_FALSE(tight.truncation().cells);
  EXPECT_EQ(tight.remaining(), 1u);

  // A value that fits exactly is whole.
  ResultBudget exact = budget_with(3);
  EXPECT_FALSE(exact.number_cell("-12").truncated);
  EXPECT_FALSE(exact.truncation().any());
  EXPECT_EQ(exact.remaining(), 0u);
  EXPECT_EQ(exact.returned_bytes(), ResultBudget::kBudgetBytes);
}

TEST(DatabaseRecords, BlobCellsSpendTheirBase64Length) {
  // Blobs are charged by their Base64 length. Eight bytes allow two groups of 4 characters, which
  // encode 2 × 3 = 6 raw bytes, while size_bytes keeps the raw 10.
  ResultBudget b = budget_with(8);
  CellValue c = b.blob_cell("0123456789");
  EXPECT_EQ(c.value, "MDEyMzQ1");  // the first 6 bytes
  EXPECT_EQ(c.size_bytes, 10u);
  EXPECT_TRUE(c.truncated);
  EXPECT_TRUE(b.truncation().bytes);
  EXPECT_EQ(b.remaining(), 0u);
  // Once nothing remains, admit_row refuses further rows.
  EXPECT_FALSE(b.admit_row());  // the budget is spent: no further row

  // A blob over the cell limit is cut to the limit, and its Base64 text is what the budget pays.
  ResultBudget big;
  // Cut to kCellLimit raw bytes, then encoded as ceil(kCellLimit / 3) groups of 4, written
  // (kCellLimit + 2) / 3 * 4. The Base64 text exceeds kCellLimit, yet only the cell flag is set.
  CellValue large = big.blob_cell(std::string(ResultBudget::kCellLimit + 1, '\x01'));
  EXPECT_EQ(large.value.size(), (ResultBudget::kCellLimit + 2) / 3 * 4);
  EXPECT_TRUE(large.truncated);
  EXPECT_TRUE(big.truncation().cells);
  EXPECT_FALSE(big.truncation().bytes);
  EXPECT_EQ(big.returned_bytes(), large.value.size());

  // With fewer than four bytes left not even one Base64 group fits.
  ResultBudget three = budget_with(3);
  CellValue none = three.blob_cell("x");
  EXPECT_EQ(none.value, "");
  EXPECT_TRUE(none.truncated);
  EXPECT_EQ(three.remaining(), 3u);
}

TEST(DatabaseRecords, RowLimit) {
  // 500 rows are admitted. The rows flag is set only when a row beyond the 500th is offered, so
  // exactly 500 is not truncated.
  for (size_t produced : {500u, 501u, 502u}) {
    ResultBudget b;
    size_t listed = 0;
    for (size_t i = 0; i < produced; ++i) listed += b.admit_row();
    EXPECT_EQ(listed, 500u) << produced;
    EXPECT_EQ(b.truncation().rows, produced > 500) << produced;
    EXPECT_FALSE(b.truncation().bytes);
  }
}

TEST(DatabaseRecords, NullAndNumberCells) {
  ResultBudget b;
  // null_cell is static and takes nothing from the budget. number_cell charges the length of its
  // text.
  EXPECT_EQ(cell_text(ResultBudget::null_cell()), R"({"kind":"null"})");
  EXPECT_EQ(cell_text(b.number_cell("7")), R"({"kind":"number","value":"7","size_bytes":1,"truncated":false})");
  EXPECT_EQ(b.returned_bytes(), 1u);
}

TEST(DatabaseRecords, MysqlColumnListingRows) {
  using Row = std::vector<std::optional<std::string>>;
  struct Case {
    Row row;
    std::string written;
  };
  // Row slots are name, data type, nullable and key. "YES" in any case means nullable, and "PRI"
  // in any case means primary key, but a trailing space defeats both. A missing or absent nullable
  // means true, and a missing name or type reads as empty.
  const Case cases[] = {
      {{"id", "bigint", "NO", "PRI"}, R"({"name":"id","data_type":"bigint","nullable":false,"primary_key":true})"},
      {{"note", "text", "YES", ""}, R"({"name":"note","data_type":"text","nullable":true,"primary_key":false})"},
      {{"n", "t", "yEs", "pri"}, R"({"name":"n","data_type":"t","nullable":true,"primary_key":true})"},
      {{"n", "t", "yes ", "PRI "}, R"({"name":"n","data_type":"t","nullable":false,"primary_key":false})"},
      {{"n", "t", std::nullopt, std::nullopt}, R"({"name":"n","data_type":"t","nullable":true,"primary_key":false})"},
      {{std::nullopt, "t"}, R"({"name":"","data_type":"t","nullable":true,"primary_key":false})"},
      {{}, R"({"name":"","data_type":"","nullable":true,"primary_key":false})"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_query_column(out, mysql_query_column(c.row));
    EXPECT_EQ(out, c.written);
  }
}

TEST(DatabaseRecords, NonzeroDigitsDecideTheSignOfANumeric) {
  // Signs and zeros alone give false, as do empty and non-digit text; "-0.010" has a 1, so it
  // gives true.
  const std::pair<const char*, bool> digits[] = {{"", false}, {"-0.000", false}, {"-0.010", true}, {"9", true}, {"a", false}};
  for (auto [text, found] : digits) EXPECT_EQ(has_nonzero_digit(text), found) << text;
}

TEST(DatabaseRecords, WrittenForms) {
  ResultBudget b;
  // The first member is the column name list.
  QueryResult read{{"id", "name", "data", "note"}};
  // Each row is admitted before its cells spend the budget, as a reader would do.
  ASSERT_TRUE(b.admit_row());
  read.rows.push_back({b.number_cell("7"), b.text_cell("\xc3\xa9"), b.blob_cell(std::string("\x00\x01\x02\xff", 4)),
                       ResultBudget::null_cell()});
  ASSERT_TRUE(b.admit_row());
  read.rows.push_back({b.number_cell("-0.5"), b.text_cell(""), b.blob_cell(""), ResultBudget::null_cell()});
  read.truncation = b.truncation();
  read.returned_bytes = b.returned_bytes();

  // A write result carries no columns, only the rows flag and an affected count of 3.
  QueryResult write;
  write.truncation.rows = true;
  write.affected_rows = 3;

  // Members in the order name, data_type, nullable, primary_key, matching the written keys above.
  std::vector<QueryColumn> columns{{"id", "int", false, true}, {"note", "text", true, false}};
  // The embedded quotes must be escaped in the written list.
  std::vector<std::string> tables{"users", "order \"items\""};

  // Each entry is one line of database.jsonl, in this order. The list covers a default
  // classification, a Write with and without details, a refusal with its message, one counted and
  // four uncounted estimates including empty text, and a table list plus an empty list.
  records_test::expect_lines(
      "database.jsonl",
      {
          serialize_query_result(read),
          serialize_query_result(write),
          core::json::to_text(columns),
          serialize_statement_classification({}),
          serialize_statement_classification({StatementKind::Write, "update", "`users`", std::nullopt}),
          serialize_statement_classification({StatementKind::Write}),
          serialize_statement_classification(
              {StatementKind::Refused, std::nullopt, std::nullopt,
               "为保护本地数据，数据库工具目前只允许读取（SELECT、WITH、PRAGMA、EXPLAIN）和增删改数据（INSERT、UPDATE、DELETE、REPLACE）"}),
          serialize_write_estimate(WriteEstimate::counted(12)),
          serialize_write_estimate(WriteEstimate::uncounted("insert")),
          serialize_write_estimate(WriteEstimate::uncounted("replace")),
          serialize_write_estimate(WriteEstimate::uncounted("update")),
          serialize_write_estimate(WriteEstimate::uncounted("")),
          json_string_list_to_vec(tables),
          json_string_list_to_vec({}),
      });
}
