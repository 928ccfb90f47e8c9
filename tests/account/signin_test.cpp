/*
 * Tests sign-up, unlock, e-mail sign-in and phone-code sign-in against the fake cloud. They check
 * what goes over the wire, what lands in the meta table, the credential store and memory, and that
 * a failed attempt leaves the previous session exactly as it was. The fixture helpers snapshot
 * that session (`previous`) and compare it afterwards (`expect_same`). Faults come from scripted
 * replies, SQLite triggers on `meta`, and the flags of the in-memory credential store.
 */
#include <fstream>

#include "account/account.hpp"
#include "account/records.hpp"
#include "account/sync.hpp"
#include "support.hpp"

using account_test::run;
using core::json::Value;

namespace {

class SignIn : public account_test::AccountTest {
 protected:
  // Runs unlock against `s` when given, otherwise against the fixture's state, so one test can
  // unlock a second, independent State.
  core::Result<bool> unlock(const std::string& email, const std::string& password, account::State* s = nullptr) {
    return run(account::unlock(s ? *s : *state, email, core::Secret(password)));
  }
  core::Result<int64_t> signup(const std::string& email, const std::string& password) {
    return run(account::signup(*state, email, core::Secret(password)));
  }
  std::string memory_token() {
    auto s = state->cloud_session.lock();
    return s->token ? std::string(s->token->view()) : "<none>";
  }
  // The previous session of an e-mail sign-in, to check that a failure leaves it whole.
  struct Previous {
    // Token entry, in-memory token, stored user id, signed-in flag and whether a sync key is held:
    // everything a sign-in may change.
    std::string entry, token, user;
    bool signed_in, key;
  };
  Previous previous() {
    return {token_entry(), memory_token(), meta("account_user_id").value_or("<none>"), *signed_in.lock(),
            state->sync_key.lock()->has_value()};
  }
  void expect_same(const Previous& p) {
    EXPECT_EQ(token_entry(), p.entry);
    EXPECT_EQ(memory_token(), p.token);
    EXPECT_EQ(meta("account_user_id").value_or("<none>"), p.user);
    EXPECT_EQ(*signed_in.lock(), p.signed_in);
    EXPECT_EQ(state->sync_key.lock()->has_value(), p.key);
  }
  // Concatenates the raw bytes of every file in the test directory so a test can assert that no
  // secret appears anywhere on disk.
  std::string file_bytes() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::ifstream in(e.path(), std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
};

}  // namespace

TEST_F(SignIn, SignUpThenUnlockOnAFreshStoreYieldsTheSameKeyAndOpensPushedRecords) {
  auto id = signup("a@x", "secret pw");
  ASSERT_TRUE(id.ok()) << id.error();
  auto sent = core::json::parse(cloud.requests_to("POST", "/accounts/signup").at(0).body).value();
  // Checks the raw text, not the parsed object: the body must begin with the auth_key field.
  EXPECT_EQ(cloud.requests_to("POST", "/accounts/signup")[0].body.rfind(R"({"auth_key":")", 0), 0u);
  // The salt is 32 hex characters and the auth key 64, as sent in the sign-up body.
  EXPECT_EQ(std::string(sent["salt"]).size(), 32u);
  EXPECT_EQ(std::string(sent["auth_key"]).size(), 64u);
  EXPECT_EQ(sent["email"], "a@x");
  EXPECT_EQ(meta("email"), "a@x");
  // In memory only: no token entry, no user id, not signed in until a refresh.
  EXPECT_EQ(token_entry(), "<none>");
  EXPECT_FALSE(meta("account_user_id").has_value());
  EXPECT_FALSE(*signed_in.lock());
  EXPECT_NE(memory_token(), "<none>");
  const auto first_key = (*state->sync_key.lock())->key;
  EXPECT_EQ((*state->sync_key.lock())->user_id, *id);

  ASSERT_TRUE(account::save_record(*state, "api", std::string("r1"), R"({"from":"first"})").ok());
  ASSERT_EQ(run(account::sync_now(*state))->pushed, 1u);

  // A second State with its own database file and its own signed-in flag but the same keyring: a
  // fresh store on another device.
  core::Mutex<bool> other_flag{false};
  auto store = account::open_local_store((dir.path() / "second.db").string());
  account::State second(std::move(store).value(), cloud.base_url(), other_flag, *keyring);
  auto r = unlock("a@x", "secret pw", &second);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  // Unlock derives the key from the service's salt and the password, so it must equal the key
  // sign-up produced.
  EXPECT_EQ((*second.sync_key.lock())->key, first_key);
  auto pulled = account::get_record(*second.local_store.lock(), "api", "r1");
  ASSERT_TRUE(pulled.ok() && pulled->has_value());
  EXPECT_EQ((*pulled)->data_json, R"({"from":"first"})");
  EXPECT_TRUE((*pulled)->synced);
  // Unlock does not set the signed-in flag of the State it runs on.
  EXPECT_FALSE(*other_flag.lock());

  // A second sign-up draws another salt and so another auth key; a refused "email" row does not
  // undo it.
  exec("CREATE TRIGGER f BEFORE INSERT ON meta WHEN NEW.key='email' BEGIN SELECT RAISE(ABORT,'x'); END");
  auto again = signup("b@x", "secret pw");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(meta("email"), "a@x");
  EXPECT_EQ((*state->sync_key.lock())->user_id, *again);
  auto sent2 = core::json::parse(cloud.requests_to("POST", "/accounts/signup").at(1).body).value();
  EXPECT_NE(sent2["salt"], sent["salt"]);
  EXPECT_NE(sent2["auth_key"], sent["auth_key"]);
}

TEST_F(SignIn, UnlockFailuresChangeNothing) {
  int64_t uid = cloud.add_user("old@x", "pw");
  sign_in_as("old@x", "pw");
  // Gives the session a held key, so the snapshot records `key` as true and any failure that
  // dropped it would show.
  state->sync_key.lock()->emplace(account::HeldKey{{}, uid});
  const auto before = previous();
  struct Case {
    std::string salt_reply;
    int status;
    std::string error;
  };
  // Each case is the salt reply and its status, then the expected error. The 7-byte salt fails key
  // derivation, while the 16-byte one gets through to login.
  const Case cases[] = {
      {"{}", 404, "get_salt failed: 404 Not Found"},
      {"{}", 599, "get_salt failed: 599 <unknown status code>"},
      {R"({"salt":42})", 200, "missing salt"},
      {"{}", 200, "missing salt"},
      {"[]", 200, "missing salt"},
      {"not json", 200, "error decoding response body: expected ident at line 1 column 2"},
      {R"({"salt":"abc"})", 200, "Odd number of digits"},
      {R"({"salt":"0g"})", 200, "Invalid character 'g' at position 1"},
      {R"({"salt":""})", 200, "key derivation failed: Salt is too short"},
      {R"({"salt":"00112233445566"})", 200, "key derivation failed: Salt is too short"},
      {R"({"salt":"00112233445566778899aabbccddeeff"})", 200, "login failed: 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    cloud.script_json("POST", "/accounts/salt", c.status, c.salt_reply);
    // Only the last case reaches login, so only then is a 401 login reply queued.
    if (c.error.rfind("login", 0) == 0) cloud.script_json("POST", "/accounts/login", 401, "{}");
    auto r = unlock("old@x", "pw");
    ASSERT_FALSE(r.ok()) << c.salt_reply;
    EXPECT_EQ(r.error(), c.error) << c.salt_reply;
    expect_same(before);
  }
  // A token that could not go into a header is refused like an unreadable reply.
  cloud.script_json("POST", "/accounts/salt", 200, R"({"salt":"00112233445566778899aabbccddeeff"})");
  cloud.script_json("POST", "/accounts/login", 200, R"({"token":"a\r\nx-evil: 1","user_id":1})");
  EXPECT_EQ(unlock("old@x", "pw").error(), "error decoding response body: the token is not a valid header value");
  expect_same(before);
}

TEST_F(SignIn, UnlockSendsTheSameKeyForEitherLetterCaseAndGoesToTheConfiguredService) {
  std::vector<std::string> keys;
  // The same salt in lower and upper case hex must yield the same auth key.
  for (const char* salt : {"00aabbccddeeff11", "00AABBCCDDEEFF11"}) {
    cloud.script_json("POST", "/accounts/salt", 200, std::string(R"({"salt":")") + salt + "\"}");
    cloud.script_json("POST", "/accounts/login", 200, R"({"token":"t1","user_id":5})");
    // Unlock pulls right after login, so a pull reply is queued too.
    cloud.script_json("POST", "/sync/pull", 200, R"({"server_time":"s","records":[]})");
    ASSERT_TRUE(unlock("a@x", "pw").ok());
    auto login = core::json::parse(cloud.requests_to("POST", "/accounts/login").back().body).value();
    keys.push_back(login["auth_key"]);
    EXPECT_EQ(cloud.requests_to("POST", "/accounts/login").back().body.rfind(R"({"auth_key":)", 0), 0u);
  }
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(memory_token(), "t1");
  EXPECT_EQ(token_entry(), "<none>");  // unlock keeps its token in memory only
}

TEST_F(SignIn, AFailedPullAfterUnlockLeavesTheNewSessionInForce) {
  cloud.script_json("POST", "/accounts/salt", 200, R"({"salt":"00112233445566778899aabbccddeeff"})");
  cloud.script_json("POST", "/accounts/login", 200, R"({"token":"t-new","user_id":5})");
  // The pull fails, but the login before it has already succeeded.
  cloud.script_json("POST", "/sync/pull", 503, "{}");
  auto r = unlock("a@x", "pw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "pull failed: 503 Service Unavailable");
  // The new token and the key stay in force despite the failed unlock.
  EXPECT_EQ(memory_token(), "t-new");
  EXPECT_TRUE(state->sync_key.lock()->has_value());
  cloud.script_json("POST", "/sync/pull", 200, R"({"server_time":"s","records":[{"tool_id":"api","record_id":"x",)"
                                                 R"("ciphertext":"00","nonce":"00","updated_at":"t"}]})");
  auto s = run(account::sync_now(*state));
  ASSERT_TRUE(s.ok()) << s.error();
  // The ciphertext "00" cannot be opened with the key, so the record is skipped rather than
  // failing the sync.
  EXPECT_EQ(s->pulled, 0u);  // a record the key cannot open is skipped
  EXPECT_EQ(cloud.requests_to("POST", "/sync/pull").back().header("authorization"), "Bearer t-new");
}

TEST_F(SignIn, EmailSignInStoresTheSessionAndNoSecretOnDisk) {
  // The e-mail has surrounding blanks and the password has multi-byte characters; both must go out
  // unchanged.
  int64_t uid = cloud.add_user(" a@x ", "pass\xe5\xaf\x86word");
  auto r = run(account::review_login(*state, " a@x ", core::Secret("pass\xe5\xaf\x86word")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, uid);
  auto req = cloud.requests_to("POST", "/accounts/review-login").at(0);
  EXPECT_EQ(req.body, std::string(R"({"email":" a@x ","password":"pass)") + "\xe5\xaf\x86" + R"(word"})");
  EXPECT_FALSE(req.has("authorization"));
  EXPECT_EQ(meta("account_user_id"), std::to_string(uid));
  EXPECT_EQ(meta("email"), " a@x ");
  std::string token = token_entry();
  EXPECT_EQ(token.rfind("tok-", 0), 0u);
  EXPECT_EQ(memory_token(), token);
  EXPECT_TRUE(*signed_in.lock());
  std::string disk = file_bytes();
  // The token lives only in the credential store, and no part of the password appears in any file.
  EXPECT_EQ(disk.find(token), std::string::npos);
  EXPECT_EQ(disk.find("word"), std::string::npos);

  // A restart finds the session through the credential store.
  state.reset();
  // A new State on the same database finds the token again through the credential store alone.
  state = make_state("pelda-trova.db");
  EXPECT_EQ(memory_token(), token);
}

TEST_F(SignIn, StoredSignInsAreAllOrNothing) {
  // Switches to the in-memory credential store, whose `fail_saves`, `unavailable` and `fail_reads`
  // flags inject failures.
  auto& memory = use_memory_store();
  int64_t old_id = cloud.add_user("old@x", "pw");
  cloud.add_user("new@x", "pw");
  sign_in_as("old@x", "pw");
  // A phone from an earlier phone sign-in, which a later e-mail sign-in must keep.
  set_cache("phone", "13800000000");
  const auto before = previous();
  auto attempt = [&] { return run(account::review_login(*state, "new@x", core::Secret("pw"))); };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // Each case arranges one fault: a refusal, a malformed reply, a dropped connection, a failing
  // meta write, a credential store that refuses or is missing, or a failing commit.
  const Case cases[] = {
      {"401", [&] { cloud.script_json("POST", "/accounts/review-login", 401, "{}"); },
       "review login failed: 401 Unauthorized"},
      {"429", [&] { cloud.script_json("POST", "/accounts/review-login", 429, "{}"); },
       "review login failed: 429 Too Many Requests"},
      {"not an AuthResp", [&] { cloud.script_json("POST", "/accounts/review-login", 200, R"({"token":"t"})"); },
       "error decoding response body: missing field `user_id` at line 1 column 13"},
      {"user id with a fraction",
       [&] { cloud.script_json("POST", "/accounts/review-login", 200, R"({"token":"t","user_id":1.0})"); },
       "error decoding response body: invalid type: floating point `1.0`, expected i64 at line 1 column 26"},
      {"unreachable", [&] { cloud.script("POST", "/accounts/review-login", {200, "", {}, {}, true}); }, ""},
      {"meta write", [&] { exec("CREATE TRIGGER f BEFORE INSERT ON meta WHEN NEW.key='email' BEGIN SELECT RAISE(ABORT,'disk I/O error'); END"); },
       "disk I/O error"},
      {"credential write", [&] { memory.fail_saves = true; }, "save refused"},
      {"keyring unavailable", [&] { memory.unavailable = true; }, "no credential store"},
      {"commit", [&] {
         // The deferred foreign key is only checked at commit, so the meta insert itself succeeds
         // and the transaction's commit fails.
         exec("PRAGMA foreign_keys=ON; CREATE TABLE parent(id INTEGER PRIMARY KEY);"
              "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
              "CREATE TRIGGER f AFTER INSERT ON meta WHEN NEW.key='email' BEGIN INSERT INTO child VALUES(1); END");
       }, "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = attempt();
    ASSERT_FALSE(r.ok());
    // The dropped connection yields a transport error whose full text is not fixed; only its
    // prefix is checked.
    if (c.error.empty()) {
      EXPECT_NE(r.error().find("error sending request"), std::string::npos) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // Clears every injected fault before comparing, so the check reads the real state.
    memory.fail_saves = memory.unavailable = false;
    exec("DROP TRIGGER IF EXISTS f; DROP TABLE IF EXISTS child; DROP TABLE IF EXISTS parent; PRAGMA foreign_keys=OFF");
    expect_same(before);
    EXPECT_EQ(meta("email"), "old@x");
  }
  // An e-mail sign-in keeps the phone of an earlier phone sign-in.
  ASSERT_TRUE(attempt().ok());
  EXPECT_EQ(meta("phone"), "13800000000");
  EXPECT_NE(meta("account_user_id"), std::to_string(old_id));
}

TEST_F(SignIn, AnOldTokenEntryThatCannotBeReadDoesNotBlockSigningIn) {
  auto& memory = use_memory_store();
  cloud.add_user("a@x", "pw");
  sign_in_as("a@x", "pw");
  // Reading the earlier token entry now fails, yet both sign-in paths below must still succeed.
  memory.fail_reads = true;
  for (auto* sign_in : {+[](account::State& s) { return run(account::review_login(s, "a@x", core::Secret("pw"))); },
                        +[](account::State& s) {
                          (void)run(account::send_code(s, "13800000000"));
                          return run(account::verify_code(s, "13800000000", core::Secret("123456")));
                        }}) {
    auto r = sign_in(*state);
    ASSERT_TRUE(r.ok()) << r.error();
    // Reads are allowed only long enough to check that the new entry matches memory, then fail
    // again for the next path.
    memory.fail_reads = false;
    EXPECT_EQ(token_entry(), memory_token());
    memory.fail_reads = true;
  }
  // A failed commit cannot put back what it could not read: the new token goes rather than stays.
  exec("PRAGMA foreign_keys=ON; CREATE TABLE parent(id INTEGER PRIMARY KEY);"
       "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER f AFTER INSERT ON meta WHEN NEW.key='email' BEGIN INSERT INTO child VALUES(1); END");
  EXPECT_FALSE(run(account::review_login(*state, "a@x", core::Secret("pw"))).ok());
  memory.fail_reads = false;
  EXPECT_EQ(token_entry(), "<none>");
}

// The first sign-in's reply is held 150 ms; the second call must wait for it, so the second user's
// session is the one that remains.
TEST_F(SignIn, ConcurrentSignInsRunOneAfterTheOther) {
  int64_t a = cloud.add_user("a@x", "pw"), b = cloud.add_user("b@x", "pw");
  // The first reply is slow; the second call waits for the first to finish.
  cloud.script("POST", "/accounts/review-login",
               {200, R"({"token":"tok-a","user_id":)" + std::to_string(a) + "}", {}, std::chrono::milliseconds(150)});
  std::promise<core::Result<int64_t>> first_done;
  auto first = first_done.get_future();
  // Drives the first sign-in on the shared runtime and hands its result to the promise, so the
  // test thread can wait on it later.
  auto drive = [](account::State* s, std::promise<core::Result<int64_t>>* out) -> core::async::Task<void> {
    out->set_value(co_await account::review_login(*s, "a@x", core::Secret("pw")));
  };
  core::async::shared_runtime().spawn(drive(state.get(), &first_done));
  // Waits up to 200 × 5 ms = 1 s until the first request has reached the service, so the second
  // call surely starts while the first is still running.
  for (int i = 0; i < 200 && cloud.count("POST", "/accounts/review-login") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto second = run(account::review_login(*state, "b@x", core::Secret("pw")));
  // Two requests in total once the second call has returned, so the first one finished before it.
  EXPECT_EQ(cloud.count("POST", "/accounts/review-login"), 2u);
  ASSERT_EQ(first.get().value(), a);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, b);
  EXPECT_EQ(meta("account_user_id"), std::to_string(b));
  EXPECT_NE(token_entry(), "tok-a");
}

TEST_F(SignIn, PhoneCodeSignIn) {
  struct Case {
    fake::HttpReply reply;
    std::string expected;
  };
  // A successful reply is cut down to `sent` and `retry_after`. A 429 takes `detail.retry_after`
  // when it is a non-negative integer and 60 otherwise. A 429 body that is not JSON is a decode
  // error.
  const Case cases[] = {
      {{200, R"({"sent":true,"retry_after":30,"extra":{"x":1}})"}, R"({"sent":true,"retry_after":30})"},
      {{200, R"({"sent":false,"retry_after":0})"}, R"({"sent":false,"retry_after":0})"},
      {{200, R"({"sent":true})"}, "error decoding response body: missing field `retry_after` at line 1 column 13"},
      {{200, R"({"sent":true,"retry_after":-1})"},
       "error decoding response body: invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {{429, R"({"detail":{"retry_after":42}})"}, "429 retry_after=42"},
      {{429, R"({"detail":"slow down"})"}, "429 retry_after=60"},
      {{429, R"({"detail":{"retry_after":-5}})"}, "429 retry_after=60"},
      {{429, R"({"detail":{"retry_after":2.5}})"}, "429 retry_after=60"},
      {{429, "{}"}, "429 retry_after=60"},
      {{429, "[]"}, "429 retry_after=60"},
      {{429, "busy"}, "error decoding response body: expected value at line 1 column 1"},
      {{503, "{}"}, "send_code failed: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    cloud.script("POST", "/accounts/send_code", c.reply);
    auto r = run(account::send_code(*state, " 138 0000 0000"));
    EXPECT_EQ(r ? core::json::to_text(*r) : r.error(), c.expected);
  }
  // The phone goes out exactly as typed, blanks included.
  EXPECT_EQ(cloud.requests_to("POST", "/accounts/send_code").back().body, R"({"phone":" 138 0000 0000"})");
  // Port 1 on loopback has nothing listening, which gives a transport error. The real address is
  // restored afterwards.
  state->cloud_session.lock()->api_base_url = "http://127.0.0.1:1";
  EXPECT_NE(run(account::send_code(*state, "1")).error().find("error sending request"), std::string::npos);
  state->cloud_session.lock()->api_base_url = cloud.base_url();

  cloud.script_json("POST", "/accounts/verify", 429, "{}");
  EXPECT_EQ(run(account::verify_code(*state, "13800000000", core::Secret("123456"))).error(),
            "verify failed: 429 Too Many Requests");
  // Nothing is scripted here: the stateful service itself refuses the wrong code.
  EXPECT_EQ(run(account::verify_code(*state, "13800000000", core::Secret("000000"))).error(),
            "verify failed: 401 Unauthorized");
  ASSERT_TRUE(run(account::send_code(*state, "13800000000")).ok());
  cloud.script_json("POST", "/accounts/verify", 200, R"({"token":"tok-neg","user_id":-7})");
  auto id = run(account::verify_code(*state, "13800000000", core::Secret("123456")));
  ASSERT_TRUE(id.ok()) << id.error();
  // A negative user id from the service is accepted and stored as it is.
  EXPECT_EQ(*id, -7);
  EXPECT_EQ(meta("account_user_id"), "-7");
  EXPECT_EQ(meta("phone"), "13800000000");
  EXPECT_EQ(token_entry(), "tok-neg");
  EXPECT_TRUE(*signed_in.lock());
  EXPECT_EQ(cloud.requests_to("POST", "/accounts/verify").back().body, R"({"phone":"13800000000","code":"123456"})");
}

TEST_F(SignIn, TheServiceRefusesATakenEmailIssuesAnyIdAndUnlockSkipsRecordsItCannotOpen) {
  ASSERT_TRUE(signup("a@x", "pw one").ok());
  const auto before = previous();
  // The service refuses a taken e-mail with 409, and the earlier session stays whole.
  EXPECT_EQ(signup("a@x", "pw two").error(), "signup failed: 409 Conflict");
  expect_same(before);

  // User ids are the service's: a negative one carries through sign-up, refresh and sync.
  cloud.set_next_user_id(-42);
  auto id = signup("neg@x", "pw");
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, -42);
  ASSERT_TRUE(account::save_record(*state, "api", std::string("good"), R"({"n":1})").ok());
  ASSERT_EQ(run(account::sync_now(*state))->pushed, 1u);
  auto snap = run(account::refresh_account(*state));
  ASSERT_TRUE(snap.ok()) << snap.error();
  EXPECT_EQ(snap->status, "authenticated");
  EXPECT_EQ(snap->user_id, -42);
  EXPECT_EQ(meta("account_user_id"), "-42");
  EXPECT_EQ(meta("last_sync_user"), "-42");

  // Records the key cannot open (sealed by another key, or not sealed at all) are skipped; the
  // others are pulled and the unlock succeeds.
  cloud.put_row(-42, "api/foreign", {std::string(64, 'a'), std::string(48, 'b'), "", "", std::nullopt});
  cloud.put_row(-42, "api/short", {"00", "00", "", "", std::nullopt});
  core::Mutex<bool> other_flag{false};
  auto store = account::open_local_store((dir.path() / "second.db").string());
  account::State second(std::move(store).value(), cloud.base_url(), other_flag, *keyring);
  auto r = unlock("neg@x", "pw", &second);
  ASSERT_TRUE(r.ok()) << r.error();
  auto row = [&](const char* rid) { return account::get_record(*second.local_store.lock(), "api", rid).value(); };
  ASSERT_TRUE(row("good").has_value());
  EXPECT_EQ(row("good")->data_json, R"({"n":1})");
  // Neither unreadable row reaches the local store, while the good row does.
  EXPECT_FALSE(row("foreign").has_value());
  EXPECT_FALSE(row("short").has_value());
}
