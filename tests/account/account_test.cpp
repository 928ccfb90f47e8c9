/*
 * Tests the account layer against a scripted fake cloud service and a local meta store. It covers
 * how the stored user id is parsed, how per-user config caches load, and how clearing a session
 * spans the meta table, the credential store and in-memory state. It also covers the refresh,
 * snapshot, preference and logout commands. Most cases are tables run in a loop under
 * SCOPED_TRACE, so a failure names its case. The fixture's helpers sign a user in and read the
 * emitted "account-updated" events back as compact status strings.
 */
#include "account/account.hpp"
#include "support.hpp"

using account_test::run;
using core::json::Value;
using records::AccountSnapshot;

namespace {

// Adds helpers on top of account_test::AccountTest, whose cloud, state, events, meta and store
// accessors every test here uses.
class Account : public account_test::AccountTest {
 protected:
  // Creates a user on the fake service, signs in and checks that the returned id matches. It then
  // clears the recorded requests, so later request counts only see what the test itself triggers.
  int64_t signed_in_user() {
    int64_t id = cloud.add_user("a@x", "pw");
    EXPECT_EQ(sign_in_as("a@x", "pw"), id);
    cloud.clear_requests();
    return id;
  }
  // Renders a snapshot result as its JSON text, or as "error: " plus the message, so success and
  // failure compare as one string.
  std::string snapshot_text(const core::Result<AccountSnapshot>& s) {
    return s ? core::json::to_text(*s) : "error: " + s.error();
  }
  // Maps each recorded event to its status, adding "+pending" when the payload's pending flag is
  // true; a syncing event with pending set gives "syncing+pending". It holds events_mu while
  // reading and checks that every event is named account-updated.
  std::vector<std::string> event_statuses() {
    std::lock_guard g(events_mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      EXPECT_EQ(e.name, "account-updated");
      out.push_back(e.payload["status"].get<std::string>() + (e.payload["pending"].get<bool>() ? "+pending" : ""));
    }
    // The snapshot travels with the keys in its own order, as the commands answer it.
    for (const auto& t : event_texts) EXPECT_TRUE(t.starts_with(R"({"status":")")) << t;
    return out;
  }
};

// The configuration a guest sees when no cache row exists; it is spliced into the expected
// snapshot texts.
const std::string kDefaultConfig =
    R"({"installed_tools":["markdown","api"],"preferences":{"markdown_focus_mode":false,"markdown_typewriter_mode":false}})";

}  // namespace

// A stored id must be an optional single sign followed only by digits within int64 range. "+42"
// and "-5" pass. A leading space, trailing letters, a lone or doubled sign, a decimal point, the
// empty string and one past INT64_MAX all read as no user.
TEST_F(Account, StoredUserIdsAreSignedDecimalsOrNothing) {
  struct Case {
    const char* text;
    std::optional<int64_t> id;
  };
  const Case cases[] = {{"42", 42},   {"+42", 42},  {"-5", -5}, {"-9223372036854775808", INT64_MIN},
                        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
                        {" 42", std::nullopt}, {"42a", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
                        {"+-1", std::nullopt}, {"4.2", std::nullopt}};
  for (const auto& c : cases) {
    set_cache("account_user_id", c.text);
    EXPECT_EQ(account::current_user_id(*state), c.id) << c.text;
  }
  // A user's cache row is "account_config:" plus the signed id, while the guest has a row of its
  // own.
  EXPECT_EQ(account::cache_key(-5), "account_config:-5");
  EXPECT_EQ(account::cache_key(std::nullopt), "guest_config");
}

TEST_F(Account, SnapshotsComeFromTheCacheOfTheirUser) {
  auto guest = account::build_account_snapshot(*state, "guest", std::nullopt);
  EXPECT_EQ(snapshot_text(guest),
            R"({"status":"guest","config":)" + kDefaultConfig + R"(,"pending":false,"user_id":null,"packaged":false})");
  // The pending object holds one key, so the snapshot reports pending as true and takes
  // installed_tools from the user's row instead of the defaults.
  set_cache("account_config:7", R"({"config":{"installed_tools":["ssh"]},"pending":{"markdown_focus_mode":[1]}})");
  auto user = account::build_account_snapshot(*state, "syncing", 7);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->config.installed_tools, std::vector<std::string>{"ssh"});
  EXPECT_TRUE(user->pending);
  EXPECT_EQ(user->user_id, 7);
  // Without a user the guest's configuration shows, whatever users' caches exist.
  EXPECT_EQ(account::build_account_snapshot(*state, "guest", std::nullopt)->config.installed_tools.size(), 2u);

  // A damaged cache row fails every load with the reader's text and is left as it is.
  set_cache("guest_config", R"({"config":"x","pending":{}})");
  auto bad = account::build_account_snapshot(*state, "guest", std::nullopt);
  ASSERT_FALSE(bad.ok());
  // Only the prefix is compared, because the reader's message ends with a column number that is
  // left out of the check.
  EXPECT_EQ(bad.error().rfind(R"(invalid type: string "x", expected struct Config at line 1 column )", 0), 0u) << bad.error();
  set_cache("guest_config", R"({"config":{}})");
  // A row without "pending" fails with the reader's missing-field text, and the next line shows
  // that the row was not rewritten.
  EXPECT_EQ(account::load_account_cache(*state, std::nullopt).error(), "missing field `pending` at line 1 column 13");
  EXPECT_EQ(meta("guest_config"), R"({"config":{}})");
}

TEST_F(Account, ClearingTheSessionRemovesItEverywhereButKeepsTheCaches) {
  EXPECT_TRUE(account::clear_account_session(*state).ok());  // nothing to clear is fine

  int64_t uid = signed_in_user();
  set_cache("phone", "13800000000");
  set_cache("token", "old");
  set_cache("account_config:" + std::to_string(uid), R"({"config":{},"pending":{}})");
  *state->account_cache.lock() = AccountSnapshot{};
  // An in-memory snapshot and a sync key give the clear something to reset in memory as well as in
  // the stored rows.
  state->sync_key.lock()->emplace();
  ASSERT_NE(token_entry(), "<none>");

  // After the clear, the token, the stored user id and the phone are gone. The per-user config row
  // stays, so that user's settings are still there at the next sign-in.
  ASSERT_TRUE(account::clear_account_session(*state).ok());
  for (const char* gone : {"token", "account_user_id", "phone"}) EXPECT_FALSE(meta(gone).has_value()) << gone;
  EXPECT_TRUE(meta("account_config:" + std::to_string(uid)).has_value());
  EXPECT_EQ(token_entry(), "<none>");
  EXPECT_FALSE(state->cloud_session.lock()->token.has_value());
  EXPECT_FALSE(*signed_in.lock());
  EXPECT_FALSE(state->sync_key.lock()->has_value());
  EXPECT_FALSE(state->account_cache.lock()->has_value());
  EXPECT_FALSE(account::current_user_id(*state).has_value());
}

TEST_F(Account, AFailedClearLeavesTheStoredSessionWhole) {
  // The in-memory credential store lets the test make deletes fail or make the store unreachable.
  auto& memory = use_memory_store();
  int64_t uid = signed_in_user();
  // A trigger aborts the delete of the phone row with the given message, so the meta deletions
  // fail partway through.
  exec("CREATE TRIGGER keep BEFORE DELETE ON meta WHEN OLD.key='phone' BEGIN SELECT RAISE(ABORT,'database is locked'); END");
  set_cache("phone", "1");
  *state->account_cache.lock() = AccountSnapshot{};
  auto r = account::clear_account_session(*state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "database is locked");
  // The stored user id is still present, so the meta deletions were undone together. The token
  // also stays in the credential store and the user stays signed in, while the in-memory snapshot
  // is dropped anyway.
  EXPECT_EQ(meta("account_user_id"), std::to_string(uid));  // rolled back
  EXPECT_TRUE(memory.contains("com.peldatrova.account", "token"));
  EXPECT_TRUE(*signed_in.lock());
  EXPECT_FALSE(state->account_cache.lock()->has_value());
  exec("DROP TRIGGER keep");

  // A credential store that refuses the removal, or a locked or unreachable one that still holds
  // the token: signed out here, and told so, since the session would come back at the next start.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // Each case ends the in-memory session but returns the store's error behind a fixed prefix.
  const Case cases[] = {
      {"refused", [&] { memory.fail_deletes = true; }, "delete refused"},
      {"locked or unreachable", [&] { memory.unavailable = true; }, "no credential store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both failure switches are reset first, so the sign-in itself can store its token.
    memory.fail_deletes = memory.unavailable = false;
    ASSERT_EQ(sign_in_as("a@x", "pw"), uid);
    c.arrange();
    r = account::clear_account_session(*state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the saved session could not be removed from the credential store: " + c.error);
    EXPECT_FALSE(state->cloud_session.lock()->token.has_value());
    EXPECT_FALSE(*signed_in.lock());
    // The sign-out command fails with it too, after ending the session here.
    ASSERT_EQ((memory.fail_deletes = memory.unavailable = false, sign_in_as("a@x", "pw")), uid);
    c.arrange();
    auto out = run(account::logout(*state, recorder()));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "the saved session could not be removed from the credential store: " + c.error);
    EXPECT_FALSE(state->cloud_session.lock()->token.has_value());
  }
  // A new in-memory session (unlock, sign-up) is not stopped by a keyring that cannot be reached.
  memory.fail_deletes = false;
  memory.unavailable = true;
  // With GoIfReachable, an unreachable store lets the clear succeed, but a reachable store that
  // refuses the delete still fails it.
  EXPECT_TRUE(account::clear_account_session(*state, account::TokenEntry::GoIfReachable).ok());
  memory.unavailable = false;
  memory.fail_deletes = true;
  EXPECT_FALSE(account::clear_account_session(*state, account::TokenEntry::GoIfReachable).ok());
}

TEST_F(Account, RefreshOutcomes) {
  int64_t uid = signed_in_user();
  const std::string user_key = "account_config:" + std::to_string(uid);
  // Each helper scripts one reply for an endpoint. Endpoints a case does not script reply
  // normally, as the cases that script only the config read show by reaching "authenticated".
  auto me = [&](int status, const std::string& body) { cloud.script_json("GET", "/accounts/me", status, body); };
  auto config = [&](const std::string& body) { cloud.script_json("GET", "/accounts/config", 200, body); };
  auto refresh = [&] { return run(account::refresh_account(*state)); };

  struct Case {
    const char* name;
    std::function<void()> script;
    // puts is the number of PUT /accounts/config requests the refresh is expected to make.
    std::string pending_before;  // the user's pending object
    std::string expected;        // status, "+pending", or "error: ..."
    size_t puts;
  };
  const std::string uid_body = R"({"user_id":)" + std::to_string(uid) + "}";
  // A /accounts/me that cannot be reached or answers 503 gives offline. A user id that is not a
  // whole int64 JSON number is an error. A config read that fails or has a missing, wrongly typed
  // or unknown member also gives offline, keeping any pending change as "+pending". Only a clean
  // config read ends authenticated, and it sends pending changes with one PUT; a failed PUT leaves
  // them pending.
  const Case cases[] = {
      {"me unreachable", [&] { cloud.script("GET", "/accounts/me", {200, "", {}, {}, true}); }, "{}", "offline", 0},
      {"me 503", [&] { me(503, "{}"); }, "{}", "offline", 0},
      {"user id 42.0", [&] { me(200, R"({"user_id":42.0})"); }, "{}", "error: invalid user id", 0},
      {"user id text", [&] { me(200, R"({"user_id":"42"})"); }, "{}", "error: invalid user id", 0},
      {"user id too big", [&] { me(200, R"({"user_id":9223372036854775808})"); }, "{}", "error: invalid user id", 0},
      {"no user id", [&] { me(200, R"([1])"); }, "{}", "error: invalid user id", 0},
      {"no preferences", [&] { config(R"({"config":{"installed_tools":[]}})"); }, "{}", "offline", 0},
      {"no config", [&] { config(R"({})"); }, "{}", "offline", 0},
      {"config is text", [&] { config(R"({"config":"x"})"); }, "{}", "offline", 0},
      {"extra member", [&] { config(R"({"config":{"preferences":{},"theme":1}})"); }, R"({"markdown_focus_mode":true})",
       "offline+pending", 0},
      {"bad preference", [&] { config(R"({"config":{"preferences":{"zoom":1}}})"); }, "{}", "offline", 0},
      {"config 500", [&] { cloud.script_json("GET", "/accounts/config", 500, "{}"); }, "{}", "offline", 0},
      {"empty preferences", [&] { config(R"({"config":{"preferences":{}}})"); }, "{}", "authenticated", 0},
      {"pending sent", [&] { config(R"({"config":{"preferences":{"markdown_focus_mode":false}}})"); },
       R"({"markdown_focus_mode":true})", "authenticated", 1},
      {"put 500", [&] { cloud.script_json("PUT", "/accounts/config", 500, "{}"); }, R"({"markdown_focus_mode":true})",
       "offline+pending", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the user's row and removes the stored user id, so the check below can tell
    // whether this refresh stored it again.
    set_cache(user_key, R"({"config":{"installed_tools":["before"]},"pending":)" + c.pending_before + "}");
    ASSERT_TRUE(account::delete_meta(*state->local_store.lock(), "account_user_id").ok());
    cloud.clear_requests();
    c.script();
    auto s = refresh();
    std::string got = s ? s->status + (s->pending ? "+pending" : "") : "error: " + s.error();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(cloud.count("PUT", "/accounts/config"), c.puts);
    // The id should be stored exactly when the case is not an error and the config read was
    // reached, which happens only after /accounts/me gave a valid id.
    bool me_ok = c.expected.rfind("error", 0) != 0 && cloud.count("GET", "/accounts/config") > 0;
    EXPECT_EQ(meta("account_user_id").has_value(), me_ok);
    if (!s) continue;
    EXPECT_EQ(s->user_id, me_ok ? std::optional<int64_t>(uid) : std::nullopt);  // nothing stored to fall back on
    auto cache = account::load_account_cache(*state, uid);
    // An authenticated refresh replaces the row with the service's config, the fake's defaults
    // here, and empties pending. Every other outcome leaves the row as it was.
    if (c.expected == "authenticated") {
      EXPECT_TRUE(cache->pending.empty());
      EXPECT_EQ(cache->config.installed_tools, (std::vector<std::string>{"markdown", "api"}));
    } else {
      EXPECT_EQ(cache->config.installed_tools, std::vector<std::string>{"before"});  // left as it was
      EXPECT_EQ(cache->pending.size(), c.pending_before == "{}" ? 0u : 1u);
    }
  }
  // The pending value went out in place of the service's.
  EXPECT_EQ(cloud.config_of(uid)["preferences"]["markdown_focus_mode"], true);
  EXPECT_TRUE(*signed_in.lock());
}

TEST_F(Account, RefreshWithoutATokenOrWithARefusedOneEndsAsGuestOrExpired) {
  // With no token, the refresh ends as guest and sends no request.
  auto guest = run(account::refresh_account(*state));
  EXPECT_EQ(guest->status, "guest");
  EXPECT_TRUE(cloud.requests().empty());

  int64_t uid = signed_in_user();
  set_cache("phone", "1");
  // A 401 from /accounts/me expires the session. The snapshot shows the defaults with no user id,
  // and the stored id, the phone and the token are removed.
  cloud.script_json("GET", "/accounts/me", 401, "{}");
  auto expired = run(account::refresh_account(*state));
  EXPECT_EQ(snapshot_text(expired),
            R"({"status":"expired","config":)" + kDefaultConfig + R"(,"pending":false,"user_id":null,"packaged":false})");
  EXPECT_FALSE(meta("account_user_id") || meta("phone"));
  EXPECT_FALSE(*signed_in.lock());
  EXPECT_EQ(token_entry(), "<none>");

  // A PUT refused with 401 expires the session; the pending change waits in the user's row.
  ASSERT_EQ(sign_in_as("a@x", "pw"), uid);
  set_cache("account_config:" + std::to_string(uid), R"({"config":{},"pending":{"markdown_focus_mode":true}})");
  // /accounts/me and the config read succeed here; only the PUT of the pending change is refused.
  cloud.script_json("PUT", "/accounts/config", 401, "{}");
  EXPECT_EQ(run(account::refresh_account(*state))->status, "expired");
  EXPECT_EQ(account::load_account_cache(*state, uid)->pending.size(), 1u);
}

TEST_F(Account, SnapshotCommandAnswersFromMemoryUnlessForced) {
  signed_in_user();
  // With force false and nothing in memory, the first call refreshes, making one /accounts/me
  // request and one event. The second returns the same text with no request and no new event. With
  // force true, it refreshes again and emits a second event.
  auto first = run(account::account_snapshot(*state, recorder(), false));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, "authenticated");
  EXPECT_EQ(cloud.count("GET", "/accounts/me"), 1u);
  auto second = run(account::account_snapshot(*state, recorder(), false));
  EXPECT_EQ(snapshot_text(second), snapshot_text(first));
  EXPECT_EQ(cloud.count("GET", "/accounts/me"), 1u);
  EXPECT_EQ(event_statuses(), std::vector<std::string>{"authenticated"});
  ASSERT_TRUE(run(account::account_snapshot(*state, recorder(), true)).ok());
  EXPECT_EQ(cloud.count("GET", "/accounts/me"), 2u);
  EXPECT_EQ(event_statuses().size(), 2u);
}

TEST_F(Account, SetPreferenceSavesFirstThenRefreshes) {
  // Unknown keys, letter case included, change nothing.
  for (const char* key : {"Markdown_focus_mode", "theme"}) {
    // An unknown key fails before anything is saved or emitted, as the checks on events and on the
    // guest row show.
    EXPECT_EQ(run(account::set_preference(*state, recorder(), key, true)).error(), "unknown preference");
  }
  EXPECT_TRUE(event_statuses().empty());
  EXPECT_FALSE(meta("guest_config").has_value());

  // As a guest: only the guest's cache, no request.
  auto guest = run(account::set_preference(*state, recorder(), "markdown_typewriter_mode", true));
  ASSERT_TRUE(guest.ok());
  EXPECT_TRUE(guest->config.preferences.markdown_typewriter_mode);
  EXPECT_EQ(event_statuses(), (std::vector<std::string>{"guest", "guest"}));
  EXPECT_TRUE(cloud.requests().empty());

  int64_t uid = signed_in_user();
  events.clear();
  // Signed in, the save emits syncing with the change pending; then the refresh sends it and emits
  // authenticated.
  auto synced = run(account::set_preference(*state, recorder(), "markdown_focus_mode", true));
  EXPECT_EQ(event_statuses(), (std::vector<std::string>{"syncing+pending", "authenticated"}));
  EXPECT_TRUE(synced->config.preferences.markdown_focus_mode);
  EXPECT_EQ(cloud.config_of(uid)["preferences"]["markdown_focus_mode"], true);

  // Unreachable: the change waits, and the same value is still sent later.
  events.clear();
  // With /accounts/me unreachable, the refresh ends offline with the change still pending. The
  // next successful refresh sends it with exactly one PUT.
  cloud.script("GET", "/accounts/me", {200, "", {}, {}, true});
  auto offline = run(account::set_preference(*state, recorder(), "markdown_focus_mode", true));
  EXPECT_EQ(event_statuses(), (std::vector<std::string>{"syncing+pending", "offline+pending"}));
  cloud.clear_requests();
  ASSERT_EQ(run(account::refresh_account(*state))->status, "authenticated");
  EXPECT_EQ(cloud.count("PUT", "/accounts/config"), 1u);

  // A token without a stored user id: the change goes to the guest's cache.
  ASSERT_TRUE(account::delete_meta(*state->local_store.lock(), "account_user_id").ok());
  ASSERT_TRUE(run(account::set_preference(*state, recorder(), "markdown_typewriter_mode", false)).ok());
  EXPECT_FALSE(account::load_account_cache(*state, std::nullopt)->config.preferences.markdown_typewriter_mode);
}

TEST_F(Account, LogoutAlwaysClearsAndTellsWhetherTheServiceKnows) {
  cloud.add_user("a@x", "pw");
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<fake::HttpReply> reply;
    std::string status;
  };
  // Logout clears the local session in every case. A 401 counts as the service already knowing the
  // session ended, so the status is guest. No answer or a 500 gives signed_out_offline. Without a
  // token no logout request is made.
  const Case cases[] = {
      {"accepted", true, std::nullopt, "guest"},
      {"refused with 401", true, fake::HttpReply{401, "{}"}, "guest"},
      {"unreachable", true, fake::HttpReply{200, "", {}, {}, true}, "signed_out_offline"},
      {"500", true, fake::HttpReply{500, "{}"}, "signed_out_offline"},
      {"no token", false, std::nullopt, "guest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in) sign_in_as("a@x", "pw");
    // Checks that the sign-in went through the review-login request; otherwise the case would not
    // test a signed-in logout.
    if (c.signed_in && cloud.count("POST", "/accounts/review-login") == 0) FAIL();
    set_cache("phone", "1");
    cloud.clear_requests();
    if (c.reply) cloud.script("POST", "/accounts/logout", *c.reply);
    events.clear();
    auto s = run(account::logout(*state, recorder()));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->status, c.status);
    EXPECT_FALSE(s->user_id.has_value());
    EXPECT_EQ(cloud.count("POST", "/accounts/logout"), c.signed_in ? 1u : 0u);
    EXPECT_FALSE(meta("account_user_id") || meta("phone"));
    EXPECT_EQ(token_entry(), "<none>");
    EXPECT_EQ(event_statuses(), std::vector<std::string>{c.status});
    // The in-memory snapshot is not emptied but set to the returned status.
    EXPECT_EQ(state->account_cache.lock()->value().status, c.status);
  }
}
