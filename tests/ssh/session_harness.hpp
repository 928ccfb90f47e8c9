/*
 * Test support that runs SSH terminal sessions through the app's command dispatcher.
 * SessionHarness writes saved connections and known-host entries through the FakeApp and issues
 * each command as a named window. A connect call passes that Session's own RecordingChannel
 * through the invocation's channel factory, and every later command adds the session's id as
 * sessionId. RecordingChannel parses each message the session sends and stores it under a mutex,
 * then wakes any waiters so a test can block until a given state, output or failure message
 * appears. read_until moves through the messages from acked_through onward, collects output bytes
 * and acknowledges each output sequence before it waits again.
 */
#pragma once
// Drives the terminal session commands through the dispatcher as the SSH window does: saved
// connections in a temporary application folder, a recording event channel per session, and the
// acknowledgement of every output message by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/encoding.hpp"
#include "ssh/connections.hpp"
#include "ssh/engine.hpp"
#include "ssh/known_hosts.hpp"
#include "support/fake_app.hpp"
#include "support/sshd.hpp"

namespace testing_support {

using core::json::Value;
using namespace std::chrono_literals;

class RecordingChannel final : public app::Channel {
 public:
  bool send(std::string json_text) override {
    std::lock_guard g(mu_);
    // When refuse is set the message is not recorded and false is returned; the refusal test uses
    // this for a window whose channel is gone.
    if (refuse) return false;
    // Messages keep the order they were sent in and are only ever appended, so an index returned
    // by wait_for stays valid as more arrive.
    messages_.push_back(core::json::parse(json_text).value());
    // notify_all wakes every waiting wait_for, and each one rescans from its own starting index.
    cv_.notify_all();
    return true;
  }
  void close() override {}

  // Waits until a message satisfies `pred`, starting at `from`; its index, or -1 after `limit`.
  template <class P>
  int wait_for(P pred, std::chrono::milliseconds limit = 20s, size_t from = 0) {
    std::unique_lock lock(mu_);
    int found = -1;
    // The predicate scans the whole range from `from` on the first check and after each wakeup, so
    // a message that arrived before the wait began is still found.
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < messages_.size(); ++i) {
        if (pred(messages_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // This scans from index 0, so it returns the first message in that state even if it was recorded
  // long before the call.
  int wait_state(const std::string& state, std::chrono::milliseconds limit = 20s) {
    return wait_for([&](const Value& m) { return m["kind"] == "state" && m["state"] == state; }, limit);
  }
  // Returns a copy, so the caller can iterate over it without holding the lock.
  std::vector<Value> messages() {
    std::lock_guard g(mu_);
    return messages_;
  }
  Value at(size_t i) {
    std::lock_guard g(mu_);
    return messages_.at(i);
  }
  bool refuse = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Value> messages_;
};

struct SessionHarness {
  FakeApp app;
  std::vector<records::SshConnection> saved;

  SessionHarness() { app.manage_state(); }
  // Every session's connection is released once the sessions have ended.
  ~SessionHarness() {
    // Polls up to 500 times at 10 ms, about 5 seconds in all, because connections can still be
    // live for a while after their sessions report closed; the check then reports any that remain.
    for (int i = 0; i < 500 && ssh::engine::live_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ssh::engine::live_connections(), 0u);
  }

  // Adds the connection to `saved` and rewrites the whole file each time, so every connection
  // saved earlier in the test stays available; returns the new id as text.
  std::string save(uint16_t port, records::SshAuth auth, std::optional<std::string> key_path = std::nullopt,
                   std::string host = "127.0.0.1", uint32_t timeout_ms = 5000) {
    records::SshConnection c;
    c.id = core::Uuid::new_v4();
    c.name = "test";
    c.host = std::move(host);
    c.port = port;
    c.username = Sshd::kUser;
    c.auth = auth;
    c.private_key_path = std::move(key_path);
    c.connect_timeout_ms = timeout_ms;
    saved.push_back(c);
    auto path = app.folder() / "ssh" / "connections.json";
    EXPECT_TRUE(ssh::write_connections_file(path, saved).ok());
    return c.id.to_string();
  }

  // Trusts the server's host key of that type for 127.0.0.1 and its port.
  void trust(const Sshd& sshd, const std::string& type = "ed25519", const std::string& host = "127.0.0.1") {
    std::string pub = Sshd::read(sshd.host_key_pub(type));
    // The public key line is split on spaces: the first field is the algorithm and the second the
    // base64 key; with no trailing comment, find returns npos and the substring runs to the end.
    auto sp = pub.find(' ');
    std::string alg = pub.substr(0, sp);
    std::string b64 = pub.substr(sp + 1, pub.find(' ', sp + 1) - sp - 1);
    auto entry = ssh::observe_host_key(host, sshd.port(), alg, core::base64_decode(b64).value());
    ASSERT_TRUE(entry.ok());
    // Writes a list holding only this one entry to the app's known-hosts path.
    ASSERT_TRUE(ssh::save_known_hosts(app.state()->known_hosts->path(), std::vector<ssh::HostKeyEntry>{*entry}).ok());
  }

  app::Reply call(const std::string& command, Value args, std::shared_ptr<app::Channel> channel = nullptr,
                  std::string window = "tool-ssh") {
    app::Invocation inv;
    inv.command = command;
    inv.payload = std::move(args);
    // The factory ignores the number it is given and returns the same channel every time; it is
    // null for commands that take no channel.
    inv.make_channel = [channel](uint32_t) { return channel; };
    // The window label decides which window the command comes from; the refusal test shows that
    // SSH commands from any other label are refused.
    return app.run(std::move(inv), nullptr, window);
  }

  struct Session {
    std::string id;
    // Each Session has its own channel, so the messages of different sessions never mix.
    std::shared_ptr<RecordingChannel> events = std::make_shared<RecordingChannel>();
    app::Reply reply;
    size_t acked_through = 0;  // messages looked at so far
    std::string output;        // every output byte so far
    bool ok = false;           // reached `connected` (password_session)
  };

  Session connect(const std::string& connection_id, std::optional<std::string> secret, uint32_t cols = 80,
                  uint32_t rows = 24) {
    Session s;
    // The eventChannel object is the payload's channel placeholder; whatever number the dispatcher
    // passes to make_channel, it receives s.events.
    Value args = {{"connectionId", connection_id}, {"saveCredential", false}, {"cols", cols}, {"rows", rows},
                  {"eventChannel", {{"__channel", 1}}}};
    // With no secret, no temporarySecret key is sent; for a password connection the refusal test
    // shows this gives credential_missing.
    if (secret) args["temporarySecret"] = *secret;
    s.reply = call("ssh_connect", args, s.events);
    // The reply JSON is the session id as a string; if the call fails, id stays empty.
    if (s.reply.ok) s.id = core::json::parse(s.reply.json).value().get<std::string>();
    return s;
  }

  // A password session of a new saved connection that has reached `connected`.
  Session password_session(uint16_t port) {
    Session s = connect(save(port, records::SshAuth::Password), Sshd::kPassword);
    // Both the accepted reply and a connected state are required; if wait_state times out, ok
    // stays false.
    s.ok = s.reply.ok && s.events->wait_state("connected") >= 0;
    return s;
  }

  app::Reply command(const Session& s, const std::string& name, Value extra = Value::object()) {
    // Any sessionId already in `extra` is overwritten with this session's id.
    extra["sessionId"] = s.id;
    return call(name, extra);
  }
  app::Reply write(const Session& s, const std::string& text) {
    // The bytes go as a JSON array of numbers, so "hi" is sent as 104 and 105.
    return command(s, "ssh_write", {{"bytes", std::vector<uint8_t>(text.begin(), text.end())}});
  }

  // Acknowledges output messages until the output holds `needle`; false after `limit`.
  bool read_until(Session& s, const std::string& needle, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (s.output.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Waits only for messages after the last one handled, so each output message is acknowledged
      // once; failure messages and other kinds between them are stepped over.
      int i = s.events->wait_for([](const Value& m) { return m["kind"] == "output" || m["kind"] == "state"; }, left,
                                 s.acked_through);
      if (i < 0) return false;
      Value m = s.events->at(static_cast<size_t>(i));
      s.acked_through = static_cast<size_t>(i) + 1;
      if (m["kind"] == "state") {
        // A closed or failed state stops the loop at once instead of waiting out the limit.
        if (m["state"] == "closed" || m["state"] == "failed") return false;
        continue;
      }
      // Each byte arrives as a number and is appended as a char; values above 127 keep their bit
      // pattern.
      for (const auto& b : m["bytes"]) s.output.push_back(static_cast<char>(b.get<int>()));
      // The acknowledgement sends back the message's own sequence; the flood test relies on
      // unacknowledged output holding the session back.
      auto ack = command(s, "ssh_ack_output", {{"sequence", m["sequence"]}});
      if (!ack.ok) return false;
    }
    return true;
  }

  static std::string failure_code(Session& s) {
    int i = s.events->wait_for([](const Value& m) { return m["kind"] == "failure"; });
    return i < 0 ? "<none>" : s.events->at(static_cast<size_t>(i))["code"].get<std::string>();
  }
};

// A suite's tests share one server, which each test's harness trusts.
class SshdSuite : public ::testing::Test {
 protected:
  // A single server serves the whole suite: it is created before the first test and deleted after
  // the last, held through a static pointer because gtest's suite hooks are static.
  static void SetUpTestSuite() { sshd = new Sshd(); }
  static void TearDownTestSuite() {
    delete sshd;
    sshd = nullptr;
  }
  // Each test builds a new harness, so the host key is trusted again before every test.
  void SetUp() override { h.trust(*sshd); }

  static inline Sshd* sshd = nullptr;
  SessionHarness h;
};

}  // namespace testing_support
