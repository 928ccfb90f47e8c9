// Local folder pages and the transfer and local error tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ssh/local/listing.hpp"
#include "ssh/transfer/errors.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace ssh::local;

namespace {

// Collects entry names in page order so that a whole listing order can be checked in one
// comparison.
std::vector<std::string> names(const records::LocalDirectoryPage& p) {
  std::vector<std::string> out;
  for (const auto& e : p.entries) out.push_back(e.name);
  return out;
}

// The expected order puts folders first (adir, Zdir), then every other entry, each group sorted by
// case-folded name with ties broken by exact bytes, so "B" comes before "b". "link" points at a
// folder but still sorts with the files, and "éa" precedes "Écume" because the folded "a" sorts
// before "c".
TEST(LocalListing, FoldersFirstThenFoldedNamesThenExactNames) {
  testing_support::TempDir t;
  // Each file gets the two bytes "xy", which is the size later expected for "a".
  for (const char* f : {"b", "B", "a", "Écume", "éa", "z"}) std::ofstream(t.path() / f) << "xy";
  fs::create_directory(t.path() / "Zdir");
  fs::create_directory(t.path() / "adir");
  // The relative link target "adir" resolves inside the temp folder. The entry keeps kind Symlink
  // and carries no size.
  fs::create_symlink("adir", t.path() / "link");
  ::mkfifo((t.path() / "fifo").c_str(), 0600);
  std::ofstream(t.path() / std::string("bad\xff")) << "";  // not UTF-8: left out
  // Listing through "adir/.." checks that canonical_path is the resolved folder, not the path as
  // given.
  auto page = list_local_directory_page(t.path() / "adir" / "..", std::nullopt);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(names(*page), (std::vector<std::string>{"adir", "Zdir", "a", "B", "b", "fifo", "link", "z", "éa", "Écume"}));
  EXPECT_EQ(page->canonical_path, fs::canonical(t.path()).string());
  // Ten entries fit in one page, so there is neither a next cursor nor a cap.
  EXPECT_FALSE(page->next_cursor);
  EXPECT_FALSE(page->capped);
  for (const auto& e : page->entries) {
    if (e.name == "link") {
      EXPECT_EQ(e.kind, records::EntryKind::Symlink);
      EXPECT_FALSE(e.size);
    }
    if (e.name == "a") {
      EXPECT_EQ(e.size, 2u);
    }
    // A FIFO is reported as a plain File rather than being left out or refused.
    if (e.name == "fifo") {
      EXPECT_EQ(e.kind, records::EntryKind::File);
    }
  }
}

// The cursor is an offset into the sorted listing and a page holds 200 entries. With 450 files: no
// cursor gives 0..199 and next 200, 200 gives next 400, 400 gives the last 50 and no next, and 450
// gives an empty page. Only an offset beyond the count, such as 451, is stale.
TEST(LocalListing, PagesCursorsAndTheCap) {
  testing_support::TempDir t;
  for (int i = 0; i < 450; ++i) std::ofstream(t.path() / ("f" + std::to_string(i)));
  struct Case {
    std::optional<uint64_t> cursor;
    size_t size;
    std::optional<uint64_t> next;
  } cases[] = {{std::nullopt, 200, 200}, {200, 200, 400}, {400, 50, std::nullopt}, {450, 0, std::nullopt}};
  for (const auto& c : cases) {
    auto p = list_local_directory_page(t.path(), c.cursor);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->entries.size(), c.size);
    EXPECT_EQ(p->next_cursor, c.next);
  }
  EXPECT_EQ(list_local_directory_page(t.path(), 451).error(), LocalFileError::StaleCursor);

  testing_support::TempDir big;
  // There are 10001 files, yet the page at 9800 holds 200 entries, reports capped and has no next
  // cursor. The listing therefore stops at 10000 entries, and 10001 is refused as stale.
  for (int i = 0; i < 10001; ++i) std::ofstream(big.path() / ("f" + std::to_string(i)));
  auto last = list_local_directory_page(big.path(), 9800);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last->capped);
  EXPECT_EQ(last->entries.size(), 200u);
  EXPECT_FALSE(last->next_cursor);
  EXPECT_EQ(list_local_directory_page(big.path(), 10001).error(), LocalFileError::StaleCursor);
}

TEST(LocalListing, WhatCannotBeListed) {
  testing_support::TempDir t;
  std::ofstream(t.path() / "file");
  EXPECT_EQ(list_local_directory_page(t.path() / "file", std::nullopt).error(), LocalFileError::NotDirectory);
  // A missing path reports the general Io error, not a separate not-found error.
  EXPECT_EQ(list_local_directory_page(t.path() / "missing", std::nullopt).error(), LocalFileError::Io);
}

TEST(LocalListing, HomeForms) {
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(strip_home_prefix("~/x"), "x");
  EXPECT_EQ(strip_home_prefix("~\\x"), "x");
  // Only "~/" and "~\\" count as home forms. "~x" yields no value, and resolve_listing_path then
  // keeps it as a literal relative path.
  EXPECT_FALSE(strip_home_prefix("~x"));
  EXPECT_EQ(resolve_listing_path("~x"), fs::path("~x"));
  EXPECT_EQ(resolve_listing_path("/abs"), fs::path("/abs"));
}

TEST(ErrorTables, TransferAndLocalForms) {
  using K = ssh::transfer::TransferError::Kind;
  struct Case {
    ssh::transfer::TransferError e;
    const char* code;
    const char* text;
  } cases[] = {
      {ssh::transfer::TransferError::of(K::Conflict), "conflict", "目标文件已存在"},
      {ssh::transfer::TransferError::of(K::TaskWrongSession), "wrong_session", "传输任务属于另一个 SSH 会话"},
      {ssh::transfer::TransferError::of(K::SelectionWrongSession), "wrong_session", "文件选择属于另一个 SSH 会话"},
      {ssh::transfer::TransferError::residual("/r/.pelda-upload-1"), "residual_temp", "临时文件清理失败：/r/.pelda-upload-1"},
      {ssh::transfer::TransferError::of(K::UnknownFinalization), "unknown_finalization", "目标已提交，但临时文件清理结果未知"},
  };
  for (const auto& c : cases) {
    // Both session-mismatch kinds share the code "wrong_session" and differ only in their text.
    // The residual case appends its path to the message, and none of the cases carries details.
    auto e = ssh::transfer::command_error_from_transfer_error(c.e);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.context, c.text);
    EXPECT_TRUE(e.details.is_null());
  }
  EXPECT_EQ(local_error_to_command_error(LocalFileError::StaleCursor).context, "本地目录已变化，请刷新");
}

}  // namespace
