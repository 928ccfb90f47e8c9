#pragma once
// The running application as commands see it ("app"): implemented by the window shell, and by a
// small fake in the tests.
#include <filesystem>
#include <string_view>

#include "core/async/task.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace app {

class AppState;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The application folder, resolved again on every call; not created here.
  virtual core::Result<std::filesystem::path> app_local_data_dir() = 0;
  // The registered application state, or nullptr before set-up registered it.
  virtual AppState* state() = 0;
  // Sends a named event to every window that listens to it; the payload is JSON text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Runs jobs on the thread that owns the windows.
  virtual core::async::Executor& main_thread() = 0;
};

}  // namespace app
