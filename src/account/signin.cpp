/*
 * Signs the user in four ways and keeps the resulting token and keys. Unlock and sign-up derive
 * keys with Argon2id, send only the derived auth key as hex, and keep the new session and sync key
 * in memory. E-mail and phone sign-in go through stored_sign_in, which writes the user id and
 * contact to the local store and the token to the credential store as one all-or-nothing step.
 * Every sign-in holds the account lock throughout, runs requests and store work on the blocking
 * pool, and wraps secret-bearing bodies and tokens in Wiped.
 */
#include "account/signin.hpp"

#include "account/account.hpp"
#include "account/sync.hpp"
#include "core/async/runtime.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "platform/credentials.hpp"

namespace account {

using core::json::Value;

namespace {

// A byte as a quoted character literal: 'x', '\'', '\\', '\n', '\u{7f}'.
std::string quote_char(unsigned char c) {
  std::string out = "'";
  switch (c) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        out += buf;
      } else {
        core::text::append_utf8(out, c);
      }
  }
  return out + "'";
}

// The JSON object text of members written in the given order.
std::string object_text(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object();
  for (const auto& [k, v] : members) w.key(k).string(v);
  w.end_object();
  return out;
}

// Erases its text with core::wipe when it goes out of scope, including on every early co_return.
struct Wiped {
  std::string text;
  ~Wiped() { core::wipe(text); }
};

// A 2xx sign-in reply as AuthResp; the token goes into headers later, so it must be header-safe.
core::Result<records::AuthResp> read_auth(const Endpoint& ep, const core::Result<http::Response>& r) {
  if (!r) return core::err(r.error());
  if (!is_success(r->status)) return core::err(status_failure(ep, r->status));
  auto auth = decode_body<records::AuthResp>(*r);
  if (!auth) return auth;
  // An empty token, or one that cannot go into a header, is erased and refused here, before
  // anything stores it.
  if (auth->token.empty() || !is_header_safe_token(auth->token)) {
    core::wipe(auth->token);
    return core::err("error decoding response body: the token is not a valid header value");
  }
  return auth;
}

// Takes the new session into memory: token, and a sync key derived for `user_id`.
void take_session(State& state, std::string base_url, std::string& token, const SyncKey& key, int64_t user_id) {
  {
    auto s = state.cloud_session.lock();
    s->api_base_url = std::move(base_url);
    s->token = core::Secret::take(token);
  }
  *state.sync_key.lock() = HeldKey{key, user_id};
}

// Stores an e-mail or phone session all or nothing: the two meta rows in one transaction and the
// token entry written before the commit, put back as it was when the commit fails. The old entry
// is read only to put it back: one that cannot be read must not block signing in, and is then
// removed on a failed commit rather than restored.
core::Status store_session(State& state, int64_t user_id, std::string_view contact_key, std::string_view contact,
                           const std::string& token) {
  auto& creds = state.credentials;
  auto store = state.local_store.lock();
  // Every early return below drops tx uncommitted, so its destructor rolls back the meta rows
  // already written.
  auto tx = Transaction::begin(*store);
  if (!tx) return core::err(tx.error());
  if (auto r = set_meta(*store, "account_user_id", std::to_string(user_id)); !r) return r;
  if (auto r = set_meta(*store, contact_key, contact); !r) return r;
  auto previous = creds.get(kTokenService, kTokenAccount);
  if (auto r = creds.set(kTokenService, kTokenAccount, token); !r) return core::err(r.error().detail);
  if (auto r = tx->commit(); !r) {
    // Previous holds an entry only when the read succeeded and found one; in every other case the
    // entry just written is removed.
    if (previous && *previous) {
      (void)creds.set(kTokenService, kTokenAccount, (*previous)->view());
    } else {
      (void)creds.remove(kTokenService, kTokenAccount);
    }
    return r;
  }
  return {};
}

// After a stored sign-in: the token in memory, the flag set, and a sync key of another account
// forgotten.
void enter_session(State& state, std::string& token, int64_t user_id) {
  state.cloud_session.lock()->token = core::Secret::take(token);
  *state.signed_in.lock() = true;
  auto key = state.sync_key.lock();
  // A held key derived for a different user is dropped; one for the same user is kept.
  if (*key && (*key)->user_id != user_id) key->reset();
}

core::async::Task<core::Result<int64_t>> stored_sign_in(State& state, const Endpoint& ep, std::string body,
                                                        std::string_view contact_key, std::string contact) {
  auto held = co_await state.account_lock.lock();
  ApiSession session = state.cloud_session.lock()->clone();
  // The sign-in request carries no bearer token, whatever session is current.
  session.token.reset();
  Wiped wiped_body{std::move(body)};
  auto reply = co_await off_thread([&] { return send_request(ep, session, "", wiped_body.text); });
  auto auth = read_auth(ep, reply);
  if (!auth) co_return core::err(auth.error());
  Wiped token{std::move(auth->token)};
  // The cached account snapshot is cleared before the store is touched, so it is gone even when
  // storing fails.
  state.account_cache.lock()->reset();
  auto stored = co_await off_thread([&] { return store_session(state, auth->user_id, contact_key, contact, token.text); });
  if (!stored) co_return core::err(stored.error());
  enter_session(state, token.text, auth->user_id);
  co_return auth->user_id;
}

}  // namespace

core::Result<std::string> decode_salt_hex(std::string_view text) {
  // Positions count from 0: "abc" fails for odd length, "0g" reports 'g' at position 1, and "1f"
  // becomes the byte 0x1f.
  if (text.size() % 2) return core::err("Odd number of digits");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = core::hex_digit_value(text[i]);
    if (hi < 0) return core::err("Invalid character " + quote_char(text[i]) + " at position " + std::to_string(i));
    int lo = core::hex_digit_value(text[i + 1]);
    if (lo < 0) {
      return core::err("Invalid character " + quote_char(text[i + 1]) + " at position " + std::to_string(i + 1));
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

core::async::Task<core::Result<bool>> unlock(State& state, std::string email, core::Secret password) {
  auto held = co_await state.account_lock.lock();
  // Unlock always talks to the configured base URL without a token, not to the URL of the current
  // session.
  ApiSession session{state.configured_api_base_url, std::nullopt};

  auto salt_reply = co_await off_thread(
      [&] { return send_request(endpoints::salt, session, "", object_text({{"email", email}})); });
  if (!salt_reply) co_return core::err(salt_reply.error());
  if (!is_success(salt_reply->status)) co_return core::err(status_failure(endpoints::salt, salt_reply->status));
  auto salt_value = decode_value(*salt_reply);
  if (!salt_value) co_return core::err(salt_value.error());
  // The salt must be a string member of a JSON object; any other reply shape gives "missing salt".
  if (!salt_value->is_object() || !salt_value->contains("salt") || !(*salt_value)["salt"].is_string()) {
    co_return core::err("missing salt");
  }
  auto salt = decode_salt_hex((*salt_value)["salt"].get_ref<const std::string&>());
  if (!salt) co_return core::err(salt.error());

  auto keys = co_await off_thread([&] { return derive_account_keys(password.view(), *salt); });
  if (!keys) co_return core::err(keys.error());
  std::string_view auth_bytes(reinterpret_cast<const char*>(keys->auth_key.data()), keys->auth_key.size());
  // The 32-byte auth key becomes 64 lowercase hex digits, and is the only derived value put in the
  // login body.
  Wiped auth_hex{core::hex_lower(auth_bytes)};

  Wiped login_body{object_text({{"auth_key", auth_hex.text}, {"email", email}})};
  auto login_reply = co_await off_thread([&] { return send_request(endpoints::login, session, "", login_body.text); });
  auto auth = read_auth(endpoints::login, login_reply);
  if (!auth) co_return core::err(auth.error());
  Wiped token{std::move(auth->token)};

  // The previous session is cleared only after the login succeeded, so a failed login leaves it in
  // place.
  auto cleared = co_await off_thread([&] { return clear_account_session(state, TokenEntry::GoIfReachable); });
  if (!cleared) co_return core::err(cleared.error());
  take_session(state, session.api_base_url, token.text, keys->sync_key, auth->user_id);

  HeldKey key{keys->sync_key, auth->user_id};
  // The pull starts from the point the local store records for this user, using a session copy
  // that already carries the new token.
  std::optional<std::string> since = pull_since(*state.local_store.lock(), key.user_id);
  ApiSession copy = state.cloud_session.lock()->clone();
  auto pulled = co_await off_thread([&] { return pull_records(copy, std::move(since)); });
  // A failed pull returns its error while the new session and key stay in memory; the result of
  // applying pulled records is not checked.
  if (!pulled) co_return core::err(pulled.error());
  (void)apply_pulled_records(*state.local_store.lock(), key, *pulled);
  co_return true;
}

core::async::Task<core::Result<int64_t>> signup(State& state, std::string email, core::Secret password) {
  auto held = co_await state.account_lock.lock();
  // A fresh 16-byte salt per sign-up, sent as 32 hex digits alongside the auth key.
  std::string salt(16, '\0');
  core::random_bytes(salt.data(), salt.size());
  auto keys = co_await off_thread([&] { return derive_account_keys(password.view(), salt); });
  if (!keys) co_return core::err(keys.error());
  ApiSession session{state.configured_api_base_url, std::nullopt};
  std::string_view auth_bytes(reinterpret_cast<const char*>(keys->auth_key.data()), keys->auth_key.size());
  Wiped auth_hex{core::hex_lower(auth_bytes)};
  Wiped body{object_text({{"auth_key", auth_hex.text}, {"email", email}, {"salt", core::hex_lower(salt)}})};
  auto reply = co_await off_thread([&] { return send_request(endpoints::signup, session, "", body.text); });
  auto auth = read_auth(endpoints::signup, reply);
  if (!auth) co_return core::err(auth.error());
  Wiped token{std::move(auth->token)};

  auto cleared = co_await off_thread([&] { return clear_account_session(state, TokenEntry::GoIfReachable); });
  if (!cleared) co_return core::err(cleared.error());
  take_session(state, session.api_base_url, token.text, keys->sync_key, auth->user_id);
  (void)set_meta(*state.local_store.lock(), "email", email);
  co_return auth->user_id;
}

core::async::Task<core::Result<int64_t>> review_login(State& state, std::string email, core::Secret password) {
  std::string body;
  core::json::Writer w(body);
  // The password goes into the body as plain text; stored_sign_in wipes the body once it has been
  // sent.
  w.begin_object().key("email").string(email).key("password").string(password.view()).end_object();
  co_return co_await stored_sign_in(state, endpoints::review_login, std::move(body), "email", std::move(email));
}

core::async::Task<core::Result<int64_t>> verify_code(State& state, std::string phone, core::Secret code) {
  std::string body;
  core::json::Writer w(body);
  w.begin_object().key("phone").string(phone).key("code").string(code.view()).end_object();
  co_return co_await stored_sign_in(state, endpoints::verify, std::move(body), "phone", std::move(phone));
}

core::async::Task<core::Result<records::SendCodeResp>> send_code(State& state, std::string phone) {
  // Uses the current session's base URL, takes no account lock and sends no token.
  ApiSession session{state.cloud_session.lock()->api_base_url, std::nullopt};
  auto r = co_await off_thread(
      [&] { return send_request(endpoints::send_code, session, "", object_text({{"phone", phone}})); });
  if (!r) co_return core::err(r.error());
  if (is_success(r->status)) co_return decode_body<records::SendCodeResp>(*r);
  if (r->status == 429) {
    auto body = decode_value(*r);
    if (!body) co_return core::err(body.error());
    // Stays 60 unless detail.retry_after is a non-negative integer; a negative or fractional value
    // such as -5 still yields "429 retry_after=60".
    uint64_t wait = 60;
    if (body->is_object() && body->contains("detail")) {
      const Value& detail = (*body)["detail"];
      if (detail.is_object() && detail.contains("retry_after")) {
        const Value& v = detail["retry_after"];
        if (v.is_number_unsigned()) {
          wait = v.get<uint64_t>();
        } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
          wait = static_cast<uint64_t>(v.get<int64_t>());
        }
      }
    }
    co_return core::err("429 retry_after=" + std::to_string(wait));
  }
  co_return core::err(status_failure(endpoints::send_code, r->status));
}

}  // namespace account
