// The capture commands through the dispatcher, and the start-up, exit and window-close call sites
// that restore the system proxy (GNOME's settings in a temporary keyfile).
#include <thread>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "platform/system_proxy.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"
#include "support/gsettings_keyfile.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::proxy_user_value;

// The comma expression calls KeyfileSettings::get() during static initialization, before any test
// runs; the bool itself is never read.
[[maybe_unused]] const bool kKeyfileReady = (testing_support::KeyfileSettings::get(), true);

// Polls `check` up to 200 times with 10 ms pauses, giving about two seconds for effects that
// happen on another thread after an event.
bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 200; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class CaptureCommands : public ::testing::Test {
 protected:
  // Every test starts from the same proxy settings, whatever the previous test applied.
  void SetUp() override { testing_support::reset_proxy_settings(); }
  std::filesystem::path marker() const { return fake.folder() / "network-capture-proxy.json"; }
  testing_support::FakeApp fake;
};

// apply_system_proxy leaves a marker file behind, as an earlier run would; start-up must find it,
// put the mode back to 'auto' and delete the marker.
TEST_F(CaptureCommands, StartUpRestoresWhatAnEarlierRunLeft) {
  testing_support::set_proxy_setting("mode", "'auto'");
  ASSERT_TRUE(platform::system_proxy::apply_system_proxy(fake.folder(), 4000));
  ASSERT_TRUE(app::setup_app(fake, [](std::unique_ptr<app::AppState>) {}).ok());
  EXPECT_EQ(proxy_user_value("mode"), "'auto'");
  EXPECT_FALSE(std::filesystem::exists(marker()));

  // A marker holding only "{" cannot be parsed: start-up still succeeds and reports the damage on
  // stderr under a fixed prefix.
  testing_support::write_file(marker(), "{");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(app::setup_app(fake, [](std::unique_ptr<app::AppState>) {}).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("failed to recover Windows system proxy: 系统代理恢复信息已损坏：", 0), 0u);
}

TEST_F(CaptureCommands, ExitRestores) {
  ASSERT_TRUE(platform::system_proxy::apply_system_proxy(fake.folder(), 4001));
  // The Exit event restores the applied proxy the same way start-up does.
  app::on_run_event(fake, {app::RunEvent::Kind::Exit, ""});
  EXPECT_EQ(proxy_user_value("mode"), "-");
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(CaptureCommands, ClosingTheToolWindowStopsTheCapture) {
  fake.manage_state();
  // autoProxy makes the capture switch the system proxy to 'manual'.
  auto started = fake.call("start_network_capture", R"({"autoProxy":true,"decryptHttps":false})");
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(proxy_user_value("mode"), "'manual'");
  auto status = core::json::parse(fake.call("network_capture_status").json).value();
  EXPECT_TRUE(status["running"].get<bool>());
  EXPECT_TRUE(status["proxy_active"].get<bool>());

  // Closing the window labelled "tool-network" stops the capture on another thread, so the checks
  // below poll instead of reading once.
  app::on_run_event(fake, {app::RunEvent::Kind::WindowDestroyed, "tool-network"});
  EXPECT_TRUE(eventually([] { return proxy_user_value("mode") == "-"; }));
  EXPECT_TRUE(eventually([&] {
    return !core::json::parse(fake.call("network_capture_status").json).value()["running"].get<bool>();
  }));
  // Stopping after the window already stopped the capture still succeeds, but reports that no
  // proxy was being managed.
  auto stopped = fake.call("stop_network_capture");
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.json, R"({"proxy_restore":"not_managed"})");
  // Without decryptHttps the arguments are refused.
  auto missing = fake.call("start_network_capture", R"({"autoProxy":true})");
  EXPECT_FALSE(missing.ok);
}

}  // namespace
