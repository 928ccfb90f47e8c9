// The self-update end to end: a copy of a test build of the program (it trusts the tests' CA and
// takes its update address and key from the environment) finds a newer signed build on a loopback
// HTTPS server, installs it over itself and restarts into it; refused packages leave the copy
// byte for byte as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "account/fake_http_server.hpp"
#include "core/json.hpp"
#include "e2e/desktop/process.hpp"
#include "support/loopback_client.hpp"
#include "support/files.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;
using testing_support::MinisignSigner;

// One page of the automation transport, playing the window of `label`.
class Page {
 public:
  Page(const Value& automation, const std::string& label) : client_(automation["port"].get<uint16_t>()) {
    const std::string host = "127.0.0.1:" + std::to_string(automation["port"].get<uint16_t>());
    // The WebSocket upgrade must answer 101; if it does not, ok_ stays false and no auth is sent.
    ok_ = client_.connected() && client_.request(testing_support::upgrade(host, "http://" + host)) == 101;
    if (!ok_) return;
    // Each window label has its own token, so the label chosen here decides which commands the ACL
    // lets this page run.
    client_.send_text(core::json::to_text(Value{{"type", "auth"}, {"token", automation["tokens"][label]}}));
    ok_ = client_.next_json().value("type", "") == "hello";
  }
  bool ok() const { return ok_; }

  // Invokes `cmd` and reads up to its reply; channel messages on the way go to `on_channel`.
  Value invoke(const std::string& cmd, Value args, const std::function<void(const Value&)>& on_channel = {}) {
    // Ids start at 1 for each Page, and the loop below skips replies with other ids.
    const int64_t id = ++id_;
    client_.send_text(core::json::to_text(Value{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}}));
    for (;;) {
      Value m = client_.next_json();
      // Without this return, a closed connection would leave the loop waiting forever. The restart
      // call depends on it, since the process may exit before it replies.
      if (m.contains("opcode")) return m;  // the socket ended
      // Channel messages, such as download progress, arrive before the reply to the same invoke.
      if (m.value("type", "") == "channel" && on_channel) on_channel(m);
      if (m.value("type", "") == "reply" && m.value("id", int64_t{0}) == id) return m;
    }
  }

 private:
  testing_support::Client client_;
  bool ok_ = false;
  int64_t id_ = 0;
};

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_dir());
    // The test works on a copy, so installing an update overwrites the copy and not the built
    // binary.
    fs::copy_file(PELDA_UPDATE_OLD_BIN, exe());
    ::chmod(exe().c_str(), 0755);
    server_ = std::make_unique<fake::HttpServer>(
        [this](const fake::HttpRequest& r) {
          // The handler runs on the server's thread while the test changes replies through
          // serve(), so both sides take lock_.
          std::lock_guard guard(lock_);
          auto it = replies_.find(r.path());
          // Any path that has not been served gets a 404.
          return it == replies_.end() ? fake::HttpReply{404, "missing", {}} : it->second;
        },
        fake::TlsIdentity{ca_.cert_pem(), ca_.key_pem()});
  }
  void TearDown() override {
    // On failure, the program's captured stderr is printed to help diagnose it.
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "program stderr:\n%s\n", testing_support::read_file((dir_.path() / "stderr.txt").string()).c_str());
    }
  }

  std::string app_dir() const { return (dir_.path() / "app").string(); }
  std::string exe() const { return app_dir() + "/pelda-trova"; }
  std::string automation_file() const { return (dir_.path() / "automation.json").string(); }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server_->port()) + path; }
  void serve(const std::string& path, fake::HttpReply reply) {
    std::lock_guard guard(lock_);
    replies_[path] = std::move(reply);
  }

  void start() {
    const std::string home = dir_.path().string();
    // Empty display variables, and HOME and XDG directories inside the temp dir, keep the program
    // away from the user's files. The last three variables are the ones build_overrides reads in
    // the test build.
    program_.emplace(std::vector<std::string>{exe(), "--automation", automation_file()},
                     std::vector<std::string>{"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                              "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache",
                                              "PELDA_DB_PATH=" + home + "/local.db",
                                              "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus",
                                              "PELDA_API_BASE_URL=http://127.0.0.1:9", "NO_AT_BRIDGE=1",
                                              "PELDA_TEST_CA_FILE=" + ca_.ca_file().string(),
                                              "PELDA_TEST_UPDATE_ENDPOINT=" + url("/latest.json"),
                                              "PELDA_TEST_UPDATE_PUBKEY=" + signer_.public_key_setting()},
                     (dir_.path() / "stderr.txt").string());
  }
  // The automation file the program writes at start, read and then removed, so that the program
  // can write it again after a restart.
  std::optional<Value> take_automation() {
    // Polls every 50 ms for up to 30 seconds; a file that is missing or only half written does not
    // parse as an object, so polling continues.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      auto v = core::json::parse(testing_support::read_file(automation_file()));
      if (v && v->is_object()) {
        // The file is removed so that, after a restart, only a file written by the new process is
        // found.
        fs::remove(automation_file());
        return *v;
      }
      // If the program has exited, it will never write the file, so waiting stops early.
      if (!program_->running()) return std::nullopt;
      ::usleep(50000);
    }
    return std::nullopt;
  }

  testing_support::TempDir dir_;
  testing_support::TestCa ca_;
  MinisignSigner signer_;
  std::mutex lock_;
  std::map<std::string, fake::HttpReply> replies_;
  std::unique_ptr<fake::HttpServer> server_;
  std::optional<e2e::Process> program_;
};

TEST_F(SelfUpdate, InstallsASignedNewerBuildAndRestartsIntoIt) {
  const std::string old_bytes = testing_support::read_file(exe());
  const std::string new_bytes = testing_support::read_file(PELDA_UPDATE_NEW_BIN);
  // The release as scripts/release.sh makes it.
  const std::string release = (dir_.path() / "release").string();
  // The script builds a release at version 99.0.0 whose package URL is /pkg on the fake server. It
  // signs with the signer's secret key and writes latest.json into `release`.
  testing_support::run_command(std::string(PELDA_SOURCE_DIR) + "/scripts/release.sh " + PELDA_UPDATE_NEW_BIN +
                               " 99.0.0 " + url("/pkg") + " " + testing_support::shell_quote(signer_.sec_path()) + " " +
                               testing_support::shell_quote(release));
  std::string damaged = new_bytes;
  // Flipping one bit of the middle byte means the package no longer matches the signature in
  // latest.json, which was made for the real bytes.
  damaged[damaged.size() / 2] ^= 1;
  serve("/latest.json", {200, testing_support::read_file(release + "/latest.json"), {}});
  serve("/pkg", {200, damaged, {}});

  start();
  auto automation = take_automation();
  ASSERT_TRUE(automation) << "the automation file was not written";

  // Only the main window may update.
  Page tool(*automation, "tool-json");
  ASSERT_TRUE(tool.ok());
  // The tool-json page authenticates but is refused by the ACL, so only the main page can run the
  // updater.
  Value refused = tool.invoke("plugin:updater|check", Value::object());
  EXPECT_FALSE(refused.value("ok", true));
  EXPECT_EQ(refused.value("error", ""), "Command plugin:updater|check not allowed by ACL");

  Page main(*automation, "main");
  ASSERT_TRUE(main.ok());
  // The running copy is the old build and reports 0.4.10.
  EXPECT_EQ(main.invoke("plugin:app|version", Value::object()).value("value", ""), "0.4.10");
  Value found = main.invoke("plugin:updater|check", Value::object());
  ASSERT_TRUE(found.value("ok", false)) << core::json::to_text(found);
  EXPECT_EQ(found["value"]["version"], "99.0.0");
  EXPECT_EQ(found["value"]["currentVersion"], "0.4.10");
  // rid names the found update; the same rid is used for both the failed install and the good one.
  const auto rid = found["value"]["rid"].get<uint32_t>();

  // A flipped byte: refused after the download, and the program's file is untouched.
  Value bad = main.invoke("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", {{"__channel", 1}}}});
  EXPECT_FALSE(bad.value("ok", true));
  EXPECT_NE(bad.value("error", "").find("signature does not match"), std::string::npos) << core::json::to_text(bad);
  // A byte-for-byte comparison shows the failed install left the executable exactly as it was.
  EXPECT_TRUE(testing_support::read_file(exe()) == old_bytes) << "a refused package changed the executable";

  // The same URL now serves the genuine bytes, so the second install matches the signature.
  serve("/pkg", {200, new_bytes, {}});
  std::optional<uint64_t> length;
  uint64_t received = 0;
  bool finished = false;
  // The callback records the Started length, adds up each Progress chunk and notes Finished; the
  // checks below require both the length and the sum to equal the package size.
  Value done = main.invoke("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", {{"__channel", 2}}}},
                           [&](const Value& m) {
                             if (!m.contains("message")) return;
                             const Value& e = m["message"];
                             if (e["event"] == "Started") length = e["data"]["contentLength"].get<uint64_t>();
                             if (e["event"] == "Progress") received += e["data"]["chunkLength"].get<uint64_t>();
                             if (e["event"] == "Finished") finished = true;
                           });
  ASSERT_TRUE(done.value("ok", false)) << core::json::to_text(done);
  EXPECT_EQ(length, new_bytes.size());
  EXPECT_EQ(received, new_bytes.size());
  EXPECT_TRUE(finished);
  EXPECT_TRUE(testing_support::read_file(exe()) == new_bytes) << "the executable was not replaced";
  // The replaced executable keeps mode 0755, so the restart can run it.
  EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));

  // The process may end before its reply leaves; the new one answers for it.
  main.invoke("plugin:process|restart", Value::object());
  // The automation file was removed after the first start, so finding it again means the new
  // process started and wrote it.
  auto again = take_automation();
  ASSERT_TRUE(again) << "the program did not come back after the restart";
  Page restarted(*again, "main");
  ASSERT_TRUE(restarted.ok());
  // The restarted process reports the new version, so it is running the installed build.
  EXPECT_EQ(restarted.invoke("plugin:app|version", Value::object()).value("value", ""), "99.0.0");
  size_t files = 0;
  // The executable should be the only entry in the app folder.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(app_dir())) ++files;
  EXPECT_EQ(files, 1u) << "a temporary file was left beside the executable";
}

}  // namespace
