#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>

#include "app/startup.hpp"
#include "app/state.hpp"
#include "platform/folders.hpp"
#include "support/env.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;

using testing_support::FakeApp;
using testing_support::ScopedEnv;

// chmod as the folder code calls it, counted, and failing with `chmod_error` when it is set.
int chmod_calls = 0;
int chmod_error = 0;
extern "C" int chmod(const char* path, mode_t mode) {
  ++chmod_calls;
  if (chmod_error) {
    errno = chmod_error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fchmodat, AT_FDCWD, path, mode));
}

namespace {
using testing_support::read_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A folder beside the fake application's folder.
fs::path dir_outside(const FakeApp& fake) { return fake.folder().parent_path() / "outside"; }
}  // namespace

TEST(DatabasePath, TheEnvironmentWinsWhenItIsText) {
  TempDir dir;
  fs::path folder = dir.path() / "com.peldatrova.app";
  fs::create_directories(folder);
  std::ofstream(dir.path() / "pelda-trova.db") << "legacy";
  EXPECT_EQ(app::choose_database_path(folder, "/somewhere/else.db"), "/somewhere/else.db");
  EXPECT_FALSE(fs::exists(folder / "pelda-trova.db"));  // nothing was copied

  // Not valid UTF-8: the default path, with the one-time copy of the older file.
  EXPECT_EQ(app::choose_database_path(folder, "/tmp/\xff.db"), (folder / "pelda-trova.db").string());
  EXPECT_EQ(read_file(folder / "pelda-trova.db"), "legacy");
}

TEST(DatabasePath, AnEmptyValueCountsAsUnsetAndSaysSo) {
  TempDir dir;
  fs::path folder = dir.path() / "com.peldatrova.app";
  fs::create_directories(folder);
  std::ofstream(dir.path() / "pelda-trova.db") << "legacy";
  testing::internal::CaptureStderr();
  // Not a throw-away database whose records vanish at exit: the default file, copy included.
  EXPECT_EQ(app::choose_database_path(folder, ""), (folder / "pelda-trova.db").string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "PELDA_DB_PATH is empty: it counts as unset, so the default database is used\n");
  EXPECT_EQ(read_file(folder / "pelda-trova.db"), "legacy");
}

TEST(DatabasePath, AFifoWhereTheOlderFileWasDoesNotHoldTheStart) {
  TempDir dir;
  fs::path folder = dir.path() / "com.peldatrova.app";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((dir.path() / "pelda-trova.db").c_str(), 0600), 0);
  auto chosen = std::async(std::launch::async, [&] { return app::choose_database_path(folder, nullptr); });
  if (chosen.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the blocked open go, so the test can end.
    ::close(::open((dir.path() / "pelda-trova.db").c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "the start waited on a FIFO";
  }
  EXPECT_EQ(chosen.get(), (folder / "pelda-trova.db").string());
  EXPECT_FALSE(fs::exists(folder / "pelda-trova.db"));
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
  ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
  ScopedEnv home("HOME", dir.path().string());
  auto folder = platform::resolve_app_local_data_dir();
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, dir.path() / "com.peldatrova.app");
  xdg.set("relative/path");  // not absolute: ignored
  EXPECT_EQ(platform::resolve_app_local_data_dir().value(), dir.path() / ".local/share/com.peldatrova.app");

  auto made = platform::create_private_dir(dir.path() / "a" / "b");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(platform::create_private_dir(dir.path() / "file" / "sub").ok());
}

TEST(AppFolder, ItsModeIsSetOnlyWhenItDiffers) {
  TempDir dir;
  const fs::path folder = dir.path() / "app";
  fs::create_directories(folder);
  struct Case {
    mode_t before;
    bool read_only;  // chmod fails as on a read-only file system
    bool ok;
    int chmods;
  };
  const Case cases[] = {
      {0700, false, true, 0},
      {0700, true, true, 0},  // already private: the start goes on
      {0755, false, true, 1},
      {0755, true, false, 1},
  };
  for (const auto& c : cases) {
    ::chmod(folder.c_str(), c.before);
    chmod_calls = 0;
    chmod_error = c.read_only ? EROFS : 0;
    auto made = platform::create_private_dir(folder);
    chmod_error = 0;
    EXPECT_EQ(made.ok(), c.ok) << std::oct << c.before << " read-only " << c.read_only;
    EXPECT_EQ(chmod_calls, c.chmods) << std::oct << c.before << " read-only " << c.read_only;
    if (c.ok) EXPECT_EQ(mode_of(folder), 0700u);
  }
}

TEST(AppFolder, TemporaryFilesACrashLeftAreRemovedAtTheStart) {
  FakeApp fake;
  ScopedEnv no_db_path("PELDA_DB_PATH", std::nullopt);
  const fs::path folder = fake.folder();
  fs::create_directories(dir_outside(fake));
  std::ofstream(dir_outside(fake) / "victim") << "keep";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Entry {
    std::string name;
    bool old;
    bool removed;
  };
  const Entry entries[] = {
      {".tmpAb3dE9", true, true},              // an interrupted atomic write
      {"pelda-trova.db.tmpQ1w2E3", true, true},  // an interrupted copy of the older database
      {".tmpZz9Yy8", false, false},            // young: another instance may be writing it
      {".tmpTooLong7", true, false},           // not one of our names
      {".tmp-a_b-c", true, false},
      {"notes.tmp", true, false},
      {"settings.json", true, false},
  };
  for (const auto& e : entries) {
    std::ofstream(folder / e.name) << "x";
    if (e.old) fs::last_write_time(folder / e.name, old);
  }
  fs::create_symlink(dir_outside(fake) / "victim", folder / ".tmpL1nk00");
  fs::create_directories(folder / ".tmpD1r000");
  std::ofstream(folder / ".tmpD1r000" / "inner") << "x";

  ASSERT_TRUE(app::setup_app(fake, [](std::unique_ptr<app::AppState>) {}).ok());
  for (const auto& e : entries) EXPECT_EQ(fs::exists(folder / e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_symlink(folder / ".tmpL1nk00"));
  EXPECT_TRUE(fs::exists(folder / ".tmpD1r000" / "inner"));
  EXPECT_EQ(read_file(dir_outside(fake) / "victim"), "keep");
}

TEST(AppState, TheLocalDatabaseIsPrivate) {
  TempDir dir;
  const fs::path fresh = dir.path() / "fresh.db";
  const fs::path older = dir.path() / "older.db";
  std::ofstream(older) << "";
  ::chmod(older.c_str(), 0644);
  const mode_t mask = ::umask(022);
  testing_support::MemoryCredentialStore credentials;
  for (const auto& path : {fresh, older}) {
    app::AppState state(path.string(), dir.path(), credentials);
    EXPECT_EQ(mode_of(path), 0600u) << path;
  }
  ::umask(mask);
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
