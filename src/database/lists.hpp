#pragma once
// The database tool's four saved lists, each one JSON file in the `database` folder of the
// application folder, handed back as stored. Saves check shape, counts and size; a file that
// cannot be read as JSON is kept aside before a save replaces it.
#include <filesystem>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace database {

enum class SavedList { Connections, Tabs, Hidden, History };

inline constexpr size_t kMaxDatabaseFileBytes = 5'242'880;

// The stored value, or null when there is none. `app_dir` is the application folder.
core::Result<core::json::Value> load_saved_list(const std::filesystem::path& app_dir, SavedList list);
core::Status save_saved_list(const std::filesystem::path& app_dir, SavedList list, core::json::Value value);

}  // namespace database
