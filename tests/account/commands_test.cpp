// The piece's commands through the dispatcher, as a page calls them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "account/fake_cloud.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"
#include "platform/credentials.hpp"
#include "support/fake_app.hpp"

using core::json::Value;

namespace {

class Commands : public ::testing::Test {
 protected:
  // The variable is overwritten before manage_state, so the app state built there sends its
  // requests to this test's server.
  void SetUp() override {
    ::setenv("PELDA_API_BASE_URL", cloud.base_url().c_str(), 1);
    fake.manage_state();
  }
  // Removing the variable keeps this server's port out of later tests in the same process.
  void TearDown() override {
    ::unsetenv("PELDA_API_BASE_URL");
  }
  // Puts outcome and payload in one string: a success is the reply JSON as is, and a failure is
  // the error JSON after "error ". For example, a refused preference compares as error "unknown
  // preference".
  std::string call(const std::string& command, const std::string& args = "{}") {
    auto r = fake.call(command, args);
    return (r.ok ? "" : "error ") + r.json;
  }

  // cloud is declared before fake, so the server is built first and destroyed last, after the app
  // that calls it.
  fake::FakeCloud cloud;
  testing_support::FakeApp fake;
};

}  // namespace

// Three commands are Sync and fourteen are Task. ASSERT_NE ends the test at the first name
// find_command does not know, before its kind is read through a null pointer.
TEST_F(Commands, EveryCommandIsRegisteredWithItsKind) {
  const std::pair<const char*, app::CommandKind> expected[] = {
      {"list_records", app::CommandKind::Sync},     {"lock", app::CommandKind::Sync},
      {"is_logged_in", app::CommandKind::Sync},     {"save_record", app::CommandKind::Task},
      {"delete_record", app::CommandKind::Task},    {"sync_now", app::CommandKind::Task},
      {"account_snapshot", app::CommandKind::Task}, {"set_preference", app::CommandKind::Task},
      {"logout", app::CommandKind::Task},           {"unlock", app::CommandKind::Task},
      {"signup", app::CommandKind::Task},           {"review_login", app::CommandKind::Task},
      {"send_code", app::CommandKind::Task},        {"verify_code", app::CommandKind::Task},
      {"messages_list", app::CommandKind::Task},    {"messages_read", app::CommandKind::Task},
      {"send_feedback", app::CommandKind::Task},
  };
  for (const auto& [name, kind] : expected) {
    const auto* spec = app::find_command(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->kind, kind) << name;
  }
}

// Each case breaks one argument. The message names the argument, then the command, then the parse
// failure. It is compared after JSON encoding because errors come back as JSON strings.
TEST_F(Commands, ArgumentsAreTakenInOrderWithTheShellTexts) {
  struct Case {
    const char* command;
    const char* args;
    std::string expected;
  };
  // 4294967296 is 2^32, one past the largest u32, so offset fails by value and not by type.
  const Case cases[] = {
      {"save_record", R"({"dataJson":"{}"})",
       "invalid args `toolId` for command `save_record`: command save_record missing required key toolId"},
      {"save_record", R"({"toolId":"api"})",
       "invalid args `dataJson` for command `save_record`: command save_record missing required key dataJson"},
      {"set_preference", R"({"key":"markdown_focus_mode","value":"yes"})",
       "invalid args `value` for command `set_preference`: invalid type: string \"yes\", expected a boolean"},
      {"unlock", R"({"email":"a@x","password":"pw"})",
       "invalid args `serverUrl` for command `unlock`: command unlock missing required key serverUrl"},
      {"signup", R"({"email":"a@x","password":1,"serverUrl":""})",
       "invalid args `password` for command `signup`: invalid type: integer `1`, expected a string"},
      {"messages_list", R"({"owner":1,"offset":4294967296})",
       "invalid args `offset` for command `messages_list`: invalid value: integer `4294967296`, expected u32"},
      {"messages_read", R"({"owner":"1"})",
       "invalid args `owner` for command `messages_read`: invalid type: string \"1\", expected i64"},
      {"send_feedback", R"({"message":"m","contact":"c"})",
       "invalid args `diagnostics` for command `send_feedback`: command send_feedback missing required key diagnostics"},
      {"account_snapshot", R"({"force":1})",
       "invalid args `force` for command `account_snapshot`: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), "error " + core::json::to_text(c.expected)) << c.command;
  // Argument errors are raised before any work is done, so none of these calls may reach the
  // service.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(Commands, RecordCommandsKeepLiveRecordsOfATool) {
  // Without recordId a fresh id is made. The reply is that id as a JSON string: 32 characters plus
  // two quotes, hence 34.
  std::string made = call("save_record", R"({"toolId":"api","dataJson":"{\"b\":1}"})");
  ASSERT_EQ(made.size(), 34u) << made;
  // An empty recordId is kept as the id itself. A null one, below, counts as absent and gets a
  // fresh id.
  EXPECT_EQ(call("save_record", R"({"toolId":"api","recordId":"","dataJson":"abc"})"), R"("")");
  EXPECT_EQ(call("save_record", R"({"toolId":"api","recordId":null,"dataJson":"[]"})").size(), 34u);
  // The markdown refusal compares the tool id case-sensitively, so "Markdown" is stored like any
  // other tool.
  EXPECT_EQ(call("save_record", R"({"toolId":"markdown","recordId":"x","dataJson":"{}"})"),
            R"(error "Markdown documents must be saved as files")");
  EXPECT_EQ(call("save_record", R"({"toolId":"Markdown","recordId":"x","dataJson":"{}"})"), R"("x")");

  auto list = core::json::parse(call("list_records", R"({"toolId":"api"})")).value();
  // The three api records are the generated one, the empty id and the one made from a null id. The
  // record saved under the other tool is not listed.
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, Value> by_id;
  for (const auto& item : list) {
    EXPECT_EQ(item.size(), 3u);
    by_id[item["record_id"]] = item["data"];
  }
  EXPECT_EQ(by_id[made.substr(1, 32)], (Value{{"b", 1}}));
  EXPECT_EQ(by_id[""], Value());  // stored text that is not JSON lists as null

  // Deleting returns null whether or not the id exists. Only the empty-id record goes, leaving
  // two.
  EXPECT_EQ(call("delete_record", R"({"toolId":"api","recordId":""})"), "null");
  EXPECT_EQ(call("delete_record", R"({"toolId":"api","recordId":"never-saved"})"), "null");
  EXPECT_EQ(core::json::parse(call("list_records", R"({"toolId":"api"})")).value().size(), 2u);
  EXPECT_EQ(call("list_records", R"({"toolId":"none"})"), "[]");
}

TEST_F(Commands, SignUpSyncLockAndSignOutThroughTheDispatcher) {
  EXPECT_EQ(call("sync_now"), R"({"pushed":0,"pulled":0})");
  std::string signed_up = call("signup", R"({"email":"a@x","password":"pw","serverUrl":"https://ignored.example"})");
  ASSERT_EQ(signed_up.rfind(R"({"user_id":)", 0), 0u) << signed_up;
  EXPECT_EQ(cloud.count("POST", "/accounts/signup"), 1u);  // the configured service, not serverUrl
  // Signing up alone leaves is_logged_in false. It turns true only after account_snapshot below.
  EXPECT_EQ(call("is_logged_in"), "false");

  ASSERT_EQ(call("save_record", R"({"toolId":"api","recordId":"r1","dataJson":"{}"})"), R"("r1")");
  // Only the pushed count is fixed; pulled depends on what the service returns, so just the prefix
  // is checked.
  EXPECT_EQ(call("sync_now").rfind(R"({"pushed":1,"pulled":)", 0), 0u);
  EXPECT_EQ(call("lock"), "null");
  cloud.clear_requests();
  EXPECT_EQ(call("sync_now"), R"({"pushed":0,"pulled":0})");
  EXPECT_TRUE(cloud.requests().empty());

  std::string snapshot = call("account_snapshot", R"({"force":true})");
  EXPECT_EQ(snapshot.rfind(R"({"status":"authenticated","config":)", 0), 0u) << snapshot;
  EXPECT_EQ(call("is_logged_in"), "true");
  EXPECT_EQ(call("logout").rfind(R"({"status":"guest",)", 0), 0u);
  EXPECT_EQ(call("is_logged_in"), "false");
  std::vector<std::string> names;
  // The event list must be exactly these two account-updated events, authenticated then guest.
  for (const auto& [name, payload] : fake.events) names.push_back(name + ":" + payload["status"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"account-updated:authenticated", "account-updated:guest"}));
}

TEST_F(Commands, SignInMessagesAndFeedbackThroughTheDispatcher) {
  // add_user gives the user a password but no salt or auth key. So review_login succeeds, while
  // the salt lookup behind unlock answers 404.
  int64_t uid = cloud.add_user("a@x", "pw");
  EXPECT_EQ(call("review_login", R"({"email":"a@x","password":"pw"})"), R"({"user_id":)" + std::to_string(uid) + "}");
  EXPECT_EQ(call("is_logged_in"), "true");
  cloud.add_message(uid, "hello");
  std::string owner = std::to_string(uid);
  auto page = core::json::parse(call("messages_list", R"({"owner":)" + owner + R"(,"offset":0})")).value();
  EXPECT_EQ(page["unread"], 1);
  EXPECT_EQ(call("messages_read", R"({"owner":)" + owner + R"(,"messageId":1})"), "null");
  EXPECT_EQ(call("messages_read", R"({"owner":)" + owner + R"(})"), R"(error "invalid message selection")");
  EXPECT_EQ(call("send_feedback", R"({"message":"m","contact":"","diagnostics":null})"), "null");
  // The service hands out a fixed code and wait time, so verify_code with that code signs in a
  // phone user.
  EXPECT_EQ(call("send_code", R"({"phone":"13800000000"})"), R"({"sent":true,"retry_after":60})");
  EXPECT_EQ(call("verify_code", R"({"phone":"13800000000","code":"123456"})").rfind(R"({"user_id":)", 0), 0u);
  EXPECT_EQ(call("set_preference", R"({"key":"theme","value":true})"), R"(error "unknown preference")");
  EXPECT_EQ(call("unlock", R"({"email":"nobody@x","password":"pw","serverUrl":""})"),
            R"(error "get_salt failed: 404 Not Found")");
}

TEST(StateStart, AStoreThatCannotBeOpenedStopsTheProcess) {
  // The threadsafe style re-runs the test binary for the child, so the dying constructor starts in
  // a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::MemoryCredentialStore credentials;
  // The folder does not exist, so opening the database fails and AppState ends the process with
  // this message.
  EXPECT_DEATH(app::AppState("/nonexistent/folder/pelda-trova.db", "/tmp", credentials),
               "open local db: unable to open database file");
}
