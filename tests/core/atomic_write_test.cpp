/*
 * Checks the file writers in core against a real temporary folder: whole-file replacement, which
 * mode a replaced or new file ends up with, writing through or replacing symbolic links, refusing
 * to create over anything that stands at a name, and exact error texts. A fchmod defined here
 * stands in for the C library's: it records the file's mode before each call into
 * modes_before_fchmod and fails with fchmod_error when that is non-zero, so tests clear and set
 * these globals around each call. The AtomicWrite fixture gives each test a fresh folder and
 * removes it afterwards. read_regular_file is checked separately for links, special files and its
 * size cap.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "core/atomic_write.hpp"
#include "core/files.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;

// fchmod as the writer calls it: each call records the mode the file had just before, and fails
// with `fchmod_error` when it is set.
std::vector<mode_t> modes_before_fchmod;
// The errno to inject; 0 lets the call through to the real system call.
int fchmod_error = 0;
// Defined with C linkage so the writer's calls to fchmod reach this function instead of the C
// library's.
extern "C" int fchmod(int fd, mode_t mode) {
  struct stat st {};
  // Masks off the file type and keeps permission plus setuid, setgid and sticky bits; if fstat
  // fails nothing is recorded.
  if (::fstat(fd, &st) == 0) modes_before_fchmod.push_back(st.st_mode & 07777);
  if (fchmod_error) {
    errno = fchmod_error;
    return -1;
  }
  // Calls the system call directly so the real change does not come back into this function.
  return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

namespace {

// Sets the umask for a block.
class Umask {
 public:
  // umask returns the old mask, which the destructor restores; the mask is process-wide.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// lstat does not follow a final link, so a link reports its own mode; a missing path gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the folders of separate runs and tests apart.
    dir_ = fs::temp_directory_path() / ("atomic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything an earlier interrupted run left behind.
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
  // An empty content is a valid write and leaves an empty file.
  ASSERT_TRUE(core::write_file_atomic(target, "").ok());
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(AtomicWrite, KeepsTheModeOfAnExistingTarget) {
  auto target = dir_ / "secret";
  write(target, "old");
  ::chmod(target.c_str(), 0600);
  // Without a requested mode the existing file's 0600 is kept.
  ASSERT_TRUE(core::write_file_atomic(target, "new").ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto fresh = dir_ / "fresh";
  // The third argument is the mode for a file that does not exist yet.
  ASSERT_TRUE(core::write_file_atomic(fresh, "x", 0600).ok());
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AtomicWrite, WritesThroughASymbolicLink) {
  fs::create_directories(dir_ / "real");
  auto real = dir_ / "real" / "doc.md";
  write(real, "old");
  auto link = dir_ / "link.md";
  // A relative link target resolves from the link's own folder, so it points at real/doc.md.
  fs::create_symlink("real/doc.md", link);
  ASSERT_TRUE(core::write_file_atomic(link, "new").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  // The link is still a link and the content reached the file it points to.
  EXPECT_EQ(read(real), "new");
  // Only doc.md remains in the link target's folder, so no temporary file is left there.
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir_ / "real"), {})), 1u);
}

TEST_F(AtomicWrite, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  // Missing folder: the system's text and the quoted temporary path.
  auto missing = dir_ / "nope" / "a.json";
  auto r = core::write_file_atomic(missing, "x");
  ASSERT_FALSE(r.ok());
  // The error is the system's text with its error number, then the quoted path of the temporary
  // file, whose name begins with ".tmp" in the parent folder.
  EXPECT_TRUE(r.error().starts_with("No such file or directory (os error 2) at path \"" + (dir_ / "nope").string() +
                                    "/.tmp"))
      << r.error();
  // The writer does not create missing folders.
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
  // A failed rename reports without a path.
  EXPECT_EQ(r.error(), "failed to persist temporary file: Is a directory (os error 21)");
  EXPECT_EQ(read(dir_ / "taken" / "inner"), "old");
  // No temporary file was left next to the target.
  EXPECT_EQ(entries(), 2u);  // "plain" and "taken" only

  // The root has no parent folder to hold a temporary file.
  EXPECT_EQ(core::write_file_atomic("/", "x").error(), "missing parent directory");
}

TEST_F(AtomicWrite, TheTemporaryFileIsNeverWiderThanItsFinalMode) {
  // One row per situation: the umask in force, the target's existing mode if any, the requested
  // mode if any, and the mode the file must end with.
  struct Case {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing;  // the target's mode, when there is one
    std::optional<mode_t> requested;
    mode_t final_mode;
  };
  // The "existing group file" row shows an existing mode winning over a requested one (0640, not
  // 0600); under umask 077 an existing 0644 file needs an explicit fchmod to be widened back to
  // 0644.
  const Case cases[] = {
      {"a new secret, no umask", 0, std::nullopt, 0600, 0600},
      {"a new secret, usual umask", 022, std::nullopt, 0600, 0600},
      {"an existing private file", 0, 0600, std::nullopt, 0600},
      {"an existing group file", 0, 0640, 0600, 0640},
      {"a shared file under a strict umask", 077, 0644, std::nullopt, 0644},
      {"a new document", 022, std::nullopt, std::nullopt, 0644},
  };
  for (const auto& c : cases) {
    auto target = dir_ / "file";
    fs::remove(target);
    if (c.existing) {
      write(target, "old");
      ::chmod(target.c_str(), *c.existing);
    }
    // Scoped to one iteration, so each row restores the umask before the next.
    Umask mask(c.umask);
    // Only this row's fchmod calls are checked.
    modes_before_fchmod.clear();
    ASSERT_TRUE(core::write_file_atomic(target, "new", c.requested).ok()) << c.name;
    EXPECT_EQ(mode_of(target), c.final_mode) << c.name;
    // Each mode seen before fchmod must have no bit outside the final mode: 0600 & ~0644 = 0
    // passes, whereas a temporary 0644 with final 0600 gives 0044 and fails.
    for (mode_t before : modes_before_fchmod) {
      EXPECT_EQ(before & ~c.final_mode, 0u) << c.name << ": was " << std::oct << before;
    }
  }
}

TEST_F(AtomicWrite, AFailedModeChangeFailsTheWrite) {
  auto target = dir_ / "shared";
  write(target, "old");
  ::chmod(target.c_str(), 0644);
  Umask mask(077);  // the temporary file needs fchmod to reach 0644
  // Makes every fchmod fail with EPERM.
  fchmod_error = EPERM;
  auto r = core::write_file_atomic(target, "new");
  // Reset before the assertions, so a failing ASSERT cannot leave the injection on for later
  // tests.
  fchmod_error = 0;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Operation not permitted (os error 1) at path ")) << r.error();
  EXPECT_EQ(read(target), "old");
  // Only the target remains; the temporary file was removed.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWrite, FilesTheApplicationOwnsNeverFollowALink) {
  auto victim = dir_ / "victim";
  write(victim, "keep");
  ::chmod(victim.c_str(), 0644);
  auto owned = dir_ / "owned.json";
  fs::create_symlink(victim, owned);
  // Unlike write_file_atomic, this replaces the link with a regular file instead of writing to
  // what it points to.
  ASSERT_TRUE(core::write_owned_file(owned, "mine", 0600).ok());
  EXPECT_FALSE(fs::is_symlink(owned));
  EXPECT_EQ(read(owned), "mine");
  // The requested mode is applied to the new file.
  EXPECT_EQ(mode_of(owned), 0600u);
  EXPECT_EQ(read(victim), "keep");

  ::chmod(owned.c_str(), 0644);  // an older, wider file does not lend its mode
  // An existing wider mode is not kept here: the file ends at the requested 0600.
  ASSERT_TRUE(core::write_owned_file(owned, "again", 0600).ok());
  EXPECT_EQ(mode_of(owned), 0600u);

  // Inside an opened folder the name is replaced too, never followed.
  fs::create_symlink(victim, dir_ / "doc.md");
  // The folder's descriptor; write_file_atomic_at also takes the folder path and a bare name
  // within it.
  core::UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(core::write_file_atomic_at(folder.get(), dir_, "doc.md", "text").ok());
  EXPECT_FALSE(fs::is_symlink(dir_ / "doc.md"));
  EXPECT_EQ(read(victim), "keep");
  // victim, owned.json and doc.md.
  EXPECT_EQ(entries(), 3u);
}

TEST_F(AtomicWrite, ANewFileIsRefusedWhereAnythingAlreadyStands) {
  auto victim = dir_ / "victim";
  write(victim, "keep");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // The dangling-link row checks that its target is not created by following the link.
  const Case cases[] = {
      {"a file", [&](const fs::path& p) { write(p, "old"); }},
      {"a link to another file", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); }},
      {"a folder", [&](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    auto path = dir_ / "new.json";
    // remove_all also clears the folder left by an earlier row.
    fs::remove_all(path);
    c.make(path);
    auto r = core::create_new_file(path, "tokens", 0600);
    ASSERT_FALSE(r.ok()) << c.name;
    // The system's "exists" text with the quoted path.
    EXPECT_EQ(r.error(), "File exists (os error 17) at path " + std::string("\"") + path.string() + "\"") << c.name;
    EXPECT_EQ(read(victim), "keep") << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "nowhere")) << c.name;
    // Only victim and new.json.
    EXPECT_EQ(entries(), 2u) << c.name;  // no temporary file left
  }
  fs::remove_all(dir_ / "new.json");
  // With no umask narrowing it, the final 0600 comes from the requested mode alone.
  Umask mask(0);
  ASSERT_TRUE(core::create_new_file(dir_ / "new.json", "tokens", 0600).ok());
  EXPECT_EQ(read(dir_ / "new.json"), "tokens");
  EXPECT_EQ(mode_of(dir_ / "new.json"), 0600u);
}

TEST(WholeFileReads, OnlyRegularFilesUpToTheCapAndNeverWaiting) {
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "a.json", fifo = dir.path() / "fifo", link = dir.path() / "link";
  testing_support::write_file(file, "12345");
  // The fifo row passes only if the read reports an error rather than waiting for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // an open that waited for a writer would hang here
  fs::create_symlink(file, link);
  struct Case {
    fs::path path;
    size_t cap;
    // Whether a final symbolic link is followed or refused.
    core::LastLink last;
    std::string result;  // the content, or "error: …"
  };
  // The cap row: a 5-byte file with a 4-byte cap fails; a refused final link gives the system's
  // too-many-links error.
  const Case cases[] = {
      {file, core::kMiB, core::LastLink::Follow, "12345"},
      {link, core::kMiB, core::LastLink::Follow, "12345"},
      {link, core::kMiB, core::LastLink::Refuse, "error: Too many levels of symbolic links (os error 40)"},
      {fifo, core::kMiB, core::LastLink::Follow, "error: not a regular file: " + fifo.string()},
      {dir.path(), core::kMiB, core::LastLink::Follow, "error: not a regular file: " + dir.path().string()},
      {file, 4, core::LastLink::Follow, "error: file too large to read whole (over 4 bytes): " + file.string()},
      {dir.path() / "missing", core::kMiB, core::LastLink::Follow, "error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = core::read_regular_file(c.path, c.cap, c.last);
    // Folds success and failure into one string to compare with `result`.
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error(), c.result) << c.path;
  }
}
