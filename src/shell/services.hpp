#pragma once
// What the shell's plugin commands reach: the application, the scope, the dialogs, the windows
// and the configuration. Filled in by the running shell before any page can call.
#include <string>

#include "core/result.hpp"

namespace app {
class AppHandle;
}

namespace shell {

class DialogProvider;
class FsScope;
class Router;
struct ApplicationContext;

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
