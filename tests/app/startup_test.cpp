#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/startup.hpp"
#include "app/state.hpp"
#include "platform/folders.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {
using testing_support::read_file;
}  // namespace

TEST(DatabasePath, TheEnvironmentWinsWhenItIsText) {
  TempDir dir;
  fs::path folder = dir.path() / "com.peldatrova.app";
  fs::create_directories(folder);
  std::ofstream(dir.path() / "pelda-trova.db") << "legacy";
  EXPECT_EQ(app::choose_database_path(folder, "/somewhere/else.db"), "/somewhere/else.db");
  EXPECT_EQ(app::choose_database_path(folder, ""), "");  // an empty value is not replaced
  EXPECT_FALSE(fs::exists(folder / "pelda-trova.db"));   // and nothing was copied

  // Not valid UTF-8: the default path, with the one-time copy of the older file.
  EXPECT_EQ(app::choose_database_path(folder, "/tmp/\xff.db"), (folder / "pelda-trova.db").string());
  EXPECT_EQ(read_file(folder / "pelda-trova.db"), "legacy");
}

TEST(DatabasePath, TheOlderFileIsCopiedOnceAndLeftInPlace) {
  TempDir dir;
  fs::path folder = dir.path() / "com.peldatrova.app";
  fs::create_directories(folder);
  std::ofstream(dir.path() / "pelda-trova.db") << "v1";
  EXPECT_EQ(app::choose_database_path(folder, nullptr), (folder / "pelda-trova.db").string());
  EXPECT_EQ(read_file(folder / "pelda-trova.db"), "v1");
  std::ofstream(dir.path() / "pelda-trova.db") << "v2";
  app::choose_database_path(folder, nullptr);
  EXPECT_EQ(read_file(folder / "pelda-trova.db"), "v1");  // the default file exists now: no copy
  EXPECT_EQ(read_file(dir.path() / "pelda-trova.db"), "v2");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);  // no temporary file left

  TempDir empty;
  fs::path none = empty.path() / "com.peldatrova.app";
  fs::create_directories(none);
  app::choose_database_path(none, nullptr);
  EXPECT_FALSE(fs::exists(none / "pelda-trova.db"));
}

TEST(AppFolder, FollowsXdgDataHomeAndIsPrivate) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  auto folder = platform::resolve_app_local_data_dir();
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, dir.path() / "com.peldatrova.app");
  ::setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(platform::resolve_app_local_data_dir().value(), dir.path() / ".local/share/com.peldatrova.app");
  ::unsetenv("XDG_DATA_HOME");

  auto made = platform::create_private_dir(dir.path() / "a" / "b");
  ASSERT_TRUE(made.ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(platform::create_private_dir(dir.path() / "file" / "sub").ok());
}

TEST(AppState, OwnerIdsLiveAsLongAsTheirWindow) {
  TempDir dir;
  testing_support::MemoryCredentialStore credentials;
  app::AppState state((dir.path() / "pelda-trova.db").string(), dir.path(), credentials);
  auto a = state.owner_id_for_window("tool-ssh");
  EXPECT_EQ(state.owner_id_for_window("tool-ssh"), a);
  EXPECT_NE(state.owner_id_for_window("main").second, a.second);
  EXPECT_EQ(state.owner_id_of_window("tool-ssh"), a);
  EXPECT_NE(state.owner_id_for_window("tool-ssh").second, a.second);  // a reopened window gets a new one
  EXPECT_FALSE(state.owner_id_of_window("tool-never").has_value());
  EXPECT_FALSE(state.is_signed_in());
}

TEST(AppState, ReadsTheSessionTokenFromTheStoreItIsGiven) {
  testing_support::FakeApp app;
  ASSERT_TRUE(app.credentials.set("com.peldatrova.account", "token", "tok-injected").ok());
  app.manage_state();
  auto session = app.state()->account.cloud_session.lock();
  ASSERT_TRUE(session->token.has_value());
  EXPECT_EQ(session->token->view(), "tok-injected");

  // Set-up builds the state over the application's store, never over the desktop's keyring.
  testing_support::FakeApp fresh;
  ASSERT_TRUE(fresh.credentials.set("com.peldatrova.account", "token", "tok-setup").ok());
  std::unique_ptr<app::AppState> managed;
  ASSERT_TRUE(app::setup_app(fresh, [&](std::unique_ptr<app::AppState> s) { managed = std::move(s); }).ok());
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->account.cloud_session.lock()->token->view(), "tok-setup");
}
