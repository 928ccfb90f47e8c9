/*
 * Drives the host-key check that asks a window for a decision and waits for it. RunningCheck
 * starts check_host_key on the shared runtime. Its publish callback records each question under a
 * mutex, and a promise hands the final result to the test thread. Tests answer through
 * resolve_decision, decide_host_key or the cancel calls, then read the result and the file. Each
 * test gets its own store under a temporary folder, with a 10 s decision timeout unless it
 * shortens it.
 */
#include "ssh/decisions.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_app.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ssh::HostKeyDecision;
using ssh::KnownHostsError;

namespace {

using CheckResult = core::Result<void, KnownHostsError>;

// Both owners share the label and differ only in id, so a wrong-owner result proves the id is
// compared.
const ssh::WindowOwner kOwner{"tool-ssh", core::Uuid::parse("11111111-1111-4111-8111-111111111111").value()};
const ssh::WindowOwner kOtherOwner{"tool-ssh", core::Uuid::parse("22222222-2222-4222-8222-222222222222").value()};

// One host-key check running on the shared runtime, with a window that records its questions.
class RunningCheck {
 public:
  // The check is filled in before the task is spawned and the future is taken, so the coroutine
  // never sees a half-built check_. Host "Build.Example" is given in capitals so tests can see the
  // normalized host in the question.
  RunningCheck(std::shared_ptr<ssh::KnownHostsStore> store, std::string key, std::string algorithm = "ssh-ed25519",
               bool window_gone = false) {
    check_.store = std::move(store);
    check_.owner = kOwner;
    check_.session_id = core::Uuid::new_v4();
    check_.host = "Build.Example";
    check_.port = 22;
    // The callback captures this, so a RunningCheck must outlive its task; the destructor's wait
    // upholds that. notify_all runs after the lock is released so question() can wake at once.
    check_.publish = [this, window_gone](const records::HostKeyChallenge& c) -> core::async::Task<CheckResult> {
      {
        std::lock_guard g(mu_);
        asked_.push_back(c);
      }
      cv_.notify_all();
      // Returning an error here stands for a window that closed before it could be shown the
      // question.
      if (window_gone) co_return core::Err{KnownHostsError{KnownHostsError::PublisherClosed, {}, {}}};
      co_return CheckResult{};
    };
    // The driving coroutine takes algorithm and key by value, so it owns them for as long as it is
    // suspended.
    auto drive = [](RunningCheck* self, std::string algorithm, std::string key) -> core::async::Task<void> {
      self->done_.set_value(co_await ssh::check_host_key(self->check_, std::move(algorithm), std::move(key)));
    };
    // The future is taken before spawning because the task may finish and set the promise right
    // away.
    result_ = done_.get_future();
    core::async::shared_runtime().spawn(drive(this, std::move(algorithm), std::move(key)));
  }
  // Waits for the check to end before members are destroyed. An unanswered check ends only by
  // timeout or cancel, so every test must answer, cancel or let it time out.
  ~RunningCheck() {
    if (result_.valid()) result_.wait();
  }

  // The question the window was shown (waits for it).
  records::HostKeyChallenge question() {
    // Waits up to 5 s for the first question. On timeout it records a failure and returns an empty
    // challenge, so the caller goes on without hanging.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return !asked_.empty(); })) << "no question was asked";
    return asked_.empty() ? records::HostKeyChallenge{} : asked_.front();
  }
  size_t questions() {
    std::lock_guard g(mu_);
    return asked_.size();
  }
  // A zero-length wait would only poll; the tests pass short times to show a check is still
  // waiting.
  bool finished_within(std::chrono::milliseconds d) { return result_.wait_for(d) == std::future_status::ready; }
  // get() can run once per future, so each RunningCheck reads its result a single time.
  CheckResult result() {
    EXPECT_TRUE(finished_within(5s));
    return result_.get();
  }
  const core::Uuid& session_id() const { return check_.session_id; }

 private:
  ssh::HostKeyCheck check_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<records::HostKeyChallenge> asked_;
  std::promise<CheckResult> done_;
  std::future<CheckResult> result_;
};

// Maps success to -1, a value no KnownHostsError kind uses, so one EXPECT_EQ covers both outcomes.
int kind_of(const CheckResult& r) { return r.ok() ? -1 : r.error().kind; }

}  // namespace

class HostKeyDecisions : public ::testing::Test {
 protected:
  void SetUp() override { store->decision_timeout = 10s; }
  // Reads the file directly, bypassing the store, to see exactly what was written.
  std::vector<ssh::HostKeyEntry> saved() { return ssh::load_known_hosts(store->path()).value(); }

  testing_support::TempDir dir;
  // The "ssh" folder does not exist yet, so fs::exists on the path shows whether any write
  // happened.
  std::shared_ptr<ssh::KnownHostsStore> store = ssh::new_known_hosts_store(dir.path() / "ssh" / "known-hosts.json");
  const std::string key = std::string(32, 'K');
};

// The question carries the lower-cased host, the port, the session and the key's SHA-256
// fingerprint. Once accepts without writing, so a second check asks again; Reject there ends it as
// Rejected and leaves no pending decision.
TEST_F(HostKeyDecisions, OnceAcceptsWithoutStoringSoTheNextConnectionAsksAgain) {
  {
    RunningCheck first(store, key);
    auto q = first.question();
    EXPECT_EQ(q.host, "build.example");
    EXPECT_EQ(q.port, 22);
    EXPECT_EQ(q.session_id, first.session_id());
    EXPECT_EQ(q.fingerprint_sha256, ssh::fingerprint_sha256(key));
    ASSERT_TRUE(ssh::resolve_decision(*store, kOwner, q.challenge_id, HostKeyDecision::Once).ok());
    EXPECT_EQ(kind_of(first.result()), -1);
  }
  EXPECT_FALSE(fs::exists(store->path()));
  RunningCheck second(store, key);
  auto q = second.question();
  ASSERT_TRUE(ssh::resolve_decision(*store, kOwner, q.challenge_id, HostKeyDecision::Reject).ok());
  EXPECT_EQ(kind_of(second.result()), KnownHostsError::Rejected);
  EXPECT_EQ(store->decisions().size(), 0u);
}

// Save writes the entry with the normalized host. The next check with the same key matches the
// file and publishes no question.
TEST_F(HostKeyDecisions, SaveStoresTheKeySoTheNextConnectionMatchesWithoutAQuestion) {
  {
    RunningCheck first(store, key);
    ASSERT_TRUE(ssh::resolve_decision(*store, kOwner, first.question().challenge_id, HostKeyDecision::Save).ok());
    EXPECT_EQ(kind_of(first.result()), -1);
  }
  auto stored = saved();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].host, "build.example");
  EXPECT_EQ(stored[0].key, key);
  RunningCheck again(store, key);
  EXPECT_EQ(kind_of(again.result()), -1);
  EXPECT_EQ(again.questions(), 0u);
}

// A stored ed25519 key and an offered ssh-rsa key differ, so the check fails as Changed at once
// without asking. Both fingerprints come back in the error.
TEST_F(HostKeyDecisions, AChangedKeyFailsAtOnceWithBothFingerprints) {
  ASSERT_TRUE(ssh::save_known_hosts(store->path(), {ssh::observe_host_key("build.example", 22, "ssh-ed25519", key).value()}).ok());
  RunningCheck other_type(store, "rsa-blob", "ssh-rsa");
  auto r = other_type.result();
  ASSERT_EQ(kind_of(r), KnownHostsError::Changed);
  EXPECT_EQ(r.error().old_fingerprint_sha256, ssh::fingerprint_sha256(key));
  EXPECT_EQ(r.error().new_fingerprint_sha256, ssh::fingerprint_sha256("rsa-blob"));
  EXPECT_EQ(other_type.questions(), 0u);
}

// Owner means both label and id: same label with another id and same id with label "main" are both
// WrongOwner. Those tries don't use up the question; the owner's first answer does, and a repeat
// finds UnknownChallenge.
TEST_F(HostKeyDecisions, AnAnswerIsDeliveredOnceAndOnlyToItsOwner) {
  RunningCheck check(store, key);
  auto id = check.question().challenge_id;
  auto wrong = ssh::resolve_decision(*store, kOtherOwner, id, HostKeyDecision::Save);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, KnownHostsError::WrongOwner);
  ssh::WindowOwner other_label{"main", kOwner.second};
  EXPECT_EQ(ssh::resolve_decision(*store, other_label, id, HostKeyDecision::Save).error().kind,
            KnownHostsError::WrongOwner);
  EXPECT_FALSE(check.finished_within(50ms));  // still open for its owner

  EXPECT_TRUE(ssh::resolve_decision(*store, kOwner, id, HostKeyDecision::Once).ok());
  auto twice = ssh::resolve_decision(*store, kOwner, id, HostKeyDecision::Once);
  EXPECT_EQ(twice.error().kind, KnownHostsError::UnknownChallenge);
  EXPECT_EQ(kind_of(check.result()), -1);
}

// With a 100 ms timeout the check ends as DecisionTimeout and its pending decision is dropped. A
// late Save finds nothing and writes no file.
TEST_F(HostKeyDecisions, NoAnswerInTimeFailsAndALateAnswerFindsNothing) {
  store->decision_timeout = 100ms;
  RunningCheck check(store, key);
  auto id = check.question().challenge_id;
  EXPECT_EQ(kind_of(check.result()), KnownHostsError::DecisionTimeout);
  EXPECT_EQ(store->decisions().size(), 0u);
  EXPECT_EQ(ssh::resolve_decision(*store, kOwner, id, HostKeyDecision::Save).error().kind,
            KnownHostsError::UnknownChallenge);
  EXPECT_FALSE(fs::exists(store->path()));
}

// Cancelling another owner's questions leaves this one waiting. Cancelling its owner, or its
// session through cancel_session, ends the wait as DecisionCanceled, and the id can't be answered
// afterwards.
TEST_F(HostKeyDecisions, WithdrawingAWindowsOrASessionsQuestionsEndsTheirWaitAtOnce) {
  RunningCheck mine(store, key);
  auto id = mine.question().challenge_id;
  ssh::cancel_window_challenges(*store, kOtherOwner);  // another owner's questions only
  EXPECT_FALSE(mine.finished_within(50ms));
  ssh::cancel_window_challenges(*store, kOwner);
  EXPECT_EQ(kind_of(mine.result()), KnownHostsError::DecisionCanceled);
  EXPECT_EQ(ssh::resolve_decision(*store, kOwner, id, HostKeyDecision::Once).error().kind,
            KnownHostsError::UnknownChallenge);

  RunningCheck closing(store, key);
  closing.question();
  store->decisions().cancel_session(closing.session_id());
  EXPECT_EQ(kind_of(closing.result()), KnownHostsError::DecisionCanceled);
  EXPECT_FALSE(fs::exists(store->path()));
}

// When publishing fails the check returns that error unchanged and registers no pending decision.
TEST_F(HostKeyDecisions, AQuestionThatCannotBeShownEndsTheCheck) {
  RunningCheck check(store, key, "ssh-ed25519", /*window_gone=*/true);
  EXPECT_EQ(kind_of(check.result()), KnownHostsError::PublisherClosed);
  EXPECT_EQ(store->decisions().size(), 0u);
}

// The second check for the same host and port waits on the host's lock before asking. Once the
// first saves, the second matches the stored key and never asks.
TEST_F(HostKeyDecisions, TwoSessionsToOneNewHostAreAskedOneAfterTheOther) {
  RunningCheck first(store, key);
  auto id = first.question().challenge_id;
  RunningCheck second(store, key);
  EXPECT_FALSE(second.finished_within(100ms));
  EXPECT_EQ(second.questions(), 0u);  // waits for the host's lock
  ASSERT_TRUE(ssh::resolve_decision(*store, kOwner, id, HostKeyDecision::Save).ok());
  EXPECT_EQ(kind_of(first.result()), -1);
  EXPECT_EQ(kind_of(second.result()), -1);
  EXPECT_EQ(second.questions(), 0u);
  EXPECT_EQ(saved().size(), 1u);
}

// Another key is written for the host while the question is open. Save then compares against the
// file as it is now, reports Changed and keeps the other key.
TEST_F(HostKeyDecisions, SavingAfterTheFileGotAnotherKeyForTheHostIsChanged) {
  RunningCheck check(store, key);
  auto id = check.question().challenge_id;
  auto other = ssh::observe_host_key("build.example", 22, "ssh-ed25519", std::string(32, 'O')).value();
  ASSERT_TRUE(ssh::save_known_hosts(store->path(), {other}).ok());
  ASSERT_TRUE(ssh::resolve_decision(*store, kOwner, id, HostKeyDecision::Save).ok());
  EXPECT_EQ(kind_of(check.result()), KnownHostsError::Changed);
  auto stored = saved();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].key, other.key);
}

// Decision words are matched exactly in lower case, so "Once" and "trust" are both refused with
// the decision message. An unparsable id gives the id message, and an unknown one gives code
// "host_trust". Refused calls, including another owner's, don't end the wait; "reject" does.
TEST_F(HostKeyDecisions, TheCommandChecksItsArgumentsBeforeTheQuestion) {
  RunningCheck check(store, key);
  auto id = check.question().challenge_id.to_string();
  struct Case {
    std::string id, decision, code, context;
  };
  const Case cases[] = {
      {id, "Once", "config", "无效的主机密钥决定"},
      {id, "trust", "config", "无效的主机密钥决定"},
      {"not-a-uuid", "once", "config", "无效的连接 ID"},
      {core::Uuid::new_v4().to_string(), "once", "host_trust", "主机密钥确认不存在或已处理"},
  };
  for (const auto& c : cases) {
    auto r = ssh::decide_host_key(*store, kOwner, c.id, c.decision);
    ASSERT_FALSE(r.ok()) << c.decision;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().context, c.context);
  }
  EXPECT_EQ(ssh::decide_host_key(*store, kOtherOwner, id, "save").error().context, "该窗口无权决定此主机密钥");
  EXPECT_FALSE(check.finished_within(20ms));
  ASSERT_TRUE(ssh::decide_host_key(*store, kOwner, id, "reject").ok());
  EXPECT_EQ(kind_of(check.result()), KnownHostsError::Rejected);
}
