/*
 * Seals and opens record payloads with XChaCha20-Poly1305 through libsodium, and derives the
 * account keys from a password with Argon2id. A fresh random nonce is drawn for each sealing and
 * stored at the front of the output, so opening needs only the blob and the key. Key holders wipe
 * their bytes when destroyed, and the derivation wipes its 64-byte scratch buffer on both the
 * success and the failure path.
 */
#include "account/crypto.hpp"

#include <argon2.h>
#include <sodium.h>

#include <climits>

#include "core/panic.hpp"

namespace account {

namespace {
void ensure_sodium() {
  // The static makes sodium_init run once, even across threads; later calls only recheck the
  // stored code, which is negative only on failure.
  static const int rc = sodium_init();
  if (rc < 0) core::fatal("libsodium could not be initialised");
}
}  // namespace

SyncKey::~SyncKey() { sodium_memzero(bytes.data(), bytes.size()); }
AccountKeys::~AccountKeys() { sodium_memzero(auth_key.data(), auth_key.size()); }

std::string encrypt_record_payload(std::string_view payload, SyncKey key) {
  ensure_sodium();
  if (payload.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) core::panic("xchacha20 encrypt");
  // Room for nonce, ciphertext and tag: a 10-byte payload gives 24 + 10 + 16 = 50 bytes.
  std::string out(kNonceBytes + payload.size() + kTagBytes, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(p, kNonceBytes);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(p + kNonceBytes, &len,
                                                 reinterpret_cast<const unsigned char*>(payload.data()),
                                                 payload.size(), nullptr, 0, nullptr, p, key.bytes.data()) != 0) {
    core::panic("xchacha20 encrypt");
  }
  return out;
}

core::Result<std::string> decrypt_record_payload(std::string_view blob, SyncKey key) {
  ensure_sodium();
  // Fewer than 24 bytes cannot hold the nonce; 24 to 39 bytes pass here but fail the tag-length
  // check below.
  if (blob.size() <= kNonceBytes - 1) return core::err("short blob");
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  size_t clen = blob.size() - kNonceBytes;
  if (clen < kTagBytes) return core::err("decrypt failed");
  std::string out(clen - kTagBytes, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &len, nullptr,
                                                 p + kNonceBytes, clen, nullptr, 0, p, key.bytes.data()) != 0) {
    return core::err("decrypt failed");
  }
  out.resize(len);
  return out;
}

core::Result<AccountKeys> derive_account_keys(std::string_view password, std::string_view salt) {
  // Argon2 takes 32-bit lengths, so longer inputs are refused before the call.
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX) return core::err("key derivation failed: input too long");
  std::array<uint8_t, 64> out{};
  int rc = argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(), out.data(),
                             out.size());
  if (rc != ARGON2_OK) {
    sodium_memzero(out.data(), out.size());
    return core::err(std::string("key derivation failed: ") + argon2_error_message(rc));
  }
  AccountKeys keys;
  std::copy(out.begin(), out.begin() + 32, keys.auth_key.begin());
  std::copy(out.begin() + 32, out.end(), keys.sync_key.bytes.begin());
  sodium_memzero(out.data(), out.size());
  return keys;
}

}  // namespace account
