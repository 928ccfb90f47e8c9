/*
 * Implements the client's request routing. Each request is framed with a fresh id, registered
 * under mu_ as a waiter with a deadline, and then written to the sink. Bytes from receive() are
 * cut into packets and handed to the waiter with the matching id, or to start's INIT waiter while
 * it is pending. A single timer fails waiters past their deadline with Timeout. shutdown() fails
 * all remaining waiters with Closed and closes the sink, and after it new requests are refused
 * before they are sent.
 */
#include "ssh/sftp/client.hpp"

namespace ssh::sftp {

using core::async::Task;

SftpClient::SftpClient(std::shared_ptr<ByteSink> sink, core::async::Runtime& rt) : sink_(std::move(sink)), rt_(rt) {}

// Destruction shuts the client down, so waiters still registered receive Closed.
SftpClient::~SftpClient() { shutdown(); }

bool SftpClient::closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

void SftpClient::shutdown() {
  std::map<uint32_t, Waiter> waiters;
  std::optional<core::async::OneShotSender<Reply<Packet>>> version;
  std::shared_ptr<ByteSink> sink;
  {
    std::lock_guard g(mu_);
    // A second call returns here, which is what makes shutdown idempotent.
    if (closed_) return;
    closed_ = true;
    // The waiters and the sink pointer are taken under the lock; replies and the sink close happen
    // after it is released.
    waiters.swap(waiters_);
    version.swap(version_waiter_);
    sink = sink_;
  }
  // Waiters are woken outside the lock: they may send again at once (and be refused).
  for (auto& [id, w] : waiters) w.reply.send(core::Err{RequestError::Closed});
  if (version) version->send(core::Err{RequestError::Closed});
  if (sink) sink->close();
}

void SftpClient::receive(std::string_view bytes) {
  // Every complete packet is delivered at once; a partial one stays buffered until the next call.
  frames_.append(bytes);
  deliver_frames();
}

void SftpClient::receive(std::string&& bytes) {
  frames_.append(std::move(bytes));
  deliver_frames();
}

void SftpClient::deliver_frames() {
  while (auto p = frames_.next()) {
    std::optional<core::async::OneShotSender<Reply<Packet>>> w;
    {
      std::lock_guard g(mu_);
      // While INIT is unanswered, whatever comes first is its answer (and anything but VERSION fails it).
      if (!p->id || version_waiter_) {
        w.swap(version_waiter_);
      } else if (auto it = waiters_.find(*p->id); it != waiters_.end()) {
        w.emplace(std::move(it->second.reply));
        waiters_.erase(it);
      }
    }
    // A reply nobody waits for (timed out, or never asked) is dropped. The waiter goes on here:
    // on the connection's strand its next request then leaves without waking another thread.
    if (w) w->send_here(std::move(*p));
  }
  // A broken frame buffer shuts the client down, after the packets before the break have been
  // delivered.
  if (frames_.broken()) shutdown();
}

void SftpClient::fail(uint32_t id, RequestError e) {
  std::optional<core::async::OneShotSender<Reply<Packet>>> w;
  {
    std::lock_guard g(mu_);
    auto it = waiters_.find(id);
    // A waiter already answered or timed out is gone, so a late failure is ignored.
    if (it == waiters_.end()) return;
    w.emplace(std::move(it->second.reply));
    waiters_.erase(it);
  }
  w->send(core::Err{e});
}

void SftpClient::send_frame(std::string frame, uint32_t id) {
  // The write callback keeps only a weak pointer: a write completing after the client is destroyed
  // does nothing, and a failed write fails just its own request.
  std::weak_ptr<SftpClient> weak = weak_from_this();
  sink_->write(std::move(frame), [weak, id](bool ok) {
    if (ok) return;
    if (auto self = weak.lock()) self->fail(id, RequestError::Closed);
  });
}

void SftpClient::arm_sweep(Clock::time_point at) {
  std::weak_ptr<SftpClient> weak = weak_from_this();
  // The timer also keeps only a weak pointer, so it does nothing once the client is gone.
  rt_.after(at - Clock::now(), [weak, at] {
    if (auto self = weak.lock()) self->sweep(at);
  });
}

void SftpClient::sweep(Clock::time_point at) {
  std::vector<core::async::OneShotSender<Reply<Packet>>> due;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard g(mu_);
    const auto now = Clock::now();
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->second.deadline <= now) {
        due.push_back(std::move(it->second.reply));
        it = waiters_.erase(it);
      } else {
        if (!next || it->second.deadline < *next) next = it->second.deadline;
        ++it;
      }
    }
    // An earlier timer set meanwhile looks after the rest.
    if (at == sweep_at_) {
      sweep_at_ = next ? *next : Clock::time_point::max();
    } else {
      next.reset();
    }
  }
  if (next) arm_sweep(*next);
  // Timeouts are sent after the lock is released, as in shutdown.
  for (auto& w : due) w.send(core::Err{RequestError::Timeout});
}

Task<Reply<Packet>> SftpClient::request(uint8_t type, std::string body) {
  // The kRequestHead zero bytes leave room for the length, the type at offset 4 and the id;
  // send_request fills in the length and id.
  std::string frame(kRequestHead, '\0');
  frame[4] = static_cast<char>(type);
  frame.append(body);
  return send_request(std::move(frame));
}

Task<Reply<Packet>> SftpClient::send_request(std::string frame) {
  const uint32_t id = next_id_.fetch_add(1);
  const auto put_u32 = [&frame](size_t at, uint64_t v) {
    for (int i = 0; i < 4; ++i) frame[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  // The length counts everything after its own 4 bytes and is written big-endian: a 20-byte frame
  // gets 00 00 00 10. The id follows the type byte, at offset 5.
  put_u32(0, frame.size() - 4);
  put_u32(5, id);
  auto [tx, rx] = core::async::oneshot<Reply<Packet>>();
  bool arm = false;
  const auto deadline = Clock::now() + timeout();
  {
    std::lock_guard g(mu_);
    // Both refusals happen before the waiter is registered, so nothing is left behind to time out.
    if (closed_) co_return core::Err{RequestError::Closed};
    // max_packet is compared with the length field's value; 0 means no limit was announced.
    if (limits_.max_packet && frame.size() - 4 > limits_.max_packet) co_return core::Err{RequestError::OverLimit};
    // The waiter is registered before the frame is written, so a reply that arrives at once finds
    // it.
    waiters_.emplace(id, Waiter{std::move(tx), deadline});
    // A timer is armed only when this deadline is earlier than the one already set; otherwise
    // sweep's rescheduling reaches it later.
    if (deadline < sweep_at_) {
      sweep_at_ = deadline;
      arm = true;
    }
  }
  if (arm) arm_sweep(deadline);
  send_frame(std::move(frame), id);
  auto r = co_await rx;
  // An empty result from the one-shot channel is reported as Closed.
  if (!r) co_return core::Err{RequestError::Closed};
  co_return std::move(*r);
}

Task<Reply<VersionReply>> SftpClient::start(std::chrono::milliseconds wait) {
  auto [tx, rx] = core::async::oneshot<Reply<Packet>>();
  {
    std::lock_guard g(mu_);
    if (closed_) co_return core::Err{RequestError::Closed};
    // Until this waiter is answered, deliver_frames hands it every incoming packet, whatever its
    // id.
    version_waiter_.emplace(std::move(tx));
  }
  PacketWriter w;
  // The length 5 covers the type byte and the 4-byte version, and the version sent is 3.
  w.u32(5).u8(kInit).u32(3);
  std::weak_ptr<SftpClient> weak = weak_from_this();
  // Takes the INIT waiter only if it is still there, so whichever of reply, write failure or timer
  // comes first decides the outcome, and the later ones do nothing.
  auto fail_version = [weak](RequestError e) {
    auto self = weak.lock();
    if (!self) return;
    std::optional<core::async::OneShotSender<Reply<Packet>>> v;
    {
      std::lock_guard g(self->mu_);
      v.swap(self->version_waiter_);
    }
    if (v) v->send(core::Err{e});
  };
  sink_->write(w.take(), [fail_version](bool ok) {
    if (!ok) fail_version(RequestError::Closed);
  });
  rt_.after(wait, [fail_version] { fail_version(RequestError::Timeout); });
  auto got = co_await rx;
  if (!got) co_return core::Err{RequestError::Closed};
  if (!*got) co_return core::Err{got->error()};
  const Packet& p = **got;
  // Any reply other than a VERSION that parses fails start with Protocol.
  if (p.type != kVersion) co_return core::Err{RequestError::Protocol};
  auto version = parse_version(p.body);
  if (!version) co_return core::Err{RequestError::Protocol};
  {
    std::lock_guard g(mu_);
    extensions_ = version->extensions;
  }
  // The limits request uses the normal request timeout; a failed, wrongly typed or short reply
  // leaves limits_ unchanged, and start still succeeds.
  if (extension_is(kLimits, "1")) {
    PacketWriter body;
    body.str(kLimits);
    auto r = co_await request(kExtended, body.take());
    if (r && r->type == kExtendedReply) {
      PacketReader lr(r->body);
      // Four u64 values in the order packet, read, write, handles, matching ServerLimits.
      auto a = lr.u64(), b = lr.u64(), c = lr.u64(), d = lr.u64();
      if (a && b && c && d) {
        std::lock_guard g(mu_);
        limits_ = {*a, *b, *c, *d};
      }
    }
  }
  co_return std::move(*version);
}

bool SftpClient::extension_is(std::string_view name, std::string_view data) const {
  std::lock_guard g(mu_);
  // A linear search in which name and data must both match exactly.
  for (const auto& [n, d] : extensions_) {
    if (n == name && d == data) return true;
  }
  return false;
}

ServerLimits SftpClient::limits() const {
  std::lock_guard g(mu_);
  return limits_;
}

namespace {
// These helpers encode one or two SFTP strings as a request body.
std::string one_string(std::string_view s) {
  PacketWriter w;
  w.str(s);
  return w.take();
}
std::string two_strings(std::string_view a, std::string_view b) {
  PacketWriter w;
  w.str(a).str(b);
  return w.take();
}
}  // namespace

Task<Reply<Packet>> SftpClient::lstat(std::string path) { return request(kLstat, one_string(path)); }
Task<Reply<Packet>> SftpClient::stat(std::string path) { return request(kStat, one_string(path)); }
Task<Reply<Packet>> SftpClient::fstat(std::string handle) { return request(kFstat, one_string(handle)); }
Task<Reply<Packet>> SftpClient::close_handle(std::string handle) { return request(kClose, one_string(handle)); }
Task<Reply<Packet>> SftpClient::opendir(std::string path) { return request(kOpendir, one_string(path)); }
Task<Reply<Packet>> SftpClient::readdir(std::string handle) { return request(kReaddir, one_string(handle)); }
Task<Reply<Packet>> SftpClient::realpath(std::string path) { return request(kRealpath, one_string(path)); }
Task<Reply<Packet>> SftpClient::remove(std::string path) { return request(kRemove, one_string(path)); }
Task<Reply<Packet>> SftpClient::rmdir(std::string path) { return request(kRmdir, one_string(path)); }
Task<Reply<Packet>> SftpClient::rename(std::string from, std::string to) { return request(kRename, two_strings(from, to)); }

Task<Reply<Packet>> SftpClient::open(std::string path, uint32_t flags, Attrs attrs) {
  PacketWriter w;
  w.str(path).u32(flags).attrs(attrs);
  return request(kOpen, w.take());
}

Task<Reply<Packet>> SftpClient::read(std::string handle, uint64_t offset, uint32_t length) {
  // A read longer than the announced max_read fails with OverLimit without being sent; 0 means no
  // limit.
  const uint64_t max = limits().max_read;
  if (max && length > max) {
    return []() -> Task<Reply<Packet>> { co_return core::Err{RequestError::OverLimit}; }();
  }
  PacketWriter w;
  w.str(handle).u64(offset).u32(length);
  return request(kRead, w.take());
}

Task<Reply<Packet>> SftpClient::write(std::string handle, uint64_t offset, std::string_view data) {
  const uint64_t max = limits().max_write;
  if (max && data.size() > max) {
    return []() -> Task<Reply<Packet>> { co_return core::Err{RequestError::OverLimit}; }();
  }
  // Framed in place: the payload is copied once, here.
  PacketWriter w;
  // The reserved size covers the head, the handle with its 4-byte length, the 8-byte offset and
  // the data with its 4-byte length, so the single copy of the data needs no reallocation.
  w.reserve(kRequestHead + 4 + handle.size() + 8 + 4 + data.size());
  // The zero length and id are placeholders that send_request overwrites, which is why this frame
  // skips request() and goes to send_request directly.
  w.u32(0).u8(kWrite).u32(0).str(handle).u64(offset).str(data);
  return send_request(w.take());
}

Task<Reply<Packet>> SftpClient::mkdir(std::string path, Attrs attrs) {
  PacketWriter w;
  w.str(path).attrs(attrs);
  return request(kMkdir, w.take());
}

Task<Reply<Packet>> SftpClient::setstat(std::string path, Attrs attrs) {
  PacketWriter w;
  w.str(path).attrs(attrs);
  return request(kSetstat, w.take());
}

Task<Reply<Packet>> SftpClient::fsetstat(std::string handle, Attrs attrs) {
  PacketWriter w;
  w.str(handle).attrs(attrs);
  return request(kFsetstat, w.take());
}

Task<Reply<Packet>> SftpClient::posix_rename(std::string from, std::string to) {
  PacketWriter w;
  // Extended requests carry the extension's name as their first string, followed by its arguments.
  w.str(kPosixRename).str(from).str(to);
  return request(kExtended, w.take());
}

Task<Reply<Packet>> SftpClient::hardlink(std::string from, std::string to) {
  PacketWriter w;
  w.str(kHardlink).str(from).str(to);
  return request(kExtended, w.take());
}

std::optional<StatusReply> status_of(const Packet& p) {
  if (p.type != kStatus) return std::nullopt;
  return parse_status(p.body);
}

bool is_ok_status(const Reply<Packet>& r) {
  if (!r) return false;
  auto s = status_of(*r);
  return s && s->code == kOk;
}

}  // namespace ssh::sftp
