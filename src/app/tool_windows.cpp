/*
 * Opens tool windows from a built-in JSON manifest that is parsed once into a static registry.
 * open_tool_window accepts only tools marked available, then holds the state's tool-window lock
 * while it checks on the main thread whether the window exists. An existing window is shown,
 * unminimized and focused; a missing one is built with a size derived from the main window's
 * monitor and glass when the build allows it. Either way the taskbar identity is assigned, and a
 * failure there is only logged.
 */
#include "app/tool_windows.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "app/icons.hpp"
#include "app/main_thread.hpp"
#include "app/state.hpp"
#include "app/taskbar.hpp"
#include "core/panic.hpp"
#include "platform/system.hpp"

namespace app {

// Found by the JSON reader by argument-dependent lookup.
void deserialize(core::json::De& de, ToolDefinition& out) {
  // Reads the id, name and available fields of each entry.
  static constexpr std::array<core::json::Field<ToolDefinition>, 3> fields{{
      core::json::field<&ToolDefinition::id>("id"),
      core::json::field<&ToolDefinition::name>("name"),
      core::json::field<&ToolDefinition::available>("available"),
  }};
  core::json::read_struct(de, {"ToolDefinition"}, fields, out);
}

namespace {

constexpr std::string_view kManifest = R"([
  {"id": "markdown", "name": "Markdown", "summary": "写作与文档编辑", "accent": "#b8731f", "available": true},
  {"id": "api", "name": "API 调试", "summary": "请求、环境与接口集合", "accent": "#24766c", "available": true},
  {"id": "database", "name": "数据库", "summary": "连接、查询与数据浏览", "accent": "#b54f49", "available": true},
  {"id": "network", "name": "网络抓包", "summary": "本地代理、请求分析与重放", "accent": "#4d6ea8", "available": true},
  {"id": "json", "name": "JSON / YAML", "summary": "格式化、校验与结构浏览", "accent": "#8a672f", "available": true},
  {"id": "developer", "name": "开发者工具箱", "summary": "JWT、编解码、时间戳与 Hash", "accent": "#7656a5", "available": true},
  {"id": "ssh", "name": "SSH / SFTP", "summary": "远程终端与文件管理", "accent": "#317d76", "available": true}
]
)";

void print_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

std::string_view tool_manifest_text() { return kManifest; }

std::span<const ToolDefinition> load_tool_registry() {
  static std::once_flag once;
  static std::vector<ToolDefinition> registry;
  // call_once parses the manifest a single time, even when callers race. A manifest that does not
  // parse ends the process.
  std::call_once(once, [] {
    auto parsed = core::json::from_text<std::vector<ToolDefinition>>(kManifest);
    if (!parsed) core::fatal("tool-manifest.json must contain valid tool definitions");
    registry = std::move(parsed).value();
  });
  // The span refers to the static vector, which lives until the process ends.
  return registry;
}

WindowSize tool_window_size(const std::optional<MonitorInfo>& monitor) {
  // Without a monitor, or with a scale of 0 or less, the size is 1200×800.
  WindowSize out{1200, 800, 0, 0};
  if (monitor && monitor->scale > 0) {
    // The size is the logical size minus 80, capped at 1600×1000 and at least 1. For example,
    // 2560×1440 at scale 2 gives 1280−80 = 1200 by 720−80 = 640.
    out.width = std::max(std::min(monitor->width / monitor->scale - 80, 1600.0), 1.0);
    out.height = std::max(std::min(monitor->height / monitor->scale - 80, 1000.0), 1.0);
  }
  // The minimums are 720×520 but never larger than the window: a 700×500 monitor at scale 1 gives
  // a 620×420 window with a 620×420 minimum.
  out.min_width = std::min(out.width, 720.0);
  out.min_height = std::min(out.height, 520.0);
  return out;
}

core::async::Task<core::Status> open_tool_window(AppHandle& app, AppState& state, std::string tool_id) {
  const ToolDefinition* tool = nullptr;
  // Unavailable entries are skipped, and the last entry whose id matches wins.
  for (const auto& t : load_tool_registry()) {
    if (t.id == tool_id && t.available) tool = &t;
  }
  if (!tool) co_return core::err(std::string(kToolNotAvailable));

  // Held to the end on every path, so two quick requests never build two windows.
  auto guard = co_await state.tool_window_lock.lock();

  const std::string label = "tool-" + tool->id;
  auto exists = co_await on_main_thread(app, [&] { return app.windows().exists(label); });
  // An empty result means the main thread could not run the job.
  if (!exists) co_return core::err(std::string(kMainThreadGone));

  if (*exists) {
    // An identity failure is only logged. Show, unminimize and focus then run in that order, and
    // the first failure among them is returned.
    if (auto id = co_await assign_taskbar_identity(app, label, tool->id); !id) {
      print_line("failed to assign " + label + " taskbar identity: " + id.error());
    }
    auto shown = co_await on_main_thread(app, [&]() -> core::Status {
      WindowShell& w = app.windows();
      if (auto s = w.show(label); !s) return s;
      if (auto s = w.unminimize(label); !s) return s;
      return w.set_focus(label);
    });
    if (!shown) co_return core::err(std::string(kMainThreadGone));
    co_return *shown;
  }

  auto built = co_await on_main_thread(app, [&]() -> core::Status {
    WindowShell& w = app.windows();
    // The size follows the monitor of the main window, or the primary monitor when that is
    // unknown.
    auto monitor = w.monitor_of("main");
    if (!monitor) monitor = w.primary_monitor();
    const WindowSize size = tool_window_size(monitor);
    NewWindow spec;
    spec.label = label;
    spec.url = "/?tool=" + tool->id;
    spec.title = tool->name;
    spec.width = size.width;
    spec.height = size.height;
    spec.min_width = size.min_width;
    spec.min_height = size.min_height;
    const auto build = platform::windows_build_number();
    const bool glass = build && *build > 21999;
    spec.transparent = glass;
    // With glass the background is fully transparent; otherwise it is the opaque colour (244, 246,
    // 247).
    spec.background = glass ? std::array<uint8_t, 4>{0, 0, 0, 0} : std::array<uint8_t, 4>{244, 246, 247, 255};
    std::string_view icon = icons::window_icon_png();
    // Tools with their own identity get their own app id and icon; the others use the main window
    // icon.
    if (auto identity = taskbar_identity_for(tool->id)) {
      spec.app_id = std::string(identity->app_id);
      icon = identity->icon_png;
    }
    // A failed create is returned. A failed web view or backdrop set-up is only logged.
    if (auto s = w.create(spec, icon); !s) return s;
    if (auto s = w.configure_webview(label); !s) {
      print_line("failed to configure " + label + " WebView: " + s.error());
    }
    if (glass) {
      if (auto s = w.apply_backdrop(label); !s) {
        print_line("failed to apply window acrylic to " + label + ": " + s.error());
      }
    }
    return {};
  });
  if (!built) co_return core::err(std::string(kMainThreadGone));
  // A build error is returned as it is, and no identity is assigned.
  if (!*built) co_return *built;

  // The identity is assigned after the window exists. Its failure is only logged, and the open
  // still succeeds.
  if (auto id = co_await assign_taskbar_identity(app, label, tool->id); !id) {
    print_line("failed to assign " + label + " taskbar identity: " + id.error());
  }
  co_return core::Status{};
}

}  // namespace app
