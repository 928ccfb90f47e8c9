#pragma once
// Sealing of record payloads with the sync key (XChaCha20-Poly1305: 24-byte random nonce, then
// ciphertext and 16-byte tag) and the password-derived account keys (Argon2id).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace account {

// 32 key bytes, overwritten with zeros whenever a copy is dropped.
struct SyncKey {
  std::array<uint8_t, 32> bytes{};
  SyncKey() = default;
  SyncKey(const SyncKey&) = default;
  SyncKey& operator=(const SyncKey&) = default;
  ~SyncKey();
  bool operator==(const SyncKey&) const = default;
};

inline constexpr size_t kNonceBytes = 24;
inline constexpr size_t kTagBytes = 16;

// nonce || ciphertext || tag. Cannot fail for any payload the store can hold.
std::string encrypt_record_payload(std::string_view payload, SyncKey key);
// The payload, or "short blob" / "decrypt failed".
core::Result<std::string> decrypt_record_payload(std::string_view blob, SyncKey key);

// Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 64 bytes: the auth key (bytes 0-31) and the sync
// key (32-63). Refused for a salt shorter than 8 bytes.
struct AccountKeys {
  std::array<uint8_t, 32> auth_key{};
  SyncKey sync_key;
  ~AccountKeys();
};
core::Result<AccountKeys> derive_account_keys(std::string_view password, std::string_view salt);

}  // namespace account
