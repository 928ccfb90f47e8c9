// The real program with the front end's pages in WebKitGTK windows under a private X server: the
// launcher in the main window, then the JSON / YAML tool and the developer toolbox in their own
// windows, opened through the automation transport as the launcher's tiles would.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/json.hpp"
#include "process.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"
#include "support/loopback_client.hpp"
#include "x_close.hpp"

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

namespace {

constexpr auto kStep = 20s;
// An empty window with its title bar shows about 140 colours and the start-up screen about 250;
// each of these pages shows 800 and more.
constexpr int kPaintedColours = 600;

class Desktop {
 public:
  explicit Desktop(const std::vector<std::string>& extra_env = {}) {
    fs::create_directories(shots_);
    // No session bus: nothing is started on one (the keyring stays unread, so nobody is signed
    // in), and the cloud address leads nowhere, so the run stays on this machine.
    std::vector<std::string> env{"DISPLAY=" + display_.name(), "GDK_BACKEND=x11", "WAYLAND_DISPLAY=",
                                 "HOME=" + home(), "XDG_DATA_HOME=" + home() + "/data",
                                 "XDG_CONFIG_HOME=" + home() + "/config", "XDG_CACHE_HOME=" + home() + "/cache",
                                 "PELDA_DB_PATH=" + home() + "/local.db",
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home() + "/no-bus",
                                 "PELDA_API_BASE_URL=http://127.0.0.1:9", "NO_AT_BRIDGE=1",
                                 "PELDA_UPDATE_ENDPOINT=https://127.0.0.1:9/latest.json",
                                 // The pages follow the web view's language: English.
                                 "LANG=C.UTF-8", "LANGUAGE=", "LC_ALL="};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    process_.emplace(std::vector<std::string>{PELDA_APP_BIN, "--automation", automation_file().string()}, env,
                     (dir_.path() / "stderr.txt").string());
  }
  ~Desktop() {
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "application stderr:\n%s\n", stderr_text().c_str());
  }

  std::string home() const { return dir_.path().string(); }
  fs::path automation_file() const { return dir_.path() / "automation.json"; }
  e2e::Process& app() { return *process_; }
  const std::string& display() const { return display_.name(); }

  std::optional<Value> automation() {
    for (auto until = std::chrono::steady_clock::now() + kStep; std::chrono::steady_clock::now() < until;) {
      std::ifstream in(automation_file());
      auto v = core::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
      if (v && v->is_object()) return *v;
      if (!process_->running()) return std::nullopt;
      ::usleep(50000);
    }
    return std::nullopt;
  }

  // The one visible window with exactly this title, once there is one (and only one).
  std::optional<std::string> window_named(const std::string& title) {
    for (auto until = std::chrono::steady_clock::now() + kStep; std::chrono::steady_clock::now() < until;) {
      std::string out = e2e::capture("DISPLAY=" + display() + " xdotool search --onlyvisible --name '^" + title +
                                     "$' 2>/dev/null");
      if (!out.empty() && out.find('\n') == out.size() - 1) return out.substr(0, out.size() - 1);
      ::usleep(100000);
    }
    return std::nullopt;
  }

  // Saves the window's picture once its page painted and then stopped changing (parts such as
  // the code editor paint after the rest); the colours of the last picture.
  int screenshot_painted(const std::string& id, const std::string& file) {
    const fs::path path = shots_ / file;
    int colours = 0, previous = -1;
    for (auto until = std::chrono::steady_clock::now() + kStep; std::chrono::steady_clock::now() < until;) {
      colours = e2e::screenshot_window(display(), id, path.string());
      if (colours > kPaintedColours && colours == previous) break;
      previous = colours;
    }
    return colours;
  }

  std::string stderr_text() { return testing_support::read_file(dir_.path() / "stderr.txt"); }

  // Whether the program's standard error came to hold `text` within a step.
  bool wait_stderr(const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + kStep; std::chrono::steady_clock::now() < until;) {
      if (stderr_text().find(text) != std::string::npos) return true;
      ::usleep(100000);
    }
    return false;
  }

  // The page of the main window, played through its token.
  std::unique_ptr<testing_support::Client> main_page() {
    auto a = automation();
    if (!a) return nullptr;
    const uint16_t port = (*a)["port"].get<uint16_t>();
    auto page = std::make_unique<testing_support::Client>(port);  // it owns its socket: never copied
    const std::string host = "127.0.0.1:" + std::to_string(port);
    if (!page->connected() || page->request(testing_support::upgrade(host, "http://" + host)) != 101) return nullptr;
    page->send_text(core::json::to_text(Value{{"type", "auth"}, {"token", (*a)["tokens"]["main"]}}));
    if (page->next_json().value("type", "") != "hello") return nullptr;
    return page;
  }

 private:
  testing_support::TempDir dir_;
  e2e::Display display_;
  fs::path shots_ = fs::path(PELDA_SOURCE_DIR) / "artifacts" / "screenshots" / "desktop-pages";
  std::optional<e2e::Process> process_;
};

void open_tool(testing_support::Client& page, const std::string& tool) {
  static int64_t id = 0;
  page.send_text(core::json::to_text(
      Value{{"type", "invoke"}, {"id", ++id}, {"cmd", "open_tool_window"}, {"args", {{"toolId", tool}}}}));
  Value reply = page.next_json();
  ASSERT_TRUE(reply.value("type", "") == "reply" && reply.value("id", int64_t{0}) == id && reply.value("ok", false))
      << tool << ": " << core::json::to_text(reply);
}

}  // namespace

// The next tool window takes the page the shell loaded ahead of it: it loads no page of its own,
// its page knows its window (it names it), and after a crash it reloads as that tool.
TEST(DesktopPages, TheNextToolWindowTakesThePageLoadedAheadAndReloadsAsItsTool) {
  Desktop d({"PELDA_SHELL_TRACE=1"});
  ASSERT_FALSE(d.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(d.app().started());
  auto page = d.main_page();
  ASSERT_TRUE(page);
  ASSERT_TRUE(d.wait_stderr(" spare load finished")) << "no page was loaded ahead";
  ASSERT_NO_FATAL_FAILURE(open_tool(*page, "developer"));
  auto developer = d.window_named("Developer Toolkit");
  ASSERT_TRUE(developer) << "the page did not name its window";
  EXPECT_GT(d.screenshot_painted(*developer, "tool-developer-ahead.png"), kPaintedColours);
  EXPECT_EQ(d.stderr_text().find("tool-developer load started"), std::string::npos) << "the window loaded a page";

  auto pages = e2e::web_processes(d.app().pid());
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(::kill(pages[0], SIGKILL), 0);
  ASSERT_TRUE(d.wait_stderr("the web process of window tool-developer crashed; reloading its page"));
  ASSERT_TRUE(d.wait_stderr("tool-developer load finished"));
  // A page that still took itself for the one loaded ahead would wait, blank, for a window.
  EXPECT_GT(d.screenshot_painted(*developer, "tool-developer-reloaded.png"), kPaintedColours);
  EXPECT_TRUE(d.app().running());
}

TEST(DesktopPages, TheLauncherAndBothToolsPaintInTheirOwnWindows) {
  Desktop d;
  ASSERT_FALSE(d.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(d.app().started());
  auto automation = d.automation();
  ASSERT_TRUE(automation) << "the automation file was not written";

  auto main = d.window_named("Pelda Trova");
  ASSERT_TRUE(main) << "not one main window";
  EXPECT_GT(d.screenshot_painted(*main, "main.png"), kPaintedColours) << "the launcher did not paint";

  // The main window's page asks for the tool windows; the test plays it through its token.
  auto page = d.main_page();
  ASSERT_TRUE(page);
  for (const char* tool : {"json", "developer"}) ASSERT_NO_FATAL_FAILURE(open_tool(*page, tool));

  auto json = d.window_named("JSON / YAML");
  ASSERT_TRUE(json) << "not one JSON / YAML window";
  EXPECT_GT(d.screenshot_painted(*json, "tool-json.png"), kPaintedColours) << "the JSON / YAML page did not paint";
  // The window opens under the back end's name of the tool; the page renames it in its own language.
  auto developer = d.window_named("Developer Toolkit");
  ASSERT_TRUE(developer) << "the developer toolbox page did not name its window";
  EXPECT_GT(d.screenshot_painted(*developer, "tool-developer.png"), kPaintedColours)
      << "the developer toolbox page did not paint";

  // Closed as a window manager closes them; the last one ends the program.
  for (const auto& w : {*developer, *json, *main}) ASSERT_TRUE(e2e::request_window_close(d.display(), std::stoul(w)));
  auto status = d.app().wait_exit(15s);
  ASSERT_TRUE(status) << "the program did not exit after its windows closed";
  EXPECT_EQ(*status, 0);
}
