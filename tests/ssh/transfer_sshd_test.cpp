// Whole uploads and downloads against a real OpenSSH server: commits, conflicts, cancellation,
// changed sources, a server that dies, servers without the extensions, and a 1 GiB round trip.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include "ssh/remote_folder.hpp"
#include "ssh/session_harness.hpp"
#include "ssh/transfer/worker.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace testing_support;
using records::SshAuth;
using ssh::transfer::TransferDirection;
using ssh::transfer::TransferItem;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& data, mode_t mode = 0644) {
  // chmod after writing sets the exact mode, whatever the umask did when the file was created.
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
mode_t mode_of(const fs::path& p) {
  // lstat reports a link's own mode. The zeroed stat makes a failed call yield 0, and the mask
  // keeps only the permission bits.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}
// Names in `dir` that start with `prefix` (temporary files left behind).
size_t count_prefixed(const fs::path& dir, const std::string& prefix) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(prefix) ? 1 : 0;
  return n;
}
// A file of `size` bytes whose content is not one repeated block.
void write_pattern(const fs::path& p, uint64_t size, uint32_t seed = 1) {
  // Each 65536-word block is refilled from the generator, so each 512 KiB block differs. The last
  // block is cut to what remains: a 5 MiB file writes ten full blocks.
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 16);
  for (uint64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    const auto n = std::min<uint64_t>(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}
std::string sha256_of(const fs::path& p) {
  // Keeps the 64 hex digits that sha256sum prints before the file name. A short read or a failed
  // popen gives an empty string, and the zeroed 65th byte ends the string.
  std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[65] = {};
  if (f) {
    if (std::fread(buf, 1, 64, f) != 64) buf[0] = 0;
    ::pclose(f);
  }
  return buf;
}

TransferItem upload_item(const fs::path& local, const std::string& remote, bool overwrite = false) {
  // Field order is source, target, local path, direction, overwrite, directory flag. An upload
  // reads from the local path, and the directory flag comes from the disk.
  return {local.string(), remote, local, TransferDirection::Upload, overwrite, fs::is_directory(local)};
}
TransferItem download_item(const std::string& remote, const fs::path& local, bool folder = false) {
  // A download reads from the remote path and writes to `local`. Whether it is a folder is stated
  // by the caller, because the remote side cannot be checked here.
  return {remote, local.string(), local, TransferDirection::Download, false, folder};
}

// A session whose SFTP side is ready, and tasks queued on it as the start command queues them.
struct TransferDriver {
  SessionHarness& h;
  SessionHarness::Session s;

  explicit TransferDriver(SessionHarness& harness, const Sshd& server) : h(harness) {
    // Connects with password auth, then polls up to 200 times at 25 ms (five seconds) for the SFTP
    // client state, since runs are started with it.
    s = h.connect(h.save(server.port(), SshAuth::Password), Sshd::kPassword);
    EXPECT_GE(s.events->wait_state("connected"), 0);
    for (int i = 0; i < 200 && !sftp(); ++i) std::this_thread::sleep_for(25ms);
  }
  ~TransferDriver() {
    (void)h.command(s, "ssh_disconnect");
    s.events->wait_state("closed", 10s);
  }
  core::Uuid session() const { return core::Uuid::parse(s.id).value(); }
  std::shared_ptr<ssh::sftp::SftpClientState> sftp() const {
    auto found = h.app.state()->sftp_sessions->find(session());
    // Null while the session has no SFTP state.
    return found ? found->state : nullptr;
  }

  // Inserts all items in one call, so they share a batch, under the tool-ssh window's owner. It
  // then starts one run per id with the matching item and returns the ids as strings for snapshot
  // lookups.
  std::vector<std::string> queue(std::vector<TransferItem> items) {
    auto& state = *h.app.state();
    const auto owner = state.owner_id_for_window("tool-ssh");
    auto ids = run(ssh::transfer::insert_transfer_tasks(state.transfers, owner, session(), items));
    EXPECT_TRUE(ids.ok());
    std::vector<std::string> out;
    if (!ids.ok()) return out;
    for (size_t i = 0; i < ids->size(); ++i) {
      ssh::transfer::start_transfer_run(state.transfers, sftp(), owner, session(), (*ids)[i], items[i]);
      out.push_back((*ids)[i].to_string());
    }
    return out;
  }
  std::string queue_one(TransferItem item) { return queue({std::move(item)}).at(0); }

  Value snapshot() {
    auto r = h.command(s, "ssh_transfer_snapshot");
    EXPECT_TRUE(r.ok) << r.json;
    return core::json::parse(r.json).value();
  }
  Value task(const std::string& id) {
    // Linear scan of the snapshot; a null Value means the id is absent.
    for (const auto& t : snapshot()) {
      if (t["id"] == id) return t;
    }
    return Value();
  }
  // The task once `pred` holds for it (or as it stands after `limit`).
  template <class P>
  Value wait(const std::string& id, P pred, std::chrono::milliseconds limit = 30s) {
    // Polls every 10 ms. On timeout it returns the last reading, which may be null, so the
    // caller's expectation shows the state the task was in.
    const auto end = std::chrono::steady_clock::now() + limit;
    Value t;
    do {
      t = task(id);
      if (!t.is_null() && pred(t)) return t;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return t;
  }
  // The task once it stopped: finished, or waiting for a conflict answer.
  Value settled(const std::string& id, std::chrono::milliseconds limit = 30s) {
    // Counts waiting_conflict as stopped, since it waits for an answer and not for I/O.
    return wait(id, [](const Value& t) {
      const auto st = t["status"].get<std::string>();
      return st != "queued" && st != "running" && st != "finalizing";
    }, limit);
  }
  Value moving(const std::string& id) {
    // Waits until some bytes have moved, so a cancel or a fault lands in the middle of the copy.
    return wait(id, [](const Value& t) { return t["transferred_bytes"].get<uint64_t>() > 0; });
  }
  app::Reply command(const std::string& name, Value args) { return h.command(s, name, std::move(args)); }
};

class Transfers : public SshdSuite {};

TEST_F(Transfers, RoundTripKeepsContentAndModesAndLeavesNoTemporaryFiles) {
  TransferDriver d(h, *sshd);
  RemoteFolder remote;
  TempDir local;
  // Mode 0751 is checked on the target. The target sits two missing folders deep, so the upload
  // has to create the parents.
  write_file(local.path() / "up.bin", std::string(100'000, 'u'), 0751);
  const std::string target = remote.path().string() + "/made/deeper/up.bin";
  auto up = d.settled(d.queue_one(upload_item(local.path() / "up.bin", target)));
  EXPECT_EQ(up["status"], "completed") << up.dump();
  EXPECT_EQ(up["transferred_bytes"], 100'000);
  EXPECT_EQ(up["total_bytes"], 100'000);
  EXPECT_EQ(read_file(target), std::string(100'000, 'u'));
  EXPECT_EQ(mode_of(target), 0751u);
  EXPECT_EQ(count_prefixed(remote.path() / "made" / "deeper", ".pelda-upload-"), 0u);

  write_file(remote.path() / "down.bin", "remote bytes", 0640);
  write_file(remote.path() / "empty", "", 0600);
  remote.own();
  const auto dl = local.path() / "dl";
  // The folder item comes first, then two files inside it. The empty file checks that a
  // zero-length download still creates its target.
  auto ids = d.queue({download_item(remote.path().string(), dl / remote.path().filename(), true),
                      download_item(remote.path().string() + "/down.bin", dl / remote.path().filename() / "down.bin"),
                      download_item(remote.path().string() + "/empty", dl / remote.path().filename() / "empty")});
  for (const auto& id : ids) EXPECT_EQ(d.settled(id)["status"], "completed") << d.task(id).dump();
  const auto got = dl / remote.path().filename();
  EXPECT_EQ(read_file(got / "down.bin"), "remote bytes");
  EXPECT_EQ(mode_of(got / "down.bin"), 0640u);
  EXPECT_TRUE(fs::exists(got / "empty"));
  EXPECT_EQ(fs::file_size(got / "empty"), 0u);
  EXPECT_EQ(count_prefixed(got, ".pelda-download-"), 0u);
}

TEST_F(Transfers, ConflictsFollowTheAnswersAndTheBatchDecision) {
  TransferDriver d(h, *sshd);
  RemoteFolder remote;
  TempDir local;
  for (const char* n : {"a", "b", "c", "d"}) write_file(remote.path() / n, std::string("new ") + n);
  remote.own();
  for (const char* n : {"a", "b", "c", "d"}) write_file(local.path() / n, std::string("old ") + n);
  auto item = [&](const char* n) { return download_item(remote.path().string() + "/" + n, local.path() / n); };

  // Each download targets an existing local file, so each stops for an answer and does not
  // overwrite.
  auto ids = d.queue({item("a"), item("b"), item("c")});
  for (const auto& id : ids) {
    auto t = d.settled(id);
    EXPECT_EQ(t["status"], "waiting_conflict");
    EXPECT_EQ(t["error_code"], "conflict");
    EXPECT_EQ(t["error"], "目标文件已存在");
  }
  // Skip keeps the error; the old file stays.
  ASSERT_TRUE(d.command("ssh_skip_transfer_conflict", {{"taskId", ids[0]}}).ok);
  EXPECT_EQ(d.task(ids[0])["status"], "skipped");
  EXPECT_EQ(d.task(ids[0])["error_code"], "conflict");
  // A skipped task is finished, so skipping it again is refused.
  EXPECT_EQ(code_of(d.command("ssh_skip_transfer_conflict", {{"taskId", ids[0]}})), "task_closed");
  EXPECT_EQ(read_file(local.path() / "a"), "old a");
  // Overwrite for the batch: both waiting tasks run again and replace their files.
  ASSERT_TRUE(d.command("ssh_resolve_transfer_conflict",
                        {{"taskId", ids[1]}, {"overwrite", true}, {"applyBatch", true}}).ok);
  for (size_t i : {1u, 2u}) EXPECT_EQ(d.settled(ids[i])["status"], "completed");
  EXPECT_EQ(read_file(local.path() / "b"), "new b");
  EXPECT_EQ(read_file(local.path() / "c"), "new c");

  // Retry with overwrite makes a new task; the retried one keeps waiting.
  auto waiting = d.queue_one(item("d"));
  EXPECT_EQ(d.settled(waiting)["status"], "waiting_conflict");
  auto retry = d.command("ssh_retry_transfer", {{"taskId", waiting}, {"overwrite", true}});
  ASSERT_TRUE(retry.ok) << retry.json;
  // The retry replies with the new task id as a JSON string.
  auto fresh = core::json::parse(retry.json).value().get<std::string>();
  EXPECT_EQ(d.settled(fresh)["status"], "completed");
  EXPECT_EQ(read_file(local.path() / "d"), "new d");
  EXPECT_EQ(d.task(waiting)["status"], "waiting_conflict");
  // A completed task cannot be retried.
  auto completed_retry = d.command("ssh_retry_transfer", {{"taskId", fresh}, {"overwrite", false}});
  EXPECT_EQ(code_of(completed_retry), "task_closed");

  // An upload onto an existing remote file, then replaced by posix-rename.
  write_file(local.path() / "up", "uploaded");
  write_file(remote.path() / "up", "remote old");
  remote.own();
  auto up = d.queue_one(upload_item(local.path() / "up", remote.path().string() + "/up"));
  EXPECT_EQ(d.settled(up)["status"], "waiting_conflict");
  ASSERT_TRUE(d.command("ssh_resolve_transfer_conflict", {{"taskId", up}, {"overwrite", true}, {"applyBatch", false}}).ok);
  EXPECT_EQ(d.settled(up)["status"], "completed");
  EXPECT_EQ(read_file(remote.path() / "up"), "uploaded");
  EXPECT_EQ(count_prefixed(remote.path(), ".pelda-upload-"), 0u);

  // Refusals of the frame, before any change.
  EXPECT_EQ(code_of(d.command("ssh_cancel_transfer", {{"taskId", "abc"}})), "config");
  EXPECT_EQ(code_of(d.command("ssh_cancel_transfer", {{"taskId", core::Uuid::new_v4().to_string()}})), "unknown_task");
  auto other = h.call("ssh_cancel_transfer", {{"taskId", waiting}}, nullptr, "main");
  EXPECT_EQ(code_of(other), "config");
  auto other_session = h.call("ssh_skip_transfer_conflict",
                              {{"sessionId", core::Uuid::new_v4().to_string()}, {"taskId", waiting}});
  EXPECT_EQ(code_of(other_session), "wrong_session");
}

TEST_F(Transfers, TwoRunAtOnceAndCancelLeavesNothingBehind) {
  TransferDriver d(h, *sshd);
  RemoteFolder remote;
  TempDir local;
  std::vector<TransferItem> items;
  for (int i = 0; i < 3; ++i) {
    const auto p = local.path() / ("big" + std::to_string(i));
    // Three 256 MiB uploads against two permits. The loop polls for up to five seconds and fails
    // at once if more than two are ever running.
    write_pattern(p, 256ull << 20, i);
    items.push_back(upload_item(p, remote.path().string() + "/big" + std::to_string(i)));
  }
  auto ids = d.queue(items);
  int running = 0, queued = 0;
  for (int i = 0; i < 500; ++i) {
    running = queued = 0;
    for (const auto& t : d.snapshot()) {
      running += t["status"] == "running";
      queued += t["status"] == "queued";
    }
    ASSERT_LE(running, 2);
    if (running == 2 && queued == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(running, 2);
  EXPECT_EQ(queued, 1);

  // The queued one first, so that it never starts; the running ones right after, well before a
  // fast machine could finish 256 MiB.
  for (const auto& id : {ids[2], ids[0], ids[1]}) {
    // Each running upload is cancelled only after bytes have moved, so its temporary file exists
    // when the cancel arrives.
    if (id != ids[2]) d.moving(id);
    auto r = d.command("ssh_cancel_transfer", {{"taskId", id}});
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(d.task(id)["status"], "cancelled");
  }
  // A task that is already cancelled refuses a second cancel.
  EXPECT_EQ(code_of(d.command("ssh_cancel_transfer", {{"taskId", ids[0]}})), "task_closed");
  // The runs notice at their next chunk and remove their temporary files.
  bool clean = false;
  for (int i = 0; i < 500 && !clean; ++i) {
    clean = count_prefixed(remote.path(), ".pelda-upload-") == 0;
    if (!clean) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(clean);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(remote.path() / ("big" + std::to_string(i))));
  // A run gives its permit back after it has removed its temporary file.
  auto& permits = *h.app.state()->transfers.transfer_permits;
  // Up to five seconds for both permits to return.
  for (int i = 0; i < 500 && permits.available() != 2u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(permits.available(), 2u);
}

TEST_F(Transfers, DisconnectingWaitsForUploadsToRemoveTheirTemporaryFiles) {
  RemoteFolder remote;
  TempDir local;
  write_pattern(local.path() / "big", 256ull << 20);
  std::string id;
  Value last;
  {
    TransferDriver d(h, *sshd);
    id = d.queue_one(upload_item(local.path() / "big", remote.path().string() + "/big"));
    d.moving(id);
    ASSERT_EQ(count_prefixed(remote.path(), ".pelda-upload-"), 1u);
    // The upload is mid-copy with one temporary file present. Closing the session has to cancel it
    // with the cancelled code and remove that file before the task's final state is read.
    ASSERT_TRUE(d.command("ssh_disconnect", Value::object()).ok);
    EXPECT_GE(d.s.events->wait_state("closed", 15s), 0);
    last = d.task(id);
  }
  EXPECT_EQ(last["status"], "cancelled");
  EXPECT_EQ(last["error_code"], "cancelled") << last.dump();
  EXPECT_EQ(count_prefixed(remote.path(), ".pelda-upload-"), 0u);
  EXPECT_FALSE(fs::exists(remote.path() / "big"));
}

TEST_F(Transfers, ASourceThatChangesDuringTheCopyFailsTheTask) {
  TransferDriver d(h, *sshd);
  RemoteFolder remote;
  TempDir local;
  write_pattern(local.path() / "grows", 128ull << 20);
  auto up = d.queue_one(upload_item(local.path() / "grows", remote.path().string() + "/grows"));
  d.moving(up);
  // Appends four bytes after the copy has started, so the source's size no longer matches.
  std::ofstream(local.path() / "grows", std::ios::app) << "more";
  auto t = d.settled(up);
  EXPECT_EQ(t["status"], "failed");
  EXPECT_EQ(t["error_code"], "source_changed");
  EXPECT_FALSE(fs::exists(remote.path() / "grows"));
  EXPECT_EQ(count_prefixed(remote.path(), ".pelda-upload-"), 0u);

  // Rewritten at the same size while it is read: only the modification time tells.
  const auto src = remote.path() / "same-size";
  write_pattern(src, 128ull << 20);
  remote.own();
  // Backdates both times to a fixed instant, so writing one byte afterwards moves the modification
  // time even on a fast run.
  struct utimbuf past {1'500'000'000, 1'500'000'000};
  ::utime(src.c_str(), &past);
  auto down = d.queue_one(download_item(src.string(), local.path() / "same-size"));
  d.moving(down);
  {
    std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f << "X";
  }
  t = d.settled(down);
  EXPECT_EQ(t["error_code"], "source_changed") << t.dump();
  EXPECT_FALSE(fs::exists(local.path() / "same-size"));
  EXPECT_EQ(count_prefixed(local.path(), ".pelda-download-"), 0u);
}

// A local write that fails part way (the file-size limit stands in for a full disk) while blocks
// are written behind the reads: the task fails, and neither target nor temporary file is left.
TEST_F(Transfers, ALocalWriteFailingMidDownloadLeavesNothingBehind) {
  TransferDriver d(h, *sshd);
  RemoteFolder remote;
  TempDir local;
  // 5 MiB to download against a limit of 5<<19 = 2.5 MiB, so local writes start failing halfway
  // through.
  write_pattern(remote.path() / "big", 5ull << 20);
  remote.own();
  struct FileSizeLimit {
    rlimit old{};
    void (*old_handler)(int);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the test
    // process. The destructor restores both the limit and the old handler.
    explicit FileSizeLimit(rlim_t bytes) : old_handler(std::signal(SIGXFSZ, SIG_IGN)) {
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit l{bytes, old.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, old_handler);
    }
  };
  Value t;
  {
    // The limit applies to the whole process, so it is lifted before the file checks below.
    FileSizeLimit limit(5ull << 19);
    t = d.settled(d.queue_one(download_item(remote.path().string() + "/big", local.path() / "big")));
  }
  EXPECT_EQ(t["status"], "failed");
  EXPECT_EQ(t["error_code"], "local_io") << t.dump();
  EXPECT_FALSE(fs::exists(local.path() / "big"));
  EXPECT_EQ(count_prefixed(local.path(), ".pelda-download-"), 0u);
}

// Servers of their own: a killed one, and ones behind the fault relay.
TEST(TransferFaults, AKilledServerFailsTheDownloadWithoutAPartialTarget) {
  // Its own server, so killing it leaves the suite's shared server alone.
  Sshd server;
  SessionHarness h;
  h.trust(server);
  RemoteFolder remote;
  TempDir local;
  write_pattern(remote.path() / "f", 256ull << 20);
  remote.own();
  std::string id;
  {
    TransferDriver d(h, server);
    id = d.queue_one(download_item(remote.path().string() + "/f", local.path() / "f"));
    d.moving(id);
    // The session processes are killed mid-download and the server is stopped, so the client loses
    // its channel rather than getting a clean close.
    for (pid_t p : server.session_pids()) ::kill(p, SIGKILL);
    server.stop();
    auto t = d.settled(id);
    EXPECT_EQ(t["status"], "failed");
    EXPECT_EQ(t["error_code"], "remote_io") << t.dump();
  }
  EXPECT_FALSE(fs::exists(local.path() / "f"));
  EXPECT_EQ(count_prefixed(local.path(), ".pelda-download-"), 0u);
}

struct RelayCase {
  const char* mode;
  bool target_exists;
  bool overwrite;
  const char* code;
};

TEST(TransferFaults, CommitsOnServersWithoutTheExtensionsOrWithoutRemoval) {
  const RelayCase cases[] = {
      {"no-extensions", false, false, "unsupported_commit"},
      {"no-extensions", false, true, "unsupported_commit"},  // nothing to replace: still a hard link
      {"no-extensions", true, true, "unsupported_overwrite"},
      {"refuse-remove", false, false, "residual_temp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.overwrite ? " overwrite" : ""));
    // Each case starts a fresh server that reaches SFTP through the relay in the given mode.
    Sshd server(SshdOptions{"ed25519", {}, std::string(PELDA_SFTP_RELAY) + " " + c.mode});
    SessionHarness h;
    h.trust(server);
    RemoteFolder remote;
    TempDir local;
    write_file(local.path() / "f", "payload");
    if (c.target_exists) write_file(remote.path() / "f", "kept");
    remote.own();
    TransferDriver d(h, server);
    // Trace: no-extensions without a target gives unsupported_commit, with or without overwrite.
    // no-extensions over an existing target with overwrite gives unsupported_overwrite and keeps
    // the old content. refuse-remove gives residual_temp.
    auto t = d.settled(d.queue_one(upload_item(local.path() / "f", remote.path().string() + "/f", c.overwrite)));
    EXPECT_EQ(t["status"], "failed");
    EXPECT_EQ(t["error_code"], c.code) << t.dump();
    if (c.target_exists) { EXPECT_EQ(read_file(remote.path() / "f"), "kept"); }
    // When removal is refused, the error names the temporary path and exactly one temporary file
    // is left. In every other case none is left, and the target exists only if it existed before.
    if (std::string(c.code) == "residual_temp") {
      const auto text = t["error"].get<std::string>();
      EXPECT_TRUE(text.starts_with("临时文件清理失败：" + remote.path().string() + "/.pelda-upload-")) << text;
      EXPECT_EQ(count_prefixed(remote.path(), ".pelda-upload-"), 1u);
    } else {
      EXPECT_EQ(count_prefixed(remote.path(), ".pelda-upload-"), 0u);
      EXPECT_EQ(fs::exists(remote.path() / "f"), c.target_exists);
    }
  }
}

TEST_F(Transfers, OneGibRoundTripKeepsEveryByte) {
  TransferDriver d(h, *sshd);
  RemoteFolder remote;
  TempDir local;
  const uint64_t size = 1ull << 30;
  // Seed 99 gives content different from the other tests' files. Each direction gets up to 120
  // seconds.
  write_pattern(local.path() / "gib", size, 99);
  const auto started = std::chrono::steady_clock::now();
  auto up = d.settled(d.queue_one(upload_item(local.path() / "gib", remote.path().string() + "/gib")), 120s);
  ASSERT_EQ(up["status"], "completed") << up.dump();
  remote.own();
  const auto uploaded = std::chrono::steady_clock::now();
  auto down = d.settled(d.queue_one(download_item(remote.path().string() + "/gib", local.path() / "back" / "gib")), 120s);
  ASSERT_EQ(down["status"], "completed") << down.dump();
  EXPECT_EQ(down["transferred_bytes"], size);
  const auto took = std::chrono::steady_clock::now() - started;
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // The download time is the total minus the upload time.
  std::cout << "1 GiB up in " << ms(uploaded - started) << " ms, down in " << ms(took - (uploaded - started))
            << " ms\n";
  const auto original = sha256_of(local.path() / "gib");
  // Checking for 64 digits makes sure sha256sum really ran, since two empty strings would compare
  // equal.
  EXPECT_EQ(original.size(), 64u);
  EXPECT_EQ(sha256_of(remote.path() / "gib"), original);
  EXPECT_EQ(sha256_of(local.path() / "back" / "gib"), original);
}

}  // namespace
