/*
 * Runs the sync command. It collects unsynced live rows, seals each with the sync key and pushes
 * them, then marks the accepted ones synced. It then pulls records changed since this account's
 * last pull and writes those newer than the local rows. The store lock is taken afresh for each
 * step and is not held across the network calls, which run through core::async::blocking while the
 * coroutine waits. In sync_now the push, when there is anything to push, always comes before the
 * pull.
 */
#include "account/sync.hpp"

#include "core/async/runtime.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace account {

records::PushRecord build_push_record(const RecordRow& row, const SyncKey& key) {
  std::string sealed = encrypt_record_payload(row.data_json, key);
  std::string_view v(sealed);
  // The sealed text is read as the nonce first, kNonceBytes long, then the ciphertext;
  // apply_pulled_records joins them back in that same order before decrypting.
  return {row.tool_id, row.record_id, core::hex_lower(v.substr(kNonceBytes)), core::hex_lower(v.substr(0, kNonceBytes)),
          row.updated_at};
}

core::Result<PushBatch> collect_push_records(Store& store, const SyncKey& key) {
  auto rows = unsynced_records(store);
  if (!rows) return core::err(rows.error());
  PushBatch batch;
  for (auto& row : *rows) {
    if (row.tool_id == "markdown" || row.deleted) continue;
    batch.items.push_back(build_push_record(row, key));
    // Rows and items grow together, so index i of one matches index i of the other in
    // apply_push_results.
    batch.rows.push_back(std::move(row));
  }
  return batch;
}

void apply_push_results(Store& store, const std::vector<RecordRow>& pushed, const records::PushResp& resp) {
  // One transaction for the whole walk: one disk sync instead of one per row.
  auto tx = Transaction::begin(store);
  // Results are paired with rows by position only; anything past the shorter list stays unsynced.
  for (size_t i = 0; i < resp.results.size() && i < pushed.size(); ++i) {
    const auto& result = resp.results[i];
    const auto& row = pushed[i];
    if (result.status != "updated" || result.record_id != row.record_id) continue;
    // A row saved again while the push was in flight keeps its newer change unsynced.
    auto now = get_record(store, row.tool_id, row.record_id);
    // Suppose a row was collected with updated_at T1 and saved again at T2 during the push. The
    // stored T2 differs from T1, so the row is skipped. A failed read or a vanished row is skipped
    // as well.
    if (!now || !now->has_value() || (*now)->updated_at != row.updated_at || (*now)->deleted != row.deleted) continue;
    (void)mark_record_synced(store, row.tool_id, row.record_id);
  }
  (void)set_meta(store, kLastPush, resp.server_time);
  // If begin failed, the writes above ran without a transaction, each committing on its own.
  if (tx) (void)tx->commit();
}

std::optional<std::string> pull_since(Store& store, int64_t user_id) {
  auto owner = get_meta(store, kLastSyncUser);
  // A read error, a missing owner or another account's id all give no `since`, which asks for a
  // full pull.
  if (!owner || !owner->has_value() || **owner != std::to_string(user_id)) return std::nullopt;
  auto since = get_meta(store, kLastSync);
  if (!since || !since->has_value()) return std::nullopt;
  return **since;
}

core::Result<records::PullResp> pull_records(const ApiSession& session, std::optional<std::string> since) {
  auto r = send_request(endpoints::pull, session, "", core::json::to_text(records::PullReq{std::move(since)}));
  if (!r) return core::err(r.error());
  if (!is_success(r->status)) return core::err(status_failure(endpoints::pull, r->status));
  return decode_body<records::PullResp>(*r);
}

// The instants when both times read as RFC 3339 ("…Z" from the service and "….123+00:00" of
// ours sort wrongly as bytes); byte order, a prefix smaller, only when one does not.
bool is_newer(std::string_view pulled, std::string_view local) {
  auto p = core::parse_rfc3339(pulled);
  auto l = core::parse_rfc3339(local);
  // Only when both sides parse are instants compared; otherwise the raw bytes decide.
  if (p && l) return *p > *l;
  return pulled > local;
}

uint64_t apply_pulled_records(Store& store, const HeldKey& key, const records::PullResp& resp) {
  uint64_t written = 0;
  bool write_failed = false;
  // One transaction: one disk sync, and `last_sync` is kept only together with the rows.
  auto tx = Transaction::begin(store);
  for (const auto& rec : resp.records) {
    if (rec.tool_id == "markdown") continue;
    auto nonce = core::hex_decode(rec.nonce);
    if (!nonce) continue;
    auto ciphertext = core::hex_decode(rec.ciphertext);
    if (!ciphertext) continue;
    auto payload = decrypt_record_payload(*nonce + *ciphertext, key.key);
    if (!payload) continue;
    // Text that is not UTF-8 did not come from a client of ours; it must not replace local data.
    if (!core::text::is_valid_utf8(*payload)) continue;
    auto local = get_record(store, rec.tool_id, rec.record_id);
    if (!local) {
      // A failed read also sets write_failed, so `last_sync` stays put and the record is pulled
      // again next time.
      write_failed = true;  // unknown local state: never overwrite it blindly
      continue;
    }
    if (local->has_value() && !is_newer(rec.updated_at, (*local)->updated_at)) continue;
    // A pulled row matches the service, so it is stored as synced; any `deleted_at` makes it a
    // soft-deleted row.
    RecordRow row{rec.tool_id, rec.record_id, std::move(*payload), rec.updated_at, true, rec.deleted_at.has_value()};
    if (!upsert_record(store, row)) {
      write_failed = true;
      continue;
    }
    ++written;
  }
  // `last_sync_user` is written only after `last_sync` was written, so the two keys name the same
  // pull.
  if (!write_failed && set_meta(store, kLastSync, resp.server_time)) {
    (void)set_meta(store, kLastSyncUser, std::to_string(key.user_id));
  }
  // A failed commit rolls every row back, so none counts as written.
  if (tx && !tx->commit()) return 0;
  return written;
}

core::async::Task<core::Result<SyncCounts>> sync_now(State& state) {
  // The key is copied out under the lock, so the lock is released before any await.
  std::optional<HeldKey> key = *state.sync_key.lock();
  if (!key) co_return SyncCounts{};
  auto& rt = core::async::shared_runtime();

  auto batch = collect_push_records(*state.local_store.lock(), key->key);
  if (!batch) co_return core::err(batch.error());
  SyncCounts counts;
  if (!batch->items.empty()) {
    ApiSession session = state.cloud_session.lock()->clone();
    std::string body = core::json::to_text(records::PushReq{std::move(batch->items)});
    auto r = co_await core::async::blocking(rt, [&] { return send_request(endpoints::push, session, "", std::move(body)); });
    if (!r) co_return core::err(r.error());
    if (!is_success(r->status)) co_return core::err(status_failure(endpoints::push, r->status));
    auto resp = decode_body<records::PushResp>(*r);
    if (!resp) co_return core::err(resp.error());
    apply_push_results(*state.local_store.lock(), batch->rows, *resp);
    // This counts every row sent, including those apply_push_results left unsynced.
    counts.pushed = batch->rows.size();
  }

  std::optional<std::string> since = pull_since(*state.local_store.lock(), key->user_id);
  ApiSession session = state.cloud_session.lock()->clone();
  auto pulled = co_await core::async::blocking(rt, [&] { return pull_records(session, std::move(since)); });
  if (!pulled) co_return core::err(pulled.error());
  counts.pulled = apply_pulled_records(*state.local_store.lock(), *key, *pulled);
  co_return counts;
}

// After this, sync_now returns zero counts until a key is held again.
void lock_sync_key(State& state) { state.sync_key.lock()->reset(); }

}  // namespace account
