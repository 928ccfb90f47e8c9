#pragma once
// The user's credential store: secrets kept by the desktop's Secret Service (never in a plain
// file), addressed by a service name and an account name. "Unavailable" (no store can be reached
// or used) is kept apart from failures of one read, save or delete.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/secret.hpp"

namespace platform {

struct CredentialError {
  enum Kind { Unavailable, ReadFailed, SaveFailed, DeleteFailed };
  Kind kind;
  std::string detail;  // the store's own description, for messages that show it
};

// Secrets longer than this in UTF-16 form cannot be stored (the same limit on every platform).
inline constexpr size_t kMaxSecretUtf16Bytes = 2560;
size_t utf16_length_bytes(std::string_view utf8);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, or none when there is no entry.
  virtual core::Result<std::optional<core::Secret>, CredentialError> get(std::string_view service,
                                                                          std::string_view account) = 0;
  virtual core::Result<void, CredentialError> set(std::string_view service, std::string_view account,
                                                  std::string_view secret) = 0;
  // Removing an entry that does not exist succeeds.
  virtual core::Result<void, CredentialError> remove(std::string_view service, std::string_view account) = 0;
};

// The desktop's Secret Service. The application state is given its store; nothing reaches for
// this one on its own, so tests never touch the keyring of the person running them.
CredentialStore& secret_service_store();
std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace platform
