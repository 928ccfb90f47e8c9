// The session registry's rules and the session error texts, without a server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/async/runtime.hpp"
#include "ssh/errors.hpp"
#include "ssh/events.hpp"
#include "ssh/registry.hpp"

using namespace ssh;
using S = SshSessionState;
using core::async::Task;
using namespace std::chrono_literals;

namespace {

// kOwner and kOther share the label "tool-ssh" but hold separate random ids, so the registry's
// ownership check must compare the id as well as the label.
const WindowOwner kOwner{"tool-ssh", core::Uuid::new_v4()};
const WindowOwner kOther{"tool-ssh", core::Uuid::new_v4()};

// Starts a session and moves it along the allowed road to `state`.
core::Uuid session_in(SshSessionRegistry& r, S state, const WindowOwner& owner = kOwner) {
  // A registered session starts in Connecting, which is why the Connecting case leaves the road
  // empty and returns the new id unchanged.
  auto reg = r.register_session(owner);
  EXPECT_TRUE(reg.ok());
  const core::Uuid id = reg->id;
  std::vector<S> road;
  // Each road is a shortest chain of moves the transition table allows, e.g. Closed is reachable
  // only through Authenticating and Connected, since Connecting may not go straight to Closed.
  switch (state) {
    case S::Connecting: break;
    case S::AwaitingHostConfirmation: road = {S::AwaitingHostConfirmation}; break;
    case S::Authenticating: road = {S::Authenticating}; break;
    case S::Connected: road = {S::Authenticating, S::Connected}; break;
    case S::Disconnecting: road = {S::Disconnecting}; break;
    case S::Closed: road = {S::Authenticating, S::Connected, S::Closed}; break;
    case S::Failed: road = {S::Failed}; break;
  }
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
  // refused step is recorded as a failure and the id is still returned.
  for (S s : road) EXPECT_TRUE(r.set_session_state(owner, id, s).ok());
  return id;
}

// Turns a Task into a blocking call: the task is awaited on the shared runtime and the calling
// thread waits on the promise's future for the value.
template <class T>
T run(Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  // The lambda coroutine is invoked at once; it takes the task by value, so the task lives in the
  // coroutine frame after this expression ends, while the promise is passed by reference and stays
  // alive because run waits in f.get() until set_value has been called.
  core::async::shared_runtime().spawn([](Task<T> t, std::promise<T>& out) -> Task<void> {
    out.set_value(co_await std::move(t));
  }(std::move(task), p));
  return f.get();
}

}  // namespace

// Checks all 7 × 7 = 49 from/to pairs against the table written out below.
TEST(SshSessionRegistry, TransitionsFollowTheTable) {
  const S all[] = {S::Connecting, S::AwaitingHostConfirmation, S::Authenticating, S::Connected,
                   S::Disconnecting, S::Closed, S::Failed};
  // Rows: from; allowed moves besides staying.
  const std::map<S, std::set<S>> allowed = {
      {S::Connecting, {S::AwaitingHostConfirmation, S::Authenticating, S::Disconnecting, S::Failed}},
      {S::AwaitingHostConfirmation, {S::Authenticating, S::Disconnecting, S::Failed}},
      {S::Authenticating, {S::Connected, S::Disconnecting, S::Failed}},
      {S::Connected, {S::Disconnecting, S::Closed, S::Failed}},
      {S::Disconnecting, {S::Closed, S::Failed}},
      {S::Closed, {}},
      {S::Failed, {}},
  };
  for (S from : all) {
    for (S to : all) {
      // A fresh registry for each pair keeps the pairs apart, and keeps one registry from
      // gathering 49 sessions past the limit of 10 live ones.
      SshSessionRegistry r;
      auto id = session_in(r, from);
      // Staying in the same state always counts as allowed, e.g. Closed to Closed passes while
      // Closed to Failed is refused.
      bool ok = from == to || allowed.at(from).count(to) > 0;
      auto moved = r.set_session_state(kOwner, id, to);
      EXPECT_EQ(moved.ok(), ok) << records::ssh_session_state_name(from) << " -> " << records::ssh_session_state_name(to);
      // The result converts to bool; only a refused move is checked for InvalidState.
      if (!moved) {
        EXPECT_EQ(moved.error(), SshSessionError::InvalidState);
      }
      // ensure_session_owner returns the current state, which shows that a refused move left the
      // session where it was.
      EXPECT_EQ(*r.ensure_session_owner(kOwner, id), ok ? to : from);
    }
  }
  SshSessionRegistry r;
  auto id = session_in(r, S::Connected);
  // finish_session is expected to refuse Disconnecting as its end state, even though
  // set_session_state lets Connected move to Disconnecting.
  EXPECT_EQ(r.finish_session(kOwner, id, S::Disconnecting).error(), SshSessionError::InvalidState);
}

// The owner check comes before any other rule, and it applies to ended sessions as well as live
// ones.
TEST(SshSessionRegistry, OwnershipAndUnknownIds) {
  SshSessionRegistry r;
  auto live = session_in(r, S::Connected);
  auto ended = session_in(r, S::Failed);
  for (const auto& id : {live, ended}) {
    EXPECT_EQ(r.ensure_session_owner(kOther, id).error(), SshSessionError::WrongOwner);
    EXPECT_EQ(r.close_session(kOther, id).error(), SshSessionError::WrongOwner);
    // With nothing pending the owner would get AckStale, so WrongOwner here shows the owner is
    // checked before the pending acknowledgement.
    EXPECT_EQ(r.acknowledge_output(kOther, id, 1).error(), SshSessionError::WrongOwner);
  }
  // Same id, another label.
  EXPECT_EQ(r.ensure_session_owner({"main", kOwner.second}, live).error(), SshSessionError::WrongOwner);
  EXPECT_EQ(r.ensure_session_owner(kOwner, core::Uuid::new_v4()).error(), SshSessionError::NotFound);
  // The refused close_session calls above changed nothing: the live session is still Connected,
  // not Disconnecting.
  EXPECT_EQ(*r.ensure_session_owner(kOwner, live), S::Connected);
}

// The live limit of 10 counts the sessions of all owners together.
TEST(SshSessionRegistry, TenLiveSessionsAndAHundredEnded) {
  SshSessionRegistry r;
  std::vector<core::Uuid> live;
  // Odd i gives kOwner, so the list holds five sessions of each owner, and live[1] belongs to
  // kOwner, which the Failed move below relies on.
  for (int i = 0; i < 10; ++i) live.push_back(session_in(r, S::Connecting, i % 2 ? kOwner : kOther));
  auto eleventh = r.register_session(kOwner);
  ASSERT_FALSE(eleventh.ok());
  // session_error_message gives the same user text that session_command_error puts in the context.
  EXPECT_EQ(session_error_message(eleventh.error()), "活动 SSH 会话已达到 10 个上限");
  // An ended session frees its place.
  ASSERT_TRUE(r.set_session_state(kOwner, live[1], S::Failed).ok());
  EXPECT_TRUE(r.register_session(kOwner).ok());

  // The 101st ended session retires the oldest.
  SshSessionRegistry ends;
  std::vector<core::Uuid> ids;
  // Every session goes straight to Failed, so the live limit is never reached and only the cap on
  // remembered ended sessions is in play.
  for (int i = 0; i < 101; ++i) ids.push_back(session_in(ends, S::Failed));
  // The oldest ended session, ids[0], is forgotten, so the registry answers NotFound rather than
  // Failed.
  EXPECT_EQ(ends.ensure_session_owner(kOwner, ids[0]).error(), SshSessionError::NotFound);
  EXPECT_EQ(*ends.ensure_session_owner(kOwner, ids[1]), S::Failed);
  // size() counts remembered sessions, here the 100 newest ended ones.
  EXPECT_EQ(ends.size(), 100u);
}

TEST(SshSessionRegistry, CloseRequests) {
  SshSessionRegistry r;
  auto reg = r.register_session(kOwner);
  ASSERT_TRUE(reg.ok());
  // The link is the registry's handle to the session's own task; a close request is seen there
  // through stop_raised.
  EXPECT_FALSE(reg->link->stop_raised());
  ASSERT_TRUE(r.close_session(kOwner, reg->id).ok());
  // close_session both raises the stop flag on the link and moves the session to Disconnecting, as
  // the next check shows.
  EXPECT_TRUE(reg->link->stop_raised());
  EXPECT_EQ(*r.ensure_session_owner(kOwner, reg->id), S::Disconnecting);
  // A repeated close is accepted and leaves the session in Disconnecting.
  EXPECT_TRUE(r.close_session(kOwner, reg->id).ok());  // again: still disconnecting

  auto closed = session_in(r, S::Closed);
  // Closing an already Closed session is accepted as well and does not change its state.
  EXPECT_TRUE(r.close_session(kOwner, closed).ok());
  EXPECT_EQ(*r.ensure_session_owner(kOwner, closed), S::Closed);

  // A window's clean-up closes its live sessions only.
  SshSessionRegistry w;
  auto mine = session_in(w, S::Connected);
  auto failed = session_in(w, S::Failed);
  auto theirs = session_in(w, S::Connected, kOther);
  // close_owner_sessions moves only kOwner's live sessions to Disconnecting; an ended session
  // keeps Failed and kOther's session is untouched.
  w.close_owner_sessions(kOwner);
  EXPECT_EQ(*w.ensure_session_owner(kOwner, mine), S::Disconnecting);
  EXPECT_EQ(*w.ensure_session_owner(kOwner, failed), S::Failed);
  EXPECT_EQ(*w.ensure_session_owner(kOther, theirs), S::Connected);
}

// Each session has at most one output chunk awaiting acknowledgement, named by its sequence
// number.
TEST(SshSessionRegistry, OutputAcknowledgement) {
  SshSessionRegistry r;
  auto id = session_in(r, S::Connected);
  // An acknowledgement with nothing pending is stale rather than an error of state.
  EXPECT_EQ(r.acknowledge_output(kOwner, id, 1).error(), SshSessionError::AckStale);  // nothing pending
  // begin_output gives a pointer-like handle to the AckSignal that fires when the page
  // acknowledges sequence 5.
  auto first = r.begin_output(kOwner, id, 5);
  ASSERT_TRUE(first.ok());
  // A second chunk cannot begin while sequence 5 is unacknowledged.
  EXPECT_EQ(r.begin_output(kOwner, id, 6).error(), SshSessionError::OutputNotAcknowledged);
  // An acknowledgement for an older number, 4, is refused and leaves sequence 5 pending.
  EXPECT_EQ(r.acknowledge_output(kOwner, id, 4).error(), SshSessionError::AckStale);  // older: stays pending
  ASSERT_TRUE(r.acknowledge_output(kOwner, id, 5).ok());
  EXPECT_EQ((*first)->state(), AckSignal::State::Fired);
  // A matching acknowledgement removes the pending entry, so repeating it finds nothing and is
  // stale.
  EXPECT_EQ(r.acknowledge_output(kOwner, id, 5).error(), SshSessionError::AckStale);  // twice

  // Nobody waits any more: the removal stands, the answer is stale.
  auto second = r.begin_output(kOwner, id, 7);
  (*second)->abandon();
  // After abandon the registry no longer holds sequence 7 as pending, so both acknowledgements are
  // stale.
  EXPECT_EQ(r.acknowledge_output(kOwner, id, 7).error(), SshSessionError::AckStale);
  EXPECT_EQ(r.acknowledge_output(kOwner, id, 7).error(), SshSessionError::AckStale);

  // A close drops the pending acknowledgement unfired.
  auto third = r.begin_output(kOwner, id, 8);
  // Closing moves the session to Disconnecting and drops sequence 8's signal without firing it.
  ASSERT_TRUE(r.close_session(kOwner, id).ok());
  EXPECT_EQ((*third)->state(), AckSignal::State::Dropped);
  // Output can no longer begin once the session has left Connected.
  EXPECT_EQ(r.begin_output(kOwner, id, 9).error(), SshSessionError::InvalidState);
}

// Ended states give Closed; the other states that are not Connected give InvalidState.
TEST(SshSessionRegistry, InputIsQueuedOnlyForConnectedSessions) {
  struct Case {
    S state;
    std::optional<SshSessionError> error;
  } cases[] = {
      {S::Connecting, SshSessionError::InvalidState},    {S::AwaitingHostConfirmation, SshSessionError::InvalidState},
      {S::Authenticating, SshSessionError::InvalidState}, {S::Disconnecting, SshSessionError::InvalidState},
      {S::Connected, std::nullopt},                      {S::Closed, SshSessionError::Closed},
      {S::Failed, SshSessionError::Closed},
  };
  // One registry serves all seven cases: five of them stay live, below the limit of 10, and the
  // two ended ones do not count.
  auto r = std::make_shared<SshSessionRegistry>();
  for (const auto& c : cases) {
    auto id = session_in(*r, c.state);
    // send_session_input returns a Task, so run blocks until the input is queued or refused.
    auto sent = run(r->send_session_input(kOwner, id, SessionInput::data("x")));
    EXPECT_EQ(sent.ok(), !c.error) << records::ssh_session_state_name(c.state);
    // Reads error() only on a failed result, so a wrong success is reported once by the check
    // above.
    if (c.error && !sent.ok()) {
      EXPECT_EQ(sent.error(), *c.error);
    }
  }
}

// A session's input queue holds 32 messages; a sender beyond that waits instead of failing.
TEST(SshSessionRegistry, AFullQueueHoldsTheSenderUntilRoomOrClose) {
  auto r = std::make_shared<SshSessionRegistry>();
  auto reg = r->register_session(kOwner);
  ASSERT_TRUE(r->set_session_state(kOwner, reg->id, S::Authenticating).ok());
  ASSERT_TRUE(r->set_session_state(kOwner, reg->id, S::Connected).ok());
  // The first 32 sends complete at once because the queue has room.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(run(r->send_session_input(kOwner, reg->id, SessionInput::data("k"))).ok());

  // The 33rd waits; taking one message lets it in, in order.
  auto waiting = std::async(std::launch::async, [&] { return run(r->send_session_input(kOwner, reg->id, SessionInput::resize(90, 30))); });
  // Still pending after 200 ms shows the sender is held while the queue is full.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // Taking one message frees one place, which lets the waiting resize in.
  ASSERT_TRUE(reg->link->take_input().has_value());
  EXPECT_TRUE(waiting.get().ok());
  // The queue keeps order: the 31 remaining data messages come out first, then the resize with its
  // 90 columns.
  for (int i = 0; i < 31; ++i) EXPECT_EQ(reg->link->take_input()->kind, SessionInput::Kind::Data);
  auto last = reg->link->take_input();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->cols, 90u);

  // Full again; a disconnect releases the waiting sender with Closed.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(run(r->send_session_input(kOwner, reg->id, SessionInput::data("k"))).ok());
  auto released = std::async(std::launch::async, [&] { return run(r->send_session_input(kOwner, reg->id, SessionInput::data("late"))); });
  EXPECT_EQ(released.wait_for(200ms), std::future_status::timeout);
  // The close wakes the held sender, which then fails with Closed instead of queueing "late".
  ASSERT_TRUE(r->close_session(kOwner, reg->id).ok());
  auto got = released.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), SshSessionError::Closed);
}

// Four senders push 4 × 200 = 800 inputs through the 32-place queue while one polling thread
// drains it and another begins and acknowledges output, all on one session.
TEST(SshSessionRegistry, ManySendersAndOneTaskAtOnce) {
  auto r = std::make_shared<SshSessionRegistry>();
  auto reg = r->register_session(kOwner);
  ASSERT_TRUE(r->set_session_state(kOwner, reg->id, S::Authenticating).ok());
  ASSERT_TRUE(r->set_session_state(kOwner, reg->id, S::Connected).ok());
  constexpr int kSenders = 4, kEach = 200;
  std::atomic<int> taken{0};
  std::thread task([&] {
    // The taker stops only after all 800 inputs have arrived, so the final count also shows that
    // no input was lost.
    while (taken < kSenders * kEach) {
      if (reg->link->take_input()) {
        ++taken;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(run(r->send_session_input(kOwner, reg->id, SessionInput::data("k"))).ok());
    });
  }
  std::thread acks([&] {
    for (uint64_t seq = 1; seq <= 200; ++seq) {
      auto a = r->begin_output(kOwner, reg->id, seq);
      // Only a chunk that began is acknowledged; the acknowledgement's result is discarded.
      if (a) (void)r->acknowledge_output(kOwner, reg->id, seq);
    }
  });
  // Senders and the acknowledging thread are joined first; the taker ends once it has counted all
  // 800 inputs.
  for (auto& t : senders) t.join();
  acks.join();
  task.join();
  EXPECT_EQ(taken.load(), kSenders * kEach);
}

TEST(SshSessionErrors, TextsAndCodes) {
  const std::pair<SshSessionError, std::string_view> session[] = {
      {SshSessionError::LimitReached, "活动 SSH 会话已达到 10 个上限"},
      {SshSessionError::NotFound, "SSH 会话不存在"},
      {SshSessionError::WrongOwner, "SSH 会话属于另一个窗口"},
      {SshSessionError::InvalidState, "SSH 会话当前不能执行此操作"},
      {SshSessionError::InputTooLarge, "终端输入超过 64 KiB"},
      {SshSessionError::Closed, "SSH 会话已经关闭"},
      {SshSessionError::OutputNotAcknowledged, "上一块终端输出尚未确认"},
      {SshSessionError::AckStale, "终端输出确认序号已过期"},
  };
  // Every session error becomes a command error with code "config", its text as context and null
  // details.
  for (const auto& [e, text] : session) {
    auto ce = session_command_error(e);
    EXPECT_EQ(ce.code, "config");
    EXPECT_EQ(ce.context, text);
    EXPECT_TRUE(ce.details.is_null());
  }

  using K = SshConnectError::Kind;
  const struct {
    SshConnectError error;
    std::string code, text;
  } connect[] = {
      {SshConnectError::host(KnownHostsError::changed("SHA256:a", "SHA256:b")), "host_key_changed", "主机密钥已变化，连接已阻止"},
      {SshConnectError::host({KnownHostsError::Rejected}), "host_key_rejected", "主机密钥已拒绝"},
      {SshConnectError::host({KnownHostsError::DecisionTimeout}), "host_key_timeout", "主机密钥确认超时"},
      {SshConnectError::host({KnownHostsError::DecisionCanceled}), "host_trust", "主机密钥确认已取消"},
      {SshConnectError::host({KnownHostsError::InvalidHost}), "host_trust", "无效的 SSH 主机名"},
      {SshConnectError::host({KnownHostsError::PublisherClosed}), "host_trust", "主机密钥确认窗口已关闭"},
      {SshConnectError::host({KnownHostsError::Storage}), "host_trust", "无法读写已知主机文件"},
      {SshConnectError::of(K::ConnectTimeout), "connect_timeout", "SSH 连接超时"},
      {SshConnectError::connect(io_error_class_of_errno(ECONNREFUSED)), "connect", "无法建立 SSH 网络连接：connection refused"},
      {SshConnectError::connect(IoErrorClass::InvalidInput), "connect", "无法建立 SSH 网络连接：invalid input parameter"},
      {SshConnectError::connect(io_error_class_of_errno(EHOSTUNREACH)), "connect", "无法建立 SSH 网络连接：host unreachable"},
      {SshConnectError::connect(io_error_class_of_errno(9999)), "connect", "无法建立 SSH 网络连接：uncategorized error"},
      {SshConnectError::protocol("kex: no matching algorithm"), "protocol", "SSH 协议连接失败"},
      {SshConnectError::of(K::AuthenticationRejected), "authentication", "SSH 认证失败"},
      {SshConnectError::of(K::InvalidPrivateKey), "private_key", "私钥格式或口令无效"},
      {SshConnectError::of(K::PtyRejected), "pty", "远程服务器拒绝终端请求"},
  };
  for (const auto& c : connect) {
    EXPECT_EQ(connect_error_code(c.error), c.code);
    EXPECT_EQ(connect_error_text(c.error), c.text);
  }
  EXPECT_EQ(connect_error_debug(SshConnectError::protocol("x")), "Protocol(x)");
  EXPECT_EQ(io_error_class_text(IoErrorClass::Uncategorized), "uncategorized error");
  EXPECT_EQ(io_error_class_text(IoErrorClass::FilesystemLoop), "filesystem loop or indirection limit (e.g. symlink loop)");
  // Uncategorized is expected to be the last enumerator, so its index plus one equals the class
  // count.
  EXPECT_EQ(static_cast<size_t>(IoErrorClass::Uncategorized) + 1, kIoErrorClassCount);
}

namespace {
// A test event sink that refuses every send while open is false and records each text it accepts.
struct Sink final : EventSink {
  bool open = true;
  std::vector<std::string> sent;
  bool send(std::string t) override {
    if (!open) return false;
    sent.push_back(std::move(t));
    return true;
  }
};
}  // namespace

// Each counter numbers one session's events from 1, so a and b both start at 1 for the same id.
TEST(SshSessionEvents, NumbersArePerSessionAndARefusedNumberIsNotReused) {
  Sink sink;
  auto a = new_event_counter(), b = new_event_counter();
  const core::Uuid id = core::Uuid::new_v4();
  EXPECT_EQ(*send_session_event(sink, a, id, records::SshSessionEvent::State{S::Connecting}), 1u);
  EXPECT_EQ(*send_session_event(sink, b, id, records::SshSessionEvent::State{S::Connecting}), 1u);
  sink.open = false;
  // The refused send still uses number 2 of counter a, so the next accepted event gets 3.
  auto refused = send_session_event(sink, a, id, records::SshSessionEvent::State{S::Authenticating});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "config");
  EXPECT_EQ(refused.error().context, "SSH 终端窗口已关闭");
  sink.open = true;
  EXPECT_EQ(*send_session_event(sink, a, id, records::SshSessionEvent::State{S::Authenticating}), 3u);
  // The first event's JSON holds the session id, the sequence, the kind and the state in lower
  // case.
  EXPECT_EQ(sink.sent.front(), "{\"session_id\":\"" + id.to_string() + "\",\"sequence\":1,\"kind\":\"state\",\"state\":\"connecting\"}");
}
