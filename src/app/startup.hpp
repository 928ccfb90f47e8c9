#pragma once
// The parts of set-up that do not need a window: the application folder, the local database's
// path, the application state and the crash-report hook.
#include <filesystem>
#include <memory>
#include <string>

#include "app/state.hpp"
#include "core/result.hpp"

namespace app {

inline constexpr std::string_view kDatabaseFile = "pelda-trova.db";

// PELDA_DB_PATH when it is set and valid UTF-8, unchanged (`env_value` is its value or nullptr).
// Otherwise pelda-trova.db in the application folder; when that file is missing, a pelda-trova.db
// found in the folder above is copied there once (through a temporary name; a failed copy is
// ignored and the old file stays where it is).
std::string choose_database_path(const std::filesystem::path& app_folder, const char* env_value);

struct CoreSetup {
  std::filesystem::path app_folder;
  std::string database_path;
  std::unique_ptr<AppState> state;
};

// Resolves and creates the application folder, chooses the database path, builds the state and
// installs the crash-report hook, in that order. Errors are set-up failures to report as fatal.
core::Result<CoreSetup> setup_core();

}  // namespace app
