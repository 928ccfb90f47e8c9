#pragma once
// The tool manifest compiled into the program and the tool windows: one window per tool, labelled
// "tool-<id>", showing the pages at "/?tool=<id>".
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/window_shell.hpp"
#include "core/async/task.hpp"
#include "core/result.hpp"

namespace app {

class AppState;

struct ToolDefinition {
  std::string id;
  std::string name;
  bool available = false;
};

// The registry, parsed from the manifest on first use (once, also under concurrent first use).
// A manifest that does not parse stops the process.
std::span<const ToolDefinition> load_tool_registry();
// The compiled-in manifest text.
std::string_view tool_manifest_text();

inline constexpr std::string_view kToolNotAvailable = "This tool is not available yet";

struct WindowSize {
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
};
// A new tool window's inner size for the monitor it opens on (none: no monitor is known).
WindowSize tool_window_size(const std::optional<MonitorInfo>& monitor);

// The command body: opens the tool's window or brings the open one back.
core::async::Task<core::Status> open_tool_window(AppHandle& app, AppState& state, std::string tool_id);

}  // namespace app
