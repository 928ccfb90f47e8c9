/*
 * Carries host-key questions from a check to the SSH window and back. check_host_key reads the
 * known-hosts file under a per-host lock. For an absent key it opens an entry in the store's
 * PendingDecisions table, publishes the challenge and waits on a shared DecisionSlot. One event
 * settles the slot: resolve (an answer from the window), cancel_window or cancel_session (a
 * withdrawal), or the timer that wait starts. After that, later settle calls do nothing. The
 * DecisionWait held by the check takes the table entry out when it is destroyed, and marks the
 * slot so nothing settles it afterwards.
 */
#include "ssh/decisions.hpp"

#include <coroutine>
#include <vector>

#include "core/async/runtime.hpp"
#include "ssh/connections.hpp"

namespace ssh {

namespace detail {

// One question's hand-over point: the first of answer, withdrawal and time-out settles it.
struct DecisionSlot {
  using Outcome = DecisionWait::Outcome;
  // Guards every field below; settle, the awaiter and ~DecisionWait each lock it.
  std::mutex mu;
  // Set at most once; once it is set, every later settle call returns false.
  std::optional<Outcome> outcome;
  HostKeyDecision decision = HostKeyDecision::Reject;
  // Cleared by ~DecisionWait, so an answer that arrives after the check has ended reports failure
  // to whoever resolved it.
  bool waiting_side_alive = true;
  std::coroutine_handle<> waiter;
  // The executor the coroutine suspended on, so settle resumes it there rather than on the
  // settling thread.
  core::async::Executor* waiter_ex = nullptr;

  // False when the question was already settled or nobody waits for it any more.
  bool settle(Outcome o, HostKeyDecision d = HostKeyDecision::Reject) {
    std::unique_lock lock(mu);
    if (outcome || !waiting_side_alive) return false;
    outcome = o;
    decision = d;
    // The handle is taken and the lock released before resuming, because the resumed coroutine's
    // await_resume locks mu again.
    auto h = std::exchange(waiter, {});
    auto* ex = waiter_ex;
    lock.unlock();
    if (h) core::async::resume_on(ex, h);
    return true;
  }

  struct Awaiter {
    DecisionSlot& s;
    bool await_ready() {
      std::lock_guard g(s.mu);
      // If an outcome is already set, for example an answer that came before wait ran, the
      // coroutine does not suspend.
      return s.outcome.has_value();
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard g(s.mu);
      // Checked again under the lock: without it, a settle between await_ready and here would find
      // no waiter and the coroutine would never resume.
      if (s.outcome) return false;
      s.waiter = h;
      s.waiter_ex = core::async::current_executor();
      return true;
    }
    DecisionWait::Result await_resume() {
      std::lock_guard g(s.mu);
      // Only reached once settle has set outcome, so the dereference always has a value.
      return {*s.outcome, s.decision};
    }
  };
};

}  // namespace detail

std::optional<HostKeyDecision> host_key_decision_from_name(std::string_view name) {
  if (name == "once") return HostKeyDecision::Once;
  if (name == "save") return HostKeyDecision::Save;
  if (name == "reject") return HostKeyDecision::Reject;
  return std::nullopt;
}

// ---- DecisionWait ----

DecisionWait::DecisionWait(PendingDecisions* table, core::Uuid id, std::shared_ptr<detail::DecisionSlot> slot)
    : table_(table), id_(id), slot_(std::move(slot)) {}

DecisionWait::DecisionWait(DecisionWait&& o) noexcept
    : table_(std::exchange(o.table_, nullptr)), id_(o.id_), slot_(std::move(o.slot_)) {}

DecisionWait::~DecisionWait() {
  if (!table_) return;
  {
    std::lock_guard g(slot_->mu);
    // Marked before the entry is removed, so a resolve that already took the slot gets false from
    // settle and reports UnknownChallenge.
    slot_->waiting_side_alive = false;
  }
  table_->discard(id_);
}

core::async::Task<DecisionWait::Result> DecisionWait::wait(std::chrono::nanoseconds timeout,
                                                           core::async::Runtime* timers) {
  auto& rt = timers ? *timers : core::async::shared_runtime();
  // The timer holds the slot only; it settles nothing once an answer or a withdrawal came first.
  rt.after(timeout, [slot = slot_] { slot->settle(Outcome::TimedOut); });
  co_return co_await detail::DecisionSlot::Awaiter{*slot_};
}

// ---- PendingDecisions ----

PendingDecisions::PendingDecisions() = default;
PendingDecisions::~PendingDecisions() = default;

DecisionWait PendingDecisions::open(const core::Uuid& challenge_id, WindowOwner owner, const core::Uuid& session_id) {
  auto slot = std::make_shared<detail::DecisionSlot>();
  std::lock_guard g(mu_);
  // An id already in the table is overwritten; check_host_key passes a fresh new_v4 id for each
  // question.
  entries_[challenge_id] = Entry{slot, std::move(owner), session_id};
  return DecisionWait(this, challenge_id, std::move(slot));
}

core::Result<void, KnownHostsError> PendingDecisions::resolve(const WindowOwner& owner, const core::Uuid& challenge_id,
                                                              HostKeyDecision decision) {
  std::shared_ptr<detail::DecisionSlot> slot;
  {
    std::lock_guard g(mu_);
    auto it = entries_.find(challenge_id);
    if (it == entries_.end()) return core::Err{KnownHostsError{KnownHostsError::UnknownChallenge, {}, {}}};
    // The owner is checked before the entry is erased, so an answer from the wrong window leaves
    // the question open for the right one.
    if (it->second.owner != owner) return core::Err{KnownHostsError{KnownHostsError::WrongOwner, {}, {}}};
    slot = std::move(it->second.slot);
    entries_.erase(it);
  }
  // The timer may have settled the slot already, or its waiter may be gone; the entry is removed
  // either way and the caller sees UnknownChallenge.
  if (!slot->settle(DecisionWait::Outcome::Decided, decision)) {
    return core::Err{KnownHostsError{KnownHostsError::UnknownChallenge, {}, {}}};
  }
  return {};
}

namespace {
template <class Pred>
std::vector<std::shared_ptr<detail::DecisionSlot>> take_if(std::mutex& mu, auto& entries, Pred pred) {
  std::vector<std::shared_ptr<detail::DecisionSlot>> taken;
  std::lock_guard g(mu);
  for (auto it = entries.begin(); it != entries.end();) {
    if (pred(it->second)) {
      taken.push_back(std::move(it->second.slot));
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}
}  // namespace

void PendingDecisions::cancel_window(const WindowOwner& owner) {
  // Settled outside the table's lock: a waiter may resume at once and discard its entry.
  for (auto& slot : take_if(mu_, entries_, [&](const Entry& e) { return e.owner == owner; })) {
    slot->settle(DecisionWait::Outcome::Canceled);
  }
}

void PendingDecisions::cancel_session(const core::Uuid& session_id) {
  // Same order as cancel_window: collect under the table's lock, then settle outside it.
  for (auto& slot : take_if(mu_, entries_, [&](const Entry& e) { return e.session_id == session_id; })) {
    slot->settle(DecisionWait::Outcome::Canceled);
  }
}

void PendingDecisions::discard(const core::Uuid& challenge_id) {
  std::lock_guard g(mu_);
  // Does nothing when resolve or a cancel has already removed the entry.
  entries_.erase(challenge_id);
}

size_t PendingDecisions::size() {
  std::lock_guard g(mu_);
  return entries_.size();
}

// ---- the store's names ----

core::Result<void, KnownHostsError> resolve_decision(KnownHostsStore& store, const WindowOwner& owner,
                                                     const core::Uuid& challenge_id, HostKeyDecision decision) {
  return store.decisions().resolve(owner, challenge_id, decision);
}

void cancel_window_challenges(KnownHostsStore& store, const WindowOwner& owner) {
  store.decisions().cancel_window(owner);
}

core::Result<void, core::CommandError> decide_host_key(KnownHostsStore& store, const WindowOwner& owner,
                                                       std::string_view challenge_id, std::string_view decision) {
  // Challenge ids use the connection id's UUID parsing and therefore its error text.
  auto id = parse_connection_id(challenge_id);
  if (!id) return core::Err{id.error()};
  auto d = host_key_decision_from_name(decision);
  if (!d) return core::Err{config_error("无效的主机密钥决定")};
  if (auto r = resolve_decision(store, owner, *id, *d); !r) {
    return core::Err{known_hosts_error_to_command_error(r.error())};
  }
  return {};
}

// ---- the check ----

namespace {

core::Err<KnownHostsError> failure(KnownHostsError::Kind k) { return core::Err{KnownHostsError{k, {}, {}}}; }

// "save": under the file lock, read the file again and append the key unless the host and port
// got one meanwhile.
core::async::Task<core::Result<void, KnownHostsError>> save_entry(KnownHostsStore& store, const HostKeyEntry& entry) {
  // Taken while check_host_key still holds the host lock, so the locks are always taken host lock
  // first, then file lock.
  auto file = co_await store.file_lock().lock();
  auto entries = load_known_hosts(store.path());
  if (!entries) co_return core::Err{entries.error()};
  auto lookup = lookup_host_key(*entries, entry.host, entry.port, entry.algorithm, entry.key);
  if (!lookup) co_return core::Err{lookup.error()};
  // Another check may have saved the same key meanwhile; that counts as success and nothing is
  // written.
  if (lookup->kind == HostKeyLookup::Match) co_return core::Result<void, KnownHostsError>{};
  if (lookup->kind == HostKeyLookup::Changed) {
    co_return core::Err{KnownHostsError::changed(lookup->old_fingerprint_sha256, lookup->new_fingerprint_sha256)};
  }
  // Appended to the freshly read list, not to the one checked earlier, so entries written
  // meanwhile by others are kept.
  entries->push_back(entry);
  co_return save_known_hosts(store.path(), *entries);
}

}  // namespace

core::async::Task<core::Result<void, KnownHostsError>> check_host_key(const HostKeyCheck& check, std::string algorithm,
                                                                       std::string key_blob) {
  using R = core::Result<void, KnownHostsError>;
  auto entry = observe_host_key(check.host, check.port, algorithm, key_blob);
  if (!entry) co_return core::Err{entry.error()};
  KnownHostsStore& store = *check.store;
  auto host_lock = store.host_lock_for(entry->host, entry->port);
  // Held until the task ends, across the question, so a second check for the same host and port
  // waits and then reads the file a "save" answer may have updated.
  auto held = co_await host_lock->lock();

  auto entries = load_known_hosts(store.path());
  if (!entries) co_return core::Err{entries.error()};
  auto lookup = lookup_host_key(*entries, entry->host, entry->port, entry->algorithm, entry->key);
  if (!lookup) co_return core::Err{lookup.error()};
  if (lookup->kind == HostKeyLookup::Match) co_return R{};
  if (lookup->kind == HostKeyLookup::Changed) {
    co_return core::Err{KnownHostsError::changed(lookup->old_fingerprint_sha256, lookup->new_fingerprint_sha256)};
  }

  records::HostKeyChallenge challenge{core::Uuid::new_v4(), check.session_id, entry->host,
                                      entry->port,           entry->algorithm, entry->fingerprint_sha256};
  // Opened before publishing, so an answer that comes as soon as the window shows the challenge
  // finds its entry.
  DecisionWait wait = store.decisions().open(challenge.challenge_id, check.owner, check.session_id);
  // If publishing fails, wait's destructor removes the entry just opened.
  if (auto shown = co_await check.publish(challenge); !shown) co_return core::Err{shown.error()};
  // A null timer_runtime makes wait fall back to the shared runtime.
  auto answer = co_await wait.wait(store.decision_timeout, store.timer_runtime);
  switch (answer.outcome) {
    case DecisionWait::Outcome::TimedOut: co_return failure(KnownHostsError::DecisionTimeout);
    case DecisionWait::Outcome::Canceled: co_return failure(KnownHostsError::DecisionCanceled);
    case DecisionWait::Outcome::Decided: break;
  }
  switch (answer.decision) {
    case HostKeyDecision::Reject: co_return failure(KnownHostsError::Rejected);
    case HostKeyDecision::Once: co_return R{};
    case HostKeyDecision::Save: co_return co_await save_entry(store, *entry);
  }
  // Not reached for the three declared decisions; it only covers a value outside the enum.
  co_return R{};
}

}  // namespace ssh
