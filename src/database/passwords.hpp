#pragma once
// Saved connections' passwords, one credential per connection id in the user's credential store.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/secret.hpp"
#include "platform/credentials.hpp"

namespace database {

inline constexpr std::string_view kPasswordService = "com.peldatrova.database";

// 1 to 200 bytes of ASCII letters, digits, "-", "_" and ":"; else "无效的凭据标识".
core::Status validate_credential_id(std::string_view id);

core::Result<std::optional<core::Secret>> get_database_password(platform::CredentialStore& store, std::string_view connection_id);
core::Status set_database_password(platform::CredentialStore& store, std::string_view connection_id, std::string_view password);
core::Status delete_database_password(platform::CredentialStore& store, std::string_view connection_id);

}  // namespace database
