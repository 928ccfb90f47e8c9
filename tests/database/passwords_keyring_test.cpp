// The password commands against a real keyring (run by with-keyring.sh).
#include <gtest/gtest.h>

#include "platform/credentials.hpp"
#include "support/fake_app.hpp"

namespace {

using core::json::Value;

// Against a real keyring (with-keyring.sh).
TEST(DatabasePasswordsKeyring, RoundTripThroughTheSecretService) {
  testing_support::FakeApp app;
  // Replaces the in-memory store with the platform's Secret Service store, so each command reaches
  // the real keyring.
  app.store_override = &platform::secret_service_store();
  auto call = [&](const std::string& command, const Value& args) {
    auto r = app.call(command, args.dump());
    return (r.ok ? "ok " : "error ") + r.json;
  };
  EXPECT_EQ(call("get_database_password", {{"connectionId", "conn-1"}}), "ok null");
  // The accents and emoji must come back unchanged, and after the delete a get gives null again.
  EXPECT_EQ(call("set_database_password", {{"connectionId", "conn-1"}, {"password", "pw é 🔑"}}), "ok null");
  EXPECT_EQ(call("get_database_password", {{"connectionId", "conn-1"}}), R"(ok "pw é 🔑")");
  EXPECT_EQ(call("delete_database_password", {{"connectionId", "conn-1"}}), "ok null");
  EXPECT_EQ(call("get_database_password", {{"connectionId", "conn-1"}}), "ok null");
}

}  // namespace
