// The SFTP client against a scripted server on the other side of its byte sink.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "ssh/sftp/client.hpp"

using namespace ssh::sftp;
using namespace std::chrono_literals;

namespace {

// Collects what the client writes; the test answers through client->receive().
class ScriptedSink final : public ByteSink {
 public:
  // Written bytes are cut into whole packets; a write holding only part of a packet waits in
  // frames_ until the rest comes.
  void write(std::string bytes, std::function<void(bool)> done) override {
    {
      std::lock_guard g(mu_);
      frames_.append(bytes);
      while (auto p = frames_.next()) sent_.push_back(*p);
      cv_.notify_all();
    }
    // done runs after the lock is released, so a write issued from inside done does not block on
    // mu_.
    done(!refuse_writes);
  }
  void close() override { closed = true; }

  // Waits until `n` requests were written; a copy of them.
  std::vector<Packet> wait_sent(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 5 s and returns whatever has been sent, so callers check the size.
    cv_.wait_for(lock, 5s, [&] { return sent_.size() >= n; });
    return sent_;
  }
  size_t sent_count() {
    std::lock_guard g(mu_);
    return sent_.size();
  }
  std::atomic<bool> closed{false};
  std::atomic<bool> refuse_writes{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  FrameBuffer frames_;
  std::vector<Packet> sent_;
};

template <class T>
std::future<T> start(core::async::Task<T> task) {
  // Runs a task on the shared runtime and hands its result back through a promise, so a test
  // thread can block on get() or wait_for.
  auto done = std::make_shared<std::promise<T>>();
  auto f = done->get_future();
  // The coroutine takes the task and the promise as parameters and captures nothing, so its frame
  // owns both after start returns.
  auto drive = [](core::async::Task<T> t, std::shared_ptr<std::promise<T>> out) -> core::async::Task<void> {
    out->set_value(co_await std::move(t));
  };
  core::async::shared_runtime().spawn(drive(std::move(task), done));
  return f;
}

// A reply is framed exactly as a request is, with type, id and body.
std::string reply(uint8_t type, uint32_t id, const std::string& body) { return frame_request(type, id, body); }
std::string status(uint32_t id, uint32_t code) {
  PacketWriter w;
  // A status body holds the code, then a message and a language tag.
  w.u32(code).str("text").str("en");
  return reply(kStatus, id, w.bytes());
}
std::string version(std::vector<std::pair<std::string, std::string>> ext) {
  PacketWriter w;
  // A version packet carries the version number 3 where other packets carry an id, followed by a
  // name/data pair for each extension; framed.str adds the length prefix.
  w.u8(kVersion).u32(3);
  for (auto& [n, d] : ext) w.str(n).str(d);
  PacketWriter framed;
  framed.str(w.bytes());
  return framed.take();
}

struct Fixture {
  std::shared_ptr<ScriptedSink> sink = std::make_shared<ScriptedSink>();
  std::shared_ptr<SftpClient> client = std::make_shared<SftpClient>(sink, core::async::shared_runtime());
};

TEST(SftpClient, RepliesFindTheirOwnWaiters) {
  Fixture f;
  auto a = start(f.client->lstat("/a"));
  auto b = start(f.client->lstat("/b"));
  auto c = start(f.client->lstat("/c"));
  auto sent = f.sink->wait_sent(3);
  ASSERT_EQ(sent.size(), 3u);
  // Maps each request's path, the first string in its body, to the id the client chose for it.
  std::map<std::string, uint32_t> ids;
  for (auto& p : sent) {
    PacketReader r(p.body);
    ids[std::string(*r.str())] = *p.id;
  }
  ASSERT_EQ(ids.size(), 3u);
  // Answered out of order, the last in two pieces, and one reply for an id nobody asked.
  f.client->receive(status(ids["/c"], kPermissionDenied) + status(999, kOk));
  f.client->receive(status(ids["/a"], kNoSuchFile));
  std::string last = status(ids["/b"], kOk);
  // The first 5 bytes alone complete nothing; the reply is matched once the rest arrives.
  f.client->receive(last.substr(0, 5));
  f.client->receive(last.substr(5));
  EXPECT_EQ(status_of(*a.get())->code, kNoSuchFile);
  EXPECT_EQ(status_of(*b.get())->code, kOk);
  EXPECT_EQ(status_of(*c.get())->code, kPermissionDenied);
}

TEST(SftpClient, ARequestWithoutAnswerTimesOutAlone) {
  Fixture f;
  // The 100 ms limit applies to the requests made after it.
  f.client->set_timeout(100ms);
  auto slow = start(f.client->stat("/slow"));
  auto fast = start(f.client->stat("/fast"));
  auto sent = f.sink->wait_sent(2);
  for (auto& p : sent) {
    if (std::string_view(p.body).find("/fast") != std::string_view::npos) f.client->receive(status(*p.id, kOk));
  }
  EXPECT_TRUE(is_ok_status(fast.get()));
  auto r = slow.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RequestError::Timeout);
  // The late answer is dropped and the client goes on.
  f.client->receive(status(*sent[0].id, kOk));
  f.client->receive(status(*sent[1].id, kOk));
  auto next = start(f.client->stat("/next"));
  // The third packet sent is the request for /next.
  f.client->receive(status(*f.sink->wait_sent(3)[2].id, kOk));
  EXPECT_TRUE(is_ok_status(next.get()));
}

// One timer serves all of a client's requests: a request with a shorter timeout must not wait for
// the timer of a longer one, and a round that finds nothing due must set the timer again.
TEST(SftpClient, EachRequestTimesOutOnItsOwnDeadline) {
  Fixture f;
  f.client->set_timeout(30s);
  auto long_wait = start(f.client->stat("/long"));
  f.sink->wait_sent(1);
  // Each request keeps the limit in force when it was made: 30 s for /long, 150 ms for /answered
  // and /later.
  f.client->set_timeout(150ms);
  auto answered = start(f.client->stat("/answered"));
  for (auto& p : f.sink->wait_sent(2)) {
    if (std::string_view(p.body).find("/answered") != std::string_view::npos) f.client->receive(status(*p.id, kOk));
  }
  EXPECT_TRUE(is_ok_status(answered.get()));
  std::this_thread::sleep_for(50ms);
  auto later = start(f.client->stat("/later"));  // due after the round set for "/answered"
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(later.get().error(), RequestError::Timeout);
  // /long is still pending here; shutdown then ends it with Closed.
  EXPECT_EQ(long_wait.wait_for(0s), std::future_status::timeout);
  f.client->shutdown();
  EXPECT_EQ(long_wait.get().error(), RequestError::Closed);
}

TEST(SftpClient, ShutdownFailsEveryWaiterAndLaterRequests) {
  Fixture f;
  std::vector<std::future<Reply<Packet>>> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(start(f.client->lstat("/x")));
  f.sink->wait_sent(5);
  f.client->shutdown();
  for (auto& w : waiting) {
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RequestError::Closed);
  }
  EXPECT_TRUE(f.sink->closed);
  auto later = start(f.client->lstat("/y")).get();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), RequestError::Closed);
  // The request made after shutdown was never written, so the count is still five.
  EXPECT_EQ(f.sink->sent_count(), 5u);
}

TEST(SftpClient, ABrokenStreamOrAFailedWriteEndsTheWaiters) {
  Fixture f;
  auto w = start(f.client->lstat("/x"));
  f.sink->wait_sent(1);
  // Receiving these bytes fails the pending request with Closed and leaves the client closed.
  f.client->receive(std::string("\x7f\xff\xff\xff", 4));
  EXPECT_EQ(w.get().error(), RequestError::Closed);
  EXPECT_TRUE(f.client->closed());

  Fixture g;
  // A write the sink reports as failed fails its own request with Closed.
  g.sink->refuse_writes = true;
  EXPECT_EQ(start(g.client->lstat("/x")).get().error(), RequestError::Closed);
}

TEST(SftpClient, VersionExtensionsAndServerLimits) {
  Fixture f;
  auto started = start(f.client->start(5s));
  auto init = f.sink->wait_sent(1);
  ASSERT_EQ(init[0].type, kInit);
  EXPECT_EQ(*init[0].id, 3u);  // the version number where other packets carry their id
  f.client->receive(version({{"posix-rename@openssh.com", "1"}, {"hardlink@openssh.com", "1"}, {"limits@openssh.com", "1"}}));
  auto ask = f.sink->wait_sent(2);
  ASSERT_EQ(ask[1].type, kExtended);
  PacketWriter limits;
  // Four u64 values are sent back; max_read reads back as 1000, and writes are held to 500 bytes,
  // as the 501-byte refusal below shows.
  limits.u64(40000).u64(1000).u64(500).u64(64);
  f.client->receive(reply(kExtendedReply, *ask[1].id, limits.bytes()));
  auto v = started.get();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->extensions.size(), 3u);
  EXPECT_TRUE(f.client->extension_is(kPosixRename, "1"));
  EXPECT_EQ(f.client->limits().max_read, 1000u);

  // Over the limits: refused before anything is sent.
  EXPECT_EQ(start(f.client->read("h", 0, 1001)).get().error(), RequestError::OverLimit);
  EXPECT_EQ(start(f.client->write("h", 0, std::string(501, 'x'))).get().error(), RequestError::OverLimit);
  // Both over-limit requests were refused locally, so only init and the limits request were sent.
  EXPECT_EQ(f.sink->sent_count(), 2u);
  // A write is framed around its payload in place: handle, offset and data as the protocol has them.
  const uint64_t offset = (uint64_t{1} << 33) | 7;
  auto ok = start(f.client->write("h", offset, std::string(500, 'x')));
  const auto written = f.sink->wait_sent(3)[2];
  PacketWriter body;
  body.str("h").u64(offset).str(std::string(500, 'x'));
  EXPECT_EQ(written.type, kWrite);
  EXPECT_EQ(written.body, body.bytes());
  f.client->receive(status(*written.id, kOk));
  EXPECT_TRUE(is_ok_status(ok.get()));
}

TEST(SftpClient, OnlyVersionAnswersInit) {
  Fixture f;
  auto started = start(f.client->start(5s));
  f.sink->wait_sent(1);
  // A status reply to init makes start fail with a protocol error.
  f.client->receive(status(1, kOk));
  EXPECT_EQ(started.get().error(), RequestError::Protocol);

  Fixture g;
  // With no answer at all, start times out after 100 ms.
  EXPECT_EQ(start(g.client->start(100ms)).get().error(), RequestError::Timeout);

  Fixture h;
  auto plain = start(h.client->start(5s));
  h.sink->wait_sent(1);
  h.client->receive(version({{"posix-rename@openssh.com", "2"}}));
  // start finishes on the version alone; data other than "1" does not count as posix-rename, and
  // max_read stays 0 when no limits are given.
  ASSERT_TRUE(plain.get());
  EXPECT_FALSE(h.client->extension_is(kPosixRename, "1"));
  EXPECT_EQ(h.client->limits().max_read, 0u);
}

}  // namespace
