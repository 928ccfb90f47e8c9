/*
 * Keeps registered local selections in a map keyed by a fresh random id, and reads or writes that
 * map only under the table's own async lock. Age comes from an injectable steady clock, so a test
 * can move time without waiting. Expired entries are dropped lazily: a registration purges them
 * all, and a take removes the one it finds expired.
 */
#include "ssh/transfer/selections.hpp"

#include <utility>

namespace ssh::transfer {

namespace {

using K = TransferError::Kind;

bool same_owner(const LocalSelection& s, const WindowOwner& owner) {
  // Both label and id must match, so the same id under another label counts as another owner.
  return s.owner_label == owner.first && s.owner_id == owner.second;
}

}  // namespace

SelectionTable::SelectionTable() : SelectionTable([] { return std::chrono::steady_clock::now(); }) {}

SelectionTable::SelectionTable(SelectionClock clock) : clock_(std::move(clock)) {}

bool SelectionTable::expired(const LocalSelection& s) const {
  // Age is truncated to whole seconds: an entry 299.9 s old counts as 299 s and is live, while one
  // exactly 300 s old is expired.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_() - s.registered_at) >= kSelectionLifetime;
}

void SelectionTable::purge_expired_selections() {
  std::erase_if(entries_, [this](const auto& e) { return expired(e.second); });
}

core::async::Task<core::Result<core::Uuid, TransferError>> SelectionTable::register_local_selection(
    LocalSelectionKind kind, WindowOwner owner, core::Uuid session_id) {
  if (const auto* up = std::get_if<UploadPaths>(&kind)) {
    // Only upload selections are bounded, to between 1 and 100 paths, and this check runs before
    // the lock is taken; a download folder has no such check.
    if (up->paths.empty() || up->paths.size() > kMaxSelectionPaths) {
      co_return core::Err{TransferError::of(K::BatchLimit)};
    }
  }
  auto held = co_await lock_.lock();
  purge_expired_selections();
  // The limit counts only unexpired entries, because the purge runs first under the same hold.
  if (entries_.size() >= kMaxLiveSelections) co_return core::Err{TransferError::of(K::SelectionLimit)};
  core::Uuid id = core::Uuid::new_v4();
  entries_[id] = LocalSelection{std::move(owner.first), owner.second, std::move(kind), clock_(), session_id};
  co_return id;
}

core::async::Task<core::Result<LocalSelection, TransferError>> SelectionTable::take(WindowOwner owner,
                                                                                    core::Uuid session_id,
                                                                                    core::Uuid id) {
  auto held = co_await lock_.lock();
  auto it = entries_.find(id);
  if (it == entries_.end()) co_return core::Err{TransferError::of(K::SelectionGone)};
  if (expired(it->second)) {
    entries_.erase(it);
    co_return core::Err{TransferError::of(K::SelectionGone)};
  }
  // A wrong owner is reported ahead of a wrong session; neither refusal removes the entry, so the
  // right caller can still take it.
  if (!same_owner(it->second, owner)) co_return core::Err{TransferError::of(K::SelectionWrongOwner)};
  if (it->second.session_id != session_id) co_return core::Err{TransferError::of(K::SelectionWrongSession)};
  // The entry is moved out and then erased, so one selection is handed out at most once.
  LocalSelection out = std::move(it->second);
  entries_.erase(it);
  co_return out;
}

core::async::Task<void> SelectionTable::discard_owner_selections(WindowOwner owner) {
  auto held = co_await lock_.lock();
  std::erase_if(entries_, [&](const auto& e) { return same_owner(e.second, owner); });
}

}  // namespace ssh::transfer
