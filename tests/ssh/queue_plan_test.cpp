// Planning an upload tree on the local side, and queuing planned items into the task table:
// order, limits and the records created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "ssh/local/upload_tree.hpp"
#include "ssh/transfer/queue.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace ssh::transfer;
using testing_support::run;
using testing_support::TempDir;
namespace fs = std::filesystem;
using K = TransferError::Kind;

namespace {

// The owner is a window label plus a random id. Queued records must copy both parts.
const ssh::WindowOwner kOwner{"tool-ssh", core::Uuid::new_v4()};
const core::Uuid kSession = core::Uuid::new_v4();

// Writes one byte so that every planned file is non-empty.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// The index of the item whose target is `target`, or -1.
int index_of(const std::vector<TransferItem>& items, const std::string& target) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].target == target) return static_cast<int>(i);
  }
  return -1;
}

// Plans into "/up" and returns only the error kind, so each refusal case is a single comparison.
K plan_error(const std::vector<fs::path>& paths) {
  auto r = ssh::local::plan_local_upload_tree(paths, "/up");
  return r.ok() ? K::Conflict : r.error().kind;  // Conflict: "no error" for the comparisons
}

TEST(UploadTree, FoldersComeBeforeTheirContentsAndEmptyFoldersCount) {
  TempDir t;
  // The canonical root is used because planned sources are compared as canonical path strings.
  const fs::path root = fs::canonical(t.path());
  fs::create_directories(root / "proj" / "src" / "deep");
  fs::create_directories(root / "proj" / "empty");
  touch(root / "proj" / "src" / "a.c");
  touch(root / "proj" / "src" / "deep" / "b.c");
  touch(root / "readme");
  // The "proj/../proj" selection and the "/srv//up/" target test normalization. Targets come out
  // as "/srv/up/..." with no doubled or trailing slash, and "proj" appears once.
  auto r = ssh::local::plan_local_upload_tree({root / "readme", root / "proj" / ".." / "proj"}, "/srv//up/");
  ASSERT_TRUE(r.ok());
  const auto& items = *r;
  std::set<std::string> targets;
  for (const auto& i : items) targets.insert(i.target);
  EXPECT_EQ(targets, (std::set<std::string>{"/srv/up/readme", "/srv/up/proj", "/srv/up/proj/src", "/srv/up/proj/empty",
                                            "/srv/up/proj/src/a.c", "/srv/up/proj/src/deep",
                                            "/srv/up/proj/src/deep/b.c"}));
  // There are seven items: readme, proj, its two subfolders, the empty folder, and the two files.
  ASSERT_EQ(items.size(), 7u);
  // The last selected entry is planned first.
  EXPECT_EQ(items.front().target, "/srv/up/proj");
  // Each folder must precede everything planned beneath it, so the remote side can create parents
  // first.
  EXPECT_LT(index_of(items, "/srv/up/proj/src"), index_of(items, "/srv/up/proj/src/a.c"));
  EXPECT_LT(index_of(items, "/srv/up/proj/src"), index_of(items, "/srv/up/proj/src/deep"));
  EXPECT_LT(index_of(items, "/srv/up/proj/src/deep"), index_of(items, "/srv/up/proj/src/deep/b.c"));
  const auto& file = items[static_cast<size_t>(index_of(items, "/srv/up/proj/src/a.c"))];
  // An upload item keeps the local path both as source text and as local_path. It starts with
  // overwrite off.
  EXPECT_EQ(file.source, (root / "proj" / "src" / "a.c").string());
  EXPECT_EQ(file.local_path, root / "proj" / "src" / "a.c");
  EXPECT_EQ(file.direction, records::TransferDirection::Upload);
  EXPECT_FALSE(file.is_directory);
  EXPECT_FALSE(file.overwrite);
  EXPECT_TRUE(items[static_cast<size_t>(index_of(items, "/srv/up/proj/empty"))].is_directory);
}

TEST(UploadTree, LinksAndSpecialFilesAnywhereRefuseThePlan) {
  TempDir t;
  const fs::path root = t.path();
  fs::create_directories(root / "a" / "b");
  touch(root / "a" / "b" / "f");
  fs::create_directories(root / "linked" / "b");
  fs::create_symlink(root / "a", root / "linked" / "b" / "to-a");
  fs::create_directories(root / "piped");
  ASSERT_EQ(::mkfifo((root / "piped" / "fifo").c_str(), 0600), 0);
  fs::create_symlink(root / "a", root / "selected-link");
  fs::create_directories(root / "badname");
  touch(root / "badname" / "\xff\xfe");
  // A plain folder on its own plans without error, which is what the Conflict sentinel means here.
  EXPECT_EQ(plan_error({root / "a"}), K::Conflict);
  // A symlink two levels inside one selection refuses the whole plan, even with a valid folder
  // selected beside it.
  EXPECT_EQ(plan_error({root / "a", root / "linked"}), K::UnsupportedLocalType);
  EXPECT_EQ(plan_error({root / "piped"}), K::UnsupportedLocalType);
  EXPECT_EQ(plan_error({root / "piped" / "fifo"}), K::UnsupportedLocalType);
  // A selected symlink is refused itself, even though it points at a valid folder.
  EXPECT_EQ(plan_error({root / "selected-link"}), K::UnsupportedLocalType);
  EXPECT_EQ(plan_error({root / "missing"}), K::LocalIo);
  EXPECT_EQ(plan_error({root / "badname"}), K::InvalidName);
  // "/" is refused as InvalidName. The same kind covers a name inside the tree that is not valid
  // UTF-8.
  EXPECT_EQ(plan_error({"/"}), K::InvalidName);
}

// The selected "top" is level 0, and the 63 nested "d" folders put "at64" at level 64, which is
// allowed. One more "d" puts "at65" at level 65, which exceeds the limit.
TEST(UploadTree, DepthLimitIsSixtyFourLevelsBelowASelectedEntry) {
  TempDir t;
  fs::path p = t.path() / "top";
  for (int i = 0; i < 63; ++i) p /= "d";
  fs::create_directories(p);
  touch(p / "at64");
  EXPECT_EQ(plan_error({t.path() / "top"}), K::Conflict);
  fs::create_directories(p / "d");
  touch(p / "d" / "at65");
  EXPECT_EQ(plan_error({t.path() / "top"}), K::TreeLimit);
}

TEST(UploadTree, TenThousandItemsInAllAreTheLimit) {
  TempDir t;
  fs::create_directories(t.path() / "many");
  // 9999 files plus the selected folder itself make 10000 items, exactly the limit. The extra file
  // makes 10001.
  for (int i = 0; i < 9999; ++i) touch(t.path() / "many" / std::to_string(i));
  auto r = ssh::local::plan_local_upload_tree({t.path() / "many"}, "/");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 10000u);
  touch(t.path() / "many" / "one-more");
  EXPECT_EQ(plan_error({t.path() / "many"}), K::TreeLimit);
}

// ---- queuing ----

std::vector<TransferItem> files(size_t n, bool with_folder = false) {
  // Item i goes from "/l/i" to "/r/i" and keeps the default direction. with_folder marks only the
  // first item as a directory.
  std::vector<TransferItem> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].source = "/l/" + std::to_string(i);
    out[i].target = "/r/" + std::to_string(i);
    out[i].local_path = out[i].source;
  }
  if (with_folder && n) out[0].is_directory = true;
  return out;
}

TEST(QueueItems, BatchLimitsWithAndWithoutFolders) {
  auto m = new_transfer_manager(core::async::shared_runtime());
  // Both an empty batch and one of 101 files are refused. 100 files pass, and a batch containing a
  // folder may hold 500, so the 100-item limit applies only to batches without folders.
  for (auto items : {files(0), files(101)}) {
    auto r = run(queue_transfer_items(m, kOwner, kSession, items));
    ASSERT_FALSE(r.ok()) << items.size();
    EXPECT_EQ(r.error().kind, K::BatchLimit);
  }
  EXPECT_TRUE(run(queue_transfer_items(m, kOwner, kSession, files(100))).ok());
  EXPECT_TRUE(run(queue_transfer_items(m, kOwner, kSession, files(500, true))).ok());
}

TEST(QueueItems, OneBatchOfQueuedRecordsInItemOrder) {
  auto m = new_transfer_manager(core::async::shared_runtime());
  auto items = files(3, true);
  items[2].direction = records::TransferDirection::Download;
  // The ids come back in item order, so ids[i] can be checked against items[i], including the
  // single Download item among uploads.
  auto ids = run(queue_transfer_items(m, kOwner, kSession, items));
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 3u);
  auto& tasks = m.state->value.tasks;
  std::set<core::Uuid> batches;
  for (size_t i = 0; i < 3; ++i) {
    const auto& rec = tasks.at((*ids)[i]);
    EXPECT_EQ(rec.owner_label, "tool-ssh");
    EXPECT_EQ(rec.owner_id, kOwner.second);
    EXPECT_EQ(rec.task.session_id, kSession);
    EXPECT_EQ(rec.task.source, items[i].source);
    EXPECT_EQ(rec.task.target, items[i].target);
    EXPECT_EQ(rec.task.direction, items[i].direction);
    EXPECT_EQ(rec.task.is_directory, items[i].is_directory);
    EXPECT_EQ(rec.task.status, records::TransferStatus::Queued);
    // Both counters are unsigned, so a sum of zero means each is zero.
    EXPECT_EQ(rec.task.total_bytes + rec.task.transferred_bytes, 0u);
    EXPECT_FALSE(rec.task.error || rec.task.error_code);
    EXPECT_FALSE(rec.conflict_decision);
    batches.insert(rec.task.batch_id);
  }
  // Every item queued by one call shares a batch id, and a later call gets a new one.
  EXPECT_EQ(batches.size(), 1u);
  auto again = run(queue_transfer_items(m, kOwner, kSession, files(1)));
  EXPECT_NE(tasks.at((*again)[0]).task.batch_id, *batches.begin());
}

// The queue limit counts unfinished tasks across every owner and session. 9990 from another window
// plus 11 would give 10001 and is refused, while 10 gives exactly 10000 and is accepted. The 5
// tasks marked Completed are not counted.
TEST(QueueItems, UnfinishedTasksOfEveryWindowCountAgainstTheQueueLimit) {
  auto m = new_transfer_manager(core::async::shared_runtime());
  const ssh::WindowOwner other{"tool-ssh", core::Uuid::new_v4()};
  ASSERT_TRUE(run(queue_transfer_items(m, other, core::Uuid::new_v4(), files(9990, true))).ok());
  // Finished tasks do not count.
  auto done = run(queue_transfer_items(m, kOwner, kSession, files(5)));
  for (const auto& id : *done) m.state->value.tasks.at(id).task.status = records::TransferStatus::Completed;
  // This refused call must queue nothing, or the following call of 10 would exceed the limit.
  auto over = run(queue_transfer_items(m, kOwner, kSession, files(11)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, K::QueueLimit);
  EXPECT_TRUE(run(queue_transfer_items(m, kOwner, kSession, files(10))).ok());
}

}  // namespace
