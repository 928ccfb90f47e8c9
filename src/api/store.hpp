#pragma once
// What the API tool keeps on this computer: secrets in the credential store under one service,
// and the workspace document in api-client/workspace.json, stored without looking inside.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/credentials.hpp"

namespace api {

inline constexpr std::string_view kSecretService = "com.peldatrova.api-client";
inline constexpr uint64_t kWorkspaceLimit = 5'242'880;

// 1 to 200 bytes of ASCII letters, digits, '-', '_' and ':'.
bool is_credential_id(std::string_view key);

core::Result<std::optional<std::string>> get_api_secret(platform::CredentialStore& store, std::string_view key);
core::Status set_api_secret(platform::CredentialStore& store, std::string_view key, std::string_view value);
core::Status delete_api_secret(platform::CredentialStore& store, std::string_view key);

// api-client/workspace.json in the application folder; the folder is created on every call.
core::Result<std::filesystem::path> workspace_file_path(const std::filesystem::path& app_folder);
// The stored value, or none when there is no file.
core::Result<std::optional<core::json::Value>> load_api_workspace(const std::filesystem::path& app_folder);
// A stored file that does not read as a workspace of this version is copied aside first.
core::Status save_api_workspace(const std::filesystem::path& app_folder, const core::json::Value& workspace);

}  // namespace api
