#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/atomic_write.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;

namespace {

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("atomic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) { return testing_support::read_file(p); }
  static void write(const fs::path& p, const std::string& s) { testing_support::write_file(p, s); }
  // The entries of the test's folder.
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

}  // namespace

TEST_F(AtomicWrite, CreatesAndReplacesWholeFiles) {
  auto target = dir_ / "a.json";
  ASSERT_TRUE(core::write_file_atomic(target, "first").ok());
  EXPECT_EQ(read(target), "first");
  ASSERT_TRUE(core::write_file_atomic(target, "2").ok());
  EXPECT_EQ(read(target), "2");
  ASSERT_TRUE(core::write_file_atomic(target, "").ok());
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(AtomicWrite, KeepsTheModeOfAnExistingTarget) {
  auto target = dir_ / "secret";
  write(target, "old");
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(core::write_file_atomic(target, "new").ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto fresh = dir_ / "fresh";
  ASSERT_TRUE(core::write_file_atomic(fresh, "x", 0600).ok());
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AtomicWrite, WritesThroughASymbolicLink) {
  fs::create_directories(dir_ / "real");
  auto real = dir_ / "real" / "doc.md";
  write(real, "old");
  auto link = dir_ / "link.md";
  fs::create_symlink("real/doc.md", link);
  ASSERT_TRUE(core::write_file_atomic(link, "new").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(real), "new");
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir_ / "real"), {})), 1u);
}

TEST_F(AtomicWrite, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  // Missing folder: the system's text and the quoted temporary path.
  auto missing = dir_ / "nope" / "a.json";
  auto r = core::write_file_atomic(missing, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("No such file or directory (os error 2) at path \"" + (dir_ / "nope").string() +
                                    "/.tmp"))
      << r.error();
  EXPECT_FALSE(fs::exists(dir_ / "nope"));

  // A folder that cannot hold files (a regular file stands where the folder should be); tests run
  // as root, so permission bits would not stop the write.
  write(dir_ / "plain", "keep");
  r = core::write_file_atomic(dir_ / "plain" / "a.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Not a directory (os error 20) at path ")) << r.error();
  EXPECT_EQ(read(dir_ / "plain"), "keep");

  // The rename fails when a non-empty folder stands at the target.
  fs::create_directories(dir_ / "taken");
  write(dir_ / "taken" / "inner", "old");
  r = core::write_file_atomic(dir_ / "taken", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to persist temporary file: Is a directory (os error 21)");
  EXPECT_EQ(read(dir_ / "taken" / "inner"), "old");
  EXPECT_EQ(entries(), 2u);  // "plain" and "taken" only

  EXPECT_EQ(core::write_file_atomic("/", "x").error(), "missing parent directory");
}
