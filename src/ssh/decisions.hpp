#pragma once
// Questions to the SSH window about host keys not yet trusted: the table of open questions, the
// delivery of an answer to the waiting check, withdrawing a window's (or a session's) questions,
// and the host-key check that asks them.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async/task.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "records/ssh.hpp"
#include "ssh/known_hosts.hpp"

namespace ssh {

// A window label and the owner id of that window's current lifetime (the same pair as the
// application state's). Two owners are equal when both parts are.
using WindowOwner = std::pair<std::string, core::Uuid>;

enum class HostKeyDecision { Once, Save, Reject };
// "once", "save" or "reject", exactly; anything else is none.
std::optional<HostKeyDecision> host_key_decision_from_name(std::string_view name);

namespace detail {
struct DecisionSlot;
}

// The waiting end of one open question. Destroying it (the check ended, or was abandoned) takes
// the question out of the table.
class DecisionWait {
 public:
  enum class Outcome { Decided, Canceled, TimedOut };
  struct Result {
    Outcome outcome;
    HostKeyDecision decision = HostKeyDecision::Reject;  // Decided only
  };

  DecisionWait(DecisionWait&&) noexcept;
  DecisionWait& operator=(DecisionWait&&) = delete;
  ~DecisionWait();

  const core::Uuid& challenge_id() const { return id_; }
  // Waits for the first of: the answer, the question being withdrawn, `timeout` from now. An
  // answer that has arrived wins over a timer that has just run out. Once only.
  core::async::Task<Result> wait(std::chrono::nanoseconds timeout, core::async::Runtime* timers = nullptr);

 private:
  friend class PendingDecisions;
  DecisionWait(PendingDecisions* table, core::Uuid id, std::shared_ptr<detail::DecisionSlot> slot);
  PendingDecisions* table_;
  core::Uuid id_;
  std::shared_ptr<detail::DecisionSlot> slot_;
};

// The open questions by challenge id, under one plain mutex held for single map operations.
class PendingDecisions {
 public:
  PendingDecisions();
  ~PendingDecisions();

  // Opens a question under `challenge_id` for `owner`'s window and `session_id`.
  DecisionWait open(const core::Uuid& challenge_id, WindowOwner owner, const core::Uuid& session_id);
  // Delivers one answer: UnknownChallenge (none open, or its check no longer waits), WrongOwner
  // (another label or owner id; the question stays open).
  core::Result<void, KnownHostsError> resolve(const WindowOwner& owner, const core::Uuid& challenge_id,
                                              HostKeyDecision decision);
  // Withdraws every question of the owner; their checks end with DecisionCanceled at once.
  void cancel_window(const WindowOwner& owner);
  // The same for one session's questions (a session asked to close while it waits).
  void cancel_session(const core::Uuid& session_id);
  // Removes one question if it is still open.
  void discard(const core::Uuid& challenge_id);
  size_t size();

 private:
  struct Entry {
    std::shared_ptr<detail::DecisionSlot> slot;
    WindowOwner owner;
    core::Uuid session_id;
  };
  std::mutex mu_;
  std::map<core::Uuid, Entry> entries_;
};

// The store's table, by the names the window clean-up and the command use.
core::Result<void, KnownHostsError> resolve_decision(KnownHostsStore& store, const WindowOwner& owner,
                                                     const core::Uuid& challenge_id, HostKeyDecision decision);
void cancel_window_challenges(KnownHostsStore& store, const WindowOwner& owner);

// ssh_decide_host_key's body after the window check: the challenge id, the decision text, then
// the delivery. All failures are the command's error.
core::Result<void, core::CommandError> decide_host_key(KnownHostsStore& store, const WindowOwner& owner,
                                                       std::string_view challenge_id, std::string_view decision);

// Shows the question to the session's window (moves the session to awaiting_host_confirmation and
// sends the host_challenge message); PublisherClosed when it cannot.
using PublishHostChallenge =
    std::function<core::async::Task<core::Result<void, KnownHostsError>>(const records::HostKeyChallenge&)>;

struct HostKeyCheck {
  std::shared_ptr<KnownHostsStore> store;
  WindowOwner owner;
  core::Uuid session_id;
  std::string host;  // the connection's host as saved
  uint16_t port = 0;
  PublishHostChallenge publish;
};

// The check of a presented key at the first key exchange: observe, hold the host lock, read the
// file, then Match accepts, Changed fails at once (never a question), Absent asks: "once"
// accepts, "save" stores the key (under the file lock, re-reading the file) and accepts, "reject"
// is Rejected, a withdrawn question DecisionCanceled, no answer in the store's decision_timeout
// DecisionTimeout. Success means accept. `algorithm` is the key type name. `check` must outlive
// the task. A session that stops meanwhile withdraws its question with cancel_session (the check
// then ends at once with DecisionCanceled) rather than destroying the waiting task.
core::async::Task<core::Result<void, KnownHostsError>> check_host_key(const HostKeyCheck& check,
                                                                       std::string algorithm, std::string key_blob);

}  // namespace ssh
