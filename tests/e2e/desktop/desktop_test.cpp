// The real application under a private X server, with the shell's self-test page: the pages report
// what they saw through standard output, and the test closes windows the way a window manager does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/json.hpp"
#include "core/version.hpp"
#include "process.hpp"
#include "x_close.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using core::json::Value;

namespace {

constexpr auto kStep = std::chrono::seconds(30);

class Desktop {
 public:
  explicit Desktop(const std::string& scenario = "full", const std::string& fixtures = "") {
    fs::create_directories(shots_);
    if (scenario == "identity") watcher_.emplace(display_.name());
    process_.emplace(std::vector<std::string>{PELDA_SELFTEST_BIN},
                     std::vector<std::string>{"PELDA_SELFTEST_SCENARIO=" + scenario,
                                              "PELDA_SELFTEST_FIXTURES=" + fixtures,
                                              "DISPLAY=" + display_.name(), "GDK_BACKEND=x11", "WAYLAND_DISPLAY=",
                                              "HOME=" + home(), "XDG_DATA_HOME=" + home() + "/data",
                                              "XDG_CONFIG_HOME=" + home() + "/config",
                                              "XDG_CACHE_HOME=" + home() + "/cache", "PELDA_DB_PATH=",
                                              "NO_AT_BRIDGE=1"},
                     (dir_.path() / "stderr.txt").string());
  }
  ~Desktop() {
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "application stderr:\n%s\n", stderr_text().c_str());
  }

  std::string home() const { return dir_.path().string(); }
  e2e::Process& app() { return *process_; }
  const std::string& display() const { return display_.name(); }

  // Reads reports until `window` reported `name`; every report is kept.
  std::optional<Value> wait_report(const std::string& window, const std::string& name) {
    const std::string key = window + " " + name;
    while (!reports_.count(key)) {
      auto line = process_->read_line(kStep);
      if (!line) return std::nullopt;
      if (line->rfind("selftest ", 0) != 0) continue;
      auto v = core::json::parse(line->substr(9));
      if (!v) continue;
      reports_[(*v)["window"].get<std::string>() + " " + (*v)["name"].get<std::string>()] = (*v)["value"];
    }
    return reports_[key];
  }

  std::vector<std::string> windows_named(const std::string& title) {
    std::string out = e2e::capture("DISPLAY=" + display() + " xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    std::vector<std::string> ids;
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      std::string id = out.substr(at, nl - at);
      if (!id.empty()) ids.push_back(id);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return ids;
  }

  // Asks the window to close, as the close button of a window manager does.
  void request_close(const std::string& id) { ASSERT_TRUE(e2e::request_window_close(display(), std::stoul(id))); }

  // Saves the window's picture and answers how many colours it has.
  int screenshot(const std::string& id, const std::string& file) {
    return e2e::screenshot_window(display(), id, (shots_ / file).string());
  }

  std::string stderr_text() { return testing_support::read_file(dir_.path() / "stderr.txt"); }
  void forget_reports() { reports_.clear(); }
  e2e::MapWatcher& watcher() { return *watcher_; }

 private:
  testing_support::TempDir dir_;
  e2e::Display display_;
  std::optional<e2e::MapWatcher> watcher_;  // started before the application, as a dock is
  fs::path shots_ = fs::path(PELDA_SOURCE_DIR) / "artifacts" / "screenshots" / "desktop";
  std::optional<e2e::Process> process_;
  std::map<std::string, Value> reports_;
};

}  // namespace

TEST(Desktop, TheApplicationRunsItsWindowsAndPagesEndToEnd) {
  Desktop d;
  ASSERT_FALSE(d.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(d.app().started());

  // The main window shows the embedded page, which reaches the back end.
  auto ready = d.wait_report("main", "ready");
  ASSERT_TRUE(ready) << "the main page never reported";
  EXPECT_EQ((*ready)["version"], core::kAppVersion);
  auto painted = d.wait_report("main", "painted");
  ASSERT_TRUE(painted);
  EXPECT_EQ(core::json::to_text((*painted)["inner"]), "[1024,768]");
  EXPECT_EQ(d.windows_named("Pelda Trova").size(), 1u);
  // The window plugin reads the same sizes from the desktop as the page sees.
  auto facts = d.wait_report("main", "facts");
  ASSERT_TRUE(facts);
  EXPECT_EQ(core::json::to_text(*facts),
            R"({"inner":{"height":768,"width":1024},"monitors":[{"height":900,"width":1280}],"visible":true,)"
            R"("webview":{"height":768,"width":1024},"windows":["main"]})");

  auto refusals = d.wait_report("main", "refusals");
  ASSERT_TRUE(refusals);
  EXPECT_EQ((*refusals)["unknown"]["error"], "Command lockx not found");
  EXPECT_EQ((*refusals)["denied"]["error"], "Command plugin:webview|print not allowed by ACL");
  EXPECT_EQ((*refusals)["not_built"]["error"], "Command plugin:menu|new is not implemented by this shell");
  EXPECT_EQ((*refusals)["frame"], "refused: IPC refused: the message does not come from an app page");
  EXPECT_EQ((*refusals)["navigation"], "about:blank");
  EXPECT_EQ((*refusals)["new_window"], true);

  // The tool window opens once, however often it is asked for.
  auto opened = d.wait_report("main", "tool-open");
  ASSERT_TRUE(opened);
  EXPECT_EQ(core::json::to_text(*opened), R"([{"ok":true,"value":null},{"ok":true,"value":null}])");
  auto tool_ready = d.wait_report("tool-json", "ready");
  ASSERT_TRUE(tool_ready);
  EXPECT_EQ((*tool_ready)["search"], "?tool=json");
  auto tool_painted = d.wait_report("tool-json", "painted");
  ASSERT_TRUE(tool_painted);
  // A 1280 x 900 screen at scale 1: 80 pixels less each way.
  EXPECT_EQ(core::json::to_text((*tool_painted)["inner"]), "[1200,820]");

  // An event reaches both windows; local storage and its storage event are shared.
  auto ping_tool = d.wait_report("tool-json", "ping");
  auto ping_main = d.wait_report("main", "ping");
  ASSERT_TRUE(ping_tool && ping_main);
  EXPECT_EQ(core::json::to_text(*ping_tool), R"({"payload":{"from":"main"},"source":"main"})");
  EXPECT_EQ(*ping_main, *ping_tool);
  auto storage = d.wait_report("tool-json", "storage");
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->get<std::string>().rfind("shared-", 0), 0u);

  // 10,000 channel messages arrive in order, then the end marker, then the reply.
  auto channel = d.wait_report("main", "channel");
  ASSERT_TRUE(channel);
  EXPECT_EQ((*channel)["received"], 10000);
  EXPECT_EQ((*channel)["ended"], 10000);
  EXPECT_EQ((*channel)["in_order"], true);
  EXPECT_EQ((*channel)["answer"], 10000);

  auto collected = d.wait_report("main", "after-collection");
  ASSERT_TRUE(collected) << "calls stopped reaching the back end after a garbage collection";
  EXPECT_EQ(*collected, "win10");

  auto mains = d.windows_named("Pelda Trova");
  auto tools = d.windows_named("JSON / YAML");
  ASSERT_EQ(mains.size(), 1u);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_GT(d.screenshot(mains[0], "main.png"), 8);
  EXPECT_GT(d.screenshot(tools[0], "tool-json.png"), 8);

  // The close request reaches the page, which closes its window; the application goes on.
  d.request_close(mains[0]);
  ASSERT_TRUE(d.wait_report("main", "close-requested"));
  for (int i = 0; i < 100 && !d.windows_named("Pelda Trova").empty(); ++i) ::usleep(50000);
  EXPECT_TRUE(d.windows_named("Pelda Trova").empty());
  EXPECT_TRUE(d.app().running());

  // A window whose page does not listen simply closes; the last one ends the application.
  d.request_close(tools[0]);
  auto status = d.app().wait_exit(std::chrono::seconds(15));
  ASSERT_TRUE(status) << "the application did not exit after its last window closed";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(d.stderr_text().find("failed"), std::string::npos) << d.stderr_text();
}

// Without a display, for the automation transport: the start itself, before any window.
TEST(Desktop, AnApplicationFolderThatCannotBeMadeFailsTheSetUp) {
  testing_support::TempDir dir;
  testing_support::write_file(dir.path() / "data", "a file where the data folder should be");
  const fs::path automation = dir.path() / "automation.json";
  e2e::Process app({PELDA_SELFTEST_BIN, "--automation", automation.string()},
                   {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + dir.path().string(),
                    "XDG_DATA_HOME=" + (dir.path() / "data").string(), "PELDA_DB_PATH="},
                   (dir.path() / "stderr.txt").string());
  ASSERT_TRUE(app.started());
  auto status = app.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the application kept running";
  EXPECT_EQ(*status, 101);
  const std::string err = testing_support::read_file(dir.path() / "stderr.txt");
  EXPECT_NE(err.find("Failed to setup app: Not a directory (os error 20)"), std::string::npos) << err;
}

TEST(Desktop, AToolWindowShowsWithItsOwnIdentityFromTheFirstMap) {
  Desktop d("identity");
  ASSERT_FALSE(d.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(d.watcher().connected());
  auto opened = d.wait_report("main", "tool-open");
  ASSERT_TRUE(opened);
  EXPECT_EQ(core::json::to_text(*opened), R"({"ok":true,"value":null})");
  ASSERT_TRUE(d.wait_report("tool-ssh", "painted"));
  auto tools = d.windows_named("SSH / SFTP");
  ASSERT_EQ(tools.size(), 1u);
  const std::string xprop = e2e::capture("DISPLAY=" + d.display() + " xprop -id " + tools[0] + " WM_CLASS");
  EXPECT_EQ(xprop, "WM_CLASS(STRING) = \"PeldaTrova.Tool.Ssh\", \"PeldaTrova.Tool.Ssh\"\n");
  auto seen = d.watcher().seen(std::stoul(tools[0]));
  EXPECT_TRUE(seen.mapped);
  EXPECT_FALSE(seen.class_changed_after_map) << "the class was set after the window was mapped";
}

TEST(Desktop, AllWindowsShareOneWebProcessAndReloadWhenItEnds) {
  Desktop d("identity");  // the main window opens the SSH tool window
  ASSERT_FALSE(d.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(d.wait_report("main", "ready"));
  ASSERT_TRUE(d.wait_report("tool-ssh", "painted"));
  auto pages = e2e::web_processes(d.app().pid());
  ASSERT_EQ(pages.size(), 1u) << "each window started a web process of its own";

  d.forget_reports();
  ASSERT_EQ(::kill(pages[0], SIGKILL), 0);
  // Both pages come back in a new process; the back end answers them as before.
  EXPECT_TRUE(d.wait_report("main", "ready")) << "the main page did not come back";
  EXPECT_TRUE(d.wait_report("tool-ssh", "ready")) << "the tool page did not come back";
  EXPECT_TRUE(d.app().running());
  const std::string err = d.stderr_text();
  EXPECT_NE(err.find("the web process of window main crashed; reloading its page"), std::string::npos) << err;
  EXPECT_NE(err.find("the web process of window tool-ssh crashed; reloading its page"), std::string::npos) << err;
}

namespace {

// Waits until a window with the title shows; its id, or empty.
std::string wait_window(Desktop& d, const std::string& title) {
  for (int i = 0; i < 200; ++i) {
    auto ids = d.windows_named(title);
    if (!ids.empty()) return ids.back();
    ::usleep(100000);
  }
  return {};
}

std::string xdotool(Desktop& d, const std::string& args) {
  return e2e::capture("DISPLAY=" + d.display() + " xdotool " + args + " 2>&1");
}

// Types a path into the open file chooser (none: takes the folder it shows) and accepts it, as a
// user does.
void choose(Desktop& d, const std::string& title, const std::string& path) {
  const std::string id = wait_window(d, title);
  ASSERT_FALSE(id.empty()) << "no dialog titled " << title;
  xdotool(d, "windowfocus --sync " + id);
  ::usleep(500000);
  if (!path.empty()) {
    // The location entry appears with Ctrl+L; the keys go up once it is there to take them.
    xdotool(d, "keydown ctrl+l sleep 0.5 keyup l keyup ctrl sleep 0.3");
    xdotool(d, "type --delay 15 '" + path + "'");
    ::usleep(500000);
  }
  xdotool(d, "key Return");
}

}  // namespace

TEST(Desktop, TheNativeChooserTheFileSchemeAndADropWorkInTheRealShell) {
  testing_support::TempDir files;
  const fs::path root = fs::canonical(files.path());
  for (const char* dir : {"files", "pick", "outside", "drop"}) fs::create_directories(root / dir);
  std::ofstream(root / "files" / "note.txt") << "picked text";
  std::ofstream(root / "drop" / "dropped.txt") << "dropped text";
  e2e::capture("convert -size 3x1 xc:red png:'" + (root / "pick" / "in.png").string() + "'");
  e2e::capture("convert -size 5x1 xc:blue png:'" + (root / "outside" / "secret.png").string() + "'");
  fs::create_symlink("../outside/secret.png", root / "pick" / "link.png");

  Desktop d("native", root.string());
  ASSERT_FALSE(d.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(d.wait_report("main", "ready"));

  // The GTK chooser picks a file, which the page may then read: one typed into the location, and
  // one double-clicked in the list of the folder the chooser starts in.
  choose(d, "Pick a file", (root / "files" / "note.txt").string());
  auto file = d.wait_report("main", "picked-file");
  ASSERT_TRUE(file) << "the file chooser did not answer";
  const std::string note = (root / "files" / "note.txt").string();
  EXPECT_EQ(core::json::to_text(*file),
            R"({"file":)" + core::json::to_text(Value(note)) + R"(,"read":{"ok":true,"value":"picked text"}})");

  const std::string list = wait_window(d, "Pick by clicking");
  ASSERT_FALSE(list.empty());
  ::usleep(1000000);
  xdotool(d, "mousemove 300 84 click --repeat 2 --delay 100 1");  // the first row: note.txt
  auto clicked = d.wait_report("main", "clicked-file");
  ASSERT_TRUE(clicked) << "the double-click did not answer";
  EXPECT_EQ(*clicked, note);

  // A picked folder: its pictures are served, nothing outside it, however it is reached.
  choose(d, "Pick a folder", "");
  auto folder = d.wait_report("main", "picked-folder");
  ASSERT_TRUE(folder) << "the folder chooser did not answer";
  EXPECT_EQ((*folder)["folder"], (root / "pick").string());
  EXPECT_EQ((*folder)["inside"], 3);
  EXPECT_EQ((*folder)["outside"], "error");
  EXPECT_EQ((*folder)["dotdot"], "error");
  EXPECT_EQ((*folder)["symlink"], "error");

  // Failures in a main-thread job and inside a GTK signal are reported; the application goes on.
  auto on_main = d.wait_report("main", "fail-on-main");
  ASSERT_TRUE(on_main);
  EXPECT_EQ(core::json::to_text(*on_main), R"({"ok":true,"value":null})");
  const std::string box = wait_window(d, "Failing dialog");
  ASSERT_FALSE(box.empty());
  xdotool(d, "windowfocus --sync " + box);
  ::usleep(300000);
  xdotool(d, "key Return");
  auto in_dialog = d.wait_report("main", "fail-in-dialog");
  ASSERT_TRUE(in_dialog);
  EXPECT_EQ(core::json::to_text(*in_dialog), R"({"ok":true,"value":true})");

  // A file dragged from another application onto the window joins the scope.
  ASSERT_TRUE(d.wait_report("main", "drop-ready"));
  const std::string dropped = (root / "drop" / "dropped.txt").string();
  e2e::Process source({PELDA_DRAG_SOURCE_BIN, dropped}, {"DISPLAY=" + d.display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"},
                      "/dev/null");
  ASSERT_FALSE(wait_window(d, "Drag source").empty());
  ::usleep(500000);
  xdotool(d, "mousemove 1160 200 sleep 0.3 mousedown 1 sleep 0.2 mousemove 1140 210 sleep 0.2 mousemove 900 300 "
             "sleep 0.2 mousemove 500 400 sleep 0.3 mousemove 510 405 sleep 0.5 mouseup 1");
  auto drop = d.wait_report("main", "dropped");
  ASSERT_TRUE(drop) << "the drop did not reach the page";
  EXPECT_EQ(core::json::to_text(*drop), R"({"paths":[)" + core::json::to_text(Value(dropped)) +
                                            R"(],"read":{"ok":true,"value":"dropped text"}})");
  source.stop();

  auto mains = d.windows_named("Pelda Trova");
  ASSERT_EQ(mains.size(), 1u);
  d.request_close(mains[0]);
  auto status = d.app().wait_exit(std::chrono::seconds(15));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string err = d.stderr_text();
  EXPECT_EQ(err.find("Gtk-CRITICAL"), std::string::npos) << err;
  EXPECT_NE(err.find("selftest: a main-thread job failed"), std::string::npos) << err;
  EXPECT_NE(err.find("selftest: a dialog answer failed"), std::string::npos) << err;
  const std::string report = testing_support::read_file(fs::path(d.home()) / "data" / "com.peldatrova.app" / "crash-report.json");
  EXPECT_NE(report.find("selftest: a main-thread job failed"), std::string::npos) << report;
}
