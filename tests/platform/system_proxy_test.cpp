// The system proxy takeover on GNOME's settings, kept in a keyfile of a temporary folder.
#include "platform/system_proxy.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/gsettings_keyfile.hpp"
#include "support/temp_dir.hpp"

namespace sp = platform::system_proxy;
using testing_support::TempDir;

namespace {

// KeyfileSettings::get() is called during static initialisation, before any test body touches
// GSettings; the comma expression only gives the call a bool to store.
[[maybe_unused]] const bool kKeyfileReady = (testing_support::KeyfileSettings::get(), true);

// ASSERT inside this void helper ends only the helper, so the calling test goes on after a failed
// write.
void set(const std::string& path, const char* variant_text) {
  ASSERT_TRUE(testing_support::set_proxy_setting(path, variant_text)) << path << " " << variant_text;
}
std::string user(const std::string& path) { return testing_support::proxy_user_value(path); }

// The keys compared before and after a takeover; all_user_values maps each one to its user value,
// "-" where none is set.
const char* kTouched[] = {"mode", "ignore-hosts", "autoconfig-url", "http/host", "http/port", "https/host", "https/port",
                          "use-same-proxy"};

std::map<std::string, std::string> all_user_values() {
  std::map<std::string, std::string> out;
  for (const char* k : kTouched) out[k] = user(k);
  return out;
}

class SystemProxy : public ::testing::Test {
 protected:
  // Resets only the proxy settings; tests that loop over cases call SetUp again themselves, and
  // the temporary folder and any marker in it persist between those calls.
  void SetUp() override { testing_support::reset_proxy_settings(); }
  std::filesystem::path marker() const { return dir.path() / "local" / sp::kMarkerName; }
  // Wrapped in a Result because apply and restore take the folder in that form, which also lets a
  // failed lookup made with core::err be passed in.
  core::Result<std::filesystem::path> local() const { return dir.path() / "local"; }

  TempDir dir;
};

TEST_F(SystemProxy, TakeoverFromDefaultsAndExactRestore) {
  ASSERT_TRUE(sp::apply_system_proxy(local(), 41234));
  // Starting from defaults, every previous value is null and the connection settings list is
  // empty; applied_server records the address and port that were taken.
  EXPECT_EQ(testing_support::read_file(marker()),
            R"({"previous":{"enabled":null,"server":null,"bypass":null,"auto_config_url":null,"auto_detect":null,)"
            R"("default_connection_settings":[],"saved_legacy_settings":null},"applied_server":"127.0.0.1:41234"})");
  EXPECT_FALSE(std::filesystem::exists(marker().string() + ".tmp"));
  EXPECT_EQ(user("mode"), "'manual'");
  EXPECT_EQ(user("http/host"), "'127.0.0.1'");
  EXPECT_EQ(user("http/port"), "41234");
  EXPECT_EQ(user("https/host"), "'127.0.0.1'");
  EXPECT_EQ(user("https/port"), "41234");
  EXPECT_EQ(user("ignore-hosts"), "-");
  EXPECT_EQ(user("autoconfig-url"), "-");
  EXPECT_EQ(sp::system_proxy_status(41234).value(), true);
  EXPECT_EQ(sp::system_proxy_status(41235).value(), false);

  auto out = sp::restore_system_proxy(local());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, sp::RestoreOutcome::Restored);
  // Restoring leaves no user values rather than writing the defaults back, and it removes the
  // marker, so a second restore finds nothing to manage.
  for (auto& [k, v] : all_user_values()) EXPECT_EQ(v, "-") << k;
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_EQ(sp::restore_system_proxy(local()).value(), sp::RestoreOutcome::NotManaged);
}

// Settings from before come back exactly, also those the takeover changes without a trace.
TEST_F(SystemProxy, PreviousSettingsComeBackExactly) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> values;
  };
  const Case cases[] = {
      {"pac file and bypass list", {{"mode", "'auto'"}, {"autoconfig-url", "'http://wpad.corp/proxy.pac'"},
                                    {"ignore-hosts", "['*.corp', '10.0.0.0/8']"}}},
      {"auto detection", {{"mode", "'auto'"}, {"autoconfig-url", "''"}}},
      {"manual with an own server", {{"mode", "'manual'"}, {"http/host", "'proxy.corp'"}, {"http/port", "3128"},
                                     {"ignore-hosts", "@as []"}}},
      {"off with leftovers", {{"mode", "'none'"}, {"https/host", "'old'"}, {"use-same-proxy", "false"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (auto [k, v] : c.values) set(k, v);
    auto before = all_user_values();
    auto gnome = sp::gnome_settings();
    // This snapshot, taken before the takeover, must equal the one read after restore, alongside
    // the raw user values.
    auto snap_before = sp::read_proxy_snapshot(*gnome).value();

    ASSERT_TRUE(sp::apply_system_proxy(local(), 8899));
    EXPECT_EQ(user("mode"), "'manual'");
    EXPECT_EQ(user("autoconfig-url"), "-");
    EXPECT_TRUE(sp::system_proxy_status(8899).value());
    auto snap_during = sp::read_proxy_snapshot(*sp::gnome_settings()).value();
    // During the takeover, auto detection reads as off, whatever the case had before.
    EXPECT_EQ(snap_during.auto_detect, 0u);

    EXPECT_EQ(sp::restore_system_proxy(local()).value(), sp::RestoreOutcome::Restored);
    EXPECT_EQ(all_user_values(), before);
    EXPECT_EQ(sp::read_proxy_snapshot(*sp::gnome_settings()).value(), snap_before);
  }
}

// Mode auto with an empty autoconfig-url reads as auto detection, with enabled 0 and an empty URL.
TEST_F(SystemProxy, AutoDetectionReadsAsOne) {
  set("mode", "'auto'");
  set("autoconfig-url", "''");
  auto snap = sp::read_proxy_snapshot(*sp::gnome_settings()).value();
  EXPECT_EQ(snap.enabled, 0u);
  EXPECT_EQ(snap.auto_detect, 1u);
  EXPECT_EQ(snap.auto_config_url, "");
}

// Somebody changed the settings after the takeover: theirs stay, the marker goes.
TEST_F(SystemProxy, ChangedSettingsAreLeftAlone) {
  struct Case {
    const char* key;
    const char* value;
  };
  // Each case changes one key after the takeover; a host with a trailing space counts as changed,
  // so values are compared exactly.
  const Case cases[] = {
      {"mode", "'none'"}, {"http/port", "9999"}, {"https/host", "'127.0.0.2'"},
      {"ignore-hosts", "['example.org']"}, {"http/host", "'127.0.0.1 '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    SetUp();
    ASSERT_TRUE(sp::apply_system_proxy(local(), 7777));
    set(c.key, c.value);
    // Status is false once any key differs from the takeover; restore then reports
    // ChangedExternally, keeps the new value and still removes the marker.
    EXPECT_FALSE(sp::system_proxy_status(7777).value());
    EXPECT_EQ(sp::restore_system_proxy(local()).value(), sp::RestoreOutcome::ChangedExternally);
    EXPECT_EQ(user(c.key), c.value);
    EXPECT_FALSE(std::filesystem::exists(marker()));
  }
}

TEST_F(SystemProxy, LeftoverTakeoverIsUndoneBeforeANewOne) {
  set("mode", "'auto'");
  ASSERT_TRUE(sp::apply_system_proxy(local(), 1111));
  // The second apply runs while the marker from the first one still exists.
  ASSERT_TRUE(sp::apply_system_proxy(local(), 2222));
  EXPECT_TRUE(sp::system_proxy_status(2222).value());
  // The second marker holds the settings from before the first takeover, not the first takeover.
  EXPECT_NE(testing_support::read_file(marker()).find(R"("enabled":0)"), std::string::npos);
  EXPECT_EQ(sp::restore_system_proxy(local()).value(), sp::RestoreOutcome::Restored);
  // Restore goes back to mode auto, the state before the first takeover.
  EXPECT_EQ(user("mode"), "'auto'");
}

TEST_F(SystemProxy, DamagedMarkerStopsEveryTakeover) {
  std::filesystem::create_directories(marker().parent_path());
  // Three damaged markers: text that is not JSON, a null previous state, and a connection settings
  // list whose entry the reader refuses.
  for (const char* text : {"{", R"({"previous":null,"applied_server":"127.0.0.1:1"})",
                           R"({"previous":{"enabled":null,"server":null,"bypass":null,"auto_config_url":null,"auto_detect":null,"default_connection_settings":[300],"saved_legacy_settings":null},"applied_server":"127.0.0.1:1"})"}) {
    SCOPED_TRACE(text);
    testing_support::write_file(marker(), text);
    auto r = sp::restore_system_proxy(local());
    ASSERT_FALSE(r);
    // The error starts with the damaged-marker prefix and carries more text after it.
    EXPECT_EQ(r.error().rfind("系统代理恢复信息已损坏：", 0), 0u) << r.error();
    EXPECT_GT(r.error().size(), std::string("系统代理恢复信息已损坏：").size());
    // Apply refuses with the very same text, changes no setting and leaves the marker file exactly
    // as it was, byte for byte.
    auto a = sp::apply_system_proxy(local(), 5555);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), r.error());
    EXPECT_EQ(user("mode"), "-");
    EXPECT_EQ(testing_support::read_file(marker()), text);
  }
}

TEST_F(SystemProxy, UnusableFolderIsReportedAlone) {
  testing_support::write_file(dir.path() / "file", "x");
  // A path below a regular file cannot be created as a folder; the error must not contain 无法, the
  // word that the operation errors open with.
  auto r = sp::restore_system_proxy(dir.path() / "file" / "local");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("无法"), std::string::npos) << r.error();
  EXPECT_EQ(sp::restore_system_proxy(core::err("no folder")).error(), "no folder");
  EXPECT_EQ(sp::apply_system_proxy(core::err("no folder"), 1).error(), "no folder");
}

// The real settings, failing at one chosen operation.
class FailingSettings : public sp::ProxySettings {
 public:
  std::string fail_at;       // "open:connections", "write:ProxyServer", "remove:ProxyOverride", "apply", "refresh"
  int fail_after = 0;        // calls of that operation that still succeed
  std::string also_fail_at;  // a second one, for the rollback
  bool throw_instead = false;
  // Each override checks its operation name and then forwards the call to the real GNOME settings.
  std::shared_ptr<sp::ProxySettings> real = sp::gnome_settings();

  // Set by the first failure; from then on only also_fail_at can fail, and fail_at passes.
  bool fired = false;

  // The first failure fires once; the second only after it, in the rollback.
  core::Status check(const std::string& op) {
    // With fail_at "apply" and also_fail_at "write:DefaultConnectionSettings", the apply call
    // fails with denied, the rollback's write of that value then fails with denied again, and
    // every other call is forwarded.
    if (fired && op == also_fail_at) return core::err("denied again");
    if (fired || op != fail_at) return {};
    // fail_after counts matching calls down: with 1, the first call passes and the second fails.
    if (fail_after-- > 0) return {};
    fired = true;
    if (throw_instead) throw std::runtime_error("unexpected");
    return core::err("denied");
  }
  static std::string n(sp::Value v) { return std::string(sp::value_name(v)); }

  core::Status open(sp::Key k) override {
    if (auto s = check(k == sp::Key::Settings ? "open:settings" : "open:connections"); !s) return s;
    return real->open(k);
  }
  core::Result<std::optional<uint32_t>> read_number(sp::Value v) override {
    if (auto s = check("read:" + n(v)); !s) return core::err(s.error());
    return real->read_number(v);
  }
  core::Result<std::optional<std::string>> read_string(sp::Value v) override {
    if (auto s = check("read:" + n(v)); !s) return core::err(s.error());
    return real->read_string(v);
  }
  core::Result<std::optional<std::string>> read_bytes(sp::Value v) override {
    if (auto s = check("read:" + n(v)); !s) return core::err(s.error());
    return real->read_bytes(v);
  }
  core::Status write_number(sp::Value v, uint32_t x) override {
    if (auto s = check("write:" + n(v)); !s) return s;
    return real->write_number(v, x);
  }
  core::Status write_string(sp::Value v, const std::string& x) override {
    if (auto s = check("write:" + n(v)); !s) return s;
    return real->write_string(v, x);
  }
  core::Status write_bytes(sp::Value v, const std::string& x) override {
    if (auto s = check("write:" + n(v)); !s) return s;
    return real->write_bytes(v, x);
  }
  core::Status remove(sp::Value v) override {
    if (auto s = check("remove:" + n(v)); !s) return s;
    return real->remove(v);
  }
  core::Status apply_connection_options(const records::ProxySnapshot& snap) override {
    if (auto s = check("apply"); !s) return s;
    return real->apply_connection_options(snap);
  }
  core::Status refresh() override {
    if (auto s = check("refresh"); !s) return s;
    return real->refresh();
  }
};

TEST_F(SystemProxy, FailuresAndRollbacks) {
  struct Case {
    std::string fail_at;
    int fail_after;
    std::string also_fail_at;
    std::string text;
    bool marker_stays;
  };
  // Each error is the operation text followed by the underlying one; when the rollback also fails,
  // its text is appended after it and the marker stays, while a single failure puts every value
  // back and removes the marker.
  const Case cases[] = {
      {"open:connections", 0, "", "无法打开 Windows 连接代理设置：denied", false},
      {"read:ProxyOverride", 0, "", "无法读取 Windows 系统代理的 ProxyOverride：denied", false},
      {"read:DefaultConnectionSettings", 0, "", "无法读取 Windows 连接代理的 DefaultConnectionSettings：denied", false},
      {"write:ProxyServer", 0, "", "无法设置 Windows 系统代理：denied", false},
      {"remove:AutoConfigURL", 0, "", "无法关闭 Windows 系统代理的 AutoConfigURL：denied", false},
      {"write:ProxyEnable", 0, "", "无法设置 Windows 系统代理：denied", false},
      {"apply", 0, "", "Windows 未能更新连接级代理设置：denied", false},
      {"refresh", 0, "", "Windows 未能刷新系统代理设置：denied", false},
      {"apply", 0, "write:DefaultConnectionSettings",
       "Windows 未能更新连接级代理设置：denied；恢复原系统代理也失败：无法恢复 Windows 连接代理的 DefaultConnectionSettings：denied again",
       true},
      {"refresh", 0, "remove:ProxyOverride",
       "Windows 未能刷新系统代理设置：denied；恢复原系统代理也失败：无法恢复 Windows 系统代理的 ProxyOverride：denied again",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at + " " + c.also_fail_at);
    SetUp();
    // SetUp does not clear the temporary folder, so a marker left by the previous case is removed
    // here.
    std::filesystem::remove(marker());
    set("mode", "'auto'");
    set("autoconfig-url", "'http://pac/'");
    auto before = all_user_values();
    FailingSettings settings;
    settings.fail_at = c.fail_at;
    settings.fail_after = c.fail_after;
    settings.also_fail_at = c.also_fail_at;
    auto r = sp::apply_system_proxy(local(), 6000, &settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(std::filesystem::exists(marker()), c.marker_stays);
    if (!c.marker_stays) {
      EXPECT_EQ(all_user_values(), before);
    }
  }
}

TEST_F(SystemProxy, RestoreFailureKeepsTheMarker) {
  ASSERT_TRUE(sp::apply_system_proxy(local(), 6001));
  FailingSettings settings;
  settings.fail_at = "open:settings";
  settings.fail_after = 1;  // the read of the current settings still works
  EXPECT_EQ(sp::restore_system_proxy(local(), &settings).error(), "无法打开 Windows 系统代理设置：denied");
  // A failed restore keeps the marker, so a plain restore afterwards still finds it and brings
  // back the defaults.
  EXPECT_TRUE(std::filesystem::exists(marker()));
  EXPECT_EQ(sp::restore_system_proxy(local()).value(), sp::RestoreOutcome::Restored);
  EXPECT_EQ(user("mode"), "-");
}

TEST_F(SystemProxy, AFailureThatUnwindsBreaksTheLock) {
  // The threadsafe style starts the test binary afresh for the child, so the broken lock stays in
  // that process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exception escaping apply must leave the state lock broken, so that status, restore and
  // apply all then report the broken-lock text; _Exit skips destructors and exit handlers, and the
  // matcher looks for the word printed to stderr.
  EXPECT_EXIT(
      {
        FailingSettings settings;
        settings.fail_at = "refresh";
        settings.throw_instead = true;
        try {
          (void)sp::apply_system_proxy(local(), 6002, &settings);
        } catch (const std::exception&) {
        }
        bool all = sp::system_proxy_status(6002).error() == "系统代理状态锁已损坏" &&
                   sp::restore_system_proxy(local()).error() == "系统代理状态锁已损坏" &&
                   sp::apply_system_proxy(local(), 6002).error() == "系统代理状态锁已损坏";
        std::fprintf(stderr, all ? "broken\n" : "usable\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "broken");
}

// A process killed while it holds the takeover: the next one finds the marker and restores.
TEST_F(SystemProxy, KilledProcessIsRestoredByTheNextStart) {
  set("mode", "'manual'");
  set("http/host", "'corp'");
  // Flushes the writes so the probe process sees them.
  g_settings_sync();
  std::string probe = std::string(PELDA_PROBE);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sends its stdout into the pipe and becomes the probe; it returns 127 only if exec
  // fails.
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execl(probe.c_str(), probe.c_str(), "apply", local()->c_str(), "4321", nullptr);
    std::_Exit(127);
  }
  ::close(out[1]);
  char buf[16] = {};
  // Blocks until the probe prints taken, so the kill comes only after the takeover is done.
  ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
  ::close(out[0]);
  EXPECT_STREQ(buf, "taken\n");
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(std::filesystem::exists(marker()));

  // A new process: it sees only what the killed one left in the settings file and the marker.
  std::string cmd = probe + " restore '" + local()->string() + "'";
  // A second probe does the restore, with nothing from the killed one but the settings and the
  // marker.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char line[256] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, p));
  EXPECT_EQ(::pclose(p), 0);
  // The killed takeover is undone: mode and host come back, and http/port has no user value
  // because it had none before.
  EXPECT_STREQ(line, "restored mode='manual' http/host='corp' http/port=-\n");
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

}  // namespace
