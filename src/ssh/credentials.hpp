#pragma once
// The secrets of saved SSH connections in the user's credential store: one entry per connection
// and kind under the service com.peldatrova.ssh, never in a file. Every secret passes through
// wiped buffers (core::Secret).
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "platform/credentials.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "core/uuid.hpp"
#include "records/ssh.hpp"

namespace ssh {

inline constexpr std::string_view kSshCredentialService = "com.peldatrova.ssh";
// The store refuses secrets longer than this many UTF-16 code units.
inline constexpr size_t kMaxSecretUtf16Units = 1280;

// "password" for the connection password, "private_key" for the key's passphrase.
using CredentialKind = records::SshAuth;

struct CredentialError {
  enum Kind { Unavailable, Missing, ReadFailed, SaveFailed, DeleteFailed };
  Kind kind;
};

// code credential_unavailable / _missing / _read_failed / _save_failed / _delete_failed, the
// kind's Chinese text, no details.
core::CommandError credential_error_to_command_error(CredentialError e);

// "<lower-case hyphenated id>:<kind>".
std::string credential_account(const core::Uuid& id, CredentialKind kind);

core::Result<std::optional<core::Secret>, CredentialError> get_ssh_secret(platform::CredentialStore& store, std::string_view account);
core::Result<void, CredentialError> set_ssh_secret(platform::CredentialStore& store, std::string_view account, std::string_view secret);
// An absent entry counts as deleted.
core::Result<void, CredentialError> delete_ssh_secret(platform::CredentialStore& store, std::string_view account);
core::Result<bool, CredentialError> ssh_secret_exists(platform::CredentialStore& store, std::string_view account);

// Absent gives Missing.
core::Result<core::Secret, CredentialError> read_required_secret(platform::CredentialStore& store, const core::Uuid& id, CredentialKind kind);
core::Result<void, CredentialError> store_connection_secret(platform::CredentialStore& store, const core::Uuid& id, CredentialKind kind,
                                                            std::string_view secret);
// The password entry, then (only if that worked) the passphrase entry.
core::Result<void, CredentialError> delete_connection_secrets(platform::CredentialStore& store, const core::Uuid& id);

// The secret a connect attempt uses: the temporary one (stored first when `save`), else the
// saved one when `saved`, else an empty passphrase for private_key and Missing for password.
// The temporary secret is wiped on every path.
core::Result<core::Secret, CredentialError> resolve_session_secret(platform::CredentialStore& store, const core::Uuid& id, CredentialKind kind,
                                                                   std::optional<core::Secret> temporary,
                                                                   bool save, bool saved);

}  // namespace ssh
