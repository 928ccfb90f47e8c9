// The session token through a real Secret Service (run inside with-keyring.sh).
#include <gtest/gtest.h>

#include "account/account.hpp"
#include "account/fake_cloud.hpp"
#include "account/signin.hpp"
#include "platform/credentials.hpp"
#include "support.hpp"

using account_test::run;

// Runs against the real system keyring. The token entry is removed first so an earlier run cannot
// leak a token in.
TEST(SessionToken, MovesAnOldRowIntoTheKeyringAndSurvivesARestartUntilSignOut) {
  auto owned = platform::make_secret_service_store();
  auto& keyring = *owned;
  ASSERT_TRUE(keyring.remove("com.peldatrova.account", "token").ok());
  testing_support::TempDir dir;
  fake::FakeCloud cloud;
  core::Mutex<bool> flag{false};
  const std::string db = (dir.path() / "pelda-trova.db").string();
  auto open = [&] {
    auto s = account::open_local_store(db);
    EXPECT_TRUE(s.ok());
    return std::make_unique<account::State>(std::move(s).value(), cloud.base_url(), flag, keyring);
  };

  {
    auto s = account::open_local_store(db);
    // A token found in the meta table is moved on open: State loads it, deletes the meta row and
    // writes it to the keyring.
    ASSERT_TRUE(account::set_meta(*s, "token", "tok-legacy").ok());
  }
  auto state = open();
  EXPECT_EQ(state->cloud_session.lock()->token->view(), "tok-legacy");
  EXPECT_FALSE(account::get_meta(*state->local_store.lock(), "token")->has_value());
  EXPECT_EQ(keyring.get("com.peldatrova.account", "token").value()->view(), "tok-legacy");

  int64_t uid = cloud.add_user("a@x", "pw");
  // Signing in replaces the keyring token with a fresh one issued by the service.
  ASSERT_EQ(run(account::review_login(*state, "a@x", core::Secret("pw"))).value(), uid);
  std::string token(keyring.get("com.peldatrova.account", "token").value()->view());
  EXPECT_EQ(token.rfind("tok-", 0), 0u);
  EXPECT_NE(token, "tok-legacy");

  // Reopening State reads the token back from the keyring alone.
  state = open();  // a restart
  EXPECT_EQ(state->cloud_session.lock()->token->view(), token);
  // Logout deletes the keyring entry, so the next open starts without a token.
  ASSERT_TRUE(run(account::logout(*state, nullptr)).ok());
  EXPECT_FALSE(keyring.get("com.peldatrova.account", "token").value().has_value());
  state = open();
  EXPECT_FALSE(state->cloud_session.lock()->token.has_value());
}
