// The API tool's commands through the dispatcher, as the page calls them: send and cancel under
// request ids, the secrets in the credential store, the workspace file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "api/store.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"
#include "support/raw_http_server.hpp"

using namespace std::chrono_literals;
using testing_support::http_reply;
using testing_support::RawConnection;
using testing_support::RawHttpServer;
using testing_support::RawRequest;

namespace {

class ApiCommands : public ::testing::Test {
 protected:
  void SetUp() override { fake.manage_state(); }

  // Flattens a command result into one string, the reply JSON on success or "error " plus the
  // error JSON, so a test can compare the whole outcome with one EXPECT_EQ.
  std::string call(const std::string& command, const std::string& args = "{}") {
    auto r = fake.call(command, args);
    return (r.ok ? "" : "error ") + r.json;
  }
  // Builds a full GET input with every other field empty; `extra` is spliced in before the closing
  // brace, so callers pass text that starts with a comma, and their keys come after the defaults
  // of the same name.
  static std::string input(const std::string& url, const std::string& extra = "") {
    return R"({"method":"GET","url":")" + url +
           R"(","query":[],"headers":[],"auth_type":"","auth_token":"","auth_username":"","auth_password":"",)"
           R"("body_type":"","body":"","form":[],"timeout_seconds":30)" +
           extra + "}";
  }
  // Sends through the dispatcher as the page does, with the request id that a later cancel names.
  std::string send(const std::string& url, const std::string& id, const std::string& extra = "") {
    return call("send_api_request", R"({"input":)" + input(url, extra) + R"(,"requestId":")" + id + R"("})");
  }
  // Runs send on its own thread so the test can cancel or inspect the request table while the send
  // is blocked; the strings are captured by value, and `this` requires the fixture to outlive the
  // future.
  std::future<std::string> send_async(const std::string& url, const std::string& id, const std::string& extra = "") {
    return std::async(std::launch::async, [this, url, id, extra] { return send(url, id, extra); });
  }
  // Waits until a send under `id` has registered its cancel signal.
  void wait_registered(const std::string& id, size_t serials = 1) {
    // Polls up to 2000 times at 1 ms, about two seconds, before failing.
    auto& reqs = fake.state()->api_requests;
    for (int i = 0; i < 2000; ++i) {
      // A missed try_lock just waits for the next round, so the test thread never blocks on the
      // mutex a send is holding.
      if (reqs.mu.try_lock()) {
        // next_serial >= serials lets a caller wait for a later registration; the same-id test
        // passes 2 so that it sees the second send rather than the first send's entry.
        bool found = reqs.entries.count(id) && reqs.next_serial >= serials;
        reqs.mu.unlock();
        if (found) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    // FAIL is fatal only to this void helper, which returns; the calling test goes on and reports
    // the failure at its end.
    FAIL() << "no request registered under " << id;
  }
  // Counts the ids that still hold a cancel signal; tests expect 0 once every send has answered,
  // which shows that each send removes its own entry.
  size_t registered() {
    auto& reqs = fake.state()->api_requests;
    while (!reqs.mu.try_lock()) std::this_thread::yield();
    size_t n = reqs.entries.size();
    reqs.mu.unlock();
    return n;
  }

  // The fake application owns the state, the dispatcher wiring and the in-memory credential store.
  testing_support::FakeApp fake;
  // Points into fake's own store, so the secrets test can inspect entries and switch on failures;
  // fake is declared first, so it is built before this pointer is taken.
  testing_support::MemoryCredentialStore* memory = &fake.credentials;
};

// Waits a bounded time for `done`.
bool eventually(const std::function<bool()>& done) {
  // 1000 rounds of 5 ms bound the wait at about five seconds; the check after the loop catches a
  // condition that became true during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A server that answers /fast at once and lets every other request hang until the client leaves.
RawHttpServer::Script hang_unless_fast(std::string before = "") {
  // `before` is copied into the lambda, so the server can still use it after this function has
  // returned.
  return [before](const RawRequest& q, RawConnection& c) {
    // The target carries a trailing "?" because the client writes the query separator even when
    // the query is empty, as the request-line tests show.
    if (q.target == "/fast?") {
      c.write(http_reply(200, "OK", {{"Content-Type", "text/plain"}}, "fast"));
      return;
    }
    // A head that promises more body bytes than it delivers stalls the client in the body instead
    // of in the head.
    if (!before.empty()) c.write(before);
    // Holds the connection until the client closes it, for up to ten seconds, so only a cancel or
    // the client's own limit ends the exchange.
    c.wait_closed(10s);
  };
}

}  // namespace

TEST_F(ApiCommands, RegisteredWithTheirKinds) {
  const std::pair<const char*, app::CommandKind> expected[] = {
      {"send_api_request", app::CommandKind::StartedTask}, {"cancel_api_request", app::CommandKind::Task},
      {"get_api_secret", app::CommandKind::Sync},       {"set_api_secret", app::CommandKind::Sync},
      {"delete_api_secret", app::CommandKind::Dispatcher}, {"load_api_workspace", app::CommandKind::Sync},
      {"save_api_workspace", app::CommandKind::Sync},
  };
  for (const auto& [name, kind] : expected) {
    // A name that is not registered stops at ASSERT_NE, before spec is read.
    const auto* spec = app::find_command(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->kind, kind) << name;
  }
}

TEST_F(ApiCommands, SendRepliesTheResponseAndForgetsTheId) {
  // /fast answers at once, so the send completes normally and nothing should remain registered
  // afterwards.
  RawHttpServer server(hang_unless_fast());
  std::string reply = send(server.url("/fast"), "r1");
  auto v = core::json::parse(reply);
  ASSERT_TRUE(v.ok()) << reply;
  EXPECT_EQ((*v)["status"], 200);
  EXPECT_EQ((*v)["status_text"], "OK");
  EXPECT_EQ((*v)["body"], "fast");
  EXPECT_EQ((*v)["body_encoding"], "text");
  EXPECT_EQ(registered(), 0u);
  // A cancel after the reply changes nothing.
  EXPECT_EQ(call("cancel_api_request", R"({"requestId":"r1"})"), "null");
}

// Ids are limited by bytes, not characters: 100 ASCII bytes pass and 101 fail, and 34 three-byte
// UTF-8 characters make 102 bytes, so they fail even though they are only 34 characters long.
TEST_F(ApiCommands, RequestIdRules) {
  RawHttpServer server(hang_unless_fast());
  const std::string url = server.url("/fast");
  std::string chinese34;
  for (int i = 0; i < 34; ++i) chinese34 += "请";
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {{std::string(100, 'x'), true}, {std::string(101, 'x'), false}, {"", false}, {chinese34, false}};
  for (const auto& c : cases) {
    std::string r = send(url, c.id);
    // Only the id error text counts as a failure here; a valid id gets an ordinary reply from
    // /fast.
    EXPECT_EQ(r == "error \"无效的请求标识\"", !c.ok) << c.id.size() << " bytes: " << r;
  }
  // The input is decoded before the id.
  std::string r = call("send_api_request", R"({"input":{},"requestId":""})");
  // The empty input object fails on `input` even though the id is also empty, so the input is
  // checked before the id.
  EXPECT_NE(r.find("invalid args `input`"), std::string::npos) << r;
  // Cancelling an unknown or empty id is not an error; it answers null just as a cancel that hit
  // does.
  EXPECT_EQ(call("cancel_api_request", R"({"requestId":"nobody"})"), "null");
  EXPECT_EQ(call("cancel_api_request", R"({"requestId":""})"), "null");
}

TEST_F(ApiCommands, CancelEndsTheSendAtOnceAndDropsTheConnection) {
  struct Case {
    const char* what;
    std::string before;  // what the server sends before it stalls
  };
  // The second case sends a head that promises 100 bytes, then only the 7 bytes of "partial", and
  // stalls.
  const Case cases[] = {
      {"slow head", ""},
      {"slow body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"},
  };
  for (const auto& c : cases) {
    RawHttpServer server(hang_unless_fast(c.before));
    auto pending = send_async(server.url("/slow"), "stop-me");
    wait_registered("stop-me");
    // Waiting for both the registration and the server's receipt, plus 50 ms, places the cancel
    // while the client is blocked reading rather than still connecting.
    ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
    std::this_thread::sleep_for(50ms);
    // Timing starts just before the cancel, so the 500 ms bound measures only how fast the blocked
    // send reacts.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("cancel_api_request", R"({"requestId":"stop-me"})"), "null");
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << c.what;
    auto answered = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(pending.get(), "error \"请求已取消\"") << c.what;
    EXPECT_LT(answered, 500ms) << c.what;
    // The server sees the connection go without waiting for any time limit.
    EXPECT_TRUE(eventually([&] { return server.last_client_close().has_value(); })) << c.what;
    EXPECT_EQ(registered(), 0u);
  }
}

TEST_F(ApiCommands, CancelDuringAnUploadReadSendsNothing) {
  testing_support::TempDir dir;
  auto big = dir.path() / "big.bin";
  testing_support::write_file(big, "");
  // truncate grows the empty file to 100 MiB of zero bytes without writing them, which makes
  // reading it for the body take a while.
  ASSERT_EQ(::truncate(big.c_str(), 100 * 1024 * 1024), 0);
  RawHttpServer server(hang_unless_fast());
  // The extra fields turn the request into a multipart POST whose single file field points at the
  // big file.
  auto pending = send_async(server.url("/up"), "upload",
                            R"(,"method":"POST","body_type":"multipart","form":[{"key":"f","value":")" + big.string() +
                                R"(","enabled":true,"value_type":"file"}])");
  wait_registered("upload");
  // The cancel goes out right after registration, while the send is still reading the file and
  // before any byte reaches the server.
  EXPECT_EQ(call("cancel_api_request", R"({"requestId":"upload"})"), "null");
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "error \"请求已取消\"");
  std::this_thread::sleep_for(300ms);  // the read finishes in the background and is dropped
  // No request at the server shows that the read which finished late was never turned into a send.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiCommands, ASecondSendUnderTheSameIdCancelsTheFirst) {
  RawHttpServer server(hang_unless_fast());
  auto first = send_async(server.url("/slow1"), "same");
  wait_registered("same", 1);
  // The first request has reached the server, so the second send replaces a live, blocked send.
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  auto second = send_async(server.url("/slow2"), "same");
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(first.get(), "error \"请求已取消\"");
  // The first's clean-up left the second's entry in place, so a cancel still reaches it.
  wait_registered("same", 2);
  // Exactly one entry remains under "same", and it belongs to the second send.
  EXPECT_EQ(registered(), 1u);
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 2; })) << server.requests().size();
  EXPECT_EQ(call("cancel_api_request", R"({"requestId":"same"})"), "null");
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(second.get(), "error \"请求已取消\"");
}

TEST_F(ApiCommands, ManySendsAndCancelsAtOnce) {
  // Cancels racing with replies: every send gets exactly one of the two answers.
  RawHttpServer server(hang_unless_fast());
  std::vector<std::future<std::string>> sends;
  for (int i = 0; i < 20; ++i) sends.push_back(send_async(server.url(i % 2 ? "/fast" : "/slow"), "id" + std::to_string(i)));
  // These cancels fire right after the sends start, so some land before their send has registered
  // and some after.
  for (int i = 0; i < 20; ++i) call("cancel_api_request", R"({"requestId":"id)" + std::to_string(i) + R"("})");
  for (int i = 0; i < 20; ++i) {
    // Even ids hang until cancelled; a cancel that came before registration did nothing, so
    // cancel again until the send ends.
    while (sends[i].wait_for(20ms) != std::future_status::ready)
      call("cancel_api_request", R"({"requestId":"id)" + std::to_string(i) + R"("})");
    std::string r = sends[i].get();
    // Odd ids go to /fast and may answer before their cancel arrives; either answer is accepted,
    // but no other error is.
    EXPECT_TRUE(r == "error \"请求已取消\"" || r.find("\"status\":200") != std::string::npos) << r;
  }
  EXPECT_EQ(registered(), 0u);
}

TEST_F(ApiCommands, SecretsLiveInTheCredentialStore) {
  const std::string k200(200, 'k'), k201(201, 'k');
  // A 200-byte key is accepted; the loop below rejects 201 bytes, a dot, a slash, a space and the
  // empty key with the same text for all three commands.
  EXPECT_EQ(call("set_api_secret", R"({"key":")" + k200 + R"(","value":"v"})"), "null");
  // The secret is stored under the kSecretService service with the key as given.
  EXPECT_TRUE(memory->contains(api::kSecretService, k200));
  for (std::string bad : {k201, std::string("a.b"), std::string("a/b"), std::string("a b"), std::string("")}) {
    EXPECT_EQ(call("get_api_secret", R"({"key":")" + bad + R"("})"), "error \"无效的凭据标识\"") << bad;
    EXPECT_EQ(call("set_api_secret", R"({"key":")" + bad + R"(","value":"v"})"), "error \"无效的凭据标识\"");
    EXPECT_EQ(call("delete_api_secret", R"({"key":")" + bad + R"("})"), "error \"无效的凭据标识\"");
  }
  // Letters of both cases, digits, colon, hyphen and underscore are all allowed in a key.
  const std::string key = "request:6f1c-AB_9";
  // A missing secret reads as null, not as an error.
  EXPECT_EQ(call("get_api_secret", R"({"key":")" + key + R"("})"), "null");
  // The value is an opaque string: JSON-looking text is stored as written, and a second set
  // overwrites it.
  EXPECT_EQ(call("set_api_secret", R"({"key":")" + key + R"(","value":"{\"a\":1}"})"), "null");
  EXPECT_EQ(call("set_api_secret", R"({"key":")" + key + R"(","value":"second"})"), "null");
  EXPECT_EQ(call("get_api_secret", R"({"key":")" + key + R"("})"), "\"second\"");
  EXPECT_EQ(call("delete_api_secret", R"({"key":")" + key + R"("})"), "null");
  // Deleting a key that is already gone still answers null.
  EXPECT_EQ(call("delete_api_secret", R"({"key":")" + key + R"("})"), "null");
  EXPECT_EQ(call("get_api_secret", R"({"key":")" + key + R"("})"), "null");

  memory->fail_reads = memory->fail_saves = memory->fail_deletes = true;
  // Each failure switch yields its own prefix naming the operation; rfind(…, 0) == 0 checks only
  // the prefix, because the store's detail follows it.
  EXPECT_EQ(call("get_api_secret", R"({"key":"k"})").rfind("error \"无法读取受保护凭据：", 0), 0u);
  EXPECT_EQ(call("set_api_secret", R"({"key":"k","value":"v"})").rfind("error \"无法保存受保护凭据：", 0), 0u);
  EXPECT_EQ(call("delete_api_secret", R"({"key":"k"})").rfind("error \"无法删除受保护凭据：", 0), 0u);
  // With the store unavailable, every command reports the access error even though the failure
  // flags are still set, so unavailability takes precedence over them.
  memory->unavailable = true;
  for (std::string cmd : {"get_api_secret", "set_api_secret", "delete_api_secret"})
    EXPECT_EQ(call(cmd, R"({"key":"k","value":"v"})").rfind("error \"无法访问系统凭据存储：", 0), 0u) << cmd;
}

TEST_F(ApiCommands, WorkspaceFile) {
  auto dir = fake.folder() / "api-client";
  auto file = dir / "workspace.json";
  // Loading before any save answers null and creates the api-client directory.
  EXPECT_EQ(call("load_api_workspace"), "null");
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  EXPECT_EQ(call("save_api_workspace", R"({"workspace":{"b":1,"a":[true,{}]}})"), "null");
  // The file is written pretty-printed with two-space indents and sorted keys, while load returns
  // compact JSON in the same order.
  EXPECT_EQ(testing_support::read_file(file), "{\n  \"a\": [\n    true,\n    {}\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(call("load_api_workspace"), R"({"a":[true,{}],"b":1})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file mode is owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  testing_support::write_file(file, "[]");
  // Any JSON value loads as written, not only an object.
  EXPECT_EQ(call("load_api_workspace"), "[]");

  // Exactly 5 MiB encoded is saved; one byte more is refused and the old file stays.
  const std::string exact(api::kWorkspaceLimit - 2, 'x');
  // A string of kWorkspaceLimit - 2 characters encodes, with its two quotes, to exactly
  // kWorkspaceLimit bytes; the added "y" makes it one byte over.
  EXPECT_EQ(call("save_api_workspace", R"({"workspace":")" + exact + R"("})"), "null");
  EXPECT_EQ(std::filesystem::file_size(file), api::kWorkspaceLimit);
  EXPECT_EQ(call("save_api_workspace", R"({"workspace":")" + exact + R"(y"})"),
            "error \"API 工作区超过 5 MiB，无法保存\"");
  // The refused save leaves the old file at its size, so the limit is checked before anything is
  // written.
  EXPECT_EQ(std::filesystem::file_size(file), api::kWorkspaceLimit);
  // A call without `workspace` fails during argument decoding.
  EXPECT_EQ(call("save_api_workspace", "{}").rfind("error \"invalid args `workspace`", 0), 0u);
}

// Before a save replaces the file, a damaged file or one with a newer version is copied aside
// under a prefixed name; a valid version 1 file is overwritten without a copy.
TEST_F(ApiCommands, ADamagedOrNewerWorkspaceIsKeptAsideBeforeItIsReplaced) {
  auto dir = fake.folder() / "api-client";
  auto file = dir / "workspace.json";
  // Lists every file in the directory except the workspace itself, which leaves only the copies
  // kept aside.
  auto asides = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename() != "workspace.json") names.push_back(e.path().filename().string());
    return names;
  };
  // The first load creates the directory that asides() iterates.
  ASSERT_EQ(call("load_api_workspace"), "null");
  struct Case {
    std::string stored;
    std::string kept;  // empty: replaced without a copy
  };
  const Case cases[] = {
      {"{\"version\": 1, \"collections\": [", "workspace.json.damaged-"},
      {"\xff\xfe", "workspace.json.damaged-"},
      {R"({"version": 2, "collections": []})", "workspace.json.newer-"},
      {R"({"version": 1, "collections": []})", ""},
  };
  for (const auto& c : cases) {
    // Clearing earlier copies makes each case see only its own.
    for (const auto& name : asides()) std::filesystem::remove(dir / name);
    testing_support::write_file(file, c.stored);
    // A damaged file fails to load, but the save after it still succeeds.
    if (c.kept == "workspace.json.damaged-") {
      EXPECT_EQ(call("load_api_workspace").rfind("error ", 0), 0u);
    }
    EXPECT_EQ(call("save_api_workspace", R"({"workspace":{"version":1}})"), "null");
    auto names = asides();
    if (c.kept.empty()) {
      EXPECT_TRUE(names.empty()) << c.stored;
      continue;
    }
    ASSERT_EQ(names.size(), 1u) << c.stored;
    // Only the name's prefix is fixed; whatever follows it is not checked.
    EXPECT_EQ(names[0].rfind(c.kept, 0), 0u) << names[0];
    EXPECT_EQ(testing_support::read_file(dir / names[0]), c.stored);
    EXPECT_EQ(testing_support::read_file(file), "{\n  \"version\": 1\n}");
  }
  testing_support::write_file(file, "{");
  // The load error for a damaged file starts with its own damaged-file text.
  EXPECT_EQ(call("load_api_workspace").rfind("error \"API 工作区文件已损坏：", 0), 0u);
}
