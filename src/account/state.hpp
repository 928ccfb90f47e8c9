#pragma once
// The parts of the application state that the account, the sync and the cloud client share, each
// behind its own lock. Where plain locks nest the order is local_store, cloud_session, signed_in,
// sync_key; account_cache is always taken alone. No plain lock is held across a request.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/cloud.hpp"
#include "account/crypto.hpp"
#include "account/store.hpp"
#include "core/async/async_mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "records/account.hpp"

namespace platform {
class CredentialStore;
}

namespace account {

inline constexpr std::string_view kTokenService = "com.peldatrova.account";
inline constexpr std::string_view kTokenAccount = "token";

// The sync key and the account it was derived for: a key never serves another account.
struct HeldKey {
  SyncKey key;
  int64_t user_id = 0;
};

// Sends a named event with a payload to every window; failures are the sender's business.
// Sends a named event with its payload written as JSON text (records keep their key order).
using Emit = std::function<void(std::string_view event, std::string payload_json)>;

struct State {
  // `signed_in` is the application's flag, which `is_logged_in` reads; `credentials` holds the
  // token entry and outlives the state.
  State(Store store, std::string api_base_url, core::Mutex<bool>& signed_in, platform::CredentialStore& credentials);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  core::Mutex<Store> local_store;
  core::Mutex<ApiSession> cloud_session;
  core::Mutex<std::optional<HeldKey>> sync_key;
  core::Mutex<std::optional<records::AccountSnapshot>> account_cache;
  core::Mutex<bool>& signed_in;
  platform::CredentialStore& credentials;
  // Held for the whole run of every account command, requests included.
  core::async::AsyncMutex account_lock;
  // Where unlock and sign-up send their requests: the build's setting.
  const std::string configured_api_base_url;
};

// The saved bearer token. A `token` row of an older database is moved into the credential store
// (and the row deleted once the move succeeded); a token that could not go into a header is none.
core::Result<std::optional<core::Secret>> load_session_token(Store& store, platform::CredentialStore& credentials);

// Runs blocking work (the store, the credential store) on the runtime's blocking pool.
template <class F>
auto off_thread(F f) {
  return core::async::blocking(core::async::shared_runtime(), std::move(f));
}

}  // namespace account
