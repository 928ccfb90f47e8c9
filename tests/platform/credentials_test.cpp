/*
 * Exercises the Secret Service credential store: storing, reading, replacing and removing secrets
 * keyed by service and account, a size limit counted in UTF-16, and how an unreachable session bus
 * is reported. The first two tests need a running keyring and the last needs a bus address that
 * leads nowhere, so each group needs its own environment.
 */
#include <gtest/gtest.h>

#include "platform/credentials.hpp"

using platform::CredentialError;

namespace {

// Builds n characters of three UTF-8 bytes each, so code_units(1280) is 3840 bytes but only 1280
// UTF-16 units.
std::string code_units(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xe5\xaf\x86";  // one UTF-16 unit, three UTF-8 bytes
  return s;
}

}  // namespace

// Runs against a real gnome-keyring (see with-keyring.sh).
TEST(SecretService, StoresReadsReplacesAndRemoves) {
  auto store = platform::make_secret_service_store();
  const char* svc = "com.peldatrova.test";
  ASSERT_TRUE(store->remove(svc, "a").ok());  // absent: still fine
  // A missing secret is an ok result holding no value, not an error.
  auto none = store->get(svc, "a");
  ASSERT_TRUE(none.ok()) << none.error().detail;
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store->set(svc, "a", "first \xf0\x9f\x94\x91").ok());
  ASSERT_TRUE(store->set(svc, "b", "").ok());  // an empty secret is a secret
  // The same account name under another service is a separate secret.
  ASSERT_TRUE(store->set("com.peldatrova.other", "a", "elsewhere").ok());
  ASSERT_TRUE(store->set(svc, "a", "second").ok());
  auto got = store->get(svc, "a");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->view(), "second");
  auto empty = store->get(svc, "b");
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_EQ((*empty)->view(), "");
  EXPECT_EQ((*store->get("com.peldatrova.other", "a"))->view(), "elsewhere");

  ASSERT_TRUE(store->remove(svc, "a").ok());
  EXPECT_FALSE(store->get(svc, "a")->has_value());
  EXPECT_TRUE(store->get(svc, "b")->has_value());
}

TEST(SecretService, RefusesSecretsBeyondTheSizeLimit) {
  auto store = platform::make_secret_service_store();
  // The limit falls between 1280 and 1281 of these characters, and going over it is a SaveFailed
  // error.
  EXPECT_TRUE(store->set("com.peldatrova.test", "max", code_units(1280)).ok());
  auto r = store->set("com.peldatrova.test", "over", code_units(1281));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CredentialError::SaveFailed);
  EXPECT_EQ(platform::utf16_length_bytes("\xf0\x9f\x94\x91"), 4u);  // a surrogate pair counts twice
}

// Runs with a session bus address that leads nowhere.
TEST(SecretServiceUnreachable, IsUnavailableNotAFailedRead) {
  auto store = platform::make_secret_service_store();
  auto r = store->get("com.peldatrova.test", "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CredentialError::Unavailable) << r.error().detail;
  auto s = store->set("com.peldatrova.test", "a", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, CredentialError::Unavailable);
}
