/*
 * Keeps the account state in step between the local store, the in-memory session and the cloud
 * service. Each user's configuration and unsent preference changes live as one JSON cache row
 * keyed by user id, with a separate guest row. build_account_snapshot turns that row plus a status
 * word into the snapshot the pages get. refresh_account asks the service whose token it is, merges
 * pending preferences into the server config, sends them back when any exist, and falls back to
 * "offline" or "expired" on failure. The three commands take account_lock first, then refresh or
 * clear, and publish through emit_account_updated, which also remembers the snapshot.
 */
#include "account/account.hpp"

#include <charconv>

#include "core/async/runtime.hpp"
#include "platform/credentials.hpp"

namespace account {

using core::json::Value;
using records::AccountSnapshot;

namespace {
// The meta row holding the signed-in user's id as decimal text, read back through parse_user_id;
// clear_account_session deletes the same key by its literal.
inline constexpr std::string_view kUserIdKey = "account_user_id";


}  // namespace

std::string cache_key(std::optional<int64_t> user_id) {
  // For example, user 42 gives "account_config:42" and no user gives "guest_config", so a guest's
  // preferences never share a row with a signed-in user's.
  return user_id ? "account_config:" + std::to_string(*user_id) : std::string("guest_config");
}

std::optional<int64_t> parse_user_id(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // One leading sign is accepted: "+7" gives 7, while "", "+", "-" and "1a" all give none through
  // the checks below.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that the most negative value fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  int64_t v = 0;
  // from_chars reports out of range for anything past int64, such as "9223372036854775808", and
  // the end-pointer check refuses a partial parse, so both give none.
  auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (ec != std::errc() || p != signed_text.data() + signed_text.size()) return std::nullopt;
  return v;
}

core::Result<records::Cache> load_account_cache(State& state, std::optional<int64_t> user_id) {
  // A read failure of the store is passed on; the store lock lasts only for this statement.
  auto row = get_meta(*state.local_store.lock(), cache_key(user_id));
  if (!row) return core::err(row.error());
  // A missing row is not an error: the cache starts from records::default_installed_tools() with
  // its other part empty.
  if (!row->has_value()) return records::Cache{records::default_installed_tools(), {}};
  return core::json::from_text<records::Cache>(**row);
}

core::Status save_account_cache(State& state, std::optional<int64_t> user_id, const records::Cache& cache) {
  auto store = state.local_store.lock();
  return set_meta(*store, cache_key(user_id), core::json::to_text(cache));
}

std::optional<int64_t> current_user_id(State& state) {
  auto row = get_meta(*state.local_store.lock(), kUserIdKey);
  // A store error, a missing row, or text that parse_user_id refuses all mean there is no known
  // user.
  if (!row || !row->has_value()) return std::nullopt;
  return parse_user_id(**row);
}

core::Result<AccountSnapshot> build_account_snapshot(State& state, std::string status, std::optional<int64_t> user_id) {
  auto cache = load_account_cache(state, user_id);
  if (!cache) return core::err(cache.error());
  AccountSnapshot s;
  s.status = std::move(status);
  s.config = cache->config;
  // The snapshot only says whether unsent preference changes remain; the changes themselves stay
  // in the cache row.
  s.pending = !cache->pending.empty();
  s.user_id = user_id;
  s.packaged = false;  // no package identity exists on this platform
  return s;
}

void emit_account_updated(State& state, const Emit& emit, const AccountSnapshot& snapshot) {
  *state.account_cache.lock() = snapshot;
  // The snapshot is remembered even when no emit callback is set, so account_snapshot can still
  // serve it later.
  if (emit) emit("account-updated", core::json::to_text(snapshot));
}

// The cached snapshot goes first, then the three meta rows are deleted in one transaction so they
// go together or not at all, and only then is the credential entry removed; a store failure
// returns before the keyring or the in-memory state are touched.
core::Status clear_account_session(State& state, TokenEntry entry) {
  state.account_cache.lock()->reset();
  auto store = state.local_store.lock();
  {
    auto tx = Transaction::begin(*store);
    if (!tx) return core::err(tx.error());
    for (std::string_view key : {"token", "account_user_id", "phone"}) {
      if (auto r = delete_meta(*store, key); !r) return r;  // the transaction rolls back
    }
    if (auto r = tx->commit(); !r) return r;
  }
  auto removed = state.credentials.remove(kTokenService, kTokenAccount);
  core::Status result;
  // Only an Unavailable keyring under GoIfReachable is forgiven; any other credential error, or
  // any error under MustGo, becomes the returned failure.
  bool tolerated = entry == TokenEntry::GoIfReachable && !removed &&
                   removed.error().kind == platform::CredentialError::Unavailable;
  if (!removed && !tolerated) {
    result = core::err("the saved session could not be removed from the credential store: " + removed.error().detail);
  }
  // These resets run whatever the keyring did, so this process ends the session even when an error
  // is returned.
  state.cloud_session.lock()->token.reset();
  *state.signed_in.lock() = false;
  state.sync_key.lock()->reset();
  return result;
}

core::async::Task<core::Result<AccountSnapshot>> refresh_account(State& state) {
  auto& rt = core::async::shared_runtime();
  // The session is copied so the lock is not held across the awaits below.
  ApiSession session = state.cloud_session.lock()->clone();
  // Without a token the service is not asked at all and the guest row is shown.
  if (!session.token) co_return build_account_snapshot(state, "guest", std::nullopt);

  // Shared by both 401 paths: runs the clear through off_thread, as clearing may block on the
  // credential store, then reports "expired" as a guest snapshot.
  auto expire = [&]() -> core::async::Task<core::Result<AccountSnapshot>> {
    auto cleared = co_await off_thread([&] { return clear_account_session(state); });
    if (!cleared) co_return core::err(cleared.error());
    co_return build_account_snapshot(state, "expired", std::nullopt);
  };

  auto me = co_await core::async::blocking(rt, [&] { return cloud_request(endpoints::me, session, "", std::nullopt); });
  if (!me) {
    // Only "401" ends the session; any other error ("network", a status code, "invalid response")
    // keeps the last stored user and reports "offline".
    if (me.error() == "401") co_return co_await expire();
    co_return build_account_snapshot(state, "offline", current_user_id(state));
  }
  const Value* uid = me->is_object() && me->contains("user_id") ? &(*me)["user_id"] : nullptr;
  // The id must be a JSON integer within int64: an unsigned value above INT64_MAX, a float or a
  // string is refused, so the get<int64_t> below sees only values in range.
  if (!uid || !(uid->is_number_integer() && (uid->is_number_unsigned() ? uid->get<uint64_t>() <= INT64_MAX : true))) {
    co_return core::err("invalid user id");
  }
  const int64_t id = uid->get<int64_t>();
  // The id is stored before the config fetch, so a later offline snapshot or set_preference still
  // finds this user.
  if (auto r = set_meta(*state.local_store.lock(), kUserIdKey, std::to_string(id)); !r) co_return core::err(r.error());
  *state.signed_in.lock() = true;
  {
    // A key derived for another account must not seal this one's records.
    auto key = state.sync_key.lock();
    if (*key && (*key)->user_id != id) key->reset();
  }
  auto cache = load_account_cache(state, id);
  if (!cache) co_return core::err(cache.error());

  std::string failure;
  auto got = co_await core::async::blocking(rt, [&] { return cloud_request(endpoints::get_config, session, "", std::nullopt); });
  if (!got) {
    failure = got.error();
  } else {
    Value config = got->is_object() && got->contains("config") ? (*got)["config"] : Value();
    if (!config.is_object() || !config.contains("preferences") || !config["preferences"].is_object()) {
      failure = "invalid preferences";
    } else {
      // Pending local values overwrite the server's keys before validation: a pending
      // markdown_focus_mode of true wins over the server's false.
      for (const auto& [k, v] : cache->pending) config["preferences"][k] = v;
      auto merged = core::json::from_value<records::Config>(config);
      if (!merged) {
        failure = "invalid config";
      } else {
        // The merged config is sent back only when something was pending; a failed PUT leaves
        // pending as it was for the next refresh.
        if (!cache->pending.empty()) {
          auto put = co_await core::async::blocking(rt, [&] { return cloud_request(endpoints::put_config, session, "", config); });
          if (!put) failure = put.error();
        }
        // Pending is cleared only once the server holds the values, or there were none, so the
        // saved cache then mirrors the server.
        if (failure.empty()) {
          cache->config = *merged;
          cache->pending.clear();
          if (auto r = save_account_cache(state, id, *cache); !r) co_return core::err(r.error());
          co_return build_account_snapshot(state, "authenticated", id);
        }
      }
    }
  }
  // failure holds the raw error text, so only a "401" from get_config or put_config expires the
  // session; "invalid preferences" and the rest report offline with the known id.
  if (failure == "401") co_return co_await expire();
  co_return build_account_snapshot(state, "offline", id);
}

core::async::Task<core::Result<AccountSnapshot>> account_snapshot(State& state, Emit emit, bool force) {
  // account_lock serialises the three commands; without force a remembered snapshot is returned
  // without asking the service and without emitting.
  auto held = co_await state.account_lock.lock();
  if (!force) {
    if (auto cached = *state.account_cache.lock()) co_return *cached;
  }
  auto snap = co_await refresh_account(state);
  // A failed refresh leaves the previous remembered snapshot in place and emits nothing.
  if (!snap) co_return snap;
  emit_account_updated(state, emit, *snap);
  co_return snap;
}

core::async::Task<core::Result<AccountSnapshot>> set_preference(State& state, Emit emit, std::string key, bool value) {
  auto held = co_await state.account_lock.lock();
  if (key != "markdown_focus_mode" && key != "markdown_typewriter_mode") co_return core::err("unknown preference");
  bool has_token = state.cloud_session.lock()->token.has_value();
  // Changes are queued only for a known user with a token; otherwise they land in the guest row
  // and are never sent.
  std::optional<int64_t> user = has_token ? current_user_id(state) : std::nullopt;
  auto cache = load_account_cache(state, user);
  if (!cache) co_return core::err(cache.error());
  auto& prefs = cache->config.preferences;
  (key == "markdown_focus_mode" ? prefs.markdown_focus_mode : prefs.markdown_typewriter_mode) = value;
  // The local value changes at once; for a user the key also joins pending so refresh_account
  // sends it.
  if (user) cache->pending[key] = value;
  if (auto r = save_account_cache(state, user, *cache); !r) co_return core::err(r.error());
  // Two emits: first the local change as "syncing" (or "guest") so the page updates at once, then
  // the refreshed result.
  auto first = build_account_snapshot(state, user ? "syncing" : "guest", user);
  if (!first) co_return first;
  emit_account_updated(state, emit, *first);
  auto snap = co_await refresh_account(state);
  if (!snap) co_return snap;
  emit_account_updated(state, emit, *snap);
  co_return snap;
}

core::async::Task<core::Result<AccountSnapshot>> logout(State& state, Emit emit) {
  auto held = co_await state.account_lock.lock();
  ApiSession session = state.cloud_session.lock()->clone();
  std::string failure;
  if (session.token) {
    auto r = co_await core::async::blocking(core::async::shared_runtime(),
                                            [&] { return cloud_request(endpoints::logout, session, "", std::nullopt); });
    if (!r) failure = r.error();
  }
  auto cleared = co_await off_thread([&] { return clear_account_session(state); });
  if (!cleared) co_return core::err(cleared.error());
  // A 401 means the service no longer holds the token, so it counts as confirmed like success; any
  // other failure reports "signed_out_offline", though the local session is cleared either way.
  bool confirmed = failure.empty() || failure == "401";
  auto snap = build_account_snapshot(state, confirmed ? "guest" : "signed_out_offline", std::nullopt);
  if (!snap) co_return snap;
  emit_account_updated(state, emit, *snap);
  co_return snap;
}

}  // namespace account
