// The stored side's commands through the dispatcher, as the SSH window calls them, with an
// in-memory credential store for the store's failures.
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "app/inputs.hpp"
#include "app/state.hpp"
#include "platform/credentials.hpp"
#include "ssh/connections.hpp"
#include "ssh/credentials.hpp"
#include "ssh/decisions.hpp"
#include "ssh/support.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// The id that ssh_test::valid_connection() uses by default: the tests save that connection and
// then delete or read it by this id.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Fails only the deletes of one kind's entries.
class PickyStore final : public platform::CredentialStore {
 public:
  core::Result<std::optional<core::Secret>, platform::CredentialError> get(std::string_view s,
                                                                            std::string_view a) override {
    return inner.get(s, a);
  }
  core::Result<void, platform::CredentialError> set(std::string_view s, std::string_view a,
                                                    std::string_view v) override {
    return inner.set(s, a, v);
  }
  core::Result<void, platform::CredentialError> remove(std::string_view s, std::string_view a) override {
    if (!refuse_suffix.empty() && a.ends_with(refuse_suffix)) {
      return core::Err{platform::CredentialError{platform::CredentialError::DeleteFailed, "refused"}};
    }
    return inner.remove(s, a);
  }
  // Tests reach inner directly to seed entries, count them and switch on its failure flags.
  platform::MemoryCredentialStore inner;
  std::string refuse_suffix;
};

// Builds n copies of a fixed three-byte sequence, to size secrets near the store's limit.
std::string units(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xe5\xaf\x86";
  return s;
}

class SshCommands : public ::testing::Test {
 protected:
  // The installed store owns the object; store is only a pointer to it, kept so tests can reach
  // it. TearDown uninstalls it so the next test starts without one.
  void SetUp() override {
    auto s = std::make_unique<PickyStore>();
    store = s.get();
    platform::install_credential_store(std::move(s));
    fake.manage_state();
  }
  void TearDown() override { platform::install_credential_store(nullptr); }

  // "ok <json>" or "error <json>".
  std::string call(const std::string& command, const std::string& args = "{}", const char* window = "tool-ssh") {
    auto r = fake.call(command, args, nullptr, std::string(window));
    return (r.ok ? "ok " : "error ") + r.json;
  }
  // Expects success and returns the parsed JSON answer.
  Value ok(const std::string& command, const std::string& args = "{}") {
    auto r = fake.call(command, args, nullptr, std::string("tool-ssh"));
    EXPECT_TRUE(r.ok) << command << " " << r.json;
    return core::json::parse(r.json).value();
  }
  // The command error's code and context.
  std::string failure(const std::string& command, const std::string& args = "{}", const char* window = "tool-ssh") {
    auto r = fake.call(command, args, nullptr, std::string(window));
    if (r.ok) return "<ok>";
    auto v = core::json::parse(r.json).value();
    if (!v.is_object()) return r.json;
    return v["code"].get<std::string>() + " " + v["context"].get<std::string>();
  }
  std::string connection_json(const records::SshConnection& c) {
    std::string out;
    EXPECT_TRUE(records::write_ssh_connection_compact(out, c).ok());
    return out;
  }
  Value save(const records::SshConnection& c) { return ok("ssh_save_connection", R"({"connection":)" + connection_json(c) + "}"); }
  // Store accounts are named "<id>:<kind>", the naming the commands use: a delete removes exactly
  // these entries.
  std::string account(const char* kind, const char* id = kId) { return std::string(id) + ":" + kind; }
  bool has_entry(const std::string& account) { return store->inner.contains("com.peldatrova.ssh", account); }
  fs::path file() const { return fake.folder() / "ssh" / "connections.json"; }

  testing_support::FakeApp fake;
  PickyStore* store = nullptr;
};

}  // namespace

// Every ssh command is Sync except ssh_forget_host, which runs as a Task.
TEST_F(SshCommands, EveryCommandIsRegisteredWithItsKind) {
  const char* sync[] = {"ssh_list_connections", "ssh_save_connection", "ssh_delete_connection",
                        "ssh_duplicate_connection", "ssh_decide_host_key", "ssh_read_credential",
                        "ssh_save_credential", "ssh_clear_credential", "ssh_credential_status"};
  for (const char* name : sync) {
    ASSERT_NE(app::find_command(name), nullptr) << name;
    EXPECT_EQ(app::find_command(name)->kind, app::CommandKind::Sync) << name;
  }
  ASSERT_NE(app::find_command("ssh_forget_host"), nullptr);
  EXPECT_EQ(app::find_command("ssh_forget_host")->kind, app::CommandKind::Task);
}

// "tool-ssh2" and "TOOL-SSH" are refused too, so the window name must match exactly, not by prefix
// or ignoring case. Afterwards no ssh folder exists and the seeded entry is the only one.
TEST_F(SshCommands, AnyOtherWindowIsRefusedBeforeAnythingIsTouched) {
  ASSERT_TRUE(store->inner.set("com.peldatrova.ssh", account("password"), "pw").ok());
  const std::string id = std::string(R"({"connectionId":")") + kId + R"(")";
  const std::pair<const char*, std::string> calls[] = {
      {"ssh_list_connections", "{}"},
      {"ssh_save_connection", R"({"connection":)" + connection_json(ssh_test::valid_connection()) + "}"},
      {"ssh_delete_connection", id + "}"},
      {"ssh_duplicate_connection", id + "}"},
      {"ssh_read_credential", id + R"(,"auth":"password"})"},
      {"ssh_save_credential", id + R"(,"secret":"s"})"},
      {"ssh_clear_credential", id + "}"},
      {"ssh_credential_status", id + R"(,"auth":"password"})"},
      {"ssh_decide_host_key", R"({"challengeId":"x","decision":"once"})"},
      {"ssh_forget_host", R"({"host":"h","port":22})"},
  };
  for (const auto& [command, args] : calls) {
    for (const char* window : {"main", "tool-ssh2", "TOOL-SSH"}) {
      EXPECT_EQ(failure(command, args, window), "config SSH 命令只能从 SSH 工具窗口调用") << command;
    }
  }
  EXPECT_FALSE(fs::exists(file().parent_path()));
  EXPECT_TRUE(has_entry(account("password")));
  EXPECT_EQ(store->inner.size(), 1u);
}

// "Password" with a capital letter is an unknown variant, so auth names are case-sensitive. Port
// 65536 fails while the arguments are decoded. A malformed id is a config error, not a decoding
// error.
TEST_F(SshCommands, ArgumentsAreDecodedWithTheShellTexts) {
  EXPECT_EQ(call("ssh_delete_connection", "{}"),
            "error \"invalid args `connectionId` for command `ssh_delete_connection`: command "
            "ssh_delete_connection missing required key connectionId\"");
  auto auth = call("ssh_credential_status", std::string(R"({"connectionId":")") + kId + R"(","auth":"Password"})");
  EXPECT_TRUE(auth.starts_with("error \"invalid args `auth` for command `ssh_credential_status`: unknown variant"))
      << auth;
  EXPECT_TRUE(call("ssh_forget_host", R"({"host":"h","port":65536})").starts_with("error \"invalid args `port`"));
  EXPECT_EQ(failure("ssh_delete_connection", R"({"connectionId":"nope"})"), "config 无效的连接 ID");
}

// An empty name is filled in on save, and credential_saved is forced to false for a new
// connection.
TEST_F(SshCommands, ConnectionsAreSavedListedDuplicatedAndDeleted) {
  EXPECT_EQ(call("ssh_list_connections"), "ok []");
  auto c = ssh_test::valid_connection();
  c.name = "";
  c.credential_saved = true;  // ignored for a new connection
  auto saved = save(c);
  EXPECT_EQ(saved["name"], "deploy@build.example.net");
  EXPECT_EQ(saved["credential_saved"], false);
  EXPECT_TRUE(fs::exists(file()));

  auto list = ok("ssh_list_connections");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], saved);

  ASSERT_TRUE(store->inner.set("com.peldatrova.ssh", account("password"), "pw").ok());
  // The copy gets a new id but keeps the name. The store still holds one entry, so the secret
  // stays with the original.
  auto copy = ok("ssh_duplicate_connection", std::string(R"({"connectionId":")") + kId + R"("})");
  EXPECT_NE(copy["id"], saved["id"]);
  EXPECT_EQ(copy["name"], saved["name"]);
  EXPECT_EQ(copy["credential_saved"], false);
  EXPECT_EQ(ok("ssh_list_connections").size(), 2u);
  EXPECT_EQ(store->inner.size(), 1u);  // no secret is copied

  ASSERT_TRUE(store->inner.set("com.peldatrova.ssh", account("private_key"), "pp").ok());
  // Deleting removes both the password and the private-key entries of the connection.
  EXPECT_EQ(call("ssh_delete_connection", std::string(R"({"connectionId":")") + kId + R"("})"), "ok null");
  EXPECT_FALSE(has_entry(account("password")));
  EXPECT_FALSE(has_entry(account("private_key")));
  auto rest = ok("ssh_list_connections");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["id"], copy["id"]);

  EXPECT_EQ(failure("ssh_delete_connection", std::string(R"({"connectionId":")") + kId + R"("})"), "config 连接不存在");
  EXPECT_EQ(failure("ssh_duplicate_connection", std::string(R"({"connectionId":")") + kId + R"("})"),
            "config 连接不存在");
}

TEST_F(SshCommands, AFailedSaveOrDuplicateLeavesTheFileAsItWas) {
  // Fills the file to 200 connections. A 201st save and a duplicate both fail with the count
  // error.
  for (size_t i = 0; i < 200; ++i) save(ssh_test::valid_connection(ssh_test::nth_id(i)));
  std::string before = testing_support::read_file(file());
  EXPECT_EQ(failure("ssh_save_connection",
                    R"({"connection":)" + connection_json(ssh_test::valid_connection(ssh_test::nth_id(500))) + "}"),
            "config SSH 连接数量超过 200 个");
  EXPECT_EQ(failure("ssh_duplicate_connection", R"({"connectionId":")" + ssh_test::nth_id(0) + R"("})"),
            "config SSH 连接数量超过 200 个");
  auto bad = ssh_test::valid_connection(ssh_test::nth_id(0));
  // 999 ms falls below the one-second lower bound, so even an existing connection's edit is
  // refused.
  bad.connect_timeout_ms = 999;
  EXPECT_EQ(failure("ssh_save_connection", R"({"connection":)" + connection_json(bad) + "}"),
            "config SSH 连接超时必须在 1 到 60 秒之间");
  // Every refusal leaves the file byte for byte as it was.
  EXPECT_EQ(testing_support::read_file(file()), before);
}

TEST_F(SshCommands, ADamagedFileFailsEveryCommandAndStaysAsItIs) {
  fs::create_directories(file().parent_path());
  // Version 3 is refused by every command listed below, including the credential commands. The
  // file is unchanged and the store stays empty, so ssh_save_credential fails before it writes a
  // secret.
  testing_support::write_file(file(), R"({"version":3,"connections":[]})");
  const std::string id = std::string(R"({"connectionId":")") + kId + R"(")";
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, std::string>>{{"ssh_list_connections", "{}"},
                                                        {"ssh_save_connection", R"({"connection":)" + connection_json(ssh_test::valid_connection()) + "}"},
                                                        {"ssh_delete_connection", id + "}"},
                                                        {"ssh_save_credential", id + R"(,"secret":"s"})"},
                                                        {"ssh_read_credential", id + R"(,"auth":"password"})"}}) {
    EXPECT_EQ(failure(command, args), "config 不支持的 SSH 连接文件版本") << command;
  }
  EXPECT_EQ(testing_support::read_file(file()), R"({"version":3,"connections":[]})");
  EXPECT_EQ(store->inner.size(), 0u);
}

TEST_F(SshCommands, SecretsAreSavedReadAndClearedUnderTheConnectionsKind) {
  save(ssh_test::valid_connection());
  // The id is given in upper case, yet the entry lands under the lower-case account, so ids are
  // normalised before the store is used.
  const std::string upper = R"({"connectionId":"67E55044-10B1-426F-9247-BB680E5FE0C8")";
  auto updated = ok("ssh_save_credential", upper + R"(,"secret":"pa\"ss"})");
  EXPECT_EQ(updated["credential_saved"], true);
  EXPECT_TRUE(has_entry(account("password")));
  EXPECT_EQ(ok("ssh_list_connections")[0]["credential_saved"], true);

  // The secret is returned as a JSON string, so its quote comes back escaped.
  EXPECT_EQ(call("ssh_read_credential", upper + R"(,"auth":"password"})"), "ok \"pa\\\"ss\"");
  EXPECT_EQ(failure("ssh_read_credential", upper + R"(,"auth":"private_key"})"), "credential_missing 未提供 SSH 凭据");
  EXPECT_EQ(call("ssh_credential_status", upper + R"(,"auth":"password"})"), "ok true");
  EXPECT_EQ(call("ssh_credential_status", upper + R"(,"auth":"private_key"})"), "ok false");
  // The status asks the store only: no saved connection is needed.
  EXPECT_EQ(call("ssh_credential_status", R"({"connectionId":")" + ssh_test::nth_id(7) + R"(","auth":"password"})"),
            "ok false");
  EXPECT_EQ(failure("ssh_read_credential", R"({"connectionId":")" + ssh_test::nth_id(7) + R"(","auth":"password"})"),
            "config 连接不存在");

  ASSERT_TRUE(store->inner.set("com.peldatrova.ssh", account("private_key"), "pp").ok());
  // Clearing removes the password entry and the private-key entry, and resets credential_saved.
  // Clearing again with nothing stored still succeeds.
  EXPECT_EQ(call("ssh_clear_credential", upper + "}"), "ok null");
  EXPECT_EQ(store->inner.size(), 0u);
  EXPECT_EQ(ok("ssh_list_connections")[0]["credential_saved"], false);
  EXPECT_EQ(call("ssh_clear_credential", upper + "}"), "ok null");  // nothing stored: still fine
}

TEST_F(SshCommands, CredentialStoreFailuresKeepTheirCodesAndChangeNothing) {
  save(ssh_test::valid_connection());
  const std::string id = std::string(R"({"connectionId":")") + kId + R"(")";
  // 1281 units fail to save while 1280 succeed. The failure leaves credential_saved false and the
  // store empty.
  EXPECT_EQ(failure("ssh_save_credential", id + R"(,"secret":")" + units(1281) + R"("})"),
            "credential_save_failed 无法保存 SSH 凭据");
  EXPECT_EQ(ok("ssh_list_connections")[0]["credential_saved"], false);
  EXPECT_EQ(store->inner.size(), 0u);
  EXPECT_EQ(ok("ssh_save_credential", id + R"(,"secret":")" + units(1280) + R"("})")["credential_saved"], true);

  store->inner.unavailable = true;
  // The failing call's JSON is searched for the secret to show that errors never echo it.
  auto r = fake.call("ssh_save_credential", id + R"(,"secret":"hunter2"})", nullptr, std::string("tool-ssh"));
  EXPECT_EQ(r.json.find("hunter2"), std::string::npos);  // no secret in an error
  EXPECT_EQ(failure("ssh_save_credential", id + R"(,"secret":"x"})"), "credential_unavailable 系统凭据存储不可用");
  EXPECT_EQ(failure("ssh_credential_status", id + R"(,"auth":"password"})"), "credential_unavailable 系统凭据存储不可用");
  // Deleting a connection also asks the store, so an unavailable store blocks the delete.
  EXPECT_EQ(failure("ssh_delete_connection", id + "}"), "credential_unavailable 系统凭据存储不可用");
  store->inner.unavailable = false;

  store->inner.fail_reads = true;
  EXPECT_EQ(failure("ssh_read_credential", id + R"(,"auth":"password"})"), "credential_read_failed 无法读取 SSH 凭据");
  store->inner.fail_reads = false;

  ASSERT_TRUE(store->inner.set("com.peldatrova.ssh", account("private_key"), "pp").ok());
  // Refuses only password deletes. Both the clear and the delete stop there: the private-key entry
  // survives, and the connection stays listed with credential_saved still true.
  store->refuse_suffix = ":password";
  EXPECT_EQ(failure("ssh_clear_credential", id + "}"), "credential_delete_failed 无法删除 SSH 凭据");
  EXPECT_EQ(failure("ssh_delete_connection", id + "}"), "credential_delete_failed 无法删除 SSH 凭据");
  EXPECT_TRUE(has_entry(account("private_key")));  // not attempted after the password entry failed
  auto list = ok("ssh_list_connections");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["credential_saved"], true);
}

TEST_F(SshCommands, ClosingTheSshWindowWithdrawsItsQuestions) {
  auto& state = *fake.state();
  auto owner = state.owner_id_for_window("tool-ssh");
  // Opens a pending host-key question owned by the SSH window's owner id.
  auto wait = state.known_hosts->decisions().open(core::Uuid::new_v4(), owner, core::Uuid::new_v4());
  // "maybe" is not a known decision, so the answer is refused with a config error.
  EXPECT_EQ(failure("ssh_decide_host_key", R"({"challengeId":")" + wait.challenge_id().to_string() +
                                               R"(","decision":"maybe"})"),
            "config 无效的主机密钥决定");
  ASSERT_TRUE(state.owner_id_of_window("tool-ssh").has_value());
  EXPECT_EQ(state.known_hosts->decisions().size(), 0u);
  // The re-created window has a new owner id and finds nothing to answer.
  EXPECT_EQ(failure("ssh_decide_host_key", R"({"challengeId":")" + wait.challenge_id().to_string() +
                                               R"(","decision":"once"})"),
            "host_trust 主机密钥确认不存在或已处理");
}

TEST_F(SshCommands, ForgetHostAnswersWhetherAnEntryWasRemoved) {
  EXPECT_EQ(call("ssh_forget_host", R"({"host":"h","port":22})"), "ok false");
  // Port 0 and the host "[h" are refused with host_trust errors.
  EXPECT_EQ(failure("ssh_forget_host", R"({"host":"h","port":0})"), "host_trust 无效的 SSH 端口");
  EXPECT_EQ(failure("ssh_forget_host", R"({"host":"[h","port":22})"), "host_trust 无效的 SSH 主机名");
  auto& state = *fake.state();
  auto e = ssh::observe_host_key("h", 22, "ssh-ed25519", "key").value();
  ASSERT_TRUE(ssh::save_known_hosts(state.known_hosts->path(), {e}).ok());
  // The entry was saved for "h" and removed through "H", so host names match ignoring case. The
  // answer is true only when an entry was removed.
  EXPECT_EQ(call("ssh_forget_host", R"({"host":"H","port":22})"), "ok true");
  EXPECT_TRUE(ssh::load_known_hosts(state.known_hosts->path())->empty());
  EXPECT_EQ(state.known_hosts->path(), fake.folder() / "ssh" / "known-hosts.json");
}

TEST_F(SshCommands, ABrokenConnectionsLockFailsEveryLockingCommand) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the lock stays broken in the child only
  ASSERT_EXIT(
      {
        try {
          // The lock is taken and an exception leaves its scope while it is held. The test expects
          // this to leave the lock broken in this process.
          auto g = ssh::ssh_connections_lock().lock();
          throw std::runtime_error("fails while holding the lock");
        } catch (const std::runtime_error&) {
        }
        bool all = failure("ssh_list_connections") == "config SSH 配置锁不可用" &&
                   failure("ssh_save_connection", R"({"connection":)" + connection_json(ssh_test::valid_connection()) + "}") ==
                       "config SSH 配置锁不可用" &&
                   ssh::load_connection(file(), ssh_test::valid_connection().id).error().context == "SSH 配置锁不可用";
        std::exit(all ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SshSessionSecret, TheConnectAttemptTakesTheTemporaryThenTheSavedSecret) {
  auto mem = std::make_unique<platform::MemoryCredentialStore>();
  auto* store = mem.get();
  platform::install_credential_store(std::move(mem));
  auto id = core::Uuid::parse(kId).value();
  using records::SshAuth;
  // Turns the result into "secret <text>" or the command error code, so each case fits in one
  // comparison.
  auto resolve = [&](SshAuth kind, std::optional<std::string> temp, bool save, bool saved) -> std::string {
    std::optional<core::Secret> t;
    if (temp) t.emplace(*temp);
    auto r = ssh::resolve_session_secret(id, kind, std::move(t), save, saved);
    return r ? "secret " + r->reveal() : std::string(ssh::credential_error_to_command_error(r.error()).code);
  };
  // A typed secret is used as is and saved only when asked to.
  EXPECT_EQ(resolve(SshAuth::Password, "typed", false, false), "secret typed");
  EXPECT_EQ(store->size(), 0u);  // not asked to save
  EXPECT_EQ(resolve(SshAuth::Password, std::nullopt, false, false), "credential_missing");
  // A private key with no secret resolves to an empty secret instead of credential_missing.
  EXPECT_EQ(resolve(SshAuth::PrivateKey, std::nullopt, false, false), "secret ");
  EXPECT_EQ(resolve(SshAuth::Password, "typed", true, false), "secret typed");
  EXPECT_TRUE(store->contains("com.peldatrova.ssh", std::string(kId) + ":password"));
  // With the saved flag set, the secret stored two calls earlier is read back. Without the flag,
  // the stored entry is ignored.
  EXPECT_EQ(resolve(SshAuth::Password, std::nullopt, false, true), "secret typed");
  EXPECT_EQ(resolve(SshAuth::Password, std::nullopt, false, false), "credential_missing");  // not marked saved
  EXPECT_EQ(resolve(SshAuth::PrivateKey, std::nullopt, false, true), "secret ");  // saved flag, no entry
  store->fail_saves = true;
  // A failed save fails the whole attempt, even though a typed secret was available.
  EXPECT_EQ(resolve(SshAuth::Password, "other", true, false), "credential_save_failed");
  store->fail_saves = false;
  store->fail_reads = true;
  EXPECT_EQ(resolve(SshAuth::Password, std::nullopt, false, true), "credential_read_failed");
  platform::install_credential_store(nullptr);
}

TEST(SshSecretArguments, TheArgumentsOwnCopyIsWipedWhenTaken) {
  app::Invocation inv;
  inv.command = "ssh_save_credential";
  inv.payload = core::json::parse(R"({"secret":"hunter2","n":5})").value();
  app::Inputs in(inv);
  // Taking the secret blanks the payload's copy of it. An absent optional secret gives no value,
  // and a non-string value throws InputError.
  EXPECT_EQ(in.secret("secret").view(), "hunter2");
  EXPECT_EQ(std::get<Value>(inv.payload)["secret"], "");
  EXPECT_FALSE(in.optional_secret("absent").has_value());
  EXPECT_THROW(in.secret("n"), app::InputError);
}
