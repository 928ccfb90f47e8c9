#pragma once
// What the shell's plugin commands reach: the application, the scope, the dialogs, the windows
// and the configuration. Filled in by the running shell before any page can call.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace app {
class AppHandle;
}

namespace shell {

class DialogProvider;
class FsScope;
class Router;
struct ApplicationContext;

// A rectangle in physical pixels (screen coordinates for positions).
struct PixelRect {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

struct MonitorFacts {
  std::optional<std::string> name;
  PixelRect area;
  PixelRect work_area;
  double scale = 1;
};

// One window as the window plugin's getters see it.
struct WindowFacts {
  PixelRect outer;    // the frame
  PixelRect inner;    // the content: the web view
  PixelRect webview;  // the web view within the window
  double scale = 1;
  bool focused = false, visible = false, maximized = false, minimized = false, fullscreen = false;
  bool decorated = true, resizable = true, closable = true, always_on_top = false, enabled = true, dark = false;
  std::optional<MonitorFacts> monitor;
};

// The current-window operations of the window plugin, and the process restart; main thread.
// Each acts on the window with the label, or on the virtual window an automation page stands in.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual core::Result<std::string> title(const std::string& label) = 0;
  virtual core::Status set_title(const std::string& label, const std::string& title) = 0;
  // As if the user pressed the frame's close button: a page listening to the close request
  // decides; otherwise the window closes.
  virtual core::Status request_close(const std::string& label) = 0;
  virtual core::Status destroy(const std::string& label) = 0;
  virtual core::Status toggle_maximize(const std::string& label) = 0;
  virtual core::Status print(const std::string& label) = 0;
  // Ends the application through a normal shutdown (close requests, exit handling) and starts it again.
  virtual void request_restart() = 0;
  // What the getters answer; an error for a label without a desktop window.
  virtual core::Result<WindowFacts> facts(const std::string& label) = 0;
  virtual std::vector<MonitorFacts> monitors() = 0;
  virtual std::optional<MonitorFacts> primary_monitor_facts() = 0;
  // The pointer in screen coordinates, physical pixels; none without a display.
  virtual std::optional<std::pair<int64_t, int64_t>> cursor_position() = 0;
  // The labels of the desktop windows, in label order.
  virtual std::vector<std::string> window_labels() = 0;
};

struct ShellServices {
  app::AppHandle& app;
  Router& router;
  FsScope& scope;
  DialogProvider& dialogs;
  WindowHost& windows;
  const ApplicationContext& context;
};

}  // namespace shell
