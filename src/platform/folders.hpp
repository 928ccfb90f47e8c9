#pragma once
// Per-user folders: the application's own data folder lives in the XDG data folder.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace platform {

inline constexpr std::string_view kAppIdentifier = "com.peldatrova.app";

// $XDG_DATA_HOME (an absolute path), else $HOME/.local/share.
core::Result<std::filesystem::path> user_data_dir();
// The user data folder joined with the application identifier; not created here.
core::Result<std::filesystem::path> resolve_app_local_data_dir();
// Creates the folder and its missing parents; the folder itself is private to the user (0700).
core::Status create_private_dir(const std::filesystem::path& dir);

}  // namespace platform
