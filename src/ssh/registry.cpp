/*
 * Keeps a mutex-guarded table from session id to owner, state, a shared SessionLink and at most
 * one pending output acknowledgement, plus a bounded list of ended ids. Every lookup needs the id
 * and the same WindowOwner; state changes pass transition_allowed, and final states go through
 * record_final, which settles the pending acknowledgement and evicts the oldest ended entries.
 * SessionLink carries input from send_session_input to the session task through a queue of
 * kInputQueueRoom slots, and senders that find it full park on a wait list. Taking input, closing
 * the receiver and raising stop each release the parked senders, always after the link mutex is
 * dropped.
 */
#include "ssh/registry.hpp"

namespace ssh {

using S = SshSessionState;

bool is_final(S s) { return s == S::Closed || s == S::Failed; }

// Connecting may go straight to Authenticating without a host question; every non-final state can
// fail, but Closed is reachable only from Connected or Disconnecting.
bool transition_allowed(S from, S to) {
  if (from == to) return true;
  switch (from) {
    case S::Connecting:
      return to == S::AwaitingHostConfirmation || to == S::Authenticating || to == S::Disconnecting || to == S::Failed;
    case S::AwaitingHostConfirmation: return to == S::Authenticating || to == S::Disconnecting || to == S::Failed;
    case S::Authenticating: return to == S::Connected || to == S::Disconnecting || to == S::Failed;
    case S::Connected: return to == S::Disconnecting || to == S::Closed || to == S::Failed;
    case S::Disconnecting: return to == S::Closed || to == S::Failed;
    case S::Closed:
    case S::Failed: return false;
  }
  return false;
}

// ---- link ----

std::optional<SessionInput> SessionLink::take_input() {
  std::optional<SessionInput> out;
  std::vector<std::pair<std::coroutine_handle<>, core::async::Executor*>> ws;
  {
    std::lock_guard g(mu_);
    if (queue_.empty()) return std::nullopt;
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
    // Every parked sender is released when one slot frees; each rechecks the queue in its loop and
    // may park again.
    ws = senders_.take();
  }
  // Resumed after the lock is released, so a resumed sender that locks mu_ again cannot deadlock
  // against this call.
  WaitList::resume(std::move(ws));
  return out;
}

void SessionLink::close_receiver() {
  std::vector<std::pair<std::coroutine_handle<>, core::async::Executor*>> ws;
  {
    std::lock_guard g(mu_);
    receiver_gone_ = true;
    // Undelivered input is dropped; later senders see receiver_gone_ and get Closed.
    queue_.clear();
    ws = senders_.take();
  }
  WaitList::resume(std::move(ws));
}

bool SessionLink::receiver_alive() const {
  std::lock_guard g(mu_);
  return !receiver_gone_;
}

void SessionLink::raise_stop() {
  std::vector<std::pair<std::coroutine_handle<>, core::async::Executor*>> ws;
  {
    std::lock_guard g(mu_);
    // A version counter rather than a flag: stop_raised only asks whether it ever moved, while
    // senders compare it against the value they saw on entry.
    stop_version_.fetch_add(1);
    ws = senders_.take();
  }
  WaitList::resume(std::move(ws));
  wake_->notify();
}

// A sender waits here until the queue, the stop signal or the receiver may have changed.
struct SessionLink::RoomAwaiter {
  SessionLink& link;
  uint64_t stop_seen;
  // Called only with link.mu_ held. A sender blocks only while no new stop was raised, the
  // receiver is alive and the queue holds 32 or more messages.
  bool blocked() const { return link.stop_version_.load() == stop_seen && !link.receiver_gone_ && link.queue_.size() >= kInputQueueRoom; }
  bool await_ready() {
    std::lock_guard g(link.mu_);
    return !blocked();
  }
  bool await_suspend(std::coroutine_handle<> h) {
    std::lock_guard g(link.mu_);
    // Checked again under the lock take_input uses, so a slot freed between await_ready and
    // parking is not missed; false resumes the sender at once.
    if (!blocked()) return false;
    link.senders_.park(h);
    return true;
  }
  void await_resume() {}
};

// ---- registry ----

core::Result<SshSessionRegistry::Entry*, SshSessionError> SshSessionRegistry::lookup(Table& t, const WindowOwner& owner,
                                                                                    const core::Uuid& id) {
  // An unknown id is NotFound; a known id of another window is WrongOwner.
  auto it = t.sessions.find(id);
  if (it == t.sessions.end()) return core::Err{SshSessionError::NotFound};
  if (!(it->second.owner == owner)) return core::Err{SshSessionError::WrongOwner};
  return &it->second;
}

void SshSessionRegistry::request_close(Entry& e) {
  // A second close, or a close after the session ended, does nothing.
  if (is_final(e.state)) return;
  // Every non-final state may move to Disconnecting in the transition table, so this direct write
  // keeps it.
  e.state = S::Disconnecting;
  if (e.pending_ack) {
    // Settling as Dropped wakes a task waiting on the acknowledgement.
    e.pending_ack->waiter->settle(AckSignal::State::Dropped);
    e.pending_ack.reset();
  }
  e.link->raise_stop();
}

void SshSessionRegistry::record_final(Table& t, const core::Uuid& id, Entry& e, S final_state) {
  e.state = final_state;
  if (e.pending_ack) {
    e.pending_ack->waiter->settle(AckSignal::State::Dropped);
    e.pending_ack.reset();
  }
  // Each id ends once, since callers never record a final state twice; with 100 ended ids kept,
  // the 101st evicts the oldest.
  t.ended.push_back(id);
  while (t.ended.size() > kMaxEndedSessions) {
    auto old = t.sessions.find(t.ended.front());
    t.ended.pop_front();
    if (old != t.sessions.end()) {
      // The entry held the sending ends: whoever still holds the other ends sees them gone.
      old->second.link->raise_stop();
      t.sessions.erase(old);
    }
  }
}

core::Result<SshSessionRegistry::Registered, SshSessionError> SshSessionRegistry::register_session(
    const WindowOwner& owner) {
  auto t = table_.lock();
  size_t live = 0;
  // Only non-final entries count against the limit of 10; retained ended entries do not.
  for (const auto& [id, e] : t->sessions) live += is_final(e.state) ? 0 : 1;
  if (live >= kMaxLiveSessions) return core::Err{SshSessionError::LimitReached};
  core::Uuid id = core::Uuid::new_v4();
  auto link = std::make_shared<SessionLink>();
  t->sessions[id] = Entry{owner, S::Connecting, link, std::nullopt};
  return Registered{id, std::move(link)};
}

core::Result<S, SshSessionError> SshSessionRegistry::ensure_session_owner(const WindowOwner& owner,
                                                                         const core::Uuid& id) {
  auto t = table_.lock();
  auto e = lookup(*t, owner, id);
  if (!e) return core::Err{e.error()};
  return (*e)->state;
}

core::Result<void, SshSessionError> SshSessionRegistry::close_session(const WindowOwner& owner, const core::Uuid& id) {
  auto t = table_.lock();
  auto e = lookup(*t, owner, id);
  if (!e) return core::Err{e.error()};
  request_close(**e);
  return {};
}

void SshSessionRegistry::close_owner_sessions(const WindowOwner& owner) {
  auto t = table_.lock();
  for (auto& [id, e] : t->sessions) {
    if (e.owner == owner) request_close(e);
  }
}

core::Result<void, SshSessionError> SshSessionRegistry::set_session_state(const WindowOwner& owner,
                                                                          const core::Uuid& id, S next) {
  auto t = table_.lock();
  auto found = lookup(*t, owner, id);
  if (!found) return core::Err{found.error()};
  Entry& e = **found;
  // Asking for the current state succeeds with no effect, even in a final state, so repeating a
  // finish is harmless.
  if (e.state == next) return {};
  if (!transition_allowed(e.state, next)) return core::Err{SshSessionError::InvalidState};
  if (is_final(next)) {
    record_final(*t, id, e, next);
  } else {
    e.state = next;
  }
  return {};
}

core::Result<void, SshSessionError> SshSessionRegistry::finish_session(const WindowOwner& owner, const core::Uuid& id,
                                                                       S final_state) {
  if (!is_final(final_state)) return core::Err{SshSessionError::InvalidState};
  return set_session_state(owner, id, final_state);
}

// Looks the entry up by id alone, with no owner check, and records Closed directly; the transition
// table has no Connecting to Closed step.
void SshSessionRegistry::finish_unstarted_session(const core::Uuid& id) {
  auto t = table_.lock();
  auto it = t->sessions.find(id);
  if (it == t->sessions.end() || is_final(it->second.state)) return;
  record_final(*t, id, it->second, S::Closed);
}

core::async::Task<core::Result<void, SshSessionError>> SshSessionRegistry::send_session_input(WindowOwner owner,
                                                                                              core::Uuid id,
                                                                                              SessionInput input) {
  std::shared_ptr<SessionLink> link;
  {
    auto t = table_.lock();
    auto found = lookup(*t, owner, id);
    if (!found) co_return core::Err{found.error()};
    Entry& e = **found;
    // A final state reports Closed; Connecting, Authenticating or Disconnecting report
    // InvalidState.
    if (e.state != S::Connected) co_return core::Err{is_final(e.state) ? SshSessionError::Closed : SshSessionError::InvalidState};
    link = e.link;
  }
  // A fresh receiver of the stop signal: only changes from now on count.
  const uint64_t stop_seen = link->stop_version_.load();
  // The table lock is released before this point; from here on only the link's mutex is taken.
  for (;;) {
    {
      std::lock_guard g(link->mu_);
      // The stop signal is looked at first, so a close that has happened wins over free room.
      if (link->stop_version_.load() != stop_seen || link->receiver_gone_) co_return core::Err{SshSessionError::Closed};
      if (link->queue_.size() < kInputQueueRoom) {
        link->queue_.push_back(std::move(input));
        break;
      }
    }
    // Awaited outside mu_; after any wake-up the loop checks stop, receiver and room again.
    co_await SessionLink::RoomAwaiter{*link, stop_seen};
  }
  // Notified only after the message is queued, so the task finds it when it wakes.
  link->wake_->notify();
  co_return core::Result<void, SshSessionError>{};
}

core::Result<void, SshSessionError> SshSessionRegistry::acknowledge_output(const WindowOwner& owner,
                                                                           const core::Uuid& id, uint64_t sequence) {
  auto t = table_.lock();
  auto found = lookup(*t, owner, id);
  if (!found) return core::Err{found.error()};
  Entry& e = **found;
  // No pending acknowledgement, or a different sequence, is AckStale and leaves any pending one in
  // place: pending 7, ack 6 fails.
  if (!e.pending_ack || e.pending_ack->sequence != sequence) return core::Err{SshSessionError::AckStale};
  auto waiter = std::move(e.pending_ack->waiter);
  // Cleared before the receiver check, so an abandoned signal is removed even though AckStale is
  // returned.
  e.pending_ack.reset();
  if (!waiter->receiver_alive_.load()) return core::Err{SshSessionError::AckStale};
  waiter->settle(AckSignal::State::Fired);
  return {};
}

core::Result<std::shared_ptr<AckSignal>, SshSessionError> SshSessionRegistry::begin_output(const WindowOwner& owner,
                                                                                          const core::Uuid& id,
                                                                                          uint64_t sequence) {
  auto t = table_.lock();
  auto found = lookup(*t, owner, id);
  if (!found) return core::Err{found.error()};
  Entry& e = **found;
  if (e.state != S::Connected) return core::Err{SshSessionError::InvalidState};
  if (e.pending_ack) return core::Err{SshSessionError::OutputNotAcknowledged};
  // The signal shares the link's wakeup, so settling it wakes the session task.
  auto signal = std::make_shared<AckSignal>(e.link->wakeup());
  e.pending_ack = PendingAck{sequence, signal};
  return signal;
}

size_t SshSessionRegistry::live_count() {
  auto t = table_.lock();
  size_t n = 0;
  for (const auto& [id, e] : t->sessions) n += is_final(e.state) ? 0 : 1;
  return n;
}

// Includes the retained ended entries, unlike live_count.
size_t SshSessionRegistry::size() { return table_.lock()->sessions.size(); }

}  // namespace ssh
