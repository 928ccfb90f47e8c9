/*
 * Tests the automation transport: started with window labels, it writes a private file with its
 * port, one token per label and a control token, then serves the page over HTTP and an IPC channel
 * over WebSocket on 127.0.0.1. Transport starts it in its constructor and reads the file back, so
 * tests can build Host, Origin and auth frames from it. The tests cover refusing foreign hosts and
 * origins, token authentication and labels, command routing, scripted dialogs through the control
 * endpoint, a full SSH terminal session against a test server, and the limits on frame size,
 * unanswered calls, connections, slow peers and file descriptors.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>
#include <functional>
#include <mutex>
#include <thread>

#include "core/encoding.hpp"
#include "core/random.hpp"
#include "shell/automation.hpp"
#include "shell_fixture.hpp"
#include "ssh/connections.hpp"
#include "ssh/known_hosts.hpp"
#include "support/files.hpp"
#include "support/loopback_client.hpp"
#include "support/memory_asset_table.hpp"
#include "support/sshd.hpp"

namespace fs = std::filesystem;
using core::json::Value;
using testing_support::Client;
using testing_support::ShellFixture;
using testing_support::TempDir;
using testing_support::upgrade;

namespace {

// Members are built in declaration order, so f, dir and pages exist before the constructor body
// starts the transport with them, and transport is destroyed before them.
struct Transport {
  ShellFixture f;
  TempDir dir;
  // 28 is the length of "<html>automation page</html>", the page's uncompressed size.
  testing_support::MemoryTable pages{{{"/index.html", shell::pack::compress("<html>automation page</html>", 5), 28}}};
  std::unique_ptr<shell::AutomationTransport> transport;
  Value file;
  uint16_t port = 0;
  std::string host, origin;

  // With scripted false no dialog object is passed, which leaves the control endpoint without a
  // dialog queue.
  explicit Transport(std::vector<std::string> labels = {"main", "tool-json", "tool-markdown"}, bool scripted = true) {
    const auto path = dir.path() / "automation.json";
    auto t = shell::AutomationTransport::start(path, labels, f.app, f.router,
                                               pages.table(), scripted ? &f.dialogs : nullptr);
    EXPECT_TRUE(t.ok());
    transport = std::move(*t);
    std::ifstream in(path);
    file = core::json::parse(std::string(std::istreambuf_iterator<char>(in), {})).value();
    port = file["port"].get<uint16_t>();
    host = "127.0.0.1:" + std::to_string(port);
    origin = "http://" + host;
    // Only the permission bits of the file's mode are kept.
    struct stat st {};
    ::stat(path.c_str(), &st);
    mode = st.st_mode & 0777;
  }
  std::string token(const std::string& label) { return file["tokens"][label].get<std::string>(); }

  // An authenticated socket: the hello's label.
  std::string open(Client& c, const std::string& auth_frame) {
    // Returns the hello's label, or the whole message as text when it is not a hello, so a failed
    // comparison shows what came back.
    EXPECT_EQ(c.request(upgrade(host, origin)), 101);
    c.send_text(auth_frame);
    Value hello = c.next_json();
    return hello.value("type", "") == "hello" ? hello["label"].get<std::string>() : core::json::to_text(hello);
  }
  mode_t mode = 0;
};

}  // namespace

TEST(Automation, TheFileHoldsAFreshTokenPerLabelAndIsPrivate) {
  Transport t;
  // Only the owner may read or write the file that holds the tokens.
  EXPECT_EQ(t.mode, 0600u);
  EXPECT_GT(t.port, 0);
  ASSERT_EQ(t.file["tokens"].size(), 3u);
  EXPECT_EQ(t.token("main").size(), 64u);
  EXPECT_NE(t.token("main"), t.token("tool-json"));
  EXPECT_EQ(t.file["control"].get<std::string>().size(), 64u);
}

TEST(Automation, APathWhereSomethingStandsIsRefusedAndLeftAlone) {
  ShellFixture f;
  TempDir dir;
  testing_support::MemoryTable pages{{{"/index.html", shell::pack::compress("x", 5), 1}}};
  // victim stands for another user's file that a planted link could point at.
  const auto victim = dir.path() / "victim.json";
  const auto file = dir.path() / "automation.json";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"an old file", [&] { testing_support::write_file(file, "old"); }},
      // Planted by another user in a shared folder: the tokens must not go where it points.
      {"a link to another file", [&] { fs::create_symlink(victim, file); }},
      {"a dangling link", [&] { fs::create_symlink(dir.path() / "planted.json", file); }},
  };
  for (const auto& c : cases) {
    // victim is rewritten each round, so every case starts from the same file.
    testing_support::write_file(victim, "theirs");
    ::chmod(victim.c_str(), 0644);
    // Removes whatever the previous case left at the path; for a link this removes the link, not
    // its target.
    fs::remove(file);
    c.make();
    auto t = shell::AutomationTransport::start(file, {"main"}, f.app, f.router, pages.table(), &f.dialogs);
    ASSERT_FALSE(t.ok()) << c.name;
    // The refusal is the system's "File exists" error, for a regular file and for a link alike.
    EXPECT_EQ(t.error(), "cannot write the automation file " + file.string() + ": File exists (os error 17) at path \"" +
                             file.string() + "\"")
        << c.name;
    EXPECT_EQ(testing_support::read_file(victim), "theirs") << c.name;
    // A dangling link's target must not be created either.
    EXPECT_FALSE(fs::exists(dir.path() / "planted.json")) << c.name;
    // Only victim and what make left remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2) << c.name;  // no temporary file left
  }
}

// The product build scripts no dialogs: its control endpoint has no dialog queue, and its dialogs
// answer as cancelled.
TEST(Automation, WithoutScriptedDialogsTheEndpointIsAbsentAndDialogsCancel) {
  Transport t({"main"}, false);
  Client client(t.port);
  ASSERT_TRUE(client.connected());
  // Even the correct control token gets 404 when no dialogs are scripted.
  EXPECT_EQ(client.request("POST /automation/dialogs HTTP/1.1\r\nConnection: close\r\nHost: " + t.host +
                           "\r\nX-Pelda-Control: " + t.file["control"].get<std::string>() +
                           "\r\nContent-Length: 2\r\n\r\n[]"),
            404);
  auto dialogs = shell::make_unattended_dialogs();
  std::optional<bool> open_cancelled, save_cancelled, confirmed;  // empty: never answered
  // Each answer has arrived by the time its call returns, as the checks right after show.
  dialogs->open("main", {}, [&](auto paths) { open_cancelled = !paths; });
  dialogs->save("main", {}, [&](auto path) { save_cancelled = !path; });
  dialogs->message("main", {}, [&](bool first) { confirmed = first; });
  EXPECT_EQ(open_cancelled, true);
  EXPECT_EQ(save_cancelled, true);
  EXPECT_EQ(confirmed, false);
}

TEST(Automation, RequestsWithAForeignHostOrOriginAreRefused) {
  Transport t;
  struct Case {
    std::string request;
    int status;
  };
  const std::string get = "GET /?tool=json HTTP/1.1\r\nConnection: close\r\n";
  const Case cases[] = {
      {get + "Host: " + t.host + "\r\n\r\n", 200},
      {get + "Host: localhost:" + std::to_string(t.port) + "\r\n\r\n", 403},
      {get + "Host: evil.example\r\n\r\n", 403},
      {get + "\r\n", 403},
      {get + "Host: " + t.host + "\r\nOrigin: http://evil.example\r\n\r\n", 403},
      {"POST / HTTP/1.1\r\nConnection: close\r\nHost: " + t.host + "\r\nContent-Length: 0\r\n\r\n", 405},
      {upgrade(t.host, t.origin, "/other"), 404},
      {upgrade("evil.example", t.origin), 403},
      {upgrade(t.host, "http://evil.example"), 403},
      {upgrade(t.host, "http://localhost:" + std::to_string(t.port)), 403},
      {upgrade(t.host, ""), 403},
      {"POST /automation/dialogs HTTP/1.1\r\nConnection: close\r\nHost: " + t.host +
           "\r\nContent-Length: 2\r\n\r\n[]",
       403},
      {"POST /automation/dialogs HTTP/1.1\r\nConnection: close\r\nHost: " + t.host + "\r\nX-Pelda-Control: " +
           t.token("main") + "\r\nContent-Length: 2\r\n\r\n[]",
       403},
  };
  for (const auto& c : cases) {
    Client client(t.port);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.request(c.request), c.status) << c.request;
  }
  // The page comes back decompressed, as text/html, with no Content-Security-Policy header.
  Client page(t.port);
  ASSERT_EQ(page.request(get + "Host: " + t.host + "\r\n\r\n"), 200);
  EXPECT_NE(page.head().find("Content-Type: text/html"), std::string::npos);
  EXPECT_EQ(page.head().find("Content-Security-Policy"), std::string::npos);
  EXPECT_EQ(page.body(), "<html>automation page</html>");
}

// SSH commands answer only a socket holding the tool-ssh token; from main the same command gets a
// config error.
TEST(Automation, SshCommandsAnswerTheirWindowWithCommandErrorsElsewhere) {
  Transport t({"main", "tool-ssh"});
  Client ssh(t.port);
  EXPECT_EQ(t.open(ssh, R"({"type":"auth","token":")" + t.token("tool-ssh") + R"("})"), "tool-ssh");
  ssh.send_text(R"({"type":"invoke","id":1,"cmd":"ssh_list_connections","args":{}})");
  EXPECT_EQ(core::json::to_text(ssh.next_json()), R"({"id":1,"ok":true,"type":"reply","value":[]})");
  Client main(t.port);
  EXPECT_EQ(t.open(main, R"({"type":"auth","token":")" + t.token("main") + R"("})"), "main");
  main.send_text(R"({"type":"invoke","id":2,"cmd":"ssh_list_connections","args":{}})");
  EXPECT_EQ(core::json::to_text(main.next_json()),
            R"({"error":{"code":"config","context":"SSH 命令只能从 SSH 工具窗口调用","details":null},"id":2,"ok":false,)"
            R"("type":"reply"})");
}

// Every terminal session command through the transport, against a real server: the session's
// messages arrive on the page's channel, and the page acknowledges each output message.
TEST(Automation, ATerminalSessionRoundTrip) {
  // A real SSH server; the connection and its host key are written to the app folder first, so the
  // session can connect without a host-key challenge.
  testing_support::Sshd sshd;
  Transport t({"main", "tool-ssh"});
  t.f.app.manage_state();
  records::SshConnection c;
  c.id = core::Uuid::new_v4();
  c.name = "loopback";
  c.host = "127.0.0.1";
  c.port = sshd.port();
  c.username = testing_support::Sshd::kUser;
  c.connect_timeout_ms = 5000;
  ASSERT_TRUE(ssh::write_connections_file(t.f.app.folder() / "ssh" / "connections.json", {c}).ok());
  std::string pub = testing_support::Sshd::read(sshd.host_key_pub("ed25519"));
  // The public key line reads "algorithm key comment", so the text between the first and last
  // space is the base64 key.
  auto b64 = pub.substr(pub.find(' ') + 1, pub.rfind(' ') - pub.find(' ') - 1);
  auto entry = ssh::observe_host_key("127.0.0.1", sshd.port(), "ssh-ed25519", *core::base64_decode(b64));
  ASSERT_TRUE(ssh::save_known_hosts(t.f.app.state()->known_hosts->path(), std::vector<ssh::HostKeyEntry>{*entry}).ok());

  Client page(t.port);
  ASSERT_EQ(t.open(page, R"({"type":"auth","token":")" + t.token("tool-ssh") + R"("})"), "tool-ssh");
  uint64_t next_id = 1;
  std::string output;
  std::string session;
  std::vector<std::string> states;
  // Sends one invoke; reads frames until its reply, acknowledging output messages on the way.
  auto call = [&](const std::string& cmd, Value args) {
    // Acknowledgements take ids from the same counter; their replies never match id and are
    // skipped, and a null message means the socket ended.
    const uint64_t id = next_id++;
    page.send_text(core::json::to_text(Value{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}));
    for (;;) {
      Value m = page.next_json();
      if (m.is_null()) return m;
      if (m.value("type", "") == "reply" && m.value("id", uint64_t{0}) == id) return m;
      if (m.value("type", "") == "channel" && m.contains("message")) {
        const Value& e = m["message"];
        if (e["kind"] == "state") states.push_back(e["state"].get<std::string>());
        if (e["kind"] == "output") {
          // Output arrives as an array of byte values, and each message is acknowledged with its
          // sequence number.
          for (const auto& b : e["bytes"]) output.push_back(static_cast<char>(b.get<int>()));
          const uint64_t ack = next_id++;
          page.send_text(core::json::to_text(Value{{"type", "invoke"}, {"id", ack}, {"cmd", "ssh_ack_output"},
                                                   {"args", {{"sessionId", session}, {"sequence", e["sequence"]}}}}));
        }
      }
    }
  };
  // Waits (answering output) until `pred` holds, with a bounded number of status calls.
  auto until = [&](auto pred) {
    // Up to 400 status calls 10 ms apart; each call also drains and acknowledges pending channel
    // messages.
    for (int i = 0; i < 400 && !pred(); ++i) {
      call("ssh_session_status", {{"sessionId", session}});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  };
  Value reply = call("ssh_connect", {{"connectionId", c.id.to_string()},
                                     {"temporarySecret", testing_support::Sshd::kPassword},
                                     {"saveCredential", false},
                                     {"cols", 80},
                                     {"rows", 24},
                                     {"eventChannel", {{"__channel", 7}}}});
  ASSERT_TRUE(reply.value("ok", false)) << core::json::to_text(reply);
  session = reply["value"].get<std::string>();
  // The session must reach connected exactly once, starting from connecting.
  ASSERT_TRUE(until([&] { return std::count(states.begin(), states.end(), "connected") == 1; }));
  EXPECT_EQ(states.front(), "connecting");
  // The shell prints ok2 only by running the arithmetic, so the match cannot come from the echoed
  // input.
  EXPECT_TRUE(call("ssh_write", {{"sessionId", session}, {"bytes", std::vector<uint8_t>{'e', 'c', 'h', 'o', ' ', 'o', 'k', '$', '(', '(', '1', '+', '1', ')', ')', '\n'}}})["ok"]);
  EXPECT_TRUE(until([&] { return output.find("ok2") != std::string::npos; })) << output;
  // stty size prints rows then columns, so after the resize the output holds "40 120".
  EXPECT_TRUE(call("ssh_resize", {{"sessionId", session}, {"cols", 120}, {"rows", 40}})["ok"]);
  EXPECT_TRUE(call("ssh_write", {{"sessionId", session}, {"bytes", std::vector<uint8_t>{'s', 't', 't', 'y', ' ', 's', 'i', 'z', 'e', '\n'}}})["ok"]);
  EXPECT_TRUE(until([&] { return output.find("40 120") != std::string::npos; })) << output;
  EXPECT_EQ(call("ssh_session_status", {{"sessionId", session}})["value"], "connected");
  EXPECT_TRUE(call("ssh_disconnect", {{"sessionId", session}})["ok"]);
  EXPECT_TRUE(until([&] { return !states.empty() && states.back() == "closed"; }));
  EXPECT_EQ(call("ssh_session_status", {{"sessionId", session}})["value"], "closed");
}

TEST(Automation, ASocketWithoutAValidTokenIsClosed) {
  Transport t;
  // Every one of these first frames closes the socket with 1008: an invoke before auth, no token,
  // a wrong token, the control token, a main token missing its first character, and text that is
  // not JSON.
  for (const std::string& first : {std::string(R"({"type":"invoke","id":1,"cmd":"lock","args":{}})"),
                                   std::string(R"({"type":"auth"})"), std::string(R"({"type":"auth","token":"0"})"),
                                   R"({"type":"auth","token":")" + t.file["control"].get<std::string>() + R"("})",
                                   R"({"type":"auth","token":")" + t.token("main").substr(1) + R"("})",
                                   std::string("not json")}) {
    Client c(t.port);
    ASSERT_EQ(c.request(upgrade(t.host, t.origin)), 101);
    c.send_text(first);
    auto [op, payload] = c.read_frame();
    EXPECT_EQ(op, 8) << first;  // close
    ASSERT_GE(payload.size(), 2u);
    // The close code is the first two payload bytes, big-endian.
    EXPECT_EQ((uint8_t(payload[0]) << 8) | uint8_t(payload[1]), 1008) << first;
  }
}

TEST(Automation, TheLabelComesFromTheTokenAndCallsAreAnswered) {
  Transport t;
  Client tool(t.port);
  // The page claims to be main; its token says tool-json.
  EXPECT_EQ(t.open(tool, R"({"type":"auth","token":")" + t.token("tool-json") + R"(","label":"main"})"), "tool-json");
  tool.send_text(R"({"type":"invoke","id":1,"cmd":"plugin:process|restart","args":{},"label":"main"})");
  EXPECT_EQ(core::json::to_text(tool.next_json()),
            R"({"error":"Command plugin:process|restart not allowed by ACL","id":1,"ok":false,"type":"reply"})");
  // The refused command never reached the host.
  EXPECT_TRUE(t.f.host.calls.empty());

  Client main(t.port);
  EXPECT_EQ(t.open(main, R"({"type":"auth","token":")" + t.token("main") + R"("})"), "main");
  main.send_text(R"({"type":"invoke","id":7,"cmd":"window_glass_mode","args":{}})");
  EXPECT_EQ(core::json::to_text(main.next_json()), R"({"id":7,"ok":true,"type":"reply","value":"win10"})");

  // The same events and channels as the desktop: an event emitted by one page reaches the other.
  main.send_text(R"({"type":"invoke","id":8,"cmd":"plugin:event|listen","args":{"event":"ping"}})");
  EXPECT_EQ(main.next_json()["ok"], true);
  tool.send_text(R"({"type":"invoke","id":2,"cmd":"plugin:event|emit","args":{"event":"ping","payload":[1]}})");
  EXPECT_EQ(tool.next_json()["ok"], true);
  EXPECT_EQ(core::json::to_text(main.next_json()), R"({"event":"ping","payload":[1],"source":"tool-json","type":"event"})");

  // Scripted dialogs: the test answers through the control endpoint.
  Client control(t.port);
  // The canonical path is used so it matches the answer returned and the path the scope records.
  const std::string picked = (std::filesystem::canonical(t.dir.path()) / "picked.txt").string();
  std::ofstream(picked) << "x";
  const std::string answers = core::json::to_text(Value::array({picked}));
  EXPECT_EQ(control.request("POST /automation/dialogs HTTP/1.1\r\nConnection: close\r\nHost: " + t.host +
                            "\r\nX-Pelda-Control: " + t.file["control"].get<std::string>() +
                            "\r\nContent-Length: " + std::to_string(answers.size()) + "\r\n\r\n" + answers),
            200);
  main.send_text(R"({"type":"invoke","id":9,"cmd":"plugin:dialog|open","args":{}})");
  EXPECT_EQ(main.next_json()["value"], picked);
  // A path picked through the dialog is added to the file scope.
  EXPECT_TRUE(t.f.scope.is_allowed(picked));

  // A malformed call with a usable id is answered; one without closes the socket.
  main.send_text(R"({"type":"invoke","id":10,"cmd":"lock","args":[]})");
  EXPECT_EQ(core::json::to_text(main.next_json()),
            R"({"error":"malformed IPC message: `args` must be a JSON object","id":10,"ok":false,"type":"reply"})");
  main.send_text(R"({"type":"invoke","cmd":"lock"})");
  EXPECT_EQ(main.read_frame().first, 8);
}

namespace {

uint16_t close_code(const std::string& payload) {
  // Gives 0 when the payload is too short to hold a close code.
  return payload.size() < 2 ? 0 : static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
}

}  // namespace

TEST(Automation, APeerWithoutATokenGetsASmallFrameAndLittleTime) {
  Transport t;
  // A long first frame is refused as too big, before any token is looked at.
  Client big(t.port);
  // Before authentication a frame announcing 5000 bytes is closed with 1009 at once, without its
  // payload being sent.
  ASSERT_EQ(big.request(upgrade(t.host, t.origin)), 101);
  big.write_all(Client::text_frame_head(5000));  // the announcement alone: unread bytes would reset the socket
  auto [op, payload] = big.read_frame();
  EXPECT_EQ(op, 8);
  EXPECT_EQ(close_code(payload), 1009);

  // Two Host headers are refused, even when one of them is ours.
  Client twice(t.port);
  // A second Host header gets 400 even when both name this server, on plain requests and upgrades
  // alike.
  EXPECT_EQ(twice.request("GET / HTTP/1.1\r\nConnection: close\r\nHost: " + t.host + "\r\nHost: evil.example\r\n\r\n"), 400);
  Client twice_upgrade(t.port);
  EXPECT_EQ(twice_upgrade.request("GET /ipc HTTP/1.1\r\nHost: " + t.host + "\r\nHost: " + t.host +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " + t.origin + "\r\n\r\n"),
            400);

  // A socket that never authenticates, and a request head that never ends, are cut off in seconds
  // (5 s each; the bound leaves a loaded machine room).
  const auto started = std::chrono::steady_clock::now();
  Client silent(t.port), slow(t.port);
  ASSERT_EQ(silent.request(upgrade(t.host, t.origin)), 101);
  // slow sends a request head without its closing blank line.
  slow.write_all("GET / HTTP/1.1\r\nHost: " + t.host + "\r\n");
  auto [silent_op, silent_payload] = silent.read_frame();
  EXPECT_EQ(silent_op, 8);
  EXPECT_EQ(close_code(silent_payload), 1008);
  // slow must be closed within 20 s, and the whole section must take under 20 s.
  EXPECT_TRUE(slow.wait_closed(20000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(Automation, AnAuthenticatedPageIsHeldToAMessageSizeAndToItsUnansweredCalls) {
  Transport t;
  std::mutex mu;
  std::vector<shell::Responder> held;
  // The probe command stores each responder without answering; the handler runs off the test
  // thread, so held is shared under mu.
  t.f.router.add_plugin({"probe", {{"hold", [&](shell::PluginCall& c) {
                                     std::lock_guard lock(mu);
                                     held.push_back(c.respond);
                                   }}}});
  t.f.context.authority.allow("plugin:probe|hold", shell::Grant{{"main"}});
  auto held_count = [&] {
    std::lock_guard lock(mu);
    return held.size();
  };

  Client page(t.port);
  ASSERT_EQ(t.open(page, R"({"type":"auth","token":")" + t.token("main") + R"("})"), "main");
  constexpr int kCalls = 100;
  std::string burst;
  for (int i = 1; i <= kCalls; ++i) {
    std::string call = R"({"type":"invoke","id":)" + std::to_string(i) + R"(,"cmd":"plugin:probe|hold","args":{}})";
    // One hundred masked client frames are sent in a single write.
    burst += Client::text_frame_head(call.size()) + Client::masked(call);
  }
  page.write_all(burst);
  // The server stops reading once 64 calls wait for their replies.
  for (int i = 0; i < 200 && held_count() < 64; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(held_count(), 64u);
  // Each reply lets one more call in, until every call was answered.
  size_t answered = 0;
  for (int round = 0; round < 500 && answered < kCalls; ++round) {
    std::vector<shell::Responder> now;
    {
      std::lock_guard lock(mu);
      // Responders are swapped out under the lock and called after it is released, so the handler
      // can store the calls let in meanwhile.
      now.swap(held);
    }
    for (auto& r : now) r(app::Reply::null());
    answered += now.size();
    if (now.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answered, size_t{kCalls});
  // Every one of the 100 calls must come back as a reply.
  for (int i = 0; i < kCalls; ++i) {
    if (page.next_json().value("type", "") != "reply") ADD_FAILURE() << "reply " << i << " missing";
  }

  // A message over 16 MiB closes the socket as too big.
  page.write_all(Client::text_frame_head((16u << 20) + 1));
  auto [op, payload] = page.read_frame();
  EXPECT_EQ(op, 8);
  EXPECT_EQ(close_code(payload), 1009);
}

TEST(Automation, ConnectionsAreCappedAndFreedSlotsServeAgain) {
  Transport t;
  std::vector<std::unique_ptr<Client>> idle;
  // Sixty-four idle sockets fill the cap; the 65th must be closed within 2 s.
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Client>(t.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Client one_more(t.port);
  EXPECT_TRUE(one_more.wait_closed(2000)) << "a connection over the cap was kept";
  // Dropping one idle socket frees a slot, and a new request is then served.
  idle.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Client next(t.port);
  EXPECT_EQ(next.request("GET / HTTP/1.1\r\nConnection: close\r\nHost: " + t.host + "\r\n\r\n"), 200);
}

TEST(Automation, AcceptingWithoutDescriptorsBacksOffInsteadOfSpinning) {
  Transport t;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The soft limit goes down to at most 512, so the descriptor table fills quickly.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor but one taken: the client's socket takes the last, so the server has none.
  std::vector<int> taken;
  // dup keeps taking descriptors until the limit refuses it; one is then freed for the client's
  // socket.
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  ASSERT_FALSE(taken.empty());
  ::close(taken.back());
  taken.pop_back();
  auto client = std::make_unique<Client>(t.port);
  ASSERT_TRUE(client->connected());

  timespec before{}, after{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  // CPU time of the whole process, server threads included, over one second of waiting.
  const double cpu = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;

  // Descriptors and the limit are restored before the check, so a failure does not leave the
  // process starved.
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_LT(cpu, 0.2) << "the accept loop spun while descriptors ran out";
  // The waiting connection is served once descriptors are back.
  EXPECT_EQ(client->request("GET / HTTP/1.1\r\nConnection: close\r\nHost: " + t.host + "\r\n\r\n"), 200);
}
