/*
 * Tests the crash-report hook by forking a child that installs it for a FakeApp folder and fails
 * through core::run_guarded, core::fatal or a throw, then inspecting crash-report.json and the
 * pending_crash_report and clear_crash_report commands in the parent. Forking keeps the installed
 * hook and any process exit away from the test runner. The cases cover the exact report format,
 * keeping the first failure until cleared, the exit status of a fatal failure, running after the
 * previous hook is given the report, which file contents count as a report, and refusing to block
 * on or follow whatever occupies the report path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>

#include "app/crash_report.hpp"
#include "core/panic.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using testing_support::FakeApp;

namespace {

using testing_support::read_file;
using testing_support::write_file;

// Runs `child` in a forked process with the crash-report hook installed for `folder`; returns its
// wait status.
int in_child(const fs::path& folder, const std::function<void()>& child) {
  // Only the child installs hooks, so the parent's panic hook stays as it was.
  pid_t pid = ::fork();
  if (pid == 0) {
    core::set_panic_hook([](const core::PanicInfo&) {});  // the previous hook, kept quiet
    app::install_crash_report_hook(folder);
    child();
    // _Exit ends the child without running exit handlers or the gtest state copied from the
    // parent, so status 0 means `child` returned.
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// `text` as a regular expression that matches it alone.
std::string escaped(std::string_view text) {
  // Puts a backslash before each regex metacharacter; `$&` in the replacement is the whole match,
  // so "1.2" becomes "1\.2".
  return std::regex_replace(std::string(text), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

}  // namespace

TEST(CrashReport, TheFirstFailureIsKeptUntilCleared) {
  FakeApp fake;
  fs::path file = fake.folder() / "crash-report.json";
  int status = in_child(fake.folder(), [] {
    core::run_guarded([] { core::panic("first failure"); });
    core::run_guarded([] { core::panic("second failure"); });
  });
  // run_guarded catches both panics, so the child still exits normally.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text = read_file(file);
  // Compact, keys in byte order, +00:00 offset, the source location as recorded at build time.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"app_version":")" + escaped(core::kAppVersion) + R"(","at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00",)"
                       R"("kind":"panic","location":"tests/app/crash_report_test\.cpp:\d+","platform":"linux",)"
                       R"("reason":"first failure"\})")))
      << text;

  auto pending = fake.call("pending_crash_report");
  ASSERT_TRUE(pending.ok);
  // The pending report is the file's text unchanged.
  EXPECT_EQ(pending.json, text);
  // Clearing deletes the file, and clearing again when nothing is there still answers null.
  EXPECT_EQ(fake.call("clear_crash_report").json, "null");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(fake.call("pending_crash_report").json, "null");
  EXPECT_EQ(fake.call("clear_crash_report").json, "null");

  // A thrown int carries no message, so the report gets the fixed fallback reason; it lands only
  // because the earlier report was cleared.
  in_child(fake.folder(), [] { core::run_guarded([] { throw 7; }); });  // no text: the fallback reason
  EXPECT_NE(read_file(file).find("\"reason\":\"failure without a text message\""), std::string::npos) << read_file(file);
}

TEST(CrashReport, AFatalFailureStopsTheProcessAfterTheReport) {
  FakeApp fake;
  int status = in_child(fake.folder(), [] { core::fatal("store cannot be opened"); });
  ASSERT_TRUE(WIFEXITED(status));
  // A fatal failure writes the report, then ends the process with status 101 rather than
  // returning.
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_NE(read_file(fake.folder() / "crash-report.json").find("\"reason\":\"store cannot be opened\""), std::string::npos);
}

TEST(CrashReport, ThePreviousHookRunsAfterTheReport) {
  FakeApp fake;
  int pipefd[2];
  // The pipe carries the previous hook's line from the child back to the parent.
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    fs::path file = fake.folder() / "crash-report.json";
    core::set_panic_hook([&](const core::PanicInfo& i) {
      // The report is already on disk when the previous hook runs.
      std::string line = (fs::exists(file) ? "after:" : "before:") + i.message.value_or("");
      (void)!::write(pipefd[1], line.data(), line.size());
    });
    app::install_crash_report_hook(fake.folder());
    core::run_guarded([] { core::panic("x"); });
    std::_Exit(0);
  }
  ::close(pipefd[1]);
  ::waitpid(pid, nullptr, 0);
  char buf[64] = {};
  ssize_t n = ::read(pipefd[0], buf, sizeof buf - 1);
  ::close(pipefd[0]);
  // One byte of `buf` is kept free; a read error or empty pipe gives an empty string, which fails
  // the comparison.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "after:x");
}

TEST(CrashReport, WhatCountsAsAReport) {
  FakeApp fake;
  fs::path file = fake.folder() / "crash-report.json";
  struct Case {
    std::string content;
    bool ok;
    std::string pending;  // the answer of pending_crash_report
    bool overwritten;     // by the next failure
  };
  // An object with a string kind counts as a report, except a crash with an empty location; it
  // comes back with keys sorted and survives a later failure. Other JSON reads as null, unparsable
  // content as an error text, and both are overwritten.
  const Case cases[] = {
      {R"({"kind":"crash","location":""})", true, "null", true},
      {R"({"kind":"crash","location":"src/main/run.cpp:42"})", true, R"({"kind":"crash","location":"src/main/run.cpp:42"})",
       false},
      {R"({"z":1,"kind":"panic","extra":[true]})", true, R"({"extra":[true],"kind":"panic","z":1})", false},
      {R"({"kind":5})", true, "null", true},
      {R"([1,2])", true, "null", true},
      {"not json", false, "\"expected ident at line 1 column 2\"", true},
      {"{} x", false, "\"trailing characters at line 1 column 4\"", true},
      {"\"\xff\"", false, "\"stream did not contain valid UTF-8\"", true},
      {"", false, "\"EOF while parsing a value at line 1 column 0\"", true},
  };
  // One folder serves every case: each iteration writes its own content first, so the previous
  // iteration's "later" report does not matter.
  for (const auto& c : cases) {
    write_file(file, c.content);
    auto r = fake.call("pending_crash_report");
    EXPECT_EQ(r.ok, c.ok) << c.content;
    EXPECT_EQ(r.json, c.pending) << c.content;
    in_child(fake.folder(), [] { core::run_guarded([] { core::panic("later"); }); });
    EXPECT_EQ(read_file(file).find("\"reason\":\"later\"") != std::string::npos, c.overwritten) << c.content;
  }
}

TEST(CrashReport, WhatStandsWhereTheReportGoesIsNeverWaitedOnNorFollowed) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file, const fs::path& victim)> make;
    std::string pending;  // the error of pending_crash_report; the path follows the texts ending in ": "
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "not a regular file: "},
      {"a link to another file", [](const fs::path& f, const fs::path& v) { fs::create_symlink(v, f); },
       "Too many levels of symbolic links (os error 40)"},
      {"a file past the cap",
       [](const fs::path& f, const fs::path&) { write_file(f, std::string(app::kMaxCrashReportBytes + 1, ' ')); },
       "file too large to read whole (over 4 MiB): "},
  };
  for (const auto& c : cases) {
    FakeApp fake;
    const fs::path file = fake.folder() / "crash-report.json";
    // The victim lies outside the app folder; the symlink case points the report path at it, and
    // its content must survive.
    const fs::path victim = fake.folder().parent_path() / "victim.txt";
    write_file(victim, R"({"kind":"panic","mine":true})");
    c.make(file, victim);

    // The read runs on another thread so a blocking open of the FIFO shows up as a five-second
    // timeout instead of a hung test.
    auto pending = std::async(std::launch::async, [&] { return fake.call("pending_crash_report"); });
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));  // lets the blocked read go
      ADD_FAILURE() << c.name << ": reading the report waited";
    }
    auto r = pending.get();
    EXPECT_FALSE(r.ok) << c.name;
    // Texts ending in ": " are followed by the report path.
    std::string expected = c.pending + (c.pending.ends_with(": ") ? file.string() : "");
    // The error reply is the text encoded as a JSON string.
    EXPECT_EQ(r.json, core::json::to_text(core::json::Value(expected))) << c.name;

    // The next failure replaces it with a report of its own and leaves the other file alone.
    int status = in_child(fake.folder(), [] {
      ::alarm(5);
      core::run_guarded([] { core::panic("later"); });
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": the report was not written in time";
    struct stat st {};
    // lstat rather than stat, so a symlink left in place would not pass as a regular file.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    // The new report is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_NE(read_file(file).find("\"reason\":\"later\""), std::string::npos) << c.name;
    EXPECT_EQ(read_file(victim), R"({"kind":"panic","mine":true})") << c.name;
  }
}
