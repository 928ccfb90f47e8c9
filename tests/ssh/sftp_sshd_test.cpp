// The SFTP side of a terminal session against a real OpenSSH server, through the dispatcher.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <sys/stat.h>

#include <fstream>
#include <numeric>
#include <set>
#include <thread>

#include "ssh/remote_folder.hpp"
#include "ssh/session_harness.hpp"
#include "support/temp_dir.hpp"

using namespace testing_support;
using records::SshAuth;
namespace fs = std::filesystem;

namespace {

// Sessions against the suite's sshd; each one made by ready_session is recorded so TearDown can
// end it.
class SftpSessions : public SshdSuite {
 protected:
  // The harness checks that every connection is released, so every session is ended here.
  void TearDown() override {
    // Replies are ignored and each close is awaited for at most 10s, so a session that already
    // failed or closed does not keep the others from being ended.
    for (auto& s : opened) {
      (void)h.command(s, "ssh_disconnect");
      s.events->wait_state("closed", 10s);
    }
  }

  // A connected session whose SFTP side answers (an invalid name is refused only once it is ready).
  SessionHarness::Session ready_session(Sshd& server) {
    auto s = h.connect(h.save(server.port(), SshAuth::Password), Sshd::kPassword);
    EXPECT_GE(s.events->wait_state("connected"), 0);
    // At most 200 tries 25ms apart, about 5s; if the side never becomes ready the session is still
    // returned and later commands see sftp_not_ready.
    for (int i = 0; i < 200; ++i) {
      auto r = rename(s, "/", "", "x");
      if (code_of(r) != "sftp_not_ready") break;
      std::this_thread::sleep_for(25ms);
    }
    opened.push_back(s);
    return s;
  }
  std::vector<SessionHarness::Session> opened;
  app::Reply rename(const SessionHarness::Session& s, const std::string& parent, const std::string& from,
                    const std::string& to) {
    return h.command(s, "ssh_rename", {{"parent", parent}, {"oldName", from}, {"newName", to}});
  }
  app::Reply mkdir(const SessionHarness::Session& s, const std::string& parent, const std::string& name) {
    return h.command(s, "ssh_make_directory", {{"parent", parent}, {"name", name}});
  }

  app::Reply list(const SessionHarness::Session& s, const std::string& path, std::optional<std::string> cursor = {}) {
    Value args = {{"path", path}};
    if (cursor) args["cursor"] = *cursor;
    return h.command(s, "ssh_list_directory", args);
  }
  // Every page of a folder's listing.
  std::vector<Value> pages(const SessionHarness::Session& s, const std::string& path) {
    std::vector<Value> out;
    std::optional<std::string> cursor;
    // At most 100 pages; the loop stops on a failed reply or on a page whose next_cursor is null,
    // and each page's cursor is sent with the next request.
    for (int i = 0; i < 100; ++i) {
      auto r = list(s, path, cursor);
      EXPECT_TRUE(r.ok) << r.json;
      if (!r.ok) break;
      out.push_back(core::json::parse(r.json).value());
      if (out.back()["next_cursor"].is_null()) break;
      cursor = out.back()["next_cursor"].get<std::string>();
    }
    return out;
  }
};

void fill(const fs::path& dir, size_t n) {
  fs::create_directories(dir);
  for (size_t i = 0; i < n; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
}

TEST_F(SftpSessions, RenameAndMakeDirectory) {
  auto s = ready_session(*sshd);
  RemoteFolder f;
  const std::string base = f.path().string();
  EXPECT_EQ(code_of(rename(s, base, "", "x")), "invalid_path");

  // '/./sub/..' collapses to the base folder even though sub does not exist, so the parent is
  // normalized as text before the server sees it.
  ASSERT_EQ(code_of(mkdir(s, base + "/./sub/..", "made")), "ok");
  EXPECT_TRUE(fs::is_directory(f.path() / "made"));
  std::ofstream(f.path() / "file") << "data";
  fs::create_symlink("/nonexistent", f.path() / "dangling");
  // A dangling symlink counts as taken, so the existence check does not follow links.
  for (const char* taken : {"made", "file", "dangling"}) {
    EXPECT_EQ(code_of(mkdir(s, base, taken)), "conflict") << taken;
  }
  // Renaming onto itself or onto an existing entry is a conflict rather than an overwrite.
  EXPECT_EQ(code_of(rename(s, base, "file", "file")), "conflict");
  EXPECT_EQ(code_of(rename(s, base, "file", "made")), "conflict");

  ASSERT_EQ(code_of(rename(s, base, "file", "renamed \\ 名")), "ok");
  EXPECT_TRUE(fs::exists(f.path() / "renamed \\ 名"));
  EXPECT_FALSE(fs::exists(f.path() / "file"));

  // The server's refusals: a missing entry, a missing parent.
  EXPECT_EQ(code_of(rename(s, base, "missing", "free")), "sftp_operation");
  EXPECT_EQ(code_of(mkdir(s, base + "/no/such", "x")), "sftp_operation");

  auto bad = mkdir(s, "relative", "x");
  EXPECT_NE(bad.json.find("无效的远程路径"), std::string::npos) << bad.json;
  // With both a relative parent and a bad name, the name's error is reported, in the same order as
  // join_remote_path.
  auto both = rename(s, "relative", "a\tb", "x");
  EXPECT_NE(both.json.find("无效的远程文件名"), std::string::npos) << both.json;
}

TEST_F(SftpSessions, CommandsRefuseOtherWindowsAndUnknownSessions) {
  auto s = ready_session(*sshd);
  auto other = h.call("ssh_rename", {{"sessionId", s.id}, {"parent", "/"}, {"oldName", "a"}, {"newName", "b"}},
                      nullptr, "main");
  // A valid sessionId used on behalf of the window main, not the session's own window, is refused
  // with config.
  EXPECT_EQ(code_of(other), "config");
  // A well-formed but unknown id and an unparsable one are reported with different texts.
  auto unknown = h.call("ssh_make_directory",
                        {{"sessionId", core::Uuid::new_v4().to_string()}, {"parent", "/"}, {"name", "a"}});
  EXPECT_NE(unknown.json.find("SSH 会话不存在"), std::string::npos) << unknown.json;
  auto garbage = h.call("ssh_make_directory", {{"sessionId", "nope"}, {"parent", "/"}, {"name", "a"}});
  EXPECT_NE(garbage.json.find("无效的连接 ID"), std::string::npos) << garbage.json;
  auto missing = h.call("ssh_make_directory", {{"sessionId", s.id}, {"parent", "/"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("name"), std::string::npos) << missing.json;
}

TEST_F(SftpSessions, ListingPagesAndTheirCursors) {
  auto s = ready_session(*sshd);
  RemoteFolder f;
  fill(f.path() / "450", 450);
  fill(f.path() / "200", 200);
  fill(f.path() / "12000", 12000);
  const std::string base = f.path().string();

  // Pages hold 200 entries. A folder of exactly 200 yields a full page and then an empty one, and
  // the 12000-entry folder stops after 50 pages (10000 entries) with capped set on the last page.
  struct Case {
    std::string folder;
    std::vector<size_t> sizes;
    bool capped;
  } cases[] = {
      {"450", {200, 200, 50}, false},
      {"200", {200, 0}, false},
      {"12000", std::vector<size_t>(50, 200), true},
  };
  for (const auto& c : cases) {
    auto got = pages(s, base + "/" + c.folder + "/");
    ASSERT_EQ(got.size(), c.sizes.size()) << c.folder;
    std::set<std::string> names;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]["entries"].size(), c.sizes[i]) << c.folder << " page " << i;
      // canonical_path drops the trailing slash the request was sent with.
      EXPECT_EQ(got[i]["canonical_path"], base + "/" + c.folder);
      for (const auto& e : got[i]["entries"]) names.insert(e["name"].get<std::string>());
    }
    EXPECT_EQ(got.back()["capped"], c.capped) << c.folder;
    // The set removes duplicates, so this also shows that pages never repeat an entry and that at
    // most 10000 names come back.
    EXPECT_EQ(names.size(), std::min<size_t>(10000, std::accumulate(c.sizes.begin(), c.sizes.end(), size_t{0})));
    EXPECT_FALSE(names.count(".") || names.count(".."));
  }

  // A new listing makes the old cursor stale; so does another path for the same folder.
  auto first = core::json::parse(list(s, base + "/450").json).value();
  auto cursor = first["next_cursor"].get<std::string>();
  // A different spelling of the same folder keeps the cursor valid, since both normalize to one
  // path.
  EXPECT_EQ(code_of(list(s, base + "/450/../450/", cursor)), "ok");
  EXPECT_EQ(code_of(list(s, base, cursor)), "stale_cursor");
  ASSERT_TRUE(list(s, base + "/200").ok);
  // Listing another folder replaced the session's cursor state, so the cursor from the 450 listing
  // is now stale.
  EXPECT_EQ(code_of(list(s, base + "/450", cursor)), "stale_cursor");
  // An empty cursor string is a malformed argument (config), not a stale one.
  EXPECT_EQ(code_of(list(s, base + "/450", std::string(""))), "config");

  for (const char* bad : {"", "relative", "~x"}) EXPECT_EQ(code_of(list(s, bad)), "invalid_path") << bad;
  // 4097 bytes, one past the path limit.
  EXPECT_EQ(code_of(list(s, "/" + std::string(4096, 'a'))), "invalid_path");
  // A folder that cannot be opened reports sftp_read, not sftp_operation.
  EXPECT_EQ(code_of(list(s, base + "/missing")), "sftp_read");
}

TEST_F(SftpSessions, ListingEntryKindsAndTheStartingFolder) {
  auto s = ready_session(*sshd);
  RemoteFolder f;
  std::ofstream(f.path() / "file") << "12345";
  fs::create_directory(f.path() / "dir");
  fs::create_symlink("dir", f.path() / "link");
  ::mkfifo((f.path() / "fifo").c_str(), 0644);
  // Sets the file's time to the Unix epoch, which is reported in UTC with an explicit +00:00
  // offset.
  fs::last_write_time(f.path() / "file", fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{}));
  auto page = core::json::parse(list(s, f.path().string()).json).value();
  std::map<std::string, Value> by_name;
  for (const auto& e : page["entries"]) by_name[e["name"].get<std::string>()] = e;
  EXPECT_EQ(by_name["file"]["kind"], "file");
  EXPECT_EQ(by_name["file"]["size"], 5);
  EXPECT_EQ(by_name["file"]["modified_at"], "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(by_name["dir"]["kind"], "directory");
  // A symlink to a folder is reported as symlink, not directory, so kinds come from the entry
  // itself rather than its target; a FIFO falls under other.
  EXPECT_EQ(by_name["link"]["kind"], "symlink");
  EXPECT_EQ(by_name["fifo"]["kind"], "other");

  // The test user's starting folder is the root.
  for (const char* home : {"~", "."}) {
    auto r = list(s, home);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(core::json::parse(r.json).value()["canonical_path"], "/");
  }
  auto below = list(s, "~/" + f.path().relative_path().string());
  ASSERT_TRUE(below.ok) << below.json;
  EXPECT_EQ(core::json::parse(below.json).value()["canonical_path"], f.path().string());
}

TEST_F(SftpSessions, LocalListingNeedsAConnectedSessionOfTheWindow) {
  auto s = ready_session(*sshd);
  TempDir t;
  std::ofstream(t.path() / "x");
  // A null cursor is accepted as the first page.
  auto r = h.command(s, "ssh_list_local_directory", {{"path", t.path().string()}, {"cursor", nullptr}});
  ASSERT_TRUE(r.ok) << r.json;
  auto page = core::json::parse(r.json).value();
  EXPECT_EQ(page["entries"].size(), 1u);
  // Cursors must be non-negative integers: -1 and 1.5 are refused.
  EXPECT_FALSE(h.command(s, "ssh_list_local_directory", {{"cursor", -1}}).ok);
  EXPECT_FALSE(h.command(s, "ssh_list_local_directory", {{"cursor", 1.5}}).ok);
  auto unknown = h.call("ssh_list_local_directory", {{"sessionId", core::Uuid::new_v4().to_string()}});
  EXPECT_NE(unknown.json.find("SSH 会话不存在"), std::string::npos) << unknown.json;
  ASSERT_TRUE(h.command(s, "ssh_disconnect").ok);
  s.events->wait_state("closed");
  // Once the session is closed, even a local listing through it is refused.
  EXPECT_FALSE(h.command(s, "ssh_list_local_directory", {{"path", t.path().string()}}).ok);
}

TEST_F(SftpSessions, RemoteDeletion) {
  auto s = ready_session(*sshd);
  RemoteFolder f;
  const std::string base = f.path().string();
  // recursive is sent only when given, so the absent and the false case can both be tested.
  auto remove = [&](const std::string& name, std::optional<bool> recursive = std::nullopt) {
    Value args = {{"parent", base}, {"name", name}};
    if (recursive) args["recursive"] = *recursive;
    return code_of(h.command(s, "ssh_remove", args));
  };
  // A link to a folder goes alone; the folder stays with its contents.
  fs::create_directories(f.path() / "target");
  std::ofstream(f.path() / "target" / "keep");
  fs::create_directory_symlink(f.path() / "target", f.path() / "link");
  // Even with recursive set, a symlink to a folder is removed as a link and its target is left
  // alone.
  EXPECT_EQ(remove("link", true), "ok");
  EXPECT_FALSE(fs::is_symlink(f.path() / "link"));
  EXPECT_TRUE(fs::exists(f.path() / "target" / "keep"));

  fs::create_directory(f.path() / "empty");
  EXPECT_EQ(remove("empty"), "ok");
  EXPECT_FALSE(fs::exists(f.path() / "empty"));

  // Without recursion, whether absent or false, a non-empty folder is refused.
  EXPECT_EQ(remove("target"), "directory_not_empty");
  EXPECT_EQ(remove("target", false), "directory_not_empty");
  EXPECT_TRUE(fs::exists(f.path() / "target" / "keep"));

  // A tree with a link inside that leads out of it: the link goes, what it leads to stays.
  fs::create_directories(f.path() / "tree" / "a" / "b");
  std::ofstream(f.path() / "tree" / "a" / "b" / "f");
  fs::create_directory_symlink(f.path() / "target", f.path() / "tree" / "a" / "out");
  f.own();
  EXPECT_EQ(remove("tree", true), "ok");
  EXPECT_FALSE(fs::exists(f.path() / "tree"));
  EXPECT_TRUE(fs::exists(f.path() / "target" / "keep"));

  // 64 levels below the named folder are taken; 65 are refused with nothing deleted.
  for (int levels : {64, 65}) {
    fs::path p = f.path() / ("deep" + std::to_string(levels));
    for (int i = 0; i < levels; ++i) p /= "d";
    fs::create_directories(p);
    f.own();
    std::string name = "deep" + std::to_string(levels);
    EXPECT_EQ(remove(name, true), levels == 64 ? "ok" : "delete_limit") << levels;
    EXPECT_EQ(fs::exists(f.path() / name), levels == 65);
  }

  for (const char* bad : {".", "..", "a/b", ""}) EXPECT_EQ(remove(bad, true), "invalid_path") << bad;
  // A missing entry is the server's refusal, reported as sftp_operation.
  EXPECT_EQ(remove("missing"), "sftp_operation");
}

TEST(SftpServerOptions, WithoutAnSftpSubsystemTheTerminalStillWorks) {
  // The third option is left empty, so the server offers no sftp subsystem.
  Sshd server(SshdOptions{"ed25519", {}, ""});
  SessionHarness h;
  h.trust(server);
  auto s = h.connect(h.save(server.port(), SshAuth::Password), Sshd::kPassword);
  ASSERT_GE(s.events->wait_state("connected"), 0);
  // Half a second gives the SFTP side time to fail before checking that it is still reported as
  // not ready.
  std::this_thread::sleep_for(500ms);
  auto r = h.command(s, "ssh_rename", {{"parent", "/"}, {"oldName", "a"}, {"newName", "b"}});
  EXPECT_EQ(code_of(r), "sftp_not_ready") << r.json;
  // The shell computes 40+2, so still-42 appears only in the command's output and never in the
  // echoed input.
  ASSERT_TRUE(h.write(s, "echo still-$((40+2))\n").ok);
  EXPECT_TRUE(h.read_until(s, "still-42")) << s.output;
  ASSERT_TRUE(h.command(s, "ssh_disconnect").ok);
  EXPECT_GE(s.events->wait_state("closed"), 0);
}

TEST(SftpServerOptions, ALostConnectionEndsTheSftpSideAtOnce) {
  Sshd server;
  SessionHarness h;
  h.trust(server);
  auto s = h.connect(h.save(server.port(), SshAuth::Password), Sshd::kPassword);
  ASSERT_GE(s.events->wait_state("connected"), 0);
  for (int i = 0; i < 200; ++i) {
    if (code_of(h.command(s, "ssh_rename", {{"parent", "/"}, {"oldName", ""}, {"newName", "b"}})) != "sftp_not_ready") break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(h.write(s, "echo ready-$((1+1))\n").ok);
  ASSERT_TRUE(h.read_until(s, "ready-2"));
  // Killing the server's session processes drops the connection without a clean close.
  for (pid_t p : server.session_pids()) ::kill(p, SIGKILL);
  (void)h.read_until(s, "<never>", 10s);  // acknowledges what is left, so the loop sees the loss
  ASSERT_GE(s.events->wait_state("failed"), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = h.command(s, "ssh_make_directory", {{"parent", "/tmp"}, {"name", "x"}});
  EXPECT_FALSE(r.ok);
  // The command must fail well inside the roughly 30s request timeout seen in the stall test, so
  // the lost connection ends the SFTP side rather than leaving the request to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A server behind the fault relay, and one session on it whose SFTP side is ready.
struct FaultyServer {
  Sshd server;
  SessionHarness h;
  SessionHarness::Session s;
  // The relay binary named by PELDA_SFTP_RELAY, followed by the mode, is the subsystem command the
  // server runs.
  explicit FaultyServer(const std::string& mode) : server(SshdOptions{"ed25519", {}, std::string(PELDA_SFTP_RELAY) + " " + mode}) {
    h.trust(server);
    s = h.connect(h.save(server.port(), SshAuth::Password), Sshd::kPassword);
    EXPECT_GE(s.events->wait_state("connected"), 0);
    // The same readiness wait as ready_session: an empty old name is refused as invalid_path once
    // SFTP answers.
    for (int i = 0; i < 200; ++i) {
      if (code_of(h.command(s, "ssh_rename", {{"parent", "/"}, {"oldName", ""}, {"newName", "b"}})) != "sftp_not_ready") break;
      std::this_thread::sleep_for(25ms);
    }
  }
  // Ends the session and waits up to 10s for it to close, so the harness sees the connection
  // released.
  ~FaultyServer() {
    (void)h.command(s, "ssh_disconnect");
    s.events->wait_state("closed", 10s);
  }
};

TEST(SftpFaults, AnEmptyFolderReadIsAReadFailure) {
  FaultyServer f("empty-readdir");
  RemoteFolder dir;
  fs::create_directory(dir.path() / "sub");
  dir.own();
  // The relay answers every READDIR with an empty NAME list instead of an end-of-listing status,
  // and the listing treats that as a read failure.
  auto listing = f.h.command(f.s, "ssh_list_directory", {{"path", dir.path().string()}});
  EXPECT_EQ(code_of(listing), "sftp_read") << listing.json;
  // Recursive removal reads the folder first, so it fails the same way and sub is left in place.
  auto removal = f.h.command(f.s, "ssh_remove", {{"parent", dir.path().string()}, {"name", "sub"}, {"recursive", true}});
  EXPECT_EQ(code_of(removal), "sftp_read") << removal.json;
  EXPECT_TRUE(fs::exists(dir.path() / "sub"));
}

TEST(SftpFaults, AStalledReplyFailsAfterTheRequestTimeout) {
  FaultyServer f("stall-lstat");
  RemoteFolder dir;
  auto start = std::chrono::steady_clock::now();
  // mkdir first looks up the target with LSTAT, which the relay never answers, so the request runs
  // into its timeout, reported as sftp_operation between 29s and 40s, and the folder is never
  // created.
  auto r = f.h.command(f.s, "ssh_make_directory", {{"parent", dir.path().string()}, {"name", "x"}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(code_of(r), "sftp_operation") << r.json;
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 40s);
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  // The channel goes on serving other requests.
  fs::create_directory(dir.path() / "d");
  // Only the stalled request is lost; a listing on the same channel still succeeds.
  EXPECT_TRUE(f.h.command(f.s, "ssh_list_directory", {{"path", dir.path().string()}}).ok);
}

}  // namespace
