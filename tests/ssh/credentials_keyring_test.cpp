// SSH secrets in a real Secret Service (see tests/platform/with-keyring.sh), and without any.
#include <gtest/gtest.h>

#include "app/state.hpp"
#include "platform/credentials.hpp"
#include "ssh/credentials.hpp"
#include "ssh/support.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"

using ssh::CredentialError;
using records::SshAuth;

namespace {

const core::Uuid kId = core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();

// Repeats one three-byte sequence n times. units(1280) is 3840 bytes, and the test counts the
// limit in these repetitions, not in bytes.
std::string units(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xe5\xaf\x86";
  return s;
}

}  // namespace

// Accounts are "<lower-case id>:<kind>", so one connection has separate password and private_key
// entries. An empty secret still creates an entry. Deleting removes both entries, and a second
// delete of nothing is still ok.
TEST(SshKeyring, EntriesAreNamedByConnectionAndKind) {
  EXPECT_EQ(ssh::credential_account(core::Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}").value(),
                                    SshAuth::PrivateKey),
            "67e55044-10b1-426f-9247-bb680e5fe0c8:private_key");
  ASSERT_TRUE(ssh::store_connection_secret(kId, SshAuth::Password, "pw \xf0\x9f\x94\x91").ok());
  ASSERT_TRUE(ssh::store_connection_secret(kId, SshAuth::PrivateKey, "").ok());  // an empty passphrase is stored
  auto pw = ssh::read_required_secret(kId, SshAuth::Password);
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ(pw->view(), "pw \xf0\x9f\x94\x91");
  EXPECT_TRUE(*ssh::ssh_secret_exists("67e55044-10b1-426f-9247-bb680e5fe0c8:private_key"));
  // The entry carries the service name, not only the account.
  EXPECT_TRUE(platform::credential_store().get("com.peldatrova.ssh", ssh::credential_account(kId, SshAuth::Password))->has_value());
  EXPECT_FALSE(platform::credential_store().get("com.peldatrova.app", ssh::credential_account(kId, SshAuth::Password))->has_value());

  ASSERT_TRUE(ssh::delete_connection_secrets(kId).ok());
  EXPECT_FALSE(*ssh::ssh_secret_exists(ssh::credential_account(kId, SshAuth::Password)));
  EXPECT_FALSE(*ssh::ssh_secret_exists(ssh::credential_account(kId, SshAuth::PrivateKey)));
  EXPECT_EQ(ssh::read_required_secret(kId, SshAuth::Password).error().kind, CredentialError::Missing);
  EXPECT_TRUE(ssh::delete_connection_secrets(kId).ok());  // nothing left: still done
}

// 1281 repetitions fail as SaveFailed, and the earlier 1280-repetition value is still read back
// unchanged.
TEST(SshKeyring, TheSizeLimitIs1280CodeUnits) {
  EXPECT_TRUE(ssh::set_ssh_secret("limit:password", units(1280)).ok());
  auto over = ssh::set_ssh_secret("limit:password", units(1281));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, CredentialError::SaveFailed);
  EXPECT_EQ(ssh::get_ssh_secret("limit:password")->value().view(), units(1280));  // the old one stays
}

// Runs the app commands through FakeApp as the "tool-ssh" window. After saving a password,
// connections.json shows credential_saved true but not the secret text. Deleting the connection
// also removes its keyring entry.
TEST(SshKeyring, TheCommandsKeepTheSecretInTheKeyringAndOutOfTheFile) {
  testing_support::FakeApp fake;
  fake.manage_state();
  std::string conn;
  ASSERT_TRUE(records::write_ssh_connection_compact(conn, ssh_test::valid_connection()).ok());
  ASSERT_TRUE(fake.call("ssh_save_connection", R"({"connection":)" + conn + "}", nullptr, std::string("tool-ssh")).ok);
  const std::string id = R"({"connectionId":"67e55044-10b1-426f-9247-bb680e5fe0c8")";
  auto saved = fake.call("ssh_save_credential", id + R"(,"secret":"s3cr3t-value"})", nullptr, std::string("tool-ssh"));
  ASSERT_TRUE(saved.ok) << saved.json;
  auto read = fake.call("ssh_read_credential", id + R"(,"auth":"password"})", nullptr, std::string("tool-ssh"));
  EXPECT_EQ(read.json, "\"s3cr3t-value\"");
  std::string text = testing_support::read_file(fake.folder() / "ssh" / "connections.json");
  EXPECT_NE(text.find("\"credential_saved\": true"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_TRUE(fake.call("ssh_delete_connection", id + "}", nullptr, std::string("tool-ssh")).ok);
  EXPECT_FALSE(*ssh::ssh_secret_exists(ssh::credential_account(kId, SshAuth::Password)));
}

// Runs with a session bus address that leads nowhere.
TEST(SshKeyringUnreachable, EveryOperationIsUnavailable) {
  // With no reachable Secret Service, every call fails as Unavailable, and the command error
  // carries code "credential_unavailable".
  EXPECT_EQ(ssh::get_ssh_secret("a:password").error().kind, CredentialError::Unavailable);
  EXPECT_EQ(ssh::set_ssh_secret("a:password", "x").error().kind, CredentialError::Unavailable);
  EXPECT_EQ(ssh::delete_connection_secrets(kId).error().kind, CredentialError::Unavailable);
  auto e = ssh::credential_error_to_command_error(ssh::ssh_secret_exists("a:password").error());
  EXPECT_EQ(e.code, "credential_unavailable");
  EXPECT_EQ(e.context, "系统凭据存储不可用");
}
