#pragma once
// The registry of terminal sessions: who owns each one, its state, and the links through which the
// commands reach its task (input queue, stop signal, pending output acknowledgement).
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/async/task.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "records/ssh.hpp"
#include "ssh/errors.hpp"
#include "ssh/signals.hpp"

namespace ssh {

using records::SshSessionState;

// The window a session belongs to: its label and the owner id of that window's lifetime (the same
// pair as the host-key questions').
using WindowOwner = std::pair<std::string, core::Uuid>;

struct SessionInput {
  enum class Kind { Data, Resize };
  Kind kind = Kind::Data;
  std::string bytes;  // Data
  uint32_t cols = 0, rows = 0;  // Resize
  static SessionInput data(std::string b) { return {Kind::Data, std::move(b)}; }
  static SessionInput resize(uint32_t c, uint32_t r) { return {Kind::Resize, {}, c, r}; }
};

inline constexpr size_t kMaxLiveSessions = 10;
inline constexpr size_t kMaxEndedSessions = 100;
inline constexpr size_t kInputQueueRoom = 32;
inline constexpr size_t kMaxInputBytes = 65536;

bool is_final(SshSessionState s);
inline bool terminal_size_ok(uint32_t cols, uint32_t rows) { return cols >= 2 && cols <= 500 && rows >= 1 && rows <= 200; }

// What the registry entry, the commands and the session task share of one session.
class SessionLink {
 public:
  // The session task's one wake-up: stop, input, acknowledgements and engine results poke it.
  const std::shared_ptr<Wakeup>& wakeup() const { return wake_; }

  // Stop signal (task side): raised by a close request or when the entry is dropped.
  bool stop_raised() const { return stop_version_.load() > 0; }

  // Input queue (task side): the next message, if any.
  std::optional<SessionInput> take_input();
  // The task is gone: later senders get Closed, waiting ones are released.
  void close_receiver();
  bool receiver_alive() const;

 private:
  friend class SshSessionRegistry;
  void raise_stop();
  struct RoomAwaiter;

  std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
  std::atomic<uint64_t> stop_version_{0};
  mutable std::mutex mu_;
  std::deque<SessionInput> queue_;
  bool receiver_gone_ = false;
  WaitList senders_;
};

// The one-shot signal of an output message's acknowledgement.
class AckSignal {
 public:
  enum class State { Pending, Fired, Dropped };
  explicit AckSignal(std::shared_ptr<Wakeup> w) : wake_(std::move(w)) {}
  State state() const { return state_.load(); }
  // Task side: nobody waits any more.
  void abandon() { receiver_alive_.store(false); }

 private:
  friend class SshSessionRegistry;
  void settle(State s) {
    State expected = State::Pending;
    if (state_.compare_exchange_strong(expected, s)) wake_->notify();
  }
  std::shared_ptr<Wakeup> wake_;
  std::atomic<State> state_{State::Pending};
  std::atomic<bool> receiver_alive_{true};
};

class SshSessionRegistry {
 public:
  struct Registered {
    core::Uuid id;
    std::shared_ptr<SessionLink> link;
  };

  core::Result<Registered, SshSessionError> register_session(const WindowOwner& owner);
  core::Result<SshSessionState, SshSessionError> ensure_session_owner(const WindowOwner& owner, const core::Uuid& id);
  core::Result<void, SshSessionError> close_session(const WindowOwner& owner, const core::Uuid& id);
  void close_owner_sessions(const WindowOwner& owner);
  core::Result<void, SshSessionError> set_session_state(const WindowOwner& owner, const core::Uuid& id,
                                                        SshSessionState next);
  core::Result<void, SshSessionError> finish_session(const WindowOwner& owner, const core::Uuid& id,
                                                     SshSessionState final_state);
  // A session whose first message could not be delivered and whose task never ran: closed at once.
  void finish_unstarted_session(const core::Uuid& id);
  core::async::Task<core::Result<void, SshSessionError>> send_session_input(WindowOwner owner, core::Uuid id,
                                                                            SessionInput input);
  core::Result<void, SshSessionError> acknowledge_output(const WindowOwner& owner, const core::Uuid& id,
                                                         uint64_t sequence);
  // The task's output step: records the pending acknowledgement of `sequence` when the session is
  // connected and nothing is pending.
  core::Result<std::shared_ptr<AckSignal>, SshSessionError> begin_output(const WindowOwner& owner,
                                                                         const core::Uuid& id, uint64_t sequence);

  size_t live_count();
  size_t size();

 private:
  struct PendingAck {
    uint64_t sequence = 0;
    std::shared_ptr<AckSignal> waiter;
  };
  struct Entry {
    WindowOwner owner;
    SshSessionState state = SshSessionState::Connecting;
    std::shared_ptr<SessionLink> link;
    std::optional<PendingAck> pending_ack;
  };
  struct Table {
    std::map<core::Uuid, Entry> sessions;
    std::deque<core::Uuid> ended;
  };
  static core::Result<Entry*, SshSessionError> lookup(Table& t, const WindowOwner& owner, const core::Uuid& id);
  static void request_close(Entry& e);
  static void record_final(Table& t, const core::Uuid& id, Entry& e, SshSessionState final_state);

  core::Mutex<Table> table_;
};

// Whether the registry's transition table allows `from` -> `to` (a move to the same state counts).
bool transition_allowed(SshSessionState from, SshSessionState to);

}  // namespace ssh
