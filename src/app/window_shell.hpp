#pragma once
// The window operations commands ask of the window shell. Every method runs on the main thread,
// which owns the windows; tasks reach it through AppHandle::main_thread (see main_thread.hpp).
// Errors are the window shell's texts.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace app {

// A monitor's full size in physical pixels and its scale factor.
struct MonitorInfo {
  double width = 0;
  double height = 0;
  double scale = 1;
};

struct NewWindow {
  std::string label;
  std::string url;  // a path of the application's own pages ("/?tool=json")
  std::string title;
  double width = 0;  // inner size in logical pixels
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool visible = true;
  bool focused = true;
  bool transparent = false;
  std::array<uint8_t, 4> background{0, 0, 0, 0};  // RGBA
  // The identity docks group the window under, in place before the window first shows (a dock
  // reads it when the window appears); empty: the application's own.
  std::string app_id;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual bool exists(const std::string& label) = 0;
  virtual core::Status show(const std::string& label) = 0;
  virtual core::Status unminimize(const std::string& label) = 0;
  virtual core::Status set_focus(const std::string& label) = 0;
  // The monitor that holds the window, and the primary monitor; none when not known.
  virtual std::optional<MonitorInfo> monitor_of(const std::string& label) = 0;
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  // Builds and shows the window with its icon (a PNG); on failure no window is left behind.
  virtual core::Status create(const NewWindow& spec, std::string_view icon_png) = 0;
  // Runs the web view routine that switches off the browser features the pages must not have.
  virtual core::Status configure_webview(const std::string& label) = 0;
  virtual core::Status apply_backdrop(const std::string& label) = 0;
  virtual core::Status set_icon(const std::string& label, std::string_view png) = 0;
  // The identity docks group the window under.
  virtual core::Status set_app_identity(const std::string& label, std::string_view app_id) = 0;
  virtual core::Status set_dark(const std::string& label, bool dark) = 0;
  // Title bar and title text colours, 0xRRGGBB.
  virtual core::Status set_caption_colors(const std::string& label, uint32_t caption, uint32_t text) = 0;
};

}  // namespace app
