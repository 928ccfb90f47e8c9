/*
 * Checks three things from the account layer: record sealing, password key derivation and salt hex
 * decoding. Sealing is exercised by round-trips, wrong keys, every single-bit flip and too-short
 * inputs. Derivation is compared byte for byte with the argon2 command-line tool, run through a
 * shell pipe, so that test fails when the tool is absent. Salt decoding is checked against a table
 * of texts and the exact error each must produce.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "account/crypto.hpp"
#include "account/signin.hpp"
#include "core/encoding.hpp"

using account::SyncKey;

namespace {

// Every byte of the key gets the same value, so key_of(7) and key_of(8) differ in each byte.
SyncKey key_of(uint8_t fill) {
  SyncKey k;
  k.bytes.fill(fill);
  return k;
}

// Debian's argon2 tool: the password on standard input, raw output as hex.
std::string argon2_cli(const std::string& password, const std::string& salt) {
  // Argon2id with 2 passes, 19456 KiB of memory, one lane and 64 output bytes, printed as raw hex.
  // Those 64 bytes are the auth key followed by the sync key. A failed popen yields an empty
  // string, which then fails the comparison.
  std::string cmd = "printf '%s' '" + password + "' | argon2 '" + salt + "' -id -t 2 -k 19456 -p 1 -l 64 -r";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256] = {0};
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

TEST(RecordSealing, SealedBlobsOpenOnlyWithTheirKeyAndUnaltered) {
  const SyncKey k = key_of(7);
  for (std::string payload : {std::string(), std::string("{\"a\":1}"), std::string(5000, 'x')}) {
    std::string blob = account::encrypt_record_payload(payload, k);
    // Each blob is exactly 40 bytes longer than its payload, whether the payload is empty or 5000
    // bytes.
    ASSERT_EQ(blob.size(), payload.size() + 40);
    EXPECT_EQ(account::decrypt_record_payload(blob, k).value(), payload);
    EXPECT_NE(account::encrypt_record_payload(payload, k), blob);  // a fresh nonce every time
    EXPECT_EQ(account::decrypt_record_payload(blob, key_of(8)).error(), "decrypt failed");
  }
  std::string blob = account::encrypt_record_payload("payload", k);
  // For "payload" the blob is 47 bytes, so all 376 bits are flipped one at a time, nonce bytes
  // included, and each flip must be rejected.
  for (size_t bit = 0; bit < blob.size() * 8; ++bit) {
    std::string flipped = blob;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    ASSERT_EQ(account::decrypt_record_payload(flipped, k).error(), "decrypt failed") << bit;
  }
  // Under 24 bytes is rejected as short before decryption is tried. From 24 up to 39 bytes,
  // decryption is attempted and fails.
  EXPECT_EQ(account::decrypt_record_payload(std::string(23, 'a'), k).error(), "short blob");
  EXPECT_EQ(account::decrypt_record_payload("", k).error(), "short blob");
  EXPECT_EQ(account::decrypt_record_payload(std::string(24, 'a'), k).error(), "decrypt failed");
  EXPECT_EQ(account::decrypt_record_payload(std::string(39, 'a'), k).error(), "decrypt failed");
}

TEST(KeyDerivation, MatchesTheArgon2ToolForSeveralSaltLengths) {
  const std::string password = "correct horse \xe5\xaf\x86";
  for (std::string salt : {std::string("saltsalt"), std::string("0123456789abcdef"), std::string(33, 's'),
                           std::string("a much longer salt of more than sixty-four bytes, to pass a block......")}) {
    auto keys = account::derive_account_keys(password, salt);
    ASSERT_TRUE(keys.ok()) << salt;
    std::string auth(reinterpret_cast<const char*>(keys->auth_key.data()), 32);
    std::string sync(reinterpret_cast<const char*>(keys->sync_key.bytes.data()), 32);
    // Salts of 8, 16, 33 and more than 64 bytes must all match the tool.
    EXPECT_EQ(core::hex_lower(auth + sync), argon2_cli(password, salt)) << "salt of " << salt.size() << " bytes";
  }
  auto again = account::derive_account_keys(password, "saltsalt");
  auto other = account::derive_account_keys(password + " ", "saltsalt");
  EXPECT_NE(again->sync_key, other->sync_key);  // no trimming
  // Seven bytes is refused and eight is accepted above, so eight is the shortest usable salt.
  for (std::string short_salt : {std::string(), std::string("1234567")}) {
    auto r = account::derive_account_keys(password, short_salt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "key derivation failed: Salt is too short");
  }
}

TEST(SaltText, DecodesEitherCaseAndNamesTheFirstBadByte) {
  struct Case {
    std::string text;
    std::string expected;  // hex of the bytes, or the error
  };
  // Lengths and positions count bytes, so a two-byte character can make the text odd, or be named
  // at its first byte. Control characters and quotes are escaped in the message.
  const Case cases[] = {
      {"00ff10", "00ff10"},
      {"ABcd", "abcd"},
      {"", ""},
      {"abc", "Odd number of digits"},
      {"ag", "Invalid character 'g' at position 1"},
      {"zz", "Invalid character 'z' at position 0"},
      {"0123x5", "Invalid character 'x' at position 4"},
      {"a\n", "Invalid character '\\n' at position 1"},
      {"a'", "Invalid character '\\'' at position 1"},
      {"a\\", "Invalid character '\\\\' at position 1"},
      {"a\x7f", "Invalid character '\\u{7f}' at position 1"},
      {"0\xc3\xa9", "Odd number of digits"},
      {"00\xc3\xa9", "Invalid character '\xc3\x83' at position 2"},
  };
  for (const auto& c : cases) {
    auto r = account::decode_salt_hex(c.text);
    EXPECT_EQ(r.ok() ? core::hex_lower(*r) : r.error(), c.expected) << c.text;
  }
}
