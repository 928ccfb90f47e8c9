#pragma once
// The account state the pages show: the per-user configuration cache in the local store, the
// snapshot built from it, the refresh from the service, and the three account commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/state.hpp"
#include "core/async/task.hpp"
#include "records/account.hpp"

namespace account {

// "account_config:<id>" for a user, "guest_config" without one.
std::string cache_key(std::optional<int64_t> user_id);
// An optional sign, then digits, within the signed 64-bit range; anything else is none.
std::optional<int64_t> parse_user_id(std::string_view text);

core::Result<records::Cache> load_account_cache(State& state, std::optional<int64_t> user_id);
core::Status save_account_cache(State& state, std::optional<int64_t> user_id, const records::Cache& cache);
std::optional<int64_t> current_user_id(State& state);
core::Result<records::AccountSnapshot> build_account_snapshot(State& state, std::string status,
                                                              std::optional<int64_t> user_id);
// Remembers the snapshot and sends "account-updated".
void emit_account_updated(State& state, const Emit& emit, const records::AccountSnapshot& snapshot);
// Whether a token entry that cannot be removed (a locked or unreachable keyring) fails the clear.
enum class TokenEntry {
  MustGo,         // sign-out: a token left behind would bring the session back at the next start
  GoIfReachable,  // a new in-memory session replaces the old one whatever the keyring holds
};

// Signs out locally: the cached snapshot, the stored session rows, the token entry, the in-memory
// token, the signed-in flag and the sync key. May block on the credential store. A token entry
// that could not be removed is reported after the session has still ended in this process.
core::Status clear_account_session(State& state, TokenEntry entry = TokenEntry::MustGo);

// Brings the local account in step with the service; the caller holds account_lock.
core::async::Task<core::Result<records::AccountSnapshot>> refresh_account(State& state);

core::async::Task<core::Result<records::AccountSnapshot>> account_snapshot(State& state, Emit emit, bool force);
core::async::Task<core::Result<records::AccountSnapshot>> set_preference(State& state, Emit emit, std::string key,
                                                                         bool value);
core::async::Task<core::Result<records::AccountSnapshot>> logout(State& state, Emit emit);

}  // namespace account
