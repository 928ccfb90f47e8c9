/*
 * Turns the credential store's results for SSH connections into a small set of error kinds and
 * command errors. Each secret lives under one account, built from the connection id and the auth
 * kind, inside the fixed SSH service. The get, set and delete wrappers call the platform store and
 * reduce its errors to Unavailable or a kind for that operation. read_required_secret,
 * delete_connection_secrets and resolve_session_secret build on those wrappers: one turns an
 * absent entry into Missing, one removes both kinds in turn, and one picks between a given, a
 * saved and a default secret.
 */
#include "ssh/credentials.hpp"

#include "platform/credentials.hpp"

namespace ssh {

namespace {

struct KindInfo {
  std::string_view code;
  std::string_view text;
};

// The table is indexed by CredentialError::Kind, so its rows must follow the enum's order:
// Unavailable, Missing, ReadFailed, SaveFailed, DeleteFailed.
constexpr KindInfo kKinds[] = {
    {"credential_unavailable", "系统凭据存储不可用"},
    {"credential_missing", "未提供 SSH 凭据"},
    {"credential_read_failed", "无法读取 SSH 凭据"},
    {"credential_save_failed", "无法保存 SSH 凭据"},
    {"credential_delete_failed", "无法删除 SSH 凭据"},
};
// This catches a table whose length differs from the enum's, but it cannot catch rows in the wrong
// order.
static_assert(std::size(kKinds) == CredentialError::DeleteFailed + 1);

// The store's own cause is dropped: it may quote what it was given.
core::Err<CredentialError> reduce(const platform::CredentialError& e, CredentialError::Kind otherwise) {
  // Only Unavailable survives from the store's error; every other store failure becomes
  // `otherwise`, so a failed get becomes ReadFailed.
  return core::Err{CredentialError{e.kind == platform::CredentialError::Unavailable ? CredentialError::Unavailable
                                                                                     : otherwise}};
}

}  // namespace

core::CommandError credential_error_to_command_error(CredentialError e) {
  // The kind's enum value picks the row, e.g. SaveFailed (3) gives code credential_save_failed.
  return core::CommandError::make(std::string(kKinds[e.kind].code), std::string(kKinds[e.kind].text));
}

std::string credential_account(const core::Uuid& id, CredentialKind kind) {
  // A connection has at most two accounts, "<id>:password" and "<id>:private_key", one per auth
  // kind.
  return id.to_string() + ":" + std::string(records::ssh_auth_name(kind));
}

core::Result<std::optional<core::Secret>, CredentialError> get_ssh_secret(platform::CredentialStore& store, std::string_view account) {
  auto r = store.get(kSshCredentialService, account);
  if (!r) return reduce(r.error(), CredentialError::ReadFailed);
  return std::move(*r);
}

core::Result<void, CredentialError> set_ssh_secret(platform::CredentialStore& store, std::string_view account, std::string_view secret) {
  // Checked here as well, so the limit holds whatever store is behind the layer.
  if (platform::utf16_length_bytes(secret) > 2 * kMaxSecretUtf16Units) {
    // The bound is in bytes, two per UTF-16 unit, so 1280 units allow 2560 bytes; a longer secret
    // fails as SaveFailed and never reaches the store.
    return core::Err{CredentialError{CredentialError::SaveFailed}};
  }
  auto r = store.set(kSshCredentialService, account, secret);
  if (!r) return reduce(r.error(), CredentialError::SaveFailed);
  return {};
}

core::Result<void, CredentialError> delete_ssh_secret(platform::CredentialStore& store, std::string_view account) {
  auto r = store.remove(kSshCredentialService, account);
  if (!r) return reduce(r.error(), CredentialError::DeleteFailed);
  return {};
}

core::Result<bool, CredentialError> ssh_secret_exists(platform::CredentialStore& store, std::string_view account) {
  auto r = get_ssh_secret(store, account);
  if (!r) return core::Err{r.error()};
  return r->has_value();  // the value read is wiped as it goes
}

core::Result<core::Secret, CredentialError> read_required_secret(platform::CredentialStore& store, const core::Uuid& id, CredentialKind kind) {
  auto r = get_ssh_secret(store, credential_account(id, kind));
  if (!r) return core::Err{r.error()};
  // The read worked but found no entry; since the caller requires one, this is Missing rather than
  // ReadFailed.
  if (!*r) return core::Err{CredentialError{CredentialError::Missing}};
  return std::move(**r);
}

core::Result<void, CredentialError> store_connection_secret(platform::CredentialStore& store, const core::Uuid& id, CredentialKind kind,
                                                            std::string_view secret) {
  return set_ssh_secret(store, credential_account(id, kind), secret);
}

core::Result<void, CredentialError> delete_connection_secrets(platform::CredentialStore& store, const core::Uuid& id) {
  // The function stops at the first failure, so a failed password delete leaves the passphrase
  // entry in place.
  if (auto r = delete_ssh_secret(store, credential_account(id, records::SshAuth::Password)); !r) return r;
  return delete_ssh_secret(store, credential_account(id, records::SshAuth::PrivateKey));
}

core::Result<core::Secret, CredentialError> resolve_session_secret(platform::CredentialStore& store, const core::Uuid& id, CredentialKind kind,
                                                                   std::optional<core::Secret> temporary, bool save,
                                                                   bool saved) {
  if (temporary) {
    if (save) {
      // When saving fails, the attempt ends with that error and the temporary secret is not used.
      if (auto r = store_connection_secret(store, id, kind, temporary->view()); !r) return core::Err{r.error()};
    }
    return std::move(*temporary);
  }
  if (saved) {
    auto r = get_ssh_secret(store, credential_account(id, kind));
    if (!r) return core::Err{r.error()};
    // If `saved` is set but the entry has gone, the code falls through to the default below rather
    // than failing.
    if (*r) return std::move(**r);
  }
  // A key without a passphrase is tried with an empty secret; only password auth requires a
  // secret.
  if (kind == records::SshAuth::PrivateKey) return core::Secret();
  return core::Err{CredentialError{CredentialError::Missing}};
}

}  // namespace ssh
