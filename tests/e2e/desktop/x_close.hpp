#pragma once
// X clients of the desktop tests: asking a window to close the way a window manager's close
// button does (WM_DELETE_WINDOW), and watching windows appear the way a dock does. Kept apart:
// Xlib's macros clash with ordinary names.
#include <memory>
#include <string>

namespace e2e {

bool request_window_close(const std::string& display, unsigned long window);

// Watches every top-level window from its creation on, on a connection of its own.
class MapWatcher {
 public:
  explicit MapWatcher(const std::string& display);
  ~MapWatcher();
  bool connected() const;

  struct Seen {
    bool mapped = false;
    bool class_changed_after_map = false;  // a dock grouped the window before its class was final
  };
  Seen seen(unsigned long window);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace e2e
