#include <gtest/gtest.h>

#include <future>

#include "app/appearance.hpp"
#include "app/icons.hpp"
#include "app/startup.hpp"
#include "app/taskbar.hpp"
#include "app/tool_windows.hpp"
#include "support/env.hpp"
#include "support/fake_app.hpp"

using app::MonitorInfo;
using app::tool_window_size;
using testing_support::FakeApp;

namespace {

std::string text_of(const app::Reply& r) { return r.ok ? "<ok: " + r.json + ">" : core::json::parse(r.json)->get<std::string>(); }

struct Windows {
  FakeApp app;
  testing_support::FakeWindows& w = app.fake_windows();
  Windows() {
    app.manage_state();
    w.windows["main"];  // the main window exists
    w.main_monitor = MonitorInfo{1920, 1080, 1};
  }
  std::string open(const std::string& tool) { return text_of(app.call("open_tool_window", R"({"toolId":")" + tool + "\"}")); }
};

}  // namespace

TEST(ToolWindows, SizeFollowsTheMonitor) {
  struct Case {
    std::optional<MonitorInfo> monitor;
    double w, h, min_w, min_h;
  };
  const Case cases[] = {
      {MonitorInfo{1920, 1080, 1}, 1600, 1000, 720, 520},
      {MonitorInfo{1920, 1080, 1.5}, 1200, 640, 720, 520},
      {MonitorInfo{1024, 768, 1}, 944, 688, 720, 520},
      {MonitorInfo{1366, 768, 1.25}, 1012.8, 534.4, 720, 520},  // not rounded
      {MonitorInfo{700, 500, 1}, 620, 420, 620, 420},
      {MonitorInfo{50, 40, 1}, 1, 1, 1, 1},
      {std::nullopt, 1200, 800, 720, 520},
  };
  for (const auto& c : cases) {
    auto s = tool_window_size(c.monitor);
    EXPECT_DOUBLE_EQ(s.width, c.w);
    EXPECT_DOUBLE_EQ(s.height, c.h);
    EXPECT_DOUBLE_EQ(s.min_width, c.min_w);
    EXPECT_DOUBLE_EQ(s.min_height, c.min_h);
  }
}

TEST(ToolWindows, TheRegistryIsTheCompiledInManifest) {
  auto tools = app::load_tool_registry();
  ASSERT_EQ(tools.size(), 7u);
  const char* ids[] = {"markdown", "api", "database", "network", "json", "developer", "ssh"};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(tools[i].id, ids[i]);
    EXPECT_TRUE(tools[i].available);
  }
  EXPECT_EQ(tools[1].name, "API 调试");
  EXPECT_EQ(tools[6].name, "SSH / SFTP");
}

TEST(ToolWindows, OneWindowPerToolBroughtBackWhenOpenedAgain) {
  Windows t;
  EXPECT_EQ(t.open("ssh"), "<ok: null>");
  const auto& spec = t.w.windows["tool-ssh"].spec;
  EXPECT_EQ(spec.url, "/?tool=ssh");
  EXPECT_EQ(spec.title, "SSH / SFTP");
  EXPECT_EQ(spec.width, 1600);
  EXPECT_EQ(spec.height, 1000);
  EXPECT_EQ(spec.min_width, 720);
  EXPECT_FALSE(spec.transparent);  // the Windows 10 look: opaque
  EXPECT_EQ(spec.background, (std::array<uint8_t, 4>{244, 246, 247, 255}));
  EXPECT_EQ(t.w.windows["tool-ssh"].app_id, "PeldaTrova.Tool.Ssh");
  EXPECT_EQ(t.w.windows["tool-ssh"].icon_bytes, app::icons::tool_icon_png("ssh").size());
  EXPECT_EQ(t.w.calls, (std::vector<std::string>{"create tool-ssh", "configure tool-ssh", "icon tool-ssh",
                                                 "identity tool-ssh"}));
  t.w.calls.clear();
  EXPECT_EQ(t.open("ssh"), "<ok: null>");
  EXPECT_EQ(t.w.calls, (std::vector<std::string>{"icon tool-ssh", "identity tool-ssh", "show tool-ssh",
                                                 "unminimize tool-ssh", "focus tool-ssh"}));

  // Tools without an identity of their own keep the window icon.
  t.w.calls.clear();
  EXPECT_EQ(t.open("json"), "<ok: null>");
  EXPECT_EQ(t.w.calls, (std::vector<std::string>{"create tool-json", "configure tool-json"}));
  EXPECT_EQ(t.w.windows["tool-json"].icon_bytes, app::icons::window_icon_png().size());
  EXPECT_EQ(t.w.windows["tool-json"].app_id, "");
  EXPECT_EQ(app::taskbar_identity_for("database")->app_id, "PeldaTrova.Tool.Database");
  EXPECT_EQ(app::taskbar_identity_for("markdown")->app_id, "PeldaTrova.Tool.Markdown");
  for (const char* id : {"api", "network", "json", "developer", "SSH"}) EXPECT_FALSE(app::taskbar_identity_for(id)) << id;
}

TEST(ToolWindows, UnknownToolsAndMissingInputsAreRefused) {
  Windows t;
  for (const char* id : {"SSH", "nope", "", "ssh "}) EXPECT_EQ(t.open(id), "This tool is not available yet") << id;
  EXPECT_TRUE(t.w.calls.empty());
  EXPECT_EQ(text_of(t.app.call("open_tool_window", "{}")),
            "invalid args `toolId` for command `open_tool_window`: command open_tool_window missing required key toolId");
  FakeApp bare;
  EXPECT_EQ(text_of(bare.call("open_tool_window", R"({"toolId":"ssh"})")),
            "state not managed for field `state` on command `open_tool_window`. You must call `.manage()` before "
            "using this command");
}

TEST(ToolWindows, MonitorOfTheMainWindowThenThePrimaryOne) {
  Windows t;
  t.w.windows.erase("main");
  t.w.primary = MonitorInfo{1024, 768, 1};
  EXPECT_EQ(t.open("api"), "<ok: null>");
  EXPECT_EQ(t.w.windows["tool-api"].spec.width, 944);
  t.w.primary.reset();
  EXPECT_EQ(t.open("network"), "<ok: null>");
  EXPECT_EQ(t.w.windows["tool-network"].spec.width, 1200);
  EXPECT_EQ(t.w.windows["tool-network"].spec.height, 800);
}

TEST(ToolWindows, SideFailuresArePrintedAndTheWindowStillOpens) {
  Windows t;
  t.w.fail = {{"identity", "no identity here"}, {"configure", "no settings"}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(t.open("markdown"), "<ok: null>");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "failed to configure tool-markdown WebView: no settings\n"
            "failed to assign tool-markdown taskbar identity: no identity here\n");
  EXPECT_EQ(t.w.windows["tool-markdown"].icon_bytes, app::icons::tool_icon_png("markdown").size());  // stays set

  t.w.fail = {{"create", "cannot build"}};
  EXPECT_EQ(t.open("developer"), "cannot build");
  EXPECT_FALSE(t.w.windows.count("tool-developer"));
  t.w.fail = {{"unminimize", "stuck"}};
  EXPECT_EQ(t.open("markdown"), "stuck");
}

TEST(ToolWindows, TwoRequestsAtOnceBuildOneWindow) {
  Windows t;
  std::vector<std::future<app::Reply>> replies;
  for (int i = 0; i < 2; ++i) replies.push_back(std::async(std::launch::async, [&] {
    return t.app.call("open_tool_window", R"({"toolId":"database"})");
  }));
  for (auto& r : replies) EXPECT_TRUE(r.get().ok);
  EXPECT_EQ(std::count(t.w.calls.begin(), t.w.calls.end(), "create tool-database"), 1);
  EXPECT_EQ(std::count(t.w.calls.begin(), t.w.calls.end(), "show tool-database"), 1);
}

TEST(WindowAppearance, PaintsTheCallingWindowOnly) {
  Windows t;
  t.w.windows["tool-json"];
  EXPECT_EQ(text_of(t.app.call("set_window_appearance", R"({"theme":"graphite"})", nullptr, std::string("tool-json"))),
            "<ok: null>");
  EXPECT_TRUE(t.w.windows["tool-json"].dark);
  EXPECT_EQ(t.w.windows["tool-json"].caption, 0x252528u);
  EXPECT_EQ(t.w.windows["tool-json"].text, 0xF0F0F3u);
  EXPECT_EQ(t.w.windows["main"].caption, 0u);
  EXPECT_EQ(text_of(t.app.call("set_window_appearance", R"({"theme":"snow"})")), "<ok: null>");
  EXPECT_FALSE(t.w.windows["main"].dark);
  EXPECT_EQ(t.w.windows["main"].caption, 0xEDF3F5u);

  t.w.calls.clear();
  for (const char* theme : {"Graphite", "", "midnight"}) {
    EXPECT_EQ(text_of(t.app.call("set_window_appearance", std::string(R"({"theme":")") + theme + "\"}")),
              "Unknown appearance");
  }
  EXPECT_TRUE(t.w.calls.empty());
  EXPECT_EQ(text_of(t.app.call("set_window_appearance", R"({"theme":"ocean"})", nullptr, std::string("tool-gone"))),
            "window not found: tool-gone");
  t.w.fail = {{"dark", "no theme"}};
  EXPECT_EQ(text_of(t.app.call("set_window_appearance", R"({"theme":"ocean"})")), "no theme");
  EXPECT_EQ(t.w.calls.back(), "dark main");  // the caption is not painted after a failed step
  for (const char* dark : {"forest", "ocean", "graphite", "vermilion", "landscape"}) EXPECT_TRUE(app::appearance_colors(dark)->dark);
  EXPECT_EQ(app::appearance_colors("seaglass")->caption, 0xE3F2E9u);
}

TEST(Startup, SetupGivesTheMainWindowItsIconAndSettingsThenTheState) {
  FakeApp ok;
  ok.fake_windows().windows["main"];
  testing_support::ScopedEnv no_db_path("PELDA_DB_PATH", std::nullopt);
  std::unique_ptr<app::AppState> managed;
  ASSERT_TRUE(app::setup_app(ok, [&](std::unique_ptr<app::AppState> s) { managed = std::move(s); }).ok());
  EXPECT_TRUE(managed);
  EXPECT_EQ(ok.fake_windows().calls, (std::vector<std::string>{"icon main", "configure main"}));
  EXPECT_EQ(ok.fake_windows().windows["main"].icon_bytes, app::icons::window_icon_png().size());

  FakeApp broken_icon;
  broken_icon.fake_windows().windows["main"];
  broken_icon.fake_windows().fail = {{"icon", "bad picture"}};
  managed.reset();
  auto failed = app::setup_app(broken_icon, [&](std::unique_ptr<app::AppState> s) { managed = std::move(s); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "bad picture");
  EXPECT_FALSE(managed);  // nothing after the failed step

  FakeApp no_settings;
  no_settings.fake_windows().windows["main"];
  no_settings.fake_windows().fail = {{"configure", "gone"}};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(app::setup_app(no_settings, [&](std::unique_ptr<app::AppState> s) { managed = std::move(s); }).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to configure main WebView: gone\n");

  FakeApp headless;  // no main window: straight to the state
  managed.reset();
  EXPECT_TRUE(app::setup_app(headless, [&](std::unique_ptr<app::AppState> s) { managed = std::move(s); }).ok());
  EXPECT_TRUE(managed);
  EXPECT_TRUE(headless.fake_windows().calls.empty());
}

TEST(Startup, ClosingTheSshWindowForgetsItsOwner) {
  FakeApp app;
  app.manage_state();
  auto before = app.state()->owner_id_for_window("tool-ssh");
  app::on_run_event(app, {app::RunEvent::Kind::WindowDestroyed, "tool-json"});
  EXPECT_EQ(app.state()->owner_id_for_window("tool-ssh"), before);
  app::on_run_event(app, {app::RunEvent::Kind::WindowDestroyed, "tool-ssh"});
  EXPECT_NE(app.state()->owner_id_for_window("tool-ssh").second, before.second);
  app::on_run_event(app, {app::RunEvent::Kind::WindowDestroyed, "main"});
  app::on_run_event(app, {app::RunEvent::Kind::Exit, ""});
}
