// Starting transfers from a selection through the dispatcher against a real OpenSSH server: the
// plan (order, fields, limits, refusals) and the ids, not the bytes moved afterwards.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "ssh/session_harness.hpp"
#include "support/temp_dir.hpp"

using namespace testing_support;
using records::SshAuth;
namespace fs = std::filesystem;

namespace {

// Returns "ok" on success, otherwise the reply's "code" field. Raw reply text is returned when the
// reply is not a JSON object, so odd failures still show in assertions.
std::string code_of(const app::Reply& r) {
  if (r.ok) return "ok";
  auto v = core::json::parse(r.json);
  return v.ok() && v->is_object() ? (*v)["code"].get<std::string>() : r.json;
}

// A folder the server's user may read and write.
struct RemoteTree {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  // Only the root gets full permissions. Folders that file() creates below it get the default
  // mode.
  RemoteTree() { fs::permissions(root, fs::perms::all); }
  // Creates any missing parent folders, then writes the four bytes "data".
  void file(const fs::path& rel) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "data";
  }
  // An empty rel returns the root itself, which serves as the remote folder for top-level names.
  std::string path(const std::string& rel = "") const { return rel.empty() ? root.string() : (root / rel).string(); }
};

class StartTransfer : public SshdSuite {
 protected:
  // Disconnects every session opened through ready_session. It waits up to 10 s for each to report
  // closed, so none outlives its test.
  void TearDown() override {
    for (auto& s : opened) {
      (void)h.command(s, "ssh_disconnect");
      s.events->wait_state("closed", 10s);
    }
  }

  // Connecting is not enough, because SFTP may still be starting. A harmless rename with an empty
  // old name is retried every 25 ms, up to 200 times (about 5 s), until the reply is anything but
  // sftp_not_ready. The session is returned even if the retries run out.
  SessionHarness::Session ready_session() {
    auto s = h.connect(h.save(sshd->port(), SshAuth::Password), Sshd::kPassword);
    EXPECT_GE(s.events->wait_state("connected"), 0);
    for (int i = 0; i < 200; ++i) {
      auto r = h.command(s, "ssh_rename", {{"parent", "/"}, {"oldName", ""}, {"newName", "x"}});
      if (code_of(r) != "sftp_not_ready") break;
      std::this_thread::sleep_for(25ms);
    }
    opened.push_back(s);
    return s;
  }

  // The reply of a selection command is a JSON string holding the selection id. A failed call
  // records a test failure and returns "".
  std::string selection(const SessionHarness::Session& s, const std::string& command, Value args) {
    auto r = h.command(s, command, std::move(args));
    EXPECT_TRUE(r.ok) << r.json;
    return r.ok ? core::json::parse(r.json).value().get<std::string>() : "";
  }
  // Makes a fresh download selection for each start, since the tests expect a selection to be used
  // up once a transfer starts.
  std::string download_selection(const SessionHarness::Session& s) {
    return selection(s, "ssh_select_local_download_directory", {{"directory", local.path().string()}});
  }

  app::Reply start(const SessionHarness::Session& s, const std::string& sel, const std::string& remote,
                   Value names) {
    return h.command(s, "ssh_start_transfer", {{"selectionId", sel}, {"remoteDirectory", remote}, {"remoteNames", names}});
  }
  // A refused reply gives an empty list, so size assertions also catch refusals.
  std::vector<std::string> ids_of(const app::Reply& r) {
    std::vector<std::string> out;
    if (!r.ok) return out;
    Value list = core::json::parse(r.json).value();
    for (const auto& v : list) out.push_back(v.get<std::string>());
    return out;
  }
  // Takes the state lock before reading the table and returns a copy of the task.
  records::TransferTask task(const std::string& id) {
    auto& st = *h.app.state()->transfers.state;
    auto held = run_lock(st);
    return st.value.tasks.at(core::Uuid::parse(id).value()).task;
  }
  size_t task_count() { return h.app.state()->transfers.state->value.tasks.size(); }

  // Waits for the transfer-state lock from the test's thread.
  static core::async::AsyncMutex::Lock run_lock(ssh::transfer::SharedTransferState& st) {
    for (;;) {
      if (st.lock.try_lock()) return core::async::AsyncMutex::Lock(&st.lock);
      std::this_thread::sleep_for(1ms);
    }
  }

  std::vector<SessionHarness::Session> opened;
  TempDir local;
};

TEST_F(StartTransfer, DownloadPlansFilesAndFoldersFolderFirst) {
  auto s = ready_session();
  RemoteTree r;
  r.file("f");
  r.file("dir/x");
  r.file("dir/y");
  const fs::path local_root = fs::canonical(local.path());

  // The trailing "/./" must be normalized away, since the source is expected to be exactly the
  // root plus "/f".
  auto one = ids_of(start(s, download_selection(s), r.path() + "/./", {"f"}));
  ASSERT_EQ(one.size(), 1u);
  auto t = task(one[0]);
  EXPECT_EQ(t.source, r.path("f"));
  EXPECT_EQ(t.target, (local_root / "f").string());
  EXPECT_EQ(t.direction, records::TransferDirection::Download);
  EXPECT_FALSE(t.is_directory);
  EXPECT_EQ(t.session_id.to_string(), s.id);

  // Naming a folder plans the folder itself first, then its two files. All three share one batch,
  // distinct from the earlier single-file batch.
  auto three = ids_of(start(s, download_selection(s), r.path(), {"dir"}));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(std::set<std::string>(three.begin(), three.end()).size(), 3u);
  EXPECT_EQ(task(three[0]).source, r.path("dir"));
  EXPECT_TRUE(task(three[0]).is_directory);
  std::set<std::string> sources;
  for (const auto& id : three) {
    EXPECT_EQ(task(id).batch_id, task(three[0]).batch_id);
    sources.insert(task(id).source);
  }
  EXPECT_EQ(sources, (std::set<std::string>{r.path("dir"), r.path("dir/x"), r.path("dir/y")}));
  EXPECT_NE(task(one[0]).batch_id, task(three[0]).batch_id);
}

TEST_F(StartTransfer, DownloadRefusalsQueueNothing) {
  auto s = ready_session();
  RemoteTree r;
  r.file("hundred/0");
  std::vector<std::string> hundred{"0"};
  for (int i = 1; i < 100; ++i) {
    r.file("hundred/" + std::to_string(i));
    hundred.push_back(std::to_string(i));
  }
  r.file("withlink/ok");
  fs::create_symlink(r.root / "hundred", r.root / "withlink" / "link");
  fs::create_directory_symlink(r.root / "hundred", r.root / "via-link");
  // Names are checked on the remote side too. "trailing." inside a named folder and "con.txt"
  // named directly are both refused as invalid_name.
  r.file("bad/trailing.");
  r.file("con.txt");
  fs::path deep = r.root / "deep";
  // "deep" followed by 65 nested "d" folders puts the last one at level 65, one beyond the limit.
  for (int i = 0; i < 65; ++i) deep /= "d";
  fs::create_directories(deep);

  const size_t before = task_count();
  auto with_101 = hundred;
  with_101.push_back("extra");
  struct Case {
    std::string remote;
    std::vector<std::string> names;
    std::string code;
  } cases[] = {
      {r.path(), {}, "batch_limit"},
      {r.path("hundred"), with_101, "batch_limit"},
      {r.path(), {"withlink"}, "unsupported_remote_type"},
      {r.path("via-link"), {"0"}, "unsupported_remote_type"},
      {r.path(), {"bad"}, "invalid_name"},
      {r.path(), {"con.txt"}, "invalid_name"},
      {r.path(), {"missing"}, "remote_io"},
      {r.path(), {"deep"}, "tree_limit"},
      {"relative/path", {"f"}, "invalid_path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(start(s, download_selection(s), c.remote, c.names)), c.code) << c.remote;
  }
  // The task count is unchanged, so no refused call queued any task.
  EXPECT_EQ(task_count(), before);
  // 64 levels below a named folder are planned; the 65th fails the call (case above).
  fs::remove(deep);
  // With the deepest folder removed, the result is "deep" plus 64 nested folders, which gives 65
  // tasks.
  EXPECT_EQ(ids_of(start(s, download_selection(s), r.path(), {"deep"})).size(), 65u);
  // Exactly 100 names are accepted.
  EXPECT_EQ(ids_of(start(s, download_selection(s), r.path("hundred"), hundred)).size(), 100u);
}

TEST_F(StartTransfer, SelectionsAreUsedUpAndBelongToTheirSession) {
  auto s = ready_session();
  auto other = ready_session();
  RemoteTree r;
  std::ofstream(local.path() / "a.txt") << "a";
  auto upload = [&](const SessionHarness::Session& owner) {
    return selection(owner, "ssh_select_local_upload", {{"directory", local.path().string()}, {"names", {"a.txt"}}});
  };
  // A refused remote folder leaves the selection usable.
  auto sel = upload(s);
  // The refusal of a relative remote folder comes before the selection is consumed, so the same id
  // is used again below.
  EXPECT_EQ(code_of(start(s, sel, "relative", Value::array())), "invalid_path");
  // Names with an upload selection use it up.
  EXPECT_EQ(code_of(start(s, sel, r.path(), {"x"})), "invalid_selection");
  EXPECT_EQ(code_of(start(s, sel, r.path(), Value::array())), "invalid_selection");

  auto theirs = upload(s);
  // Another session is refused without consuming the selection, so its own session can still use
  // it.
  EXPECT_EQ(code_of(start(other, theirs, r.path(), Value::array())), "wrong_session");
  auto ids = ids_of(start(s, theirs, r.path(), Value::array()));
  ASSERT_EQ(ids.size(), 1u);
  auto t = task(ids[0]);
  EXPECT_EQ(t.direction, records::TransferDirection::Upload);
  EXPECT_EQ(t.source, (fs::canonical(local.path()) / "a.txt").string());
  EXPECT_EQ(t.target, r.path("a.txt"));
  // A successful start uses the selection up.
  EXPECT_EQ(code_of(start(s, theirs, r.path(), Value::array())), "invalid_selection");
  EXPECT_EQ(code_of(start(s, "not-a-uuid", r.path(), Value::array())), "config");

  // The argument decoding refuses a names value that is not a list of texts.
  auto bad = h.command(s, "ssh_start_transfer",
                       {{"selectionId", upload(s)}, {"remoteDirectory", r.path()}, {"remoteNames", "a.txt"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("remoteNames"), std::string::npos) << bad.json;
}

// The planned tasks reach their runs: a file goes up and comes back down byte for byte.
TEST_F(StartTransfer, PlannedTasksAreCarriedOutByTheirRuns) {
  auto s = ready_session();
  RemoteTree r;
  std::ofstream(local.path() / "up.txt") << "round trip";
  // Polls the snapshot every 25 ms, up to 400 times (about 10 s). It counts only the given ids and
  // flags any that reach "failed". It returns true once all of them are completed.
  auto wait_completed = [&](const std::vector<std::string>& ids) {
    for (int i = 0; i < 400; ++i) {
      auto snap = h.command(s, "ssh_transfer_snapshot");
      EXPECT_TRUE(snap.ok) << snap.json;
      size_t done = 0;
      Value tasks = core::json::parse(snap.json).value();
      for (const auto& t : tasks) {
        if (std::find(ids.begin(), ids.end(), t["id"].get<std::string>()) == ids.end()) continue;
        EXPECT_NE(t["status"], "failed") << t.dump();
        done += t["status"] == "completed" ? 1 : 0;
      }
      if (done == ids.size()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  auto up = ids_of(start(s, selection(s, "ssh_select_local_upload", {{"directory", local.path().string()}, {"names", {"up.txt"}}}),
                         r.path(), Value::array()));
  ASSERT_EQ(up.size(), 1u);
  ASSERT_TRUE(wait_completed(up));
  TempDir back;
  // The download goes into a separate empty folder, so the file read back can only come from the
  // remote copy.
  auto down = ids_of(start(s, selection(s, "ssh_select_local_download_directory", {{"directory", back.path().string()}}),
                           r.path(), {"up.txt"}));
  ASSERT_EQ(down.size(), 1u);
  ASSERT_TRUE(wait_completed(down));
  std::ifstream in(back.path() / "up.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "round trip");
}

}  // namespace
