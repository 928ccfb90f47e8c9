/*
 * Exercises the local SQLite-backed store directly: opening at a path, the schema it creates, row
 * and meta operations, strict decoding of column values, transactions, and the time and id
 * helpers. Each test opens its own database file inside a fresh TempDir, so no test sees another's
 * rows. Raw SQL, through sqlite3 or exec_batch, plants rows that the typed upsert path would never
 * write. This lets the read side's refusal of malformed columns be observed.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "account/records.hpp"
#include "account/store.hpp"
#include "core/time.hpp"
#include "support/fake_app.hpp"

using account::RecordRow;
using testing_support::TempDir;

namespace {

// Reports the store's own error text through a non-fatal EXPECT, so a failed open shows why it
// failed, then moves the store out of the result.
account::Store open_at(const std::filesystem::path& p) {
  auto s = account::open_local_store(p.string());
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return std::move(s).value();
}

// Builds a RecordRow in field order: tool, id, data, updated-at, synced, deleted. The flags
// default to a live, unsynced row, which is the form most comparisons expect.
RecordRow row(std::string tool, std::string id, std::string data, std::string at, bool synced = false,
              bool deleted = false) {
  return {std::move(tool), std::move(id), std::move(data), std::move(at), synced, deleted};
}

}  // namespace

TEST(LocalStore, CreatesBothTablesAndKeepsRowsAcrossOpens) {
  TempDir dir;
  auto path = dir.path() / "pelda-trova.db";
  {
    auto s = open_at(path);
    ASSERT_TRUE(account::upsert_record(s, row("api", "r1", "{}", "t1")).ok());
    ASSERT_TRUE(account::set_meta(s, "k", "v").ok());
    // The schema is created exactly as written, with no index beyond the two primary keys.
    sqlite3_stmt* st = nullptr;
    // Ordering by name rather than type fixes the sequence: meta, records, then the two
    // sqlite_autoindex entries, because 'm' < 'r' < 's'. Any added table or index changes this
    // vector.
    sqlite3_prepare_v2(s.handle(), "SELECT type, name FROM sqlite_master ORDER BY name", -1, &st, nullptr);
    std::vector<std::string> objects;
    while (sqlite3_step(st) == SQLITE_ROW) {
      objects.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    EXPECT_EQ(objects, (std::vector<std::string>{"table meta", "table records", "index sqlite_autoindex_meta_1",
                                                 "index sqlite_autoindex_records_1"}));
  }
  auto s = open_at(path);
  auto r = account::get_record(s, "api", "r1");
  ASSERT_TRUE(r.ok() && r->has_value());
  // The reopened row must match the written one field for field, including both flags left false.
  EXPECT_EQ(**r, row("api", "r1", "{}", "t1"));
  EXPECT_EQ(*account::get_meta(s, "k").value(), "v");
}

TEST(LocalStore, PathsThatAreNotTextOrCannotBeOpenedFail) {
  TempDir dir;
  // Three ways to fail: a path byte that is not valid UTF-8, and an embedded NUL, where the
  // explicit length 11 keeps the bytes after it in the string. The third is a folder that does not
  // exist, for which SQLite's own open error text is passed through unchanged.
  EXPECT_FALSE(account::open_local_store("/tmp/\xff.db").ok());
  EXPECT_FALSE(account::open_local_store(std::string("/tmp/a\0b.db", 11)).ok());
  auto missing_folder = account::open_local_store((dir.path() / "no" / "such" / "x.db").string());
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_EQ(missing_folder.error(), "unable to open database file");
  // A file that is not a database fails in the schema batch with SQLite's text.
  std::ofstream(dir.path() / "junk.db") << std::string(4096, 'x');
  auto junk = account::open_local_store((dir.path() / "junk.db").string());
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error(), "file is not a database");
}

TEST(LocalStore, OperationsOnMissingRowsSucceedAndCreateNothing) {
  TempDir dir;
  auto s = open_at(dir.path() / "db");
  // None of these calls treats a missing key as an error. Reads give an empty optional or list,
  // and updates and deletes succeed after touching zero rows.
  EXPECT_FALSE(account::get_record(s, "api", "none")->has_value());
  EXPECT_FALSE(account::get_meta(s, "none")->has_value());
  EXPECT_TRUE(account::soft_delete_record(s, "api", "none", "t").ok());
  EXPECT_TRUE(account::mark_record_synced(s, "api", "none").ok());
  EXPECT_TRUE(account::delete_meta(s, "none").ok());
  EXPECT_TRUE(account::delete_tool_records(s, "api").ok());
  EXPECT_TRUE(account::records_of_tool(s, "api")->empty());
}

TEST(LocalStore, RowOperationsFollowTheirStatements) {
  TempDir dir;
  auto s = open_at(dir.path() / "db");
  // The id 'a' appears under both 'api' and 'db', showing that the key is the (tool, id) pair. The
  // first row is written already synced and deleted, so the replace below visibly clears both
  // flags.
  ASSERT_TRUE(account::upsert_record(s, row("api", "a", "1", "t1", true, true)).ok());
  ASSERT_TRUE(account::upsert_record(s, row("api", "b", "2", "t1", true)).ok());
  ASSERT_TRUE(account::upsert_record(s, row("db", "a", "3", "t1")).ok());
  // A replace overwrites the whole row, flags included.
  ASSERT_TRUE(account::upsert_record(s, row("api", "a", "new", "t2")).ok());
  EXPECT_EQ(*account::get_record(s, "api", "a").value(), row("api", "a", "new", "t2"));

  // A soft delete keeps the data, sets deleted, takes the given time as updated_at and clears
  // synced.
  ASSERT_TRUE(account::soft_delete_record(s, "api", "b", "t3").ok());
  EXPECT_EQ(*account::get_record(s, "api", "b").value(), row("api", "b", "2", "t3", false, true));
  // Soft-deleted rows stay in both lists.
  EXPECT_EQ(account::records_of_tool(s, "api")->size(), 2u);
  // Three rows are unsynced: 'api/a' after its replace, 'api/b' after its soft delete, and 'db/a'.
  // Marking 'api/b' leaves 2.
  EXPECT_EQ(account::unsynced_records(s)->size(), 3u);
  ASSERT_TRUE(account::mark_record_synced(s, "api", "b").ok());
  EXPECT_EQ(account::unsynced_records(s)->size(), 2u);

  // Removes every row of one tool, soft-deleted ones included, and leaves the rows of other tools
  // alone.
  ASSERT_TRUE(account::delete_tool_records(s, "api").ok());
  EXPECT_TRUE(account::records_of_tool(s, "api")->empty());
  EXPECT_EQ(account::records_of_tool(s, "db")->size(), 1u);
}

TEST(LocalStore, ColumnValuesOutsideTheRowFormMakeTheReadFail) {
  TempDir dir;
  auto s = open_at(dir.path() / "db");
  // One planted row: whether both reads should succeed, and the synced flag expected when they do.
  struct Case {
    const char* insert;
    bool ok;
    bool synced;
  };
  // Flag integers within the signed 32-bit range read by a nonzero test. So 2 and INT32_MIN give
  // true, while INT32_MAX in the deleted column leaves synced false. 4294967296 is out of range
  // and fails, as do text, real and NULL flags, and a NULL or blob data column.
  const Case cases[] = {
      {"INSERT INTO records VALUES('t','r','{}','x',2,0)", true, true},
      {"INSERT INTO records VALUES('t','r','{}','x',-2147483648,0)", true, true},
      {"INSERT INTO records VALUES('t','r','{}','x',0,2147483647)", true, false},
      {"INSERT INTO records VALUES('t','r','{}','x',4294967296,0)", false, false},
      {"INSERT INTO records VALUES('t','r','{}','x','yes',0)", false, false},
      {"INSERT INTO records VALUES('t','r','{}','x',1.5,0)", false, false},
      {"INSERT INTO records VALUES('t','r','{}','x',NULL,0)", false, false},
      {"INSERT INTO records VALUES('t','r',NULL,'x',0,0)", false, false},
      {"INSERT INTO records VALUES('t','r',x'00ff','x',0,0)", false, false},
  };
  for (const auto& c : cases) {
    // Clearing first leaves exactly one row with key ('t','r') per case, so the single read and
    // the tool listing both see only that row.
    ASSERT_TRUE(account::exec_batch(s, "DELETE FROM records").ok());
    ASSERT_TRUE(account::exec_batch(s, c.insert).ok()) << c.insert;
    auto one = account::get_record(s, "t", "r");
    auto all = account::records_of_tool(s, "t");
    EXPECT_EQ(one.ok(), c.ok) << c.insert;
    EXPECT_EQ(all.ok(), c.ok) << c.insert;
    if (c.ok) {
      EXPECT_EQ((*one)->synced, c.synced) << c.insert;
    }
  }
  // A NULL meta value makes the read fail instead of reading as absent, unlike a key that is
  // missing.
  ASSERT_TRUE(account::exec_batch(s, "INSERT INTO meta VALUES('n', NULL)").ok());
  EXPECT_FALSE(account::get_meta(s, "n").ok());
}

TEST(LocalStore, ATransactionGivenUpRollsBack) {
  TempDir dir;
  auto s = open_at(dir.path() / "db");
  {
    // The transaction ends with this scope without a commit. That rolls back the set_meta made
    // through the same store while it was open.
    auto tx = account::Transaction::begin(s);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(account::set_meta(s, "a", "1").ok());
  }
  EXPECT_FALSE(account::get_meta(s, "a")->has_value());
  {
    auto tx = account::Transaction::begin(s);
    ASSERT_TRUE(account::set_meta(s, "a", "2").ok());
    // Only an explicit commit keeps the write.
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(*account::get_meta(s, "a").value(), "2");
}

TEST(ChangeTime, IsRfc3339WithANumericOffsetAndIdsAreFreshHex) {
  EXPECT_EQ(core::format_rfc3339({1740830400, 0}, core::UtcSuffix::Numeric), "2025-03-01T12:00:00+00:00");
  // The fraction is printed to milliseconds, so 500,000,000 ns gives '.500'; a zero fraction, as
  // above, prints none.
  EXPECT_EQ(core::format_rfc3339({1740830400, 500'000'000}, core::UtcSuffix::Numeric), "2025-03-01T12:00:00.500+00:00");
  // change_time ends in the numeric '+00:00' suffix rather than 'Z', with the date/time separator
  // at position 10. Record ids are 32 lowercase hex characters, and two calls never match here.
  std::string now = account::change_time();
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
  EXPECT_EQ(now[10], 'T');
  std::string a = account::new_record_id(), b = account::new_record_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}
