#pragma once
// Set-up and the run events: the application folder and what a crash left in it, the main window's icon and web view
// settings, the system proxy left by an earlier capture, the local database's path, the
// application state and the crash-report hook; then what happens when the application exits and
// when the SSH and network-capture windows close.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "core/result.hpp"

namespace app {

inline constexpr std::string_view kDatabaseFile = "pelda-trova.db";

// PELDA_DB_PATH when it is set, not empty and valid UTF-8, unchanged (`env_value` is its value or
// nullptr; an empty value counts as unset and says so on standard error).
// Otherwise pelda-trova.db in the application folder; when that file is missing, a pelda-trova.db
// found in the folder above is copied there once (through a temporary name; a failed copy is
// ignored and the old file stays where it is).
std::string choose_database_path(const std::filesystem::path& app_folder, const char* env_value);

// A temporary file of ours that is older than this was left by a crash; a younger one may belong to
// a write of another running instance.
inline constexpr auto kTemporaryFileAge = std::chrono::minutes(1);

// Removes the temporary files of interrupted writes from the application folder.
void remove_leftover_temporaries(const std::filesystem::path& app_folder);

// The set-up hook, on the main thread once the event loop is ready and the main window exists.
// `manage` registers the state. An error is a set-up failure that stops the process.
core::Status setup_app(AppHandle& app, const std::function<void(std::unique_ptr<AppState>)>& manage);

struct RunEvent {
  enum class Kind { Exit, WindowDestroyed };
  Kind kind = Kind::Exit;
  std::string label;  // WindowDestroyed
};

// The run-event handler, on the main thread; it never blocks on the work it starts.
void on_run_event(AppHandle& app, const RunEvent& event);

}  // namespace app
