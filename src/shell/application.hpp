#pragma once
// The window shell as start-up builds it: plugins, the command handler and the set-up hook are
// registered on a Builder; the built Application runs the event loop on the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/invocation.hpp"
#include "app/startup.hpp"
#include "core/result.hpp"
#include "shell/config.hpp"
#include "shell/router.hpp"

namespace app {
class AppState;
}

namespace shell {

class Application : public app::AppHandle {
 public:
  // Registers the application state (set-up does this once).
  virtual void manage(std::unique_ptr<app::AppState> state) = 0;
  // Creates the configured windows, calls the set-up hook and runs the event loop until the last
  // window has closed (without a display: until the process is told to stop); the exit event
  // comes last. A failed set-up stops the process. Returns the exit status.
  virtual int run(std::function<void(Application&, const app::RunEvent&)> on_event) = 0;
  // Whether a page asked for a restart; the caller starts the program again after run returns.
  virtual bool restart_requested() const = 0;
};

struct BuildOptions {
  // Starts the automation transport and writes its port and tokens to this file.
  std::optional<std::filesystem::path> automation_file;
};

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(std::function<bool(app::Invocation)> handler);
  Builder& setup(std::function<core::Status(Application&)> hook);
  Builder& options(BuildOptions options);
  // Grants for plugins that a test build adds; the program's own table is not changed.
  Builder& extra_grant(std::string command, Grant grant);

  // Opens the display (or, with the automation transport and no display, runs without windows).
  core::Result<std::unique_ptr<Application>> build(ApplicationContext context);

 private:
  std::vector<Plugin> plugins_;
  std::function<bool(app::Invocation)> invoke_handler_;
  std::function<core::Status(Application&)> setup_;
  BuildOptions options_;
  std::vector<std::pair<std::string, Grant>> extra_grants_;
};

}  // namespace shell
