// The selection table's limits, age and ownership rules, and the local path and name checks
// behind the selection commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ssh/local/paths.hpp"
#include "ssh/transfer/selections.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace ssh::transfer;
using testing_support::run;
using testing_support::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using K = TransferError::Kind;

namespace {

const ssh::WindowOwner kOwner{"tool-ssh", core::Uuid::new_v4()};
const ssh::WindowOwner kOther{"tool-ssh", core::Uuid::new_v4()};
const core::Uuid kSession = core::Uuid::new_v4();

// A table whose clock the test moves.
struct Clocked {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // now is declared before table, so it is already set when the table's clock lambda copies it.
  SelectionTable table{[now = now] { return *now; }};

  // The table does not check the path, so "/tmp" serves for every registration.
  core::Result<core::Uuid, TransferError> add(const ssh::WindowOwner& owner = kOwner, core::Uuid session = kSession) {
    return run(table.register_local_selection(DownloadDirectory{"/tmp"}, owner, session));
  }
  core::Result<LocalSelection, TransferError> take(core::Uuid id, const ssh::WindowOwner& owner = kOwner,
                                                   core::Uuid session = kSession) {
    return run(table.take(owner, session, id));
  }
};

// Reads the error without checking ok; it is used only where the take is expected to fail.
K kind_of(const core::Result<LocalSelection, TransferError>& r) { return r.error().kind; }

// The first selection is made at t0 and the other 199 at t0 + 10 s, filling the limit of 200.
TEST(SelectionTable, TwoHundredLiveSelectionsAreTheLimitUntilOneExpires) {
  Clocked c;
  auto first = c.add();
  ASSERT_TRUE(first.ok());
  *c.now += 10s;
  for (int i = 1; i < 200; ++i) ASSERT_TRUE(c.add().ok());
  auto over = c.add();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, K::SelectionLimit);
  // The first reaches 300 s; the purge of the next registration makes room.
  *c.now += 290s;
  EXPECT_TRUE(c.add().ok());
  EXPECT_EQ(kind_of(c.take(*first)), K::SelectionGone);
}

TEST(SelectionTable, AgeIsCountedInWholeSeconds) {
  Clocked c;
  auto young = c.add();
  auto old = c.add();
  *c.now += 299900ms;
  EXPECT_TRUE(c.take(*young).ok());
  *c.now += 100ms;
  // At 300.0 s the old selection is 300 s old and has expired.
  auto r = c.take(*old);
  EXPECT_EQ(kind_of(r), K::SelectionGone);
  // Found expired, it was removed: asking again still says gone.
  EXPECT_EQ(kind_of(c.take(*old)), K::SelectionGone);
}

TEST(SelectionTable, TakeChecksOwnerAndSessionAndHandsOutOnce) {
  Clocked c;
  auto id = c.add();
  ASSERT_TRUE(id.ok());
  // Refused takes leave the selection in place, so the final take from its own owner and session
  // still succeeds.
  EXPECT_EQ(kind_of(c.take(*id, kOther)), K::SelectionWrongOwner);
  // Same id but another label is a different owner.
  EXPECT_EQ(kind_of(c.take(*id, {"main", kOwner.second})), K::SelectionWrongOwner);
  EXPECT_EQ(kind_of(c.take(*id, kOwner, core::Uuid::new_v4())), K::SelectionWrongSession);
  // Refused takes leave it for its own session.
  auto taken = c.take(*id);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->owner_label, "tool-ssh");
  EXPECT_EQ(taken->session_id, kSession);
  // A selection taken once answers gone, the same as an id never registered.
  EXPECT_EQ(kind_of(c.take(*id)), K::SelectionGone);
  EXPECT_EQ(kind_of(c.take(core::Uuid::new_v4())), K::SelectionGone);
}

TEST(SelectionTable, UploadPathCountIsCheckedBeforeRegistering) {
  Clocked c;
  // Both 0 and 101 paths are refused before anything is registered.
  for (size_t n : {size_t{0}, size_t{101}}) {
    auto r = run(c.table.register_local_selection(UploadPaths{std::vector<fs::path>(n, "/tmp/a")}, kOwner, kSession));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().kind, K::BatchLimit);
  }
  auto hundred = run(c.table.register_local_selection(UploadPaths{std::vector<fs::path>(100, "/tmp/a")}, kOwner, kSession));
  ASSERT_TRUE(hundred.ok());
  auto taken = c.take(*hundred);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(std::get<UploadPaths>(taken->kind).paths.size(), 100u);
}

// Identical registrations get different ids, and discarding kOwner's selections leaves kOther's in
// place.
TEST(SelectionTable, IdenticalRegistrationsGetDistinctIdsAndDiscardTakesOnlyTheOwners) {
  Clocked c;
  auto a = c.add(), b = c.add(), theirs = c.add(kOther);
  ASSERT_TRUE(a.ok() && b.ok() && theirs.ok());
  EXPECT_NE(*a, *b);
  run(c.table.discard_owner_selections(kOwner));
  EXPECT_EQ(kind_of(c.take(*a)), K::SelectionGone);
  EXPECT_EQ(kind_of(c.take(*b)), K::SelectionGone);
  EXPECT_TRUE(c.take(*theirs, kOther).ok());
}

// ---- local paths and names ----

TEST(DownloadName, WindowsReservedAndUnsafeNamesAreRefused) {
  // 256 bytes is one past the longest allowed name; the 255-byte name below passes.
  const std::string long_name(256, 'a');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"con.txt", false}, {"LPT9", false}, {"nul", false}, {"Com1.log", false}, {"a.", false}, {"a ", false},
      {"a?b", false},     {"a<b", false},  {"a:b", false}, {"a\"b", false},     {"a|b", false}, {"a*b", false},
      {"a/b", false},     {"a\\b", false}, {".", false},   {"..", false},       {"", false},    {"a\x01", false},
      {"a\x7f", false},   {"a\xc2\x85", false}, {long_name, false},
      {"COM0", true},     {"LPT0", true},  {".profile", true}, {"CONSOLE", true}, {"con-notes", true},
      {std::string(255, 'a'), true},       {"数据.csv", true},
  };
  for (const auto& c : cases) {
    auto r = ssh::local::validate_download_name(c.name);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, K::InvalidName) << c.name;
    }
  }
}

// Holds a folder, a regular file, a symbolic link to that file and a FIFO, one for each kind the
// checks tell apart.
struct LocalTree {
  TempDir t;
  fs::path root = t.path();
  LocalTree() {
    fs::create_directories(root / "dir");
    std::ofstream(root / "file") << "x";
    fs::create_symlink(root / "file", root / "link");
    ::mkfifo((root / "fifo").c_str(), 0600);
  }
};

TEST(LocalSelection, ResolvesFilesAndFoldersInNameOrder) {
  LocalTree tree;
  // The folder is given as a non-canonical path; names keep their order and repeats.
  auto r = ssh::local::resolve_local_selection(tree.root / "." / "dir" / "..", {"file", "dir", "file"});
  ASSERT_TRUE(r.ok());
  const fs::path canonical = fs::canonical(tree.root);
  EXPECT_EQ(*r, (std::vector<fs::path>{canonical / "file", canonical / "dir", canonical / "file"}));
}

// The name count is checked before the folder: a missing folder with 0 or 101 names gives
// BatchLimit, with one name Io.
TEST(LocalSelection, RefusalsAndTheirKinds) {
  using E = ssh::local::LocalFileError;
  LocalTree tree;
  struct Case {
    fs::path dir;
    std::vector<std::string> names;
    E want;
  } cases[] = {
      {"/nonexistent-folder", {}, E::BatchLimit},
      {"/nonexistent-folder", std::vector<std::string>(101, "file"), E::BatchLimit},
      {"/nonexistent-folder", {"file"}, E::Io},
      {tree.root / "file", {"x"}, E::NotDirectory},
      {tree.root, {"missing"}, E::Io},
      {tree.root, {"link"}, E::NotRegular},
      {tree.root, {"fifo"}, E::NotRegular},
      {tree.root, {"file", ".."}, E::InvalidName},
      {tree.root, {"a/b"}, E::InvalidName},
      {tree.root, {"a\\b"}, E::InvalidName},
      {tree.root, {std::string("a\0b", 3)}, E::InvalidName},
      {tree.root, {"\xff"}, E::InvalidName},
  };
  for (const auto& c : cases) {
    auto r = ssh::local::resolve_local_selection(c.dir, c.names);
    ASSERT_FALSE(r.ok()) << c.dir << " " << c.names.size();
    EXPECT_EQ(r.error(), c.want) << c.dir << " " << (c.names.empty() ? "" : c.names.back());
  }
}

// Unlike the names of a selection, the folder path itself follows symbolic links.
TEST(LocalSelection, CanonicalDirectoryFollowsLinksAndWantsAFolder) {
  LocalTree tree;
  fs::create_directory_symlink(tree.root / "dir", tree.root / "dirlink");
  auto r = ssh::local::canonical_local_directory(tree.root / "dirlink");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, fs::canonical(tree.root / "dir"));
  EXPECT_EQ(ssh::local::canonical_local_directory(tree.root / "file").error(), ssh::local::LocalFileError::NotDirectory);
  EXPECT_EQ(ssh::local::canonical_local_directory(tree.root / "gone").error(), ssh::local::LocalFileError::Io);
}

}  // namespace
