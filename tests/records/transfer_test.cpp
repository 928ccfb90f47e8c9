/*
 * Tests the transfer records: remote and local directory pages and transfer tasks written as JSON
 * and compared line by line with transfer.jsonl, the written enumeration names, and the order
 * sort_transfer_snapshot gives. task builds tasks that share one session and batch, so only the
 * id, the creation time and the fields a test sets tell them apart.
 */
#include <gtest/gtest.h>

#include "records/golden.hpp"
#include "records/transfer.hpp"

using namespace records;
using records_test::uuid_of;

namespace {

// Fixed ids keep the written forms byte-stable against the golden file.
const core::Uuid kSession = uuid_of("67e55044-10b1-426f-9247-bb680e5fe0c8");
const core::Uuid kBatch = uuid_of("00000000-0000-4000-8000-0000000000ff");

// Fields not set here keep TransferTask's defaults, which the golden lines then record.
TransferTask task(const char* id, core::DateTime created) {
  TransferTask t;
  t.id = uuid_of(id);
  t.session_id = kSession;
  t.created_at = created;
  t.batch_id = kBatch;
  return t;
}

}  // namespace

TEST(TransferRecords, WrittenForms) {
  // Covers each entry kind, with size and modification time both present and absent.
  RemoteDirectoryPage remote{"/home/dev",
                             {
                                 {"a.txt", EntryKind::File, 12, core::DateTime{0, 0}},
                                 {"link", EntryKind::Symlink, std::nullopt, std::nullopt},
                                 {"odd", EntryKind::Other, std::nullopt, std::nullopt},
                                 {"dir", EntryKind::Directory, 4096, core::DateTime{1709280000, 0}},
                             },
                             kSession,
                             false};
  // An empty root page with no session and its final flag set.
  RemoteDirectoryPage capped{"/", {}, std::nullopt, true};
  // A non-ASCII path, and a time with a fraction of 123,456,000 nanoseconds.
  LocalDirectoryPage local{"/tmp/数据", {{"notes.md", EntryKind::File, 0, core::DateTime{1709280000, 123'456'000}}}, 200};
  LocalDirectoryPage empty{"/tmp/empty", {}, std::nullopt, false};

  TransferTask upload = task("00000000-0000-4000-8000-000000000001", {1709280000, 500'000'000});
  upload.source = "/tmp/a.bin";
  upload.target = "/srv/a.bin";
  upload.status = TransferStatus::WaitingConflict;
  // 1 << 20 is 1,048,576 bytes.
  upload.total_bytes = 1 << 20;

  TransferTask download = task("00000000-0000-4000-8000-000000000002", {1709280001, 0});
  download.direction = TransferDirection::Download;
  download.source = "/srv/logs";
  download.target = "/tmp/logs";
  download.status = TransferStatus::Failed;
  download.total_bytes = 10;
  download.transferred_bytes = 4;
  download.error = "远程文件不存在";
  download.error_code = "not_found";
  download.is_directory = true;

  std::string upload_text, download_text;
  write_transfer_task(upload_text, upload);
  write_transfer_task(download_text, download);
  // The order of these forms must match the lines of transfer.jsonl.
  records_test::expect_lines("transfer.jsonl", {
                                                   serialize_remote_directory_page(remote),
                                                   serialize_remote_directory_page(capped),
                                                   serialize_local_directory_page(local),
                                                   serialize_local_directory_page(empty),
                                                   upload_text,
                                                   download_text,
                                               });
}

TEST(TransferRecords, EnumerationNames) {
  std::string out;
  // Writing every value from 0 to the last puts the names back to back with no separator, in
  // declaration order.
  for (int s = 0; s <= static_cast<int>(TransferStatus::Skipped); ++s) {
    write_transfer_status(out, static_cast<TransferStatus>(s));
  }
  EXPECT_EQ(out, R"("queued""running""finalizing""waiting_conflict""completed""failed""cancelled""skipped")");
  out.clear();
  write_transfer_direction(out, TransferDirection::Upload);
  write_transfer_direction(out, TransferDirection::Download);
  for (int k = 0; k <= static_cast<int>(EntryKind::Other); ++k) write_entry_kind(out, static_cast<EntryKind>(k));
  EXPECT_EQ(out, R"("upload""download""file""directory""symlink""other")");
}

// Trace: the task at 1709279999 comes first; the two at 1709280000.0 are ordered by id, 002 before
// 0a0; the one at .5 seconds comes last, whatever its id.
TEST(TransferRecords, SnapshotOrderIsCreationTextThenIdBytes) {
  std::vector<TransferTask> tasks{
      task("00000000-0000-4000-8000-000000000003", {1709280000, 500'000'000}),
      task("00000000-0000-4000-8000-0000000000a0", {1709280000, 0}),
      task("00000000-0000-4000-8000-000000000002", {1709280000, 0}),
      task("00000000-0000-4000-8000-000000000001", {1709279999, 0}),
  };
  sort_transfer_snapshot(tasks);
  std::vector<std::string> ids;
  // substr(24) keeps the last group of the hyphenated id, its final 12 hex digits.
  for (const auto& t : tasks) ids.push_back(t.id.to_string().substr(24));
  EXPECT_EQ(ids, (std::vector<std::string>{"000000000001", "000000000002", "0000000000a0", "000000000003"}));
}
