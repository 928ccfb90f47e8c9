/*
 * Runs one terminal session as a coroutine, from connect to teardown. run() waits on engine
 * callbacks by parking their results in slots tied to one shared wakeup, and every wait also
 * watches the link's stop signal, so a stop can end the session at any step. Every ending path
 * reports through the registry and event sink as either closed or failed, and fail_session turns a
 * failure into closed when the session was already disconnecting. Once the shell is open,
 * terminal() serves stop, input, write results and channel output, one per pass, and passes on the
 * next output only after the window acknowledges the previous one.
 */
#include "ssh/session_task.hpp"

#include <atomic>
#include <random>

#include "core/async/runtime.hpp"
#include "core/random.hpp"
#include "ssh/decisions.hpp"
#include "ssh/engine.hpp"

namespace ssh {

namespace {

using core::async::Task;
using S = SshSessionState;
using records::SshSessionEvent;

// Reason strings handed to the connection's disconnect, chosen by how the session ended.
constexpr const char* kSessionClosed = "Session closed";
constexpr const char* kAuthenticationFailed = "Authentication failed";
constexpr const char* kPtyRejected = "PTY rejected";

// A random bit from a per-thread generator seeded once from core::random_bytes; each thread has
// its own engine, so no lock is needed.
bool coin() {
  thread_local std::minstd_rand rng([] {
    uint32_t seed = 0;
    core::random_bytes(&seed, sizeof seed);
    return seed;
  }());
  return (rng() & 1) != 0;
}
// An index in [0, n) from its own per-thread generator; n must not be zero, since the modulo would
// then divide by zero.
unsigned pick(unsigned n) {
  thread_local std::minstd_rand rng([] {
    uint32_t seed = 0;
    core::random_bytes(&seed, sizeof seed);
    return seed;
  }());
  return static_cast<unsigned>(rng() % n);
}

// Opens the session's SFTP side and registers it, unless the session ended meanwhile.
Task<void> start_sftp(std::shared_ptr<engine::Connection> conn, std::shared_ptr<sftp::SftpSessions> table,
                      WindowOwner owner, core::Uuid session_id, std::shared_ptr<sftp::SftpSetup> setup) {
  // When opening fails, nothing is registered and the task just ends.
  auto state = co_await sftp::open_sftp_session(std::move(conn), core::async::shared_runtime(), setup);
  if (!state) co_return;
  table->insert(session_id, sftp::SftpHandle{owner.first, owner.second, std::move(*state)});
  // The teardown abandons the set-up before it removes the entry, so one of the two removes it.
  if (setup->abandoned()) table->remove(session_id);
}

// Waits for `ready` or the stop signal, looking at the two in random order at every wake-up.
// False when the stop signal came first.
template <class F>
Task<bool> until_ready_or_stop(SessionLink& link, F ready) {
  // Because the order is random, when stop and ready both hold at one wake-up each wins half the
  // time, instead of one always shadowing the other. The loop looks again only after the link's
  // wakeup fires.
  for (;;) {
    const bool stop_first = coin();
    if (stop_first && link.stop_raised()) co_return false;
    if (ready()) co_return true;
    if (!stop_first && link.stop_raised()) co_return false;
    co_await link.wakeup()->wait();
  }
}

// The question about an unknown host key goes to the session's window.
PublishHostChallenge host_challenge_publisher(std::shared_ptr<SshSessionRegistry> sessions, WindowOwner owner,
                                              core::Uuid id, std::shared_ptr<EventSink> events,
                                              EventCounter sequence) {
  // The lambda copies the registry, sink and counter pointers, so it can run after this function
  // returns. The registry is moved to AwaitingHostConfirmation before the challenge is sent; a
  // refused state change and a failed send both come back as PublisherClosed.
  return [=](const records::HostKeyChallenge& challenge) -> Task<core::Result<void, KnownHostsError>> {
    const KnownHostsError closed{KnownHostsError::PublisherClosed};
    if (!sessions->set_session_state(owner, id, S::AwaitingHostConfirmation)) co_return core::Err{closed};
    auto sent = send_session_event(*events, sequence, id, SshSessionEvent::HostChallenge{challenge});
    if (!sent) co_return core::Err{closed};
    co_return core::Result<void, KnownHostsError>{};
  };
}

// Runs the host key check to its end and then answers the engine once: no error when the key is
// accepted, otherwise the check's error wrapped as a host error.
Task<void> check_and_answer(HostKeyCheck check, engine::ServerKey key,
                            std::function<void(std::optional<SshConnectError>)> done) {
  auto r = co_await check_host_key(check, std::move(key.algorithm), std::move(key.blob));
  done(r ? std::nullopt : std::optional<SshConnectError>(SshConnectError::host(r.error())));
}

// How the terminal loop ended: Closed leads to the closed report, Failed to the disconnected
// failure report.
enum class Outcome { Closed, Failed };

// Per-session state, owned through a shared_ptr held by drive_session so that it outlives every
// suspension of run().
struct Session {
  // The link's wakeup is shared by every slot and by the channel, so any of them can rouse the
  // single waiting loop.
  explicit Session(SessionTaskInput input) : in(std::move(input)), wake(in.link->wakeup()) {}
  SessionTaskInput in;
  std::shared_ptr<Wakeup> wake;
  // The input being written or applied, and where its result arrives.
  bool applying = false;
  // Set from the channel's completion callback, which holds its own copy of this pointer.
  std::shared_ptr<engine::Slot<bool>> applied = std::make_shared<engine::Slot<bool>>(wake);

  // closed, failed and publish forward this session's id, owner, sink and counter to the free
  // functions further down.
  void closed() { finish_session_closed(*in.sessions, in.owner, *in.events, in.sequence, in.session_id); }
  void failed(const SshConnectError& e) {
    fail_session(*in.sessions, in.owner, *in.events, in.sequence, e, in.session_id);
  }
  core::Result<void, core::CommandError> publish(S state) {
    return publish_session_state(*in.sessions, in.owner, in.session_id, *in.events, in.sequence, state);
  }

  // One data message of the shell as one `output` message, then the wait for its acknowledgement.
  Task<std::optional<Outcome>> output(std::string bytes) {
    // The counter is bumped first and its new value used: a counter at 7 gives this message 8, so
    // sends that share the counter never reuse a sequence.
    const uint64_t sequence = in.sequence->fetch_add(1) + 1;
    // The acknowledgement signal is registered before the send, so a fast acknowledgement has
    // somewhere to land; a refusal means the session is gone.
    auto ack = in.sessions->begin_output(in.owner, in.session_id, sequence);
    if (!ack) co_return Outcome::Closed;
    auto signal = *ack;
    auto text = records::serialize_session_event({in.session_id, sequence, SshSessionEvent::Output{std::move(bytes)}});
    // A message that cannot be serialized or sent closes the session in the registry, since the
    // window will never acknowledge it.
    if (!text || !in.events->send(std::move(*text))) {
      signal->abandon();
      (void)in.sessions->close_session(in.owner, in.session_id);
      co_return Outcome::Closed;
    }
    // Waits until the signal leaves Pending; a raised stop ends the wait early.
    bool answered = co_await until_ready_or_stop(*in.link, [&] { return signal->state() != AckSignal::State::Pending; });
    // The signal is abandoned on every path out of the wait, answered or not.
    signal->abandon();
    // Only Fired counts; any other settled state, or a stop, closes the session.
    if (!answered || signal->state() != AckSignal::State::Fired) co_return Outcome::Closed;
    co_return std::nullopt;
  }

  // Starts writing one input (or applying one size) without waiting for it: a paste that waits for
  // the server's window must not hold up the reading of output, or an echoing shell that waits for
  // us to read would never take the rest of the paste. The result comes back in `applied`.
  std::optional<Outcome> apply(engine::Channel& channel, SessionInput input) {
    // The flag is set before the size check, so an invalid size ends the loop with Failed without
    // another input being taken first.
    applying = true;
    auto done = applied;
    if (input.kind == SessionInput::Kind::Resize) {
      if (!terminal_size_ok(input.cols, input.rows)) return Outcome::Failed;
      // Both callbacks capture `done`, a copy of the slot pointer, so a late completion still
      // writes into a live slot.
      channel.resize(input.cols, input.rows, [done](bool ok) { done->set(ok); });
    } else {
      channel.write(std::move(input.bytes), [done](bool ok) { done->set(ok); });
    }
    return std::nullopt;
  }

  // The terminal loop: one source served per pass, the first ready one from a random start. The
  // next input is taken only once the previous one is through, so bytes reach the shell in order.
  Task<Outcome> terminal(engine::Channel& channel) {
    for (;;) {
      // The random start keeps a busy source, such as a flood of output, from always going first
      // and starving the others; each pass serves at most one source.
      const unsigned start = pick(4);
      bool served = false;
      for (unsigned k = 0; k < 4 && !served; ++k) {
        // The four sources are: 0 the stop signal, 1 the next input, 2 the result of the input in
        // flight, 3 channel output.
        switch ((start + k) % 4) {
          case 0:
            if (in.link->stop_raised()) co_return Outcome::Closed;
            break;
          case 1:
            // An input is taken only while none is in flight, which keeps writes and resizes in
            // queue order.
            if (!applying) {
              if (auto input = in.link->take_input()) {
                served = true;
                if (auto end = apply(channel, std::move(*input))) co_return *end;
              }
            }
            break;
          case 2:
            // A result is taken only while an input is in flight; false (a refused write or
            // resize) fails the session.
            if (auto ok = applying ? applied->take() : std::nullopt) {
              served = true;
              applying = false;
              if (!*ok) co_return Outcome::Failed;
            }
            break;
          case 3:
            if (auto m = channel.take()) {
              served = true;
              if (m->kind == engine::ChannelMessage::Kind::Closed) co_return Outcome::Closed;
              // A connection that broke under a connected session is a lost session.
              if (m->kind == engine::ChannelMessage::Kind::Lost) co_return Outcome::Failed;
              // The loop waits here for the acknowledgement, so no other source is served until
              // the window has taken this message.
              if (auto end = co_await output(std::move(m->bytes))) co_return *end;
            }
            break;
        }
      }
      // Nothing was ready in any of the four sources, so the loop sleeps until the shared wakeup
      // fires.
      if (!served) co_await wake->wait();
    }
  }

  Task<void> run() {
    auto conn = engine::new_connection();
    // 1. Handshake.
    auto host = normalize_host(in.connection.host);
    // A host that fails normalization fails the session before any connection is started.
    if (!host) {
      failed(SshConnectError::host(host.error()));
      co_return;
    }
    HostKeyCheck check{in.known_hosts, in.owner, in.session_id, in.connection.host, in.connection.port,
                       host_challenge_publisher(in.sessions, in.owner, in.session_id, in.events, in.sequence)};
    // The engine's key callback only spawns the check on the shared runtime and returns at once;
    // the check answers later through `done`.
    engine::ServerKeyCheck ask = [check](engine::ServerKey key, std::function<void(std::optional<SshConnectError>)> done) {
      core::async::shared_runtime().spawn(check_and_answer(check, std::move(key), std::move(done)));
    };
    auto started = std::make_shared<engine::Slot<std::optional<SshConnectError>>>(wake);
    conn->start(engine::Target{*host, in.connection.port, in.connect_timeout}, std::move(ask),
                [started](std::optional<SshConnectError> r) { started->set(std::move(r)); });
    std::optional<std::optional<SshConnectError>> handshake;
    // `handshake` keeps what take() returned: an empty inner value means success, a filled one
    // holds the handshake error.
    if (!co_await until_ready_or_stop(*in.link, [&] { return (handshake = started->take()).has_value(); })) {
      conn->abort();
      // Any host key question still open for this session is cancelled, so it is not left waiting
      // for an answer.
      in.known_hosts->decisions().cancel_session(in.session_id);
      closed();
      co_return;
    }
    if (*handshake) {
      conn->abort();
      failed(**handshake);
      co_return;
    }
    // A stop raised while the handshake was finishing is caught here, before authentication
    // starts.
    if (in.link->stop_raised()) {
      conn->disconnect(kSessionClosed);
      closed();
      co_return;
    }
    // 2. Authenticating.
    if (!publish(S::Authenticating)) {
      // A refused publication ends the session: the connection is disconnected and the registry
      // entry closed before the closed report.
      conn->disconnect(kSessionClosed);
      (void)in.sessions->close_session(in.owner, in.session_id);
      closed();
      co_return;
    }
    // 3. Authenticate.
    auto authed = std::make_shared<engine::Slot<std::optional<SshConnectError>>>(wake);
    conn->authenticate(in.connection.username, in.connection.auth, in.connection.private_key_path, in.secret,
                       [authed](std::optional<SshConnectError> r) { authed->set(std::move(r)); });
    std::optional<std::optional<SshConnectError>> auth;
    bool auth_done = co_await until_ready_or_stop(*in.link, [&] { return (auth = authed->take()).has_value(); });
    // The secret is cleared right after the wait, whether authentication succeeded, failed or was
    // stopped.
    in.secret = core::Secret();
    if (!auth_done) {
      conn->disconnect(kSessionClosed);
      closed();
      co_return;
    }
    // A failed authentication is reported first, then the connection is disconnected with its own
    // reason.
    if (*auth) {
      failed(**auth);
      conn->disconnect(kAuthenticationFailed);
      co_return;
    }
    // 4. The shell.
    using ShellResult = core::Result<std::shared_ptr<engine::Channel>, SshConnectError>;
    auto opened = std::make_shared<engine::Slot<ShellResult>>(wake);
    // The shell asks for a terminal of the session's initial cols and rows.
    conn->open_shell(in.cols, in.rows, [opened](ShellResult r) { opened->set(std::move(r)); });
    std::optional<ShellResult> shell;
    if (!co_await until_ready_or_stop(*in.link, [&] { return (shell = opened->take()).has_value(); })) {
      conn->disconnect(kSessionClosed);
      closed();
      co_return;
    }
    // A refused shell or PTY request fails the session and disconnects with the PTY reason.
    if (!*shell) {
      failed(shell->error());
      conn->disconnect(kPtyRejected);
      co_return;
    }
    std::shared_ptr<engine::Channel> channel = **shell;
    // Channel messages now signal the shared wakeup, so terminal() wakes for output as well as for
    // input.
    channel->set_wakeup(wake);
    // 5. Connected; a refused publication shows at the loop's first pass as a raised stop.
    if (!publish(S::Connected)) (void)in.sessions->close_session(in.owner, in.session_id);
    // The SFTP side comes up beside the terminal; a failure leaves the terminal as it is.
    auto sftp_setup = std::make_shared<sftp::SftpSetup>();
    // The SFTP task holds its own copies of the connection and the setup, and runs beside the
    // terminal loop.
    if (in.sftp) core::async::shared_runtime().spawn(start_sftp(conn, in.sftp, in.owner, in.session_id, sftp_setup));
    // 6. The terminal loop, then the teardown.
    Outcome outcome = co_await terminal(*channel);
    // The setup is abandoned before the hook and the removal, so a start_sftp still opening
    // removes its own entry.
    if (in.sftp) {
      sftp_setup->abandon();
      if (in.before_sftp_teardown) co_await in.before_sftp_teardown(in.session_id);
      in.sftp->remove(in.session_id);
    }
    channel->close();
    conn->disconnect(kSessionClosed);
    in.link->close_receiver();
    // A Failed loop (lost connection, refused input, bad size) is reported as disconnected
    // directly, not through fail_session, so it ends as failed even when the session was
    // disconnecting.
    if (outcome == Outcome::Failed) {
      (void)send_session_event(*in.events, in.sequence, in.session_id,
                               SshSessionEvent::Failure{std::string(kDisconnectedCode), std::string(kDisconnectedText)});
      (void)in.sessions->finish_session(in.owner, in.session_id, S::Failed);
      (void)send_session_event(*in.events, in.sequence, in.session_id, SshSessionEvent::State{S::Failed});
    } else {
      closed();
    }
  }
};

}  // namespace

// A registry refusal is mapped through session_command_error, and a send failure is passed up as
// it is; the state stays set when only the send failed.
core::Result<void, core::CommandError> publish_session_state(SshSessionRegistry& sessions, const WindowOwner& owner,
                                                             const core::Uuid& id, EventSink& events,
                                                             const EventCounter& sequence, SshSessionState next) {
  if (auto r = sessions.set_session_state(owner, id, next); !r) return core::Err{session_command_error(r.error())};
  auto sent = send_session_event(events, sequence, id, SshSessionEvent::State{next});
  if (!sent) return core::Err{sent.error()};
  return {};
}

void finish_session_closed(SshSessionRegistry& sessions, const WindowOwner& owner, EventSink& events,
                           const EventCounter& sequence, const core::Uuid& id) {
  (void)sessions.finish_session(owner, id, S::Closed);
  (void)send_session_event(events, sequence, id, SshSessionEvent::State{S::Closed});
}

void fail_session(SshSessionRegistry& sessions, const WindowOwner& owner, EventSink& events,
                  const EventCounter& sequence, const SshConnectError& error, const core::Uuid& id) {
  // When ensure_session_owner returns an error, the code falls through to the failure report.
  auto state = sessions.ensure_session_owner(owner, id);
  if (state && *state == S::Disconnecting) {
    finish_session_closed(sessions, owner, events, sequence, id);
    return;
  }
  (void)send_session_event(events, sequence, id,
                           SshSessionEvent::Failure{connect_error_code(error), connect_error_text(error)});
  (void)sessions.finish_session(owner, id, S::Failed);
  (void)send_session_event(events, sequence, id, SshSessionEvent::State{S::Failed});
}

namespace {
// Holds the shared Session until run() ends on any path, then closes the link receiver, which
// run()'s early returns leave open.
Task<void> drive_session(std::shared_ptr<Session> session) {
  co_await session->run();
  session->in.link->close_receiver();
}
}  // namespace

// The Session is made on the heap and owned by the coroutine started here.
Task<void> run_ssh_session(SessionTaskInput in) { return drive_session(std::make_shared<Session>(std::move(in))); }

}  // namespace ssh
