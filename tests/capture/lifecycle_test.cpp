// The capture commands' bodies, with the system proxy on GNOME's settings in a temporary keyfile.
#include "capture/lifecycle.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account/fake_http_server.hpp"
#include "capture/ca.hpp"
#include "support/files.hpp"
#include "support/gsettings_keyfile.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::proxy_user_value;
using testing_support::run;

// Builds the temporary keyfile-backed settings once, at static initialisation, so they are in
// place before any test reads or writes a proxy key. The bool exists only to run that expression.
[[maybe_unused]] const bool kKeyfileReady = (testing_support::KeyfileSettings::get(), true);

// Collects the member names in the order the JSON value iterates them. The expected lists below
// are alphabetical, so these tests also fix that iteration order.
std::vector<std::string> keys(const core::json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// Each test gets a fresh temporary directory. It serves both as the capture state's directory and
// as the local directory handed to every command, and the proxy settings are reset before the test
// starts.
class CaptureLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::reset_proxy_settings(); }
  // Stops whatever capture a test left running, so a taken-over proxy setting is put back and the
  // port released. The result is dropped because many tests have already stopped the capture
  // themselves.
  void TearDown() override { (void)run(capture::stop_capture(state, dir.path())); }
  capture::LocalDir local() { return dir.path(); }
  // The status command answers with JSON text, so tests either parse it here to check single
  // fields or compare the raw text whole.
  core::json::Value status() {
    auto text = run(capture::network_capture_status(state));
    return core::json::parse(text.value()).value();
  }

  testing_support::TempDir dir;
  // Declared after dir, so dir is constructed first and its path exists when the state is built
  // from it.
  capture::CaptureState state{dir.path()};
};

TEST_F(CaptureLifecycle, StartRecordClearStop) {
  fake::HttpServer server([](const fake::HttpRequest&) { return fake::HttpReply{200, "hello"}; });
  // The third argument asks to take over the system proxy and the fourth asks for decryption; both
  // are off here, and the reply carries exactly three keys.
  auto started = run(capture::start_network_capture(state, local(), false, false));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(keys(*started), (std::vector<std::string>{"decrypted", "port", "proxy_managed"}));
  uint16_t port = (*started)["port"].get<uint16_t>();
  EXPECT_NE(port, 0);
  // A second start while running ignores its new flags and reports the running capture's port with
  // proxy_managed false and no decrypted key. The proxy mode still reads "-" as after the reset,
  // so no takeover happened either.
  auto again = run(capture::start_network_capture(state, local(), true, true)).value();
  EXPECT_EQ(again.dump(), R"({"port":)" + std::to_string(port) + R"(,"proxy_managed":false})");
  EXPECT_EQ(proxy_user_value("mode"), "-");

  // Sends one request through the capture proxy to the fake server and reads at most 63 bytes of
  // curl's output, enough for "hello".
  FILE* p = ::popen(("curl -s -x http://127.0.0.1:" + std::to_string(port) + " http://127.0.0.1:" +
                     std::to_string(server.port()) + "/x").c_str(), "r");
  char buf[64] = {};
  ASSERT_TRUE(std::fgets(buf, sizeof buf, p));
  ::pclose(p);
  EXPECT_STREQ(buf, "hello");
  // The proxy records the exchange once both sides are done, which may be just after curl is.
  auto now = status();
  // Polls up to 100 times at 20 ms, about two seconds, until the exchange shows up in the status.
  for (int i = 0; i < 100 && now["events"].size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = status();
  }
  EXPECT_EQ(keys(now), (std::vector<std::string>{"ca_cert_path", "decrypted", "events", "port", "proxy_active",
                                                    "proxy_managed", "proxy_warning", "running"}));
  EXPECT_EQ(now["events"].size(), 1u);
  EXPECT_EQ(now["events"][0]["status"], 200);
  // No takeover was asked for, so the system proxy is not pointed at the capture and no warning is
  // set.
  EXPECT_FALSE(now["proxy_active"].get<bool>());
  EXPECT_TRUE(now["proxy_warning"].is_null());

  // Clearing empties the events but leaves the capture running on the same port, as the exact text
  // after it shows.
  ASSERT_TRUE(run(capture::clear_network_capture(state)));
  EXPECT_EQ(run(capture::network_capture_status(state)).value(),
            R"({"ca_cert_path":null,"decrypted":false,"events":[],"port":)" + std::to_string(port) +
                R"(,"proxy_active":false,"proxy_managed":false,"proxy_warning":null,"running":true})");
  // Without a takeover, stop has nothing to restore. Once stopped, the status drops its
  // proxy_active and proxy_warning keys and reports a null port.
  EXPECT_EQ(run(capture::stop_capture(state, local())).value(), capture::RestoreOutcome::NotManaged);
  EXPECT_EQ(run(capture::network_capture_status(state)).value(),
            R"({"ca_cert_path":null,"decrypted":false,"events":[],"port":null,"proxy_managed":false,"running":false})");
  // Stopping and clearing an already stopped capture both still succeed.
  EXPECT_EQ(run(capture::stop_capture(state, local())).value(), capture::RestoreOutcome::NotManaged);
  EXPECT_TRUE(run(capture::clear_network_capture(state)));
}

TEST_F(CaptureLifecycle, SystemProxyFollowsTheCapture) {
  // A user value for the mode is set first, so the restore can be checked against it. Stop must
  // bring back 'auto' and remove the http/port key the takeover wrote.
  testing_support::set_proxy_setting("mode", "'auto'");
  auto started = run(capture::start_network_capture(state, local(), true, false)).value();
  uint16_t port = started["port"].get<uint16_t>();
  EXPECT_TRUE(started["proxy_managed"].get<bool>());
  EXPECT_EQ(proxy_user_value("http/port"), std::to_string(port));
  EXPECT_TRUE(status()["proxy_active"].get<bool>());
  EXPECT_EQ(run(capture::stop_capture(state, local())).value(), capture::RestoreOutcome::Restored);
  EXPECT_EQ(proxy_user_value("mode"), "'auto'");
  EXPECT_EQ(proxy_user_value("http/port"), "-");

  ASSERT_TRUE(run(capture::start_network_capture(state, local(), true, false)));
  // The user changes the mode while the capture holds the proxy. The status then reports the proxy
  // as inactive with the changed warning, and stop reports ChangedExternally and leaves the user's
  // 'none' untouched.
  testing_support::set_proxy_setting("mode", "'none'");
  auto now = status();
  EXPECT_FALSE(now["proxy_active"].get<bool>());
  EXPECT_EQ(now["proxy_warning"], std::string(capture::kProxyWarningChanged));
  EXPECT_EQ(run(capture::stop_capture(state, local())).value(), capture::RestoreOutcome::ChangedExternally);
  EXPECT_EQ(proxy_user_value("mode"), "'none'");
}

TEST_F(CaptureLifecycle, FailedStartsLeaveNothingBehind) {
  // A damaged takeover marker stops the takeover, and so the start.
  testing_support::write_file(dir.path() / "network-capture-proxy.json", "{");
  // rfind with position 0 succeeds only at the start, so this checks that the error begins with
  // the damaged-marker prefix. The capture must not be left running.
  auto r = run(capture::start_network_capture(state, local(), true, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("系统代理恢复信息已损坏：", 0), 0u) << r.error();
  EXPECT_FALSE(status()["running"].get<bool>());
  std::filesystem::remove(dir.path() / "network-capture-proxy.json");

  // An authority whose key belongs to another certificate is refused before the takeover.
  auto files = capture::ensure_capture_ca(dir.path()).value();
  testing_support::TempDir other;
  testing_support::write_file(files.cert_path, capture::ensure_capture_ca(other.path()).value().cert_pem);
  r = run(capture::start_network_capture(state, local(), true, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法读取 HTTPS 解密 CA 证书：the certificate does not belong to the private key");
  EXPECT_EQ(proxy_user_value("mode"), "-");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "network-capture-proxy.json"));
}

TEST_F(CaptureLifecycle, ADecryptingCaptureUsesTheExportedAuthority) {
  auto target = dir.path() / "exported.crt";
  // Export creates the authority's files in the local directory if needed. The decrypting capture
  // then loads that same certificate file, which is the one the status reports and the one that
  // was exported.
  ASSERT_TRUE(run(capture::export_network_capture_ca(local(), target.string())));
  auto started = run(capture::start_network_capture(state, local(), false, true)).value();
  EXPECT_TRUE(started["decrypted"].get<bool>());
  auto now = status();
  EXPECT_EQ(now["ca_cert_path"], (dir.path() / "network-capture-ca.crt").string());
  EXPECT_EQ(testing_support::read_file(target), testing_support::read_file(dir.path() / "network-capture-ca.crt"));
}

TEST_F(CaptureLifecycle, ExportTheCertificate) {
  // A path of only spaces counts as no path. The key file exists afterwards, so the authority is
  // ensured before the path is checked.
  EXPECT_EQ(run(capture::export_network_capture_ca(local(), "  ")).error(), "未选择 CA 证书保存位置");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "network-capture-ca.key"));
  auto target = dir.path() / "out.crt";
  // On success the export returns the target path it wrote, and the file is a byte copy of the
  // authority's certificate.
  EXPECT_EQ(run(capture::export_network_capture_ca(local(), target.string())).value(), target.string());
  EXPECT_EQ(testing_support::read_file(target), testing_support::read_file(dir.path() / "network-capture-ca.crt"));
  // A target whose parent directory does not exist fails with the export error prefix instead of
  // creating directories.
  auto bad = run(capture::export_network_capture_ca(local(), (dir.path() / "missing" / "x.crt").string()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("无法导出 CA 证书：", 0), 0u);
  // A failed local directory is passed through as the error unchanged, before any file is touched.
  EXPECT_EQ(run(capture::export_network_capture_ca(core::err("no folder"), target.string())).error(), "no folder");
}

}  // namespace
