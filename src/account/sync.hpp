#pragma once
// Push and pull of tool records with the cloud service, sealed with the sync key. Runs only when
// asked; Markdown records never take part.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/state.hpp"
#include "core/async/task.hpp"
#include "records/account.hpp"

namespace account {

inline constexpr std::string_view kLastSync = "last_sync";
inline constexpr std::string_view kLastPush = "last_push";
// The account whose pull `last_sync` records, so that one account's position never serves another.
inline constexpr std::string_view kLastSyncUser = "last_sync_user";

struct PushBatch {
  std::vector<RecordRow> rows;
  std::vector<records::PushRecord> items;  // position for position
};

struct SyncCounts {
  uint64_t pushed = 0;
  uint64_t pulled = 0;
};

records::PushRecord build_push_record(const RecordRow& row, const SyncKey& key);
// Unsynced live rows of every tool but Markdown. Deleted rows stay local: the push has no form
// that tells the service of a deletion, and pushing them would revive them elsewhere.
core::Result<PushBatch> collect_push_records(Store& store, const SyncKey& key);
// Marks pushed row i synced when result i says "updated", names that row and the row has not
// changed since it was collected; then records `last_push`.
void apply_push_results(Store& store, const std::vector<RecordRow>& pushed, const records::PushResp& resp);

// The `since` of the next pull for `user_id`: the last pull's server time, if that pull was this
// account's.
std::optional<std::string> pull_since(Store& store, int64_t user_id);
// Blocking: POST /sync/pull.
core::Result<records::PullResp> pull_records(const ApiSession& session, std::optional<std::string> since);
// Whether a pulled `updated_at` is later than the local one (equal keeps the local row).
bool is_newer(std::string_view pulled, std::string_view local);
// Writes the pulled records that are newer than the local rows; the count of rows written.
// `last_sync` moves on only when no write failed, so a failed record is asked for again.
uint64_t apply_pulled_records(Store& store, const HeldKey& key, const records::PullResp& resp);

// The command: zero counts without a sync key; otherwise push, then pull.
core::async::Task<core::Result<SyncCounts>> sync_now(State& state);

// The `lock` command: forgets the sync key.
void lock_sync_key(State& state);

}  // namespace account
