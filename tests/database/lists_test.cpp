// The saved lists through their commands: shapes, limits and texts, sorted keys, damaged files
// kept aside, passwords never stored; the password commands against an in-memory store.
#include <gtest/gtest.h>

#include "platform/credentials.hpp"
#include "support/command_test.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"

namespace {

using core::json::Value;

// Fixture for the list commands. file() names where each list is expected on disk, the database
// folder inside the app folder, so tests can read, plant or measure the files directly.
class SavedLists : public testing_support::CommandTest {
 protected:
  std::filesystem::path file(const char* name) const { return app.folder() / "database" / name; }
};

// Before any save, each of the four lists loads as null. After a save, the file holds two-space
// indented JSON with keys sorted at every depth, and loading gives the same value back in compact
// form.
TEST_F(SavedLists, LoadGivesNullUntilSavedThenTheSortedValue) {
  for (const char* list : {"connections", "tabs", "hidden", "history"}) {
    EXPECT_EQ(call(std::string("load_database_") + list), "ok null") << list;
  }
  // "z" comes before "a" outside and "y" before "b" inside, so sorting shows at both levels: the
  // file must open with "a" and list "b" before "y".
  ASSERT_EQ(call("save_database_tabs", {{"tabs", Value::parse(R"([{"z":1,"a":{"y":2,"b":3}}])")}}), "ok null");
  EXPECT_EQ(testing_support::read_file(file("tabs.json")),
            "[\n  {\n    \"a\": {\n      \"b\": 3,\n      \"y\": 2\n    },\n    \"z\": 1\n  }\n]");
  EXPECT_EQ(call("load_database_tabs"), R"(ok [{"a":{"b":3,"y":2},"z":1}])");
  // Whitespace around the JSON is accepted, and a stored null answers like a list that was never
  // saved.
  testing_support::write_file(file("history.json"), " null ");
  EXPECT_EQ(call("load_database_history"), "ok null");
  // An empty array comes back as an array, not as null.
  testing_support::write_file(file("history.json"), "[]");
  EXPECT_EQ(call("load_database_history"), "ok []");
}

TEST_F(SavedLists, DamagedFilesFailToLoadAndAreKeptAsideBeforeASave) {
  ASSERT_EQ(call("load_database_hidden"), "ok null");
  // A truncated object must fail with the damaged-file message. Only the start of the reply is
  // compared, because the parser's detail follows the colon.
  testing_support::write_file(file("hidden.json"), "{\"a\":");
  EXPECT_EQ(call("load_database_hidden").rfind(R"(error "数据库隐藏表清单文件已损坏：)", 0), 0u);
  // The lone 0xff byte is not valid UTF-8, and the reply is the reader's own text rather than the
  // damaged-file message.
  testing_support::write_file(file("tabs.json"), "[\"\xff\"]");
  EXPECT_EQ(call("load_database_tabs"), err("stream did not contain valid UTF-8"));

  // Saving over the damaged hidden.json succeeds. The loop afterwards must then find its old text,
  // byte for byte, in exactly one file whose name starts with hidden.json.damaged-.
  ASSERT_EQ(call("save_database_hidden", {{"hidden", Value::object()}}), "ok null");
  EXPECT_EQ(call("load_database_hidden"), "ok {}");
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(app.folder() / "database")) {
    std::string name = e.path().filename();
    if (name.rfind("hidden.json.damaged-", 0) == 0) aside.push_back(testing_support::read_file(e.path()));
  }
  EXPECT_EQ(aside, std::vector<std::string>{"{\"a\":"});
}

TEST_F(SavedLists, ArrayListsHoldTheirLimits) {
  // Tabs take at most 1000 entries and history at most 500. One more gets the over-limit error,
  // and a value that is not an array gets the format error.
  EXPECT_EQ(call("save_database_tabs", {{"tabs", Value::array_t(1000, 1)}}), "ok null");
  EXPECT_EQ(call("save_database_tabs", {{"tabs", Value::array_t(1001, 1)}}), err("数据库标签超过 1000 条，无法保存"));
  EXPECT_EQ(call("save_database_tabs", {{"tabs", Value::object()}}), err("数据库标签格式无效"));
  EXPECT_EQ(call("save_database_history", {{"history", Value::array_t(500, 1)}}), "ok null");
  EXPECT_EQ(call("save_database_history", {{"history", Value::array_t(501, 1)}}),
            err("数据库查询历史超过 500 条，无法保存"));
  EXPECT_EQ(call("save_database_history", {{"history", "x"}}), err("数据库查询历史格式无效"));
  // Reading back the 1000 entries shows that the refused 1001-entry save left the file as it was.
  EXPECT_EQ(call("load_database_tabs"), "ok " + Value(Value::array_t(1000, 1)).dump());

  // Pretty text of exactly 5 MiB passes; one byte more is refused and the old file stays.
  auto sized = [](size_t total) { return Value::array_t{std::string(total - 8, 'x')}; };  // [\n  "…"\n]
  EXPECT_EQ(call("save_database_history", {{"history", sized(5'242'880)}}), "ok null");
  EXPECT_EQ(std::filesystem::file_size(file("history.json")), 5'242'880u);
  EXPECT_EQ(call("save_database_history", {{"history", sized(5'242'881)}}), err("数据库查询历史超过 5 MiB，无法保存"));
  EXPECT_EQ(std::filesystem::file_size(file("history.json")), 5'242'880u);
}

TEST_F(SavedLists, HiddenTablesAreCheckedInOrder) {
  // Builds an array of n equal table names, each made of chars copies of "表", a three-byte UTF-8
  // character.
  auto names = [](size_t n, size_t chars = 1) {
    Value a = Value::array();
    std::string name;
    for (size_t i = 0; i < chars; ++i) name += "表";
    for (size_t i = 0; i < n; ++i) a.push_back(name);
    return a;
  };
  // 256 such characters (768 bytes) pass and 257 fail, so the name limit counts characters, not
  // bytes.
  EXPECT_EQ(call("save_database_hidden", {{"hidden", {{"c1", {{"db", names(1, 256)}}}}}}), "ok null");
  EXPECT_EQ(call("save_database_hidden", {{"hidden", {{"c1", {{"db", names(1, 257)}}}}}}),
            err("数据库隐藏表清单里的表名超过 256 个字符，无法保存"));
  // 600 names under c1 plus 400 under c2 make 1000 and pass, while 401 makes 1001 and fails. The
  // limit is therefore on the total across all connections and databases.
  EXPECT_EQ(call("save_database_hidden", {{"hidden", {{"c1", {{"a", names(600)}}}, {"c2", {{"b", names(400)}}}}}}),
            "ok null");
  EXPECT_EQ(call("save_database_hidden", {{"hidden", {{"c1", {{"a", names(600)}}}, {"c2", {{"b", names(401)}}}}}}),
            err("数据库隐藏表清单超过 1000 条，无法保存"));
  // With 1001 names plus a number in c2, the reply is the format error, not the count error: the
  // shape check takes precedence over the total.
  EXPECT_EQ(call("save_database_hidden",
                 {{"hidden", {{"c1", {{"a", names(1001)}}}, {"c2", {{"b", Value::array({1})}}}}}}),
            err("数据库隐藏表清单格式无效"));
  // Each value breaks the connection → database → array-of-strings shape at one level: a top-level
  // array, a connection holding an array, a database holding a string, and a null name.
  for (const char* bad : {R"([])", R"({"c":[]})", R"({"c":{"d":"x"}})", R"({"c":{"d":[null]}})"}) {
    EXPECT_EQ(call("save_database_hidden", {{"hidden", Value::parse(bad)}}), err("数据库隐藏表清单格式无效")) << bad;
  }
}

TEST_F(SavedLists, ConnectionEntriesAreCheckedAndKeepNoPassword) {
  struct Case {
    const char* entry;
    std::string result;
  };
  const std::string timeout = "数据库连接的 connect_timeout_ms 必须是 1000–120000 之间的整数";
  // Both timeout bounds, 1000 and 120000, are inclusive. 1e3 is refused although it equals 1000,
  // as are fractions, negatives and null. The colour must be a known label in exact case. ssl may
  // be null or an object with typed fields. An entry that is a plain string is accepted.
  const Case cases[] = {
      {R"({"connect_timeout_ms":1000})", "ok null"},
      {R"({"connect_timeout_ms":120000})", "ok null"},
      {R"({"connect_timeout_ms":999})", err(timeout)},
      {R"({"connect_timeout_ms":120001})", err(timeout)},
      {R"({"connect_timeout_ms":-1000})", err(timeout)},
      {R"({"connect_timeout_ms":1500.5})", err(timeout)},
      {R"({"connect_timeout_ms":1e3})", err(timeout)},
      {R"({"connect_timeout_ms":null})", err(timeout)},
      {R"({"color":"purple"})", "ok null"},
      {R"({"color":"Red"})", err("数据库连接的 color 不是已知的颜色标签")},
      {R"({"color":""})", err("数据库连接的 color 不是已知的颜色标签")},
      {R"({"ssl":null})", "ok null"},
      {R"({"ssl":{}})", "ok null"},
      {R"({"ssl":[]})", err("数据库连接的 ssl 必须是对象")},
      {R"({"ssl":{"enabled":"yes"}})", err("数据库连接的 ssl.enabled 必须是布尔值")},
      {R"({"ssl":{"reject_unauthorized":null}})", err("数据库连接的 ssl.reject_unauthorized 必须是布尔值")},
      {R"({"ssl":{"cert_path":5}})", err("数据库连接的 ssl.cert_path 必须是字符串")},
      {R"("a plain string")", "ok null"},
  };
  for (const auto& c : cases) {
    // Each entry is saved alone inside a version-1 payload.
    Value payload = {{"version", 1}, {"connections", Value::array({Value::parse(c.entry)})}};
    EXPECT_EQ(call("save_database_connections", {{"payload", payload}}), c.result) << c.entry;
  }
  // ssl paths take up to 1024 characters: 1024 passes as ca_path and 1025 fails as key_path.
  std::string path1024(1024, 'p');
  Value ok = {{"connections", {{{"ssl", {{"ca_path", path1024}}}}}}};
  EXPECT_EQ(call("save_database_connections", {{"payload", ok}}), "ok null");
  Value too_long = {{"connections", {{{"ssl", {{"key_path", path1024 + "p"}}}}}}};
  EXPECT_EQ(call("save_database_connections", {{"payload", too_long}}),
            err("数据库连接的 ssl.key_path 超过 1024 个字符"));
  // The payload must be an object holding a connections array. A bare array or a version alone is
  // refused, while payloads without a version pass.
  EXPECT_EQ(call("save_database_connections", {{"payload", Value::array()}}), err("数据库连接文件格式无效"));
  EXPECT_EQ(call("save_database_connections", {{"payload", {{"version", 1}}}}), err("数据库连接文件格式无效"));
  // 201 entries exceed the limit of 200.
  Value many = {{"connections", Value::array_t(201, Value::object())}};
  EXPECT_EQ(call("save_database_connections", {{"payload", many}}), err("数据库连接超过 200 个，无法保存"));

  // The password field is dropped before writing, so the file never contains its value. Loading
  // returns the entry with its other keys sorted, the plain string entry unchanged and the version
  // kept.
  Value with_password = {{"version", 1},
                         {"connections", {{{"id", "c1"}, {"host", "h"}, {"password", "hunter2"}}, "other"}}};
  ASSERT_EQ(call("save_database_connections", {{"payload", with_password}}), "ok null");
  EXPECT_EQ(testing_support::read_file(file("connections.json")).find("hunter2"), std::string::npos);
  EXPECT_EQ(call("load_database_connections"), R"(ok {"connections":[{"host":"h","id":"c1"},"other"],"version":1})");
}

// Drives the password commands through a bare FakeApp, whose in-memory credentials store can be
// inspected and made to fail.
TEST(DatabasePasswords, CommandsUseTheStoreUnderTheDatabaseService) {
  testing_support::FakeApp app;
  auto* store = &app.credentials;
  // Sends the arguments as JSON text and prefixes the reply with "ok " or "error ".
  auto call = [&](const std::string& command, const Value& args) {
    auto r = app.call(command, args.dump());
    return (r.ok ? "ok " : "error ") + r.json;
  };
  const std::string bad = R"(error "无效的凭据标识")";
  // Ids that are empty, longer than 200 characters, or that contain a space, dot, slash or
  // non-ASCII character are refused by both set and get.
  for (std::string id : {std::string(), std::string(201, 'a'), std::string("a b"), std::string("a.b"),
                         std::string("a/b"), std::string("表")}) {
    EXPECT_EQ(call("set_database_password", {{"connectionId", id}, {"password", "x"}}), bad) << id;
    EXPECT_EQ(call("get_database_password", {{"connectionId", id}}), bad) << id;
  }
  // None of the refused sets reached the store.
  EXPECT_EQ(store->size(), 0u);
  // 200 characters is the longest accepted id. The ids below show that letters, digits, '-', ':'
  // and '_' pass.
  std::string longest(200, 'Z');
  EXPECT_EQ(call("get_database_password", {{"connectionId", longest}}), "ok null");
  EXPECT_EQ(call("set_database_password", {{"connectionId", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"}, {"password", " a"}}),
            "ok null");
  EXPECT_EQ(call("set_database_password", {{"connectionId", "c:1_x"}, {"password", "first"}}), "ok null");
  // A second set replaces the first password.
  EXPECT_EQ(call("set_database_password", {{"connectionId", "c:1_x"}, {"password", "second"}}), "ok null");
  EXPECT_EQ(call("get_database_password", {{"connectionId", "c:1_x"}}), R"(ok "second")");
  // The entry sits under the database service name, keyed by the id as given.
  EXPECT_TRUE(store->contains("com.peldatrova.database", "c:1_x"));
  EXPECT_EQ(call("delete_database_password", {{"connectionId", "c:1_x"}}), "ok null");
  // Deleting an entry that is already gone is not an error.
  EXPECT_EQ(call("delete_database_password", {{"connectionId", "c:1_x"}}), "ok null");
  EXPECT_EQ(call("get_database_password", {{"connectionId", "c:1_x"}}), "ok null");

  // The failure flags accumulate, yet each command reports its own kind of failure: set gives the
  // save error though reads fail too, and delete gives the delete error.
  store->fail_reads = true;
  EXPECT_EQ(call("get_database_password", {{"connectionId", "a"}}).rfind(R"(error "无法读取受保护凭据：)", 0), 0u);
  store->fail_saves = true;
  EXPECT_EQ(call("set_database_password", {{"connectionId", "a"}, {"password", "p"}}).rfind(R"(error "无法保存受保护凭据：)", 0),
            0u);
  store->fail_deletes = true;
  EXPECT_EQ(call("delete_database_password", {{"connectionId", "a"}}).rfind(R"(error "无法删除受保护凭据：)", 0), 0u);
  // An unavailable store is reported ahead of the read failure that is still switched on.
  store->unavailable = true;
  EXPECT_EQ(call("get_database_password", {{"connectionId", "a"}}).rfind(R"(error "无法访问系统凭据存储：)", 0), 0u);
}

}  // namespace
