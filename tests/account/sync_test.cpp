/*
 * Drives account::sync_now against the fake service and checks both the wire traffic and the local
 * store afterward. A sync pushes unsynced, live, non-markdown rows sealed with the held key, and
 * marks rows only from results that name them in order. It then pulls from the stored position,
 * applying each record that opens with the key, is valid UTF-8 and is newer than the local copy. A
 * push failure stops before the pull; a pull failure keeps the push's marks. The fixture sets up a
 * token and a held key directly instead of signing in.
 */
#include "account/account.hpp"
#include "account/records.hpp"
#include "account/sync.hpp"
#include "core/encoding.hpp"
#include "support.hpp"

using account::HeldKey;
using account::RecordRow;
using account_test::run;
using core::json::Value;

namespace {

class Sync : public account_test::AccountTest {
 protected:
  // A signed-in session with a sync key, as unlock leaves it.
  void connect(int64_t user_id, uint8_t key_fill = 1) {
    // Each different key_fill gives a different key, so two accounts in one test seal with
    // distinct keys.
    std::string token = cloud.issue_token(user_id);
    state->cloud_session.lock()->token.emplace(token);
    HeldKey k;
    k.key.bytes.fill(key_fill);
    k.user_id = user_id;
    *state->sync_key.lock() = k;
  }
  // Reads the held key; tests call it only after connect has set one.
  account::SyncKey key() { return (*state->sync_key.lock())->key; }

  std::optional<RecordRow> row(const std::string& tool, const std::string& id) {
    auto r = account::get_record(*state->local_store.lock(), tool, id);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }
  void put(RecordRow r) { ASSERT_TRUE(account::upsert_record(*state->local_store.lock(), r).ok()); }

  // Runs the whole sync to completion on the calling thread.
  core::Result<account::SyncCounts> sync() { return run(account::sync_now(*state)); }

  // A pulled record sealed with `k`, as another device would have pushed it.
  static Value pulled(const std::string& tool, const std::string& id, const std::string& data, const std::string& at,
                      const account::SyncKey& k, Value deleted_at = Value()) {
    // The sealed blob begins with the 24-byte nonce and the rest is ciphertext. Each half goes out
    // as lowercase hex, so the nonce field is 48 characters. A JSON null deleted_at means the
    // record is live.
    std::string blob = account::encrypt_record_payload(data, k);
    return Value{{"tool_id", tool},
                 {"record_id", id},
                 {"nonce", core::hex_lower(blob.substr(0, 24))},
                 {"ciphertext", core::hex_lower(blob.substr(24))},
                 {"updated_at", at},
                 {"deleted_at", deleted_at}};
  }
  void script_pull(const Value& records, const std::string& server_time = "st-1") {
    // server_time is what the client stores as last_sync when every pulled write succeeds.
    cloud.script_json("POST", "/sync/pull", 200,
                      core::json::to_text(Value{{"server_time", server_time}, {"records", records}}));
  }
  std::string pull_since_sent() {
    auto pulls = cloud.requests_to("POST", "/sync/pull");
    return pulls.empty() ? "<none>" : pulls.back().body;
  }
};

}  // namespace

TEST_F(Sync, WithoutASyncKeyNothingIsReadOrSent) {
  // Without a key the sync returns zero counts, and after lock_sync_key a token alone still sends
  // no request.
  ASSERT_TRUE(account::save_record(*state, "api", std::string("r1"), "{}").ok());
  auto r = sync();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->pushed, 0u);
  EXPECT_EQ(r->pulled, 0u);
  connect(cloud.add_user("a@x", "pw"));
  account::lock_sync_key(*state);
  EXPECT_TRUE(sync().ok());
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(state->cloud_session.lock()->token.has_value());  // lock forgets only the key
}

TEST_F(Sync, PushesSealedUnsyncedLiveRowsButNoMarkdownAndNoDeletions) {
  int64_t uid = cloud.add_user("a@x", "pw");
  connect(uid);
  ASSERT_TRUE(account::save_record(*state, "api", std::string("r1"), R"({"url":"https://x"})").ok());
  ASSERT_TRUE(account::save_record(*state, "db", std::string("r2"), "not json").ok());
  ASSERT_TRUE(account::save_record(*state, "api", std::string("gone"), "{}").ok());
  ASSERT_TRUE(account::delete_record(*state, "api", "gone").ok());
  // Written directly as an unsynced markdown row, to show that tool is never pushed.
  put({"markdown", "m1", "# doc", "2026-01-01T00:00:00+00:00", false, false});

  // An empty pull keeps the counts about the push alone.
  script_pull(Value::array());
  auto r = sync();
  ASSERT_TRUE(r.ok()) << r.error();
  // Only r1 and r2 go out: 'gone' is soft-deleted and 'm1' is markdown. r2's data is not JSON and
  // is still sealed and pushed as is.
  EXPECT_EQ(r->pushed, 2u);
  auto pushes = cloud.requests_to("POST", "/sync/push");
  ASSERT_EQ(pushes.size(), 1u);
  auto body = core::json::parse(pushes[0].body).value();
  ASSERT_EQ(body["records"].size(), 2u);
  for (const auto& item : body["records"]) {
    std::string id = item["record_id"];
    auto local = row(item["tool_id"], id);
    ASSERT_TRUE(local.has_value()) << id;
    EXPECT_EQ(item["client_updated_at"], local->updated_at);
    std::string nonce = item["nonce"], ciphertext = item["ciphertext"];
    EXPECT_EQ(nonce.size(), 48u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Joining the decoded nonce and ciphertext rebuilds the sealed blob, and opening it with the
    // held key must give back the local data exactly.
    auto opened = account::decrypt_record_payload(*core::hex_decode(nonce) + *core::hex_decode(ciphertext), key());
    EXPECT_EQ(opened.value(), local->data_json);  // the service only sees sealed bytes
    // The plaintext must not occur anywhere in the request body.
    EXPECT_EQ(pushes[0].body.find(local->data_json), std::string::npos);
    EXPECT_TRUE(local->synced);
  }
  // The members keep their order on the wire.
  EXPECT_EQ(pushes[0].body.rfind(R"({"records":[{"tool_id":)", 0), 0u);
  EXPECT_FALSE(row("api", "gone")->synced);  // kept locally, never pushed as a live record
  EXPECT_FALSE(row("markdown", "m1")->synced);
  EXPECT_TRUE(meta("last_push").has_value());

  // Clearing the request log makes the counts below cover only the second sync.
  cloud.clear_requests();
  auto again = sync();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->pushed, 0u);
  EXPECT_EQ(cloud.count("POST", "/sync/push"), 0u);  // nothing left to push, but still a pull
  EXPECT_EQ(cloud.count("POST", "/sync/pull"), 1u);
}

TEST_F(Sync, OnlyResultsThatNameTheirRowMarkIt) {
  connect(cloud.add_user("a@x", "pw"));
  struct Case {
    const char* name;
    std::string results;
    std::vector<bool> synced;  // r1, r2
  };
  // Builds one push-result entry naming a record with the given status.
  auto item = [](const char* id, const char* status) {
    return std::string(R"({"record_id":")") + id + R"(","updated_at":"t","status":")" + status + "\"}";
  };
  // Results are matched to collected rows by position. A row is marked only when its result names
  // it and has status exactly "updated", compared case-sensitively. A reversed list marks neither
  // row, and a third result with no row is ignored.
  const Case cases[] = {
      {"both updated", "[" + item("r1", "updated") + "," + item("r2", "updated") + "]", {true, true}},
      {"fewer results", "[" + item("r1", "updated") + "]", {true, false}},
      {"other status", "[" + item("r1", "Updated") + "," + item("r2", "conflict") + "]", {false, false}},
      {"names another record", "[" + item("r2", "updated") + "," + item("r1", "updated") + "]", {false, false}},
      {"more results", "[" + item("r1", "updated") + "," + item("r2", "updated") + "," + item("r3", "updated") + "]",
       {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing records each round so both rows start unsynced and are collected again.
    ASSERT_TRUE(account::exec_batch(*state->local_store.lock(), "DELETE FROM records").ok());
    // Collected in the store's order: give the rows ids in that order.
    put({"api", "r1", "1", "2026-01-01T00:00:00+00:00", false, false});
    put({"api", "r2", "2", "2026-01-01T00:00:00+00:00", false, false});
    cloud.script_json("POST", "/sync/push", 200, R"({"server_time":"s","results":)" + c.results + "}");
    auto r = sync();
    ASSERT_TRUE(r.ok()) << r.error();
    // pushed counts the rows sent, not the rows marked, so it is 2 in every case.
    EXPECT_EQ(r->pushed, 2u);
    EXPECT_EQ(row("api", "r1")->synced, c.synced[0]);
    EXPECT_EQ(row("api", "r2")->synced, c.synced[1]);
  }
}

TEST_F(Sync, ARecordSavedWhileItsPushIsInFlightIsPushedAgain) {
  connect(cloud.add_user("a@x", "pw"));
  ASSERT_TRUE(account::save_record(*state, "api", std::string("r1"), "old").ok());
  // The 400 ms delay holds the push reply open long enough for a save to land while the request
  // waits.
  cloud.script("POST", "/sync/push",
               {200, R"({"server_time":"s1","results":[{"record_id":"r1","updated_at":"t","status":"updated"}]})", {},
                std::chrono::milliseconds(400)});
  std::promise<core::Result<account::SyncCounts>> done;
  auto result = done.get_future();
  // The sync runs on the shared runtime so this thread can save while the push waits. The promise
  // hands the result back.
  auto drive = [](account::State* s, std::promise<core::Result<account::SyncCounts>>* out) -> core::async::Task<void> {
    out->set_value(co_await account::sync_now(*s));
  };
  core::async::shared_runtime().spawn(drive(state.get(), &done));
  // Polls up to 200 times at 5 ms, about one second, until the push request arrives.
  for (int i = 0; i < 200 && cloud.count("POST", "/sync/push") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(cloud.count("POST", "/sync/push"), 1u);
  // This save lands after the push body was built but before its reply. The acknowledgment covers
  // the old data only, so r1 must stay unsynced.
  ASSERT_TRUE(account::save_record(*state, "api", std::string("r1"), "new").ok());
  ASSERT_TRUE(result.get().ok());
  EXPECT_FALSE(row("api", "r1")->synced);  // the newer change was never sent

  cloud.clear_requests();
  ASSERT_TRUE(sync().ok());
  auto pushes = cloud.requests_to("POST", "/sync/push");
  ASSERT_EQ(pushes.size(), 1u);
  auto item = core::json::parse(pushes[0].body).value()["records"][0];
  std::string nonce = item["nonce"], ciphertext = item["ciphertext"];
  // The second sync sends the data saved during the first push, and only now is r1 marked.
  EXPECT_EQ(account::decrypt_record_payload(*core::hex_decode(nonce) + *core::hex_decode(ciphertext), key()).value(),
            "new");
  EXPECT_TRUE(row("api", "r1")->synced);
}

TEST_F(Sync, AFailedPushMarksNothingAndPullsNothing) {
  connect(cloud.add_user("a@x", "pw"));
  ASSERT_TRUE(account::save_record(*state, "api", std::string("r1"), "{}").ok());
  struct Case {
    fake::HttpReply reply;
    std::string error;
  };
  // The error text carries the status code and reason phrase; 599 has no known phrase. A 200 body
  // lacking results fails while decoding, and in every case no row is marked and no pull is sent.
  const Case cases[] = {
      {{418, "{}"}, "push failed: 418 I'm a teapot"},
      {{599, "{}"}, "push failed: 599 <unknown status code>"},
      {{200, R"({"server_time":"s"})"}, "error decoding response body: missing field `results` at line 1 column 19"},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    cloud.script("POST", "/sync/push", c.reply);
    auto r = sync();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(row("api", "r1")->synced);
    EXPECT_EQ(cloud.count("POST", "/sync/pull"), 0u);
  }
  // A damaged row stops the collection with the store's text, before anything is sent.
  cloud.clear_requests();
  // A NULL data_json planted through SQL makes collecting unsynced rows fail with the column
  // error, naming index 2.
  ASSERT_TRUE(account::exec_batch(*state->local_store.lock(), "INSERT INTO records VALUES('api','bad',NULL,'t',0,0)").ok());
  auto damaged = sync();
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), "Invalid column type Null at index: 2, name: data_json");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(Sync, PulledRecordsReplaceOnlyOlderRowsAndSkipWhatCannotBeOpened) {
  int64_t uid = cloud.add_user("a@x", "pw");
  connect(uid);
  const auto k = key();
  account::SyncKey other;
  other.bytes.fill(9);
  const std::string t1 = "2026-01-01T00:00:00+00:00", t2 = "2026-01-02T00:00:00+00:00";
  put({"api", "same", "local", t1, false, false});
  put({"api", "older", "local", t1, false, false});  // an unpushed change still loses to a newer remote one
  // This local time has no offset and does not read as an instant, so the comparison falls back to
  // bytes and the longer remote string wins.
  put({"api", "prefix", "local", "2026-01-01T00:00:00", true, false});

  Value odd = pulled("api", "odd", "x", t2, k);
  // Dropping one hex character leaves an odd-length nonce that does not decode, so the record is
  // skipped.
  odd["nonce"] = std::string(odd["nonce"]).substr(1);
  Value upper = pulled("api", "upper", "UP", t2, k);
  // Uppercase hex still decodes to the same bytes.
  for (const char* f : {"nonce", "ciphertext"}) {
    std::string s = upper[f];
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper[f] = s;
  }
  // Only the joined bytes count: a nonce one byte short still opens with the rest moved over.
  Value shifted = pulled("api", "shifted", "shifted", t2, k);
  std::string n = shifted["nonce"], c = shifted["ciphertext"];
  // 46 hex characters are 23 bytes; the last nonce byte moves to the front of the ciphertext.
  shifted["nonce"] = n.substr(0, 46);
  shifted["ciphertext"] = n.substr(46) + c;
  Value not_utf8 = pulled("api", "bytes", std::string("\xff\xfe", 2), t2, k);

  // Seven of the twelve apply: older, prefix, new, del, del2, upper and shifted. 'same' is not
  // newer, markdown is filtered out, and wrongkey, odd and bytes fail to open or to read as UTF-8.
  script_pull(Value::array({pulled("api", "same", "remote", t1, k), pulled("api", "older", "remote", t2, k),
                            pulled("api", "prefix", "remote", "2026-01-01T00:00:00+00:00", k),
                            pulled("api", "new", "fresh", t2, k), pulled("api", "del", "d", t2, k, ""),
                            pulled("api", "del2", "d", t2, k, "2026-01-03"), pulled("markdown", "m", "# x", t2, k),
                            pulled("api", "wrongkey", "x", t2, other), odd, upper, shifted, not_utf8}));
  auto r = sync();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->pulled, 7u);
  EXPECT_EQ(row("api", "same")->data_json, "local");
  EXPECT_EQ(*row("api", "older"), (RecordRow{"api", "older", "remote", t2, true, false}));
  EXPECT_EQ(row("api", "prefix")->data_json, "remote");
  EXPECT_EQ(*row("api", "new"), (RecordRow{"api", "new", "fresh", t2, true, false}));
  // Any deleted_at that is not null, even one that is not a full timestamp, stores the row as
  // deleted. Applied rows are marked synced.
  EXPECT_EQ(*row("api", "del"), (RecordRow{"api", "del", "d", t2, true, true}));
  EXPECT_TRUE(row("api", "del2")->deleted);
  EXPECT_EQ(row("api", "upper")->data_json, "UP");
  EXPECT_EQ(row("api", "shifted")->data_json, "shifted");
  for (const char* skipped : {"wrongkey", "odd", "bytes"}) EXPECT_FALSE(row("api", skipped).has_value()) << skipped;
  EXPECT_FALSE(row("markdown", "m").has_value());
  // The user id is stored beside the position so that another account's sync ignores it.
  EXPECT_EQ(meta("last_sync"), "st-1");
  EXPECT_EQ(meta("last_sync_user"), std::to_string(uid));
}

TEST_F(Sync, TextThatIsNotUtf8NeverReplacesLocalData) {
  connect(cloud.add_user("a@x", "pw"));
  put({"api", "r1", "precious", "2026-01-01T00:00:00+00:00", true, false});
  // The remote copy is later, but its decrypted bytes are not valid UTF-8, so the local row stays
  // and nothing counts as pulled.
  script_pull(Value::array({pulled("api", "r1", std::string("\xc3\x28", 2), "2027-01-01T00:00:00+00:00", key())}));
  auto r = sync();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->pulled, 0u);
  EXPECT_EQ(row("api", "r1")->data_json, "precious");
}

TEST_F(Sync, LastSyncDoesNotMovePastAFailedWrite) {
  connect(cloud.add_user("a@x", "pw"));
  const std::string t = "2026-01-02T00:00:00+00:00";
  // The trigger makes the write of record 'bad' fail while 'ok' still applies.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.record_id='bad' BEGIN SELECT RAISE(ABORT,'disk full'); END");
  script_pull(Value::array({pulled("api", "ok", "1", t, key()), pulled("api", "bad", "2", t, key())}), "st-1");
  auto r = sync();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->pulled, 1u);  // the failed write is not counted
  // Because one write failed, last_sync is not saved and the next pull starts from the beginning.
  EXPECT_FALSE(meta("last_sync").has_value());

  exec("DROP TRIGGER refuse");
  script_pull(Value::array({pulled("api", "ok", "1", t, key()), pulled("api", "bad", "2", t, key())}), "st-2");
  r = sync();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(pull_since_sent(), R"({"since":null})");  // asked for everything again
  EXPECT_EQ(r->pulled, 1u);
  EXPECT_EQ(row("api", "bad")->data_json, "2");
  EXPECT_EQ(meta("last_sync"), "st-2");

  // A failing write of last_sync itself is ignored: the records stay applied.
  exec("CREATE TRIGGER refuse_meta BEFORE INSERT ON meta WHEN NEW.key='last_sync' BEGIN SELECT RAISE(ABORT,'x'); END");
  script_pull(Value::array({pulled("api", "later", "3", t, key())}), "st-3");
  r = sync();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(pull_since_sent(), R"({"since":"st-2"})");
  EXPECT_EQ(r->pulled, 1u);
  // The pull still counts its record, and last_sync stays st-2, so the next sync asks again from
  // st-2.
  EXPECT_EQ(meta("last_sync"), "st-2");
}

TEST_F(Sync, TheSyncPositionOfOneAccountNeverServesAnother) {
  int64_t a = cloud.add_user("a@x", "pw"), b = cloud.add_user("b@x", "pw");
  connect(a);
  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(meta("last_sync").has_value());
  std::string a_position = *meta("last_sync");
  ASSERT_TRUE(sync().ok());
  // A second sync by the same account sends the position the first stored.
  EXPECT_EQ(pull_since_sent(), R"({"since":")" + a_position + "\"}");
  a_position = *meta("last_sync");

  connect(b, 2);
  ASSERT_TRUE(sync().ok());
  // last_sync_user names account a, so b's first pull asks for everything.
  EXPECT_EQ(pull_since_sent(), R"({"since":null})");
  EXPECT_NE(meta("last_sync"), a_position);
  EXPECT_EQ(meta("last_sync_user"), std::to_string(b));
}

TEST_F(Sync, APullFailureKeepsThePushAndItsMarks) {
  connect(cloud.add_user("a@x", "pw"));
  ASSERT_TRUE(account::save_record(*state, "api", std::string("r1"), "{}").ok());
  cloud.script_json("POST", "/sync/pull", 500, "{}");
  auto r = sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "pull failed: 500 Internal Server Error");
  // The push succeeded before the pull failed, so r1 stays marked while last_sync is never
  // written.
  EXPECT_TRUE(row("api", "r1")->synced);
  EXPECT_FALSE(meta("last_sync").has_value());
}

TEST_F(Sync, AKeyOfAnotherAccountIsForgottenWhenTheSignedInUserChanges) {
  int64_t a = cloud.add_user("a@x", "pw-a"), b = cloud.add_user("b@x", "pw-b");
  connect(a);
  // Signing in again as the key's own user keeps the key.
  EXPECT_EQ(sign_in_as("a@x", "pw-a"), a);
  EXPECT_TRUE(state->sync_key.lock()->has_value());  // the same account keeps its key
  EXPECT_EQ(sign_in_as("b@x", "pw-b"), b);
  EXPECT_FALSE(state->sync_key.lock()->has_value());

  // The refresh learns the user from the service: a token of another account drops the key too.
  connect(a);
  // The token now belongs to b while the key is tied to a, so refresh_account, learning b from the
  // service, drops the key.
  state->cloud_session.lock()->token.emplace(cloud.issue_token(b));
  auto snap = run(account::refresh_account(*state));
  ASSERT_TRUE(snap.ok()) << snap.error();
  EXPECT_EQ(snap->user_id, b);
  EXPECT_FALSE(state->sync_key.lock()->has_value());
  connect(b);
  // When the refreshed user matches the key's user, the key stays.
  ASSERT_TRUE(run(account::refresh_account(*state)).ok());
  EXPECT_TRUE(state->sync_key.lock()->has_value());
}

TEST_F(Sync, NewerMeansALaterInstantAndBytesOnlyWhenATimeDoesNotRead) {
  struct Case {
    const char* pulled;
    const char* local;
    bool newer;
  };
  // Both sides are compared as instants when both read as times; otherwise plain byte order
  // applies, where a string that extends another is greater.
  const Case cases[] = {
      // "Z" sorts after "." as bytes, but this remote copy is older.
      {"2026-01-01T00:00:00Z", "2026-01-01T00:00:00.123+00:00", false},
      {"2026-01-01T00:00:01Z", "2026-01-01T00:00:00.999999999+00:00", true},
      {"2026-01-01T01:00:00+01:00", "2026-01-01T00:00:00Z", false},  // the same instant
      {"2026-01-01T00:30:00-01:00", "2026-01-01T01:00:00+00:00", true},
      {"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00", true},  // one does not read: bytes, longer wins
      {"b", "a", true},
      {"a", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account::is_newer(c.pulled, c.local), c.newer) << c.pulled << " vs " << c.local;

  connect(cloud.add_user("a@x", "pw"));
  const auto k = key();
  put({"api", "edited", "local edit", "2026-01-01T00:00:00.500+00:00", false, false});
  // Bytewise the remote 'Z' string would win, but as instants the local edit at .500 is later, so
  // it is kept.
  script_pull(Value::array({pulled("api", "edited", "stale remote", "2026-01-01T00:00:00Z", k)}));
  auto r = sync();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->pulled, 0u);
  EXPECT_EQ(row("api", "edited")->data_json, "local edit");
}
