#pragma once
// The running application as commands see it ("app"): implemented by the window shell, and by a
// small fake in the tests.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace platform {
class CredentialStore;
}
namespace platform::store {
class Backend;
}

namespace app {

class AppState;
class FileScope;
class WindowShell;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The application folder, resolved again on every call; not created here.
  virtual core::Result<std::filesystem::path> app_local_data_dir() = 0;
  // The registered application state, or nullptr before set-up registered it.
  virtual AppState* state() = 0;
  // Sends a named event to every window that listens to it; the payload is JSON text. Any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Runs jobs on the thread that owns the windows. A job posted from the main thread runs later,
  // never inside the call; jobs posted after the event loop ended are dropped unrun.
  virtual core::async::Executor& main_thread() = 0;
  // Window operations; main thread only.
  virtual WindowShell& windows() = 0;
  // The file-system scope of this run. Any thread.
  virtual FileScope& fs_scope() = 0;
  // Opens an address with the desktop's handler for its scheme. Main thread.
  virtual core::Status open_uri(std::string_view uri) = 0;
  // Shows a file selected in the desktop's file manager. Any thread; it may wait a few seconds
  // for the file manager to answer.
  virtual core::Status reveal_path(const std::filesystem::path& path) = 0;
  // The native open dialog without title, filter, start folder or parent: several files, or one
  // folder. Main thread; `done` runs once, on the main thread, with the chosen paths or none when
  // the user cancelled. A `done` dropped unrun means the dialog ended without an answer.
  virtual void choose_local_paths(bool directory,
                                  std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // The application store's update service.
  virtual platform::store::Backend& store_backend() = 0;
  // The credential store of this run (the desktop's keyring); it outlives the state.
  virtual platform::CredentialStore& credential_store() = 0;
};

}  // namespace app
