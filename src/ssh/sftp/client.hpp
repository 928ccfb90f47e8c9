#pragma once
// Our SFTP version 3 client over one byte stream. Many callers may have requests outstanding at
// once: each request gets the next id, its reply is routed back by that id, and a request that
// gets no reply within the timeout fails alone. Replies are passed up as they came (statuses
// included); what a status means is the caller's business. Shutting down fails every waiter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/oneshot.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/result.hpp"
#include "ssh/sftp/packet.hpp"

namespace ssh::sftp {

enum class RequestError {
  Timeout,    // no reply in time
  Closed,     // the stream is gone, or was never there
  OverLimit,  // refused before sending: longer than the server's announced limits
  Protocol,   // a reply that does not fit the request
};

template <class T>
using Reply = core::Result<T, RequestError>;

// Where the client's bytes go. write() keeps the order of its calls.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::string bytes, std::function<void(bool)> done) = 0;
  virtual void close() = 0;
};

// What limits@openssh.com answered; 0 = not announced.
struct ServerLimits {
  uint64_t max_packet = 0, max_read = 0, max_write = 0, max_handles = 0;
};

inline constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
inline constexpr std::string_view kHardlink = "hardlink@openssh.com";
inline constexpr std::string_view kLimits = "limits@openssh.com";

class SftpClient : public std::enable_shared_from_this<SftpClient> {
 public:
  SftpClient(std::shared_ptr<ByteSink> sink, core::async::Runtime& rt);
  ~SftpClient();

  // ---- the stream's side ----
  // Bytes from the server, in order (one caller at a time). A waiter whose reply is complete goes
  // on at once on the calling thread, until it next waits.
  void receive(std::string_view bytes);
  void receive(std::string&& bytes);
  // Fails every waiter (now and later) with Closed and closes the sink; idempotent.
  void shutdown();
  bool closed() const;

  // INIT version 3 without extensions; VERSION's pairs are kept. Asks limits@openssh.com when
  // the server lists it (an unanswered ask leaves the limits unknown).
  core::async::Task<Reply<VersionReply>> start(std::chrono::milliseconds timeout);
  void set_timeout(std::chrono::milliseconds t) { timeout_ms_.store(t.count()); }
  std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(timeout_ms_.load()); }

  // Whether VERSION listed `name` with exactly this data.
  bool extension_is(std::string_view name, std::string_view data) const;
  ServerLimits limits() const;

  // One request: `body` is what follows the id. The reply packet, whatever its type.
  core::async::Task<Reply<Packet>> request(uint8_t type, std::string body);

  // ---- the requests the file side uses; statuses come back raw ----
  core::async::Task<Reply<Packet>> lstat(std::string path);
  core::async::Task<Reply<Packet>> stat(std::string path);
  core::async::Task<Reply<Packet>> fstat(std::string handle);
  core::async::Task<Reply<Packet>> open(std::string path, uint32_t flags, Attrs attrs);
  core::async::Task<Reply<Packet>> close_handle(std::string handle);
  core::async::Task<Reply<Packet>> read(std::string handle, uint64_t offset, uint32_t length);
  // The data is copied into the request before this returns.
  core::async::Task<Reply<Packet>> write(std::string handle, uint64_t offset, std::string_view data);
  core::async::Task<Reply<Packet>> opendir(std::string path);
  core::async::Task<Reply<Packet>> readdir(std::string handle);
  core::async::Task<Reply<Packet>> realpath(std::string path);
  core::async::Task<Reply<Packet>> remove(std::string path);
  core::async::Task<Reply<Packet>> rmdir(std::string path);
  core::async::Task<Reply<Packet>> mkdir(std::string path, Attrs attrs);
  core::async::Task<Reply<Packet>> rename(std::string from, std::string to);
  core::async::Task<Reply<Packet>> setstat(std::string path, Attrs attrs);
  core::async::Task<Reply<Packet>> fsetstat(std::string handle, Attrs attrs);
  core::async::Task<Reply<Packet>> posix_rename(std::string from, std::string to);
  core::async::Task<Reply<Packet>> hardlink(std::string from, std::string to);

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    core::async::OneShotSender<Reply<Packet>> reply;
    Clock::time_point deadline;
  };

  // `frame` starts with kRequestHead bytes, its type at [4]; the length and id are filled in here.
  core::async::Task<Reply<Packet>> send_request(std::string frame);
  void deliver_frames();
  void fail(uint32_t id, RequestError e);
  void send_frame(std::string frame, uint32_t id);
  // One timer per client rather than one per request: it fires at the earliest deadline, fails
  // what is due and sets itself for the next one.
  void arm_sweep(Clock::time_point at);
  void sweep(Clock::time_point at);

  std::shared_ptr<ByteSink> sink_;
  core::async::Runtime& rt_;
  std::atomic<uint32_t> next_id_{1};
  std::atomic<int64_t> timeout_ms_{10000};
  FrameBuffer frames_;  // receive() only

  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<uint32_t, Waiter> waiters_;
  Clock::time_point sweep_at_ = Clock::time_point::max();  // the earliest timer set, max: none
  std::optional<core::async::OneShotSender<Reply<Packet>>> version_waiter_;
  std::vector<std::pair<std::string, std::string>> extensions_;
  ServerLimits limits_;
};

// A STATUS reply's code, or none for any other reply.
std::optional<StatusReply> status_of(const Packet& p);
// OK status → success; anything else (another status, another type, a failed request) → false.
bool is_ok_status(const Reply<Packet>& r);

}  // namespace ssh::sftp
