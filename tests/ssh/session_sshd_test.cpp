// Terminal sessions against a real OpenSSH server, through the dispatcher.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/startup.hpp"
#include "ssh/decisions.hpp"
#include "ssh/session_harness.hpp"

using namespace testing_support;
using records::SshAuth;

namespace {

// Uses the suite's shared server, whose host key each test's SetUp trusts.
class SshSessions : public SshdSuite {};

// Reads a line such as "VmRSS:   12345 kB"; substr(6) leaves "   12345 kB", from which stoul skips
// the spaces and stops at " kB", giving 12345. Returns 0 when the line is missing.
size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST_F(SshSessions, ConnectEchoResizeDisconnect) {
  auto id = h.save(sshd->port(), SshAuth::Password);
  auto s = h.connect(id, Sshd::kPassword);
  ASSERT_TRUE(s.reply.ok) << s.reply.json;
  // If connected never comes, every recorded message is printed to show where the session stopped.
  ASSERT_GE(s.events->wait_state("connected"), 0) << core::json::to_text(Value(s.events->messages()));
  // The first event must carry sequence 1 and the connecting state, so numbering starts at 1 and
  // connecting comes before everything else.
  auto first = s.events->messages().front();
  EXPECT_EQ(first["sequence"], 1);
  EXPECT_EQ(first["state"], "connecting");
  EXPECT_EQ(h.command(s, "ssh_session_status").json, "\"connected\"");

  // The shell expands $((6*7)), so "pelda-42" can appear only in the command's output, never in
  // the echoed input line.
  ASSERT_TRUE(h.write(s, "echo pelda-$((6*7))\n").ok);
  EXPECT_TRUE(h.read_until(s, "pelda-42")) << s.output;

  // stty size prints rows before columns, so a resize to 100 columns by 30 rows reads back as "30
  // 100".
  ASSERT_TRUE(h.command(s, "ssh_resize", {{"cols", 100}, {"rows", 30}}).ok);
  ASSERT_TRUE(h.write(s, "stty size\n").ok);
  EXPECT_TRUE(h.read_until(s, "30 100")) << s.output;

  // The write limit is exact; an empty write is queued too.
  EXPECT_TRUE(h.command(s, "ssh_write", {{"bytes", std::vector<uint8_t>(65536, ' ')}}).ok);
  // 65537 is one byte over 64 KiB (65536), and the error must contain the size-limit text.
  auto big = h.command(s, "ssh_write", {{"bytes", std::vector<uint8_t>(65537, ' ')}});
  EXPECT_FALSE(big.ok);
  EXPECT_NE(big.json.find("终端输入超过 64 KiB"), std::string::npos);
  EXPECT_TRUE(h.write(s, "").ok);

  ASSERT_TRUE(h.command(s, "ssh_disconnect").ok);
  EXPECT_GE(s.events->wait_state("closed"), 0);
  // The session is still known after it closes: its status reads closed, and a late write gets the
  // closed-session text.
  EXPECT_EQ(h.command(s, "ssh_session_status").json, "\"closed\"");
  auto late = h.write(s, "x");
  EXPECT_NE(late.json.find("SSH 会话已经关闭"), std::string::npos);
  // A disconnect the user asks for ends in closed and never produces a failure message.
  for (const auto& m : s.events->messages()) EXPECT_NE(m["kind"], "failure");
}

TEST_F(SshSessions, AHostNameInCapitalsIsResolvedAndLookedUpInLowerCase) {
  // A name goes through the system resolver; where it also gives ::1 (nothing listens there) the
  // next address is tried.
  h.trust(*sshd, "ed25519", "localhost");
  // The host is saved as "LocalHost" but trusted as "localhost"; the absence of a host_challenge
  // shows that the key was looked up under the lower-case name.
  auto s = h.connect(h.save(sshd->port(), SshAuth::Password, std::nullopt, "LocalHost"), Sshd::kPassword);
  ASSERT_GE(s.events->wait_state("connected"), 0) << core::json::to_text(Value(s.events->messages()));
  for (const auto& m : s.events->messages()) EXPECT_NE(m["kind"], "host_challenge");
  h.command(s, "ssh_disconnect");
  EXPECT_GE(s.events->wait_state("closed"), 0);
}

TEST_F(SshSessions, TheRemoteShellExitingClosesTheSession) {
  auto s = h.password_session(sshd->port());
  ASSERT_TRUE(s.ok);
  // The shell writes "oops" to standard error and exits with status 3, so read_until for text that
  // never comes returns false once the closed state arrives, with "oops" already collected.
  ASSERT_TRUE(h.write(s, "echo oops >&2; exit 3\n").ok);
  EXPECT_FALSE(h.read_until(s, "never printed"));
  EXPECT_NE(s.output.find("oops"), std::string::npos);  // standard error comes the same way
  EXPECT_GE(s.events->wait_state("closed"), 0);
  for (const auto& m : s.events->messages()) EXPECT_NE(m["kind"], "failure");
}

TEST_F(SshSessions, PrivateKeysAndTheirFiles) {
  // A FIFO with no writer, a device, a directory and an oversized file must each fail as a
  // private_key error rather than block or read without end.
  const std::string fifo = (sshd->dir() / "key.fifo").string();
  ::mkfifo(fifo.c_str(), 0600);
  const std::string big = (sshd->dir() / "big.key").string();
  { std::ofstream(big) << std::string((1 << 20) + 1, 'A'); }
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> secret;
    std::string expect;  // "connected" or a failure code
  } cases[] = {
      {"ed25519, secret ignored", sshd->key_ed25519().string(), "anything", "connected"},
      {"ed25519 with passphrase", sshd->key_ed25519_passphrase().string(), Sshd::kPassphrase, "connected"},
      {"wrong passphrase", sshd->key_ed25519_passphrase().string(), "wrong", "private_key"},
      {"no passphrase", sshd->key_ed25519_passphrase().string(), std::nullopt, "private_key"},
      {"rsa", sshd->key_rsa().string(), std::nullopt, "connected"},
      {"PEM", sshd->key_rsa_pem().string(), std::nullopt, "private_key"},
      {"PKCS#8", sshd->key_rsa_pkcs8().string(), std::nullopt, "private_key"},
      {"device", "/dev/zero", std::nullopt, "private_key"},
      {"FIFO", fifo, std::nullopt, "private_key"},
      {"directory", sshd->dir().string(), std::nullopt, "private_key"},
      {"over 1 MiB", big, std::nullopt, "private_key"},
      {"missing", (sshd->dir() / "nothing").string(), std::nullopt, "private_key"},
  };
  // Each case saves a new connection, so the connections file grows by one entry per case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = h.connect(h.save(sshd->port(), SshAuth::PrivateKey, c.path), c.secret);
    ASSERT_TRUE(s.reply.ok) << s.reply.json;
    // Waits for whichever of connected or failed comes first; end is the index of that state
    // message.
    int end = s.events->wait_for([](const Value& m) {
      return m["kind"] == "state" && (m["state"] == "connected" || m["state"] == "failed");
    });
    ASSERT_GE(end, 0);
    auto msgs = s.events->messages();
    if (c.expect == "connected") {
      EXPECT_EQ(msgs[end]["state"], "connected");
      h.command(s, "ssh_disconnect");
      s.events->wait_state("closed");
    } else {
      ASSERT_EQ(msgs[end]["state"], "failed");
      // Each failing case expects the failure message directly before the failed state, with the
      // same context text for every key problem.
      EXPECT_EQ(msgs[end - 1]["code"], c.expect);
      EXPECT_EQ(msgs[end - 1]["context"], "私钥格式或口令无效");
    }
  }
}

TEST_F(SshSessions, AWrongPasswordFailsWithAuthentication) {
  auto s = h.connect(h.save(sshd->port(), SshAuth::Password), "not-the-password");
  ASSERT_TRUE(s.reply.ok);
  EXPECT_EQ(SessionHarness::failure_code(s), "authentication");
  EXPECT_GE(s.events->wait_state("failed"), 0);
  // Reads the server's own log to check that the wrong password sent does not appear in it.
  std::string log = Sshd::read(sshd->dir() / "sshd.log");
  EXPECT_EQ(log.find("not-the-password"), std::string::npos);
}

TEST_F(SshSessions, TheConnectTimeLimitAndARefusedPort) {
  // A listener whose queue is full never completes another handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  // The socket was bound to port 0, so getsockname reports the port the kernel chose.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t silent = ntohs(a.sin_port);
  std::vector<int> fillers;
  // Four nonblocking connects that are never accepted fill the zero-backlog queue the comment
  // above relies on.
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  auto started = std::chrono::steady_clock::now();
  // The connection is saved with a 1500 ms connect limit and any secret, since the handshake never
  // gets that far.
  auto s = h.connect(h.save(silent, SshAuth::Password, std::nullopt, "127.0.0.1", 1500), "x");
  ASSERT_TRUE(s.reply.ok);
  EXPECT_EQ(SessionHarness::failure_code(s), "connect_timeout");
  auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows the limit was waited out, and the upper bound shows it was not exceeded
  // by much.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4000ms);
  // Closing the fillers and the listener leaves nothing listening on that port for the next
  // connect.
  for (int c : fillers) ::close(c);
  ::close(fd);

  // Nothing listens on that port any more.
  auto refused = h.connect(h.save(silent, SshAuth::Password), "x");
  int i = refused.events->wait_for([](const Value& m) { return m["kind"] == "failure"; });
  ASSERT_GE(i, 0);
  auto m = refused.events->messages()[i];
  EXPECT_EQ(m["code"], "connect");
  EXPECT_EQ(m["context"], "无法建立 SSH 网络连接：connection refused");
}

TEST_F(SshSessions, AnUnknownHostIsAskedAndSavedOnlyWhenTheUserSaysSo) {
  // Writing an empty list removes the key SetUp trusted, so the server's key is unknown.
  ASSERT_TRUE(ssh::save_known_hosts(h.app.state()->known_hosts->path(), std::vector<ssh::HostKeyEntry>{}).ok());
  auto id = h.save(sshd->port(), SshAuth::Password);
  // The owner id of the tool-ssh window is needed to answer a challenge as that window.
  auto owner = h.app.state()->owner_id_for_window("tool-ssh");

  // Disconnecting while the question is open ends the session closed, without a failure.
  auto first = h.connect(id, Sshd::kPassword);
  int q = first.events->wait_for([](const Value& m) { return m["kind"] == "host_challenge"; });
  ASSERT_GE(q, 0);
  auto challenge = first.events->messages()[q]["challenge"];
  EXPECT_EQ(challenge["host"], "127.0.0.1");
  EXPECT_EQ(challenge["fingerprint_sha256"].get<std::string>().size(), 50u);
  EXPECT_EQ(h.command(first, "ssh_session_status").json, "\"awaiting_host_confirmation\"");
  ASSERT_TRUE(h.command(first, "ssh_disconnect").ok);
  EXPECT_GE(first.events->wait_state("closed"), 0);
  for (const auto& m : first.events->messages()) EXPECT_NE(m["kind"], "failure");
  // Once the session has closed, answering its old challenge fails.
  auto late = ssh::decide_host_key(*h.app.state()->known_hosts, owner, challenge["challenge_id"].get<std::string>(), "save");
  EXPECT_FALSE(late.ok());

  // "save" goes on and stores the key; the next connection is not asked.
  auto second = h.connect(id, Sshd::kPassword);
  q = second.events->wait_for([](const Value& m) { return m["kind"] == "host_challenge"; });
  ASSERT_GE(q, 0);
  auto cid = second.events->messages()[q]["challenge"]["challenge_id"].get<std::string>();
  // Answering "save" lets the second session go on to connected; the third then connects without
  // being asked, so the key was stored.
  ASSERT_TRUE(ssh::decide_host_key(*h.app.state()->known_hosts, owner, cid, "save").ok());
  ASSERT_GE(second.events->wait_state("connected"), 0);
  auto third = h.connect(id, Sshd::kPassword);
  ASSERT_GE(third.events->wait_state("connected"), 0);
  for (const auto& m : third.events->messages()) EXPECT_NE(m["kind"], "host_challenge");
  h.command(second, "ssh_disconnect");
  h.command(third, "ssh_disconnect");
  third.events->wait_state("closed");
}

TEST_F(SshSessions, AKilledServerProcessEndsTheSessionDisconnected) {
  auto s = h.password_session(sshd->port());
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(h.write(s, "echo ready-$((1+1))\n").ok);
  ASSERT_TRUE(h.read_until(s, "ready-2"));
  // Kills every process the server reports for its sessions, so the connection drops without an
  // orderly close.
  auto children = sshd->session_pids();
  ASSERT_FALSE(children.empty());
  for (pid_t p : children) ::kill(p, SIGKILL);
  // Output still waiting for its acknowledgement (the prompt) is acknowledged as a page does.
  EXPECT_FALSE(h.read_until(s, "never printed"));
  // An unrequested end gives a disconnected failure followed by the failed state, unlike a
  // disconnect the user asks for.
  EXPECT_EQ(SessionHarness::failure_code(s), "disconnected");
  EXPECT_GE(s.events->wait_state("failed"), 0);
}

TEST_F(SshSessions, AnUnacknowledgedFloodKeepsMemoryFlat) {
  auto s = h.password_session(sshd->port());
  ASSERT_TRUE(s.ok);
  // cat /dev/zero piped through base64 prints an endless run of A characters.
  ASSERT_TRUE(h.write(s, "echo go; cat /dev/zero | base64\n").ok);
  ASSERT_TRUE(h.read_until(s, "AAAA"));
  // From here on nothing is acknowledged: the server is held by the channel window.
  std::this_thread::sleep_for(1s);
  const size_t before = resident_kib();
  const size_t messages = s.events->messages().size();
  std::this_thread::sleep_for(2s);
  // Over two seconds, resident memory may grow by less than 8 * 1024 KiB (8 MiB), and at most one
  // more message may arrive while nothing is acknowledged.
  EXPECT_LT(resident_kib(), before + 8 * 1024);
  EXPECT_LE(s.events->messages().size(), messages + 1);
  ASSERT_TRUE(h.command(s, "ssh_disconnect").ok);
  EXPECT_GE(s.events->wait_state("closed"), 0);
}

// A program that reads its input only after its output has gone, as a shell echoing a paste does:
// the paste outgrows the server's window while the output outgrows ours, so writing the paste and
// reading the output must not wait for each other. The paste goes in the terminal page's pieces, as
// numbered lines, so that a piece lost or out of order shows.
TEST_F(SshSessions, APasteLargerThanTheWindowsFlowsWhileOutputIsRead) {
  auto s = h.password_session(sshd->port());
  ASSERT_TRUE(s.ok);
  // kPiece is 61440 bytes (60 KiB), under the 64 KiB write limit.
  constexpr size_t kPaste = 3000000, kPiece = 61440;
  // The raw terminal stops the paste from being echoed or having its line endings changed; base64
  // -w 0 of 6000000 bytes prints 8000000 characters with no line breaks before head starts reading
  // exactly 3000000 bytes into a temporary file, which wc and sort -c then check.
  ASSERT_TRUE(h.write(s, "stty raw -echo; echo ready-$((1+2)); head -c 6000000 /dev/zero | base64 -w 0; "
                         "f=$(mktemp); head -c 3000000 >$f; wc -c <$f; sort -c $f && echo in-order-$((2+3)); rm $f; "
                         "stty sane; echo paste-$((6*7))\n").ok);
  ASSERT_TRUE(h.read_until(s, "ready-3")) << s.output;
  std::string paste;
  char line[12];
  // Each line is a zero-padded 7-digit number plus a newline, 8 bytes; 375000 lines give exactly
  // 3000000. Zero padding makes text order match number order, which sort -c needs.
  for (int i = 0; paste.size() < kPaste; ++i) {
    std::snprintf(line, sizeof line, "%07d\n", i);
    paste += line;
  }
  std::atomic<bool> writes_ok{true};
  std::thread writer([&] {
    // 48 full pieces of 61440 bytes make 2949120, and the last substr holds the remaining 50880;
    // writing stops after the first refused piece.
    for (size_t at = 0; at < paste.size() && writes_ok; at += kPiece) {
      if (!h.write(s, paste.substr(at, kPiece)).ok) writes_ok = false;
    }
  });
  // The reading thread acknowledges output while the writer sends the paste, so each side can make
  // progress for the other.
  EXPECT_TRUE(h.read_until(s, "paste-42", 75s)) << s.output.size() << " bytes of output";
  h.command(s, "ssh_disconnect");
  writer.join();
  EXPECT_TRUE(writes_ok);
  // Every byte of the paste arrived, in order: both come before the marker.
  EXPECT_NE(s.output.find("3000000\n"), std::string::npos);
  EXPECT_NE(s.output.find("in-order-5"), std::string::npos);
  EXPECT_GE(s.events->wait_state("closed"), 0);
}

TEST_F(SshSessions, DestroyingTheWindowClosesItsSessionsForANewOwner) {
  auto s = h.password_session(sshd->port());
  ASSERT_TRUE(s.ok);
  // Reports that the tool-ssh window has been destroyed, which must close its sessions.
  app::on_run_event(h.app, {app::RunEvent::Kind::WindowDestroyed, "tool-ssh"});
  EXPECT_GE(s.events->wait_state("closed"), 0);
  // A new SSH window is another owner.
  EXPECT_NE(h.command(s, "ssh_session_status").json.find("SSH 会话属于另一个窗口"), std::string::npos);
  // Another label does nothing of this.
  auto other = h.connect(h.saved.front().id.to_string(), Sshd::kPassword);
  ASSERT_GE(other.events->wait_state("connected"), 0);
  app::on_run_event(h.app, {app::RunEvent::Kind::WindowDestroyed, "tool-json"});
  EXPECT_EQ(h.command(other, "ssh_session_status").json, "\"connected\"");
  h.command(other, "ssh_disconnect");
  other.events->wait_state("closed");
}

// The commands' own refusals, before any session or server is involved.
TEST(SshSessionCommands, RefusalsComeInTheirOrder) {
  SessionHarness h;
  const std::string unknown = core::Uuid::new_v4().to_string();
  auto channel = std::make_shared<RecordingChannel>();
  Value connect = {{"connectionId", unknown}, {"saveCredential", false}, {"cols", 80}, {"rows", 24},
                   {"eventChannel", {{"__channel", 1}}}};
  struct Case {
    std::string command;
    Value args;
    std::string window;
    std::string text;  // expected part of the error
  } cases[] = {
      {"ssh_session_status", {{"sessionId", unknown}}, "main", "SSH 命令只能从 SSH 工具窗口调用"},
      {"ssh_disconnect", {{"sessionId", "abc"}}, "tool-json", "SSH 命令只能从 SSH 工具窗口调用"},
      {"ssh_ack_output", {{"sessionId", unknown}, {"sequence", 1}}, "main", "SSH 命令只能从 SSH 工具窗口调用"},
      {"ssh_resize", {{"sessionId", unknown}, {"cols", 80}, {"rows", 24}}, "main", "SSH 命令只能从 SSH 工具窗口调用"},
      {"ssh_write", {{"sessionId", unknown}, {"bytes", Value::array()}}, "main", "SSH 命令只能从 SSH 工具窗口调用"},
      {"ssh_connect", connect, "main", "SSH 命令只能从 SSH 工具窗口调用"},
      {"ssh_session_status", {{"sessionId", "abc"}}, "tool-ssh", "无效的连接 ID"},
      {"ssh_write", {{"sessionId", "abc"}, {"bytes", Value::array()}}, "tool-ssh", "无效的连接 ID"},
      {"ssh_session_status", {{"sessionId", unknown}}, "tool-ssh", "SSH 会话不存在"},
      {"ssh_disconnect", {{"sessionId", unknown}}, "tool-ssh", "SSH 会话不存在"},
      {"ssh_ack_output", {{"sessionId", unknown}, {"sequence", 1}}, "tool-ssh", "SSH 会话不存在"},
      {"ssh_resize", {{"sessionId", unknown}, {"cols", 1}, {"rows", 24}}, "tool-ssh", "SSH 会话当前不能执行此操作"},
      {"ssh_resize", {{"sessionId", unknown}, {"cols", 80}, {"rows", 201}}, "tool-ssh", "SSH 会话当前不能执行此操作"},
      {"ssh_resize", {{"sessionId", unknown}, {"cols", 500}, {"rows", 200}}, "tool-ssh", "SSH 会话不存在"},
      {"ssh_write", {{"sessionId", unknown}, {"bytes", std::vector<uint8_t>(65537, 'x')}}, "tool-ssh", "终端输入超过 64 KiB"},
      {"ssh_resize", {{"sessionId", unknown}, {"cols", -1}, {"rows", 24}}, "tool-ssh", "invalid args `cols` for command `ssh_resize`"},
      {"ssh_write", {{"sessionId", unknown}, {"bytes", {256}}}, "tool-ssh", "invalid args `bytes` for command `ssh_write`"},
      {"ssh_connect", Value{{"connectionId", unknown}}, "tool-ssh", "invalid args `saveCredential` for command `ssh_connect`"},
  };
  // The resize cases show the size check comes before the session lookup: cols 1 and rows 201 are
  // refused there, while 500 by 200 gets through to "session not found".
  for (const auto& c : cases) {
    auto r = h.call(c.command, c.args, channel, c.window);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_NE(r.json.find(c.text), std::string::npos) << c.command << " " << r.json;
  }
  // ssh_connect: the size first, then the id, then the saved connection, then the secret.
  struct Connect {
    Value patch;
    std::string text;
  } connects[] = {
      {{{"cols", 1}}, "无效的终端尺寸"},     {{{"cols", 501}}, "无效的终端尺寸"},
      {{{"rows", 0}}, "无效的终端尺寸"},     {{{"rows", 201}}, "无效的终端尺寸"},
      {{{"connectionId", "abc"}}, "无效的连接 ID"}, {{{"cols", 500}, {"rows", 200}}, "SSH 连接不存在"},
  };
  // Each patch overrides fields of the base arguments: cols 1 and 501 and rows 0 and 201 are
  // refused, while 500 by 200 gets past the size check to the lookup of the saved connection.
  for (const auto& c : connects) {
    Value args = connect;
    for (auto& [k, v] : c.patch.items()) args[k] = v;
    auto r = h.call("ssh_connect", args, channel);
    EXPECT_NE(r.json.find(c.text), std::string::npos) << r.json;
  }
  // Port 22 is never dialled, because the connect stops for want of a secret.
  auto password = h.save(22, records::SshAuth::Password);
  Value args = connect;
  args["connectionId"] = password;
  auto missing = h.call("ssh_connect", args, channel);
  EXPECT_NE(missing.json.find("credential_missing"), std::string::npos) << missing.json;
  // None of the refused connects created a session or sent an event.
  EXPECT_EQ(h.app.state()->ssh_sessions->size(), 0u);
  EXPECT_TRUE(channel->messages().empty());

  // A window whose channel is gone: the session never counts as live.
  channel->refuse = true;
  args["temporarySecret"] = "x";
  auto gone = h.call("ssh_connect", args, channel);
  EXPECT_NE(gone.json.find("SSH 终端窗口已关闭"), std::string::npos) << gone.json;
  EXPECT_EQ(h.app.state()->ssh_sessions->live_count(), 0u);
}

TEST(SshServerOptions, ARefusedTerminalFailsWithPty) {
  // The server is started with "PermitTTY no", so its refusal of the terminal request must show up
  // as a pty failure.
  Sshd sshd(SshdOptions{"ed25519", {"PermitTTY no"}});
  SessionHarness h;
  h.trust(sshd);
  auto s = h.connect(h.save(sshd.port(), SshAuth::Password), Sshd::kPassword);
  EXPECT_EQ(SessionHarness::failure_code(s), "pty");
  EXPECT_GE(s.events->wait_state("failed"), 0);
}

TEST(SshServerOptions, AnotherHostKeyAfterARestartIsRefusedAtOnce) {
  Sshd sshd;
  SessionHarness h;
  h.trust(sshd);
  // The server restarts with the key type set to rsa while the harness still trusts the ed25519
  // key; the changed key fails at once, with no question asked.
  sshd.restart(SshdOptions{"rsa", {}});
  auto s = h.connect(h.save(sshd.port(), SshAuth::Password), Sshd::kPassword);
  int i = s.events->wait_for([](const Value& m) { return m["kind"] == "failure"; });
  ASSERT_GE(i, 0);
  auto m = s.events->messages()[i];
  EXPECT_EQ(m["code"], "host_key_changed");
  EXPECT_EQ(m["context"], "主机密钥已变化，连接已阻止");
  for (const auto& e : s.events->messages()) EXPECT_NE(e["kind"], "host_challenge");
}

TEST(SshServerOptions, OutputFlowsThroughRepeatedKeyExchanges) {
  // RekeyLimit 256K makes the server renegotiate keys many times during the output that follows.
  Sshd sshd(SshdOptions{"ed25519", {"RekeyLimit 256K"}});
  SessionHarness h;
  h.trust(sshd);
  auto s = h.password_session(sshd.port());
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(h.write(s, "head -c 3000000 /dev/zero | base64; echo flood-$((2*21))\n").ok);
  EXPECT_TRUE(h.read_until(s, "flood-42", 60s));
  // Base64 turns 3000000 bytes into 4000000 characters plus line breaks, so more than 4000000
  // bytes of output means all of it arrived.
  EXPECT_GT(s.output.size(), 4000000u);
  EXPECT_EQ(h.command(s, "ssh_session_status").json, "\"connected\"");
  h.command(s, "ssh_disconnect");
  EXPECT_GE(s.events->wait_state("closed"), 0);
}

}  // namespace
