// The only file of the API tool that speaks to libcurl.
#include "api/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "core/async/runtime.hpp"

#include "core/panic.hpp"

namespace api {

void CancelToken::fire() {
  std::function<void()> hook;
  {
    std::lock_guard g(mu_);
    if (fired_) return;
    fired_ = true;
    hook = std::move(hook_);
  }
  if (hook) hook();
}

bool CancelToken::fired() const {
  std::lock_guard g(mu_);
  return fired_;
}

void CancelToken::on_fire(std::function<void()> hook) {
  {
    std::lock_guard g(mu_);
    if (!fired_) {
      hook_ = std::move(hook);
      return;
    }
  }
  hook();
}

void CancelToken::clear_hook() {
  std::lock_guard g(mu_);
  hook_ = nullptr;
}

namespace asio = boost::asio;

namespace http {

// One transfer: owned jointly by the awaiting coroutine and the loop while it runs.
struct Transfer {
  Hop hop;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HopResult result;
  bool in_head = true;     // reading a response head
  bool head_done = false;  // the final head has arrived
  bool truncated_stop = false;
  std::function<void(HopResult&)> done;  // runs once, outside the client's lock
  bool finished = false;                // under the client's lock

  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
  }
};

namespace {

uint16_t parse_status(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  int v = 0, digits = 0;
  for (size_t i = sp + 1; i < line.size() && digits < 3; ++i, ++digits) {
    if (line[i] < '0' || line[i] > '9') return 0;
    v = v * 10 + (line[i] - '0');
  }
  return digits == 3 ? static_cast<uint16_t>(v) : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t->head_done) return n;  // trailers
  if (t->in_head && line.rfind("HTTP/", 0) == 0) {
    t->result.status = parse_status(line);
    t->result.headers.clear();
    return n;
  }
  if (line.empty()) {
    // 1xx heads are interim: the final one follows.
    if (t->result.status >= 200 || t->result.status == 101 || t->result.status == 0) {
      t->head_done = true;
      t->in_head = false;
      t->result.head_at = std::chrono::steady_clock::now();
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    if (!t->result.headers.empty()) {
      auto& v = t->result.headers.back().second;
      v += ' ';
      size_t i = line.find_first_not_of(" \t");
      v += line.substr(i);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->result.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t room = t->hop.body_limit - std::min(t->hop.body_limit, t->result.body.size());
  if (n <= room) {
    t->result.body.append(data, n);
    return n;
  }
  t->result.body.append(data, room);
  t->result.truncated = true;
  t->truncated_stop = true;
  return CURL_WRITEFUNC_ERROR;
}

}  // namespace

// One multi handle under one lock. libcurl tells which sockets it waits on and when it wants
// a timeout; the waits are asynchronous waits of `io`, so no thread blocks in libcurl and a
// request is written on the thread that starts it.
class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(asio::io_context& io) : io_(io), timer_(io) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    if (!multi_) core::panic("building the direct HTTP client failed");
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~ClientImpl() {
    shutdown();
    std::lock_guard g(mu_);
    curl_multi_cleanup(multi_);  // closes the pooled connections through on_close
    for (CURL* e : spare_) curl_easy_cleanup(e);
    for (auto& [fd, s] : sockets_) {
      s->d.release();  // foreign sockets stay libcurl's to close
    }
  }

  void start(const std::shared_ptr<Transfer>& t) {
    // The starting thread may be one that must not wait (the window's): while a loop thread
    // holds the client, the start goes to the loop, which waits for the client there.
    std::unique_lock g(mu_, std::try_to_lock);
    if (!g) {
      asio::post(io_, [self = shared_from_this(), t] {
        std::unique_lock wait(self->mu_);
        self->start_locked(t, wait);
      });
      return;
    }
    start_locked(t, g);
  }

  void start_locked(const std::shared_ptr<Transfer>& t, std::unique_lock<std::mutex>& g) {
    Finished done;
    if (t->finished) {
      // cancelled before the start came round
    } else if (shut_) {
      t->result.outcome = HopResult::Outcome::Cancelled;
      mark(t, done);
    } else if (add(t, done)) {
      // Drive it now: on a pooled connection the request is written before this returns.
      drive(CURL_SOCKET_TIMEOUT, 0, done);
    }
    g.unlock();
    notify(done);
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    Finished done;
    {
      std::lock_guard g(mu_);
      if (!t->finished) {
        // Removing a transfer that is under way closes its connection.
        if (t->easy) detach(t);
        settle_timer();
        t->result.outcome = HopResult::Outcome::Cancelled;
        mark(t, done);
      }
    }
    notify(done);
  }

  void shutdown() {
    Finished done;
    {
      std::lock_guard g(mu_);
      shut_ = true;
      for (auto running = running_; auto& t : running) {
        detach(t);
        t->result.outcome = HopResult::Outcome::Cancelled;
        mark(t, done);
      }
      deadline_.reset();
      timer_.cancel();
    }
    notify(done);
  }

 private:
  using Finished = std::vector<std::shared_ptr<Transfer>>;

  struct Socket {
    asio::posix::stream_descriptor d;
    uint64_t serial;        // tells this socket from a later one with the same number
    bool ours;              // opened by on_open, closed by on_close; else libcurl's own
    int want = 0;           // CURL_POLL_* as libcurl last asked
    bool reading = false, writing = false;  // a wait is under way
    Socket(asio::io_context& io, int fd, uint64_t serial, bool ours) : d(io, fd), serial(serial), ours(ours) {}
  };

  // Completions run after the lock is released: a resumed request may start the next one.
  static void notify(Finished& done) {
    for (auto& t : done) {
      auto fn = std::move(t->done);
      if (fn) fn(t->result);
    }
  }

  void mark(const std::shared_ptr<Transfer>& t, Finished& done) {
    t->finished = true;
    done.push_back(t);
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode rc, Finished& done) {
    auto& r = t->result;
    std::string text = t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t->truncated_stop)) {
      r.outcome = t->head_done ? HopResult::Outcome::Done : HopResult::Outcome::FailedBeforeHead;
      if (!t->head_done) r.error = "the server sent no response head";
    } else if (!t->head_done) {
      r.outcome = rc == CURLE_OPERATION_TIMEDOUT ? HopResult::Outcome::Timeout : HopResult::Outcome::FailedBeforeHead;
      r.error = text;
    } else {
      r.outcome = HopResult::Outcome::FailedInBody;
      r.error = text;
      r.body.clear();
    }
    mark(t, done);
  }

  void detach(const std::shared_ptr<Transfer>& t) {
    curl_multi_remove_handle(multi_, t->easy);
    // Handles are kept for the next transfers: building one costs more than the exchange itself.
    if (spare_.size() < kSpareHandles) {
      curl_easy_reset(t->easy);
      spare_.push_back(t->easy);
    } else {
      curl_easy_cleanup(t->easy);
    }
    t->easy = nullptr;
    running_.erase(std::remove(running_.begin(), running_.end(), t), running_.end());
  }

  // Runs libcurl for one socket event (or its timeout) and collects the transfers that ended.
  // A timeout libcurl wants at once is served right here, up to a few rounds, instead of by a
  // timer that would wake another loop thread for it.
  void drive(curl_socket_t fd, int events, Finished& done) {
    action(fd, events, done);
    for (int round = 0; round < 4 && deadline_ && *deadline_ <= std::chrono::steady_clock::now(); ++round) {
      deadline_.reset();
      action(CURL_SOCKET_TIMEOUT, 0, done);
    }
    settle_timer();
  }

  // The timer wait follows libcurl's last wish: moved only earlier, never cancelled for a later
  // time (each cancel is one more wake-up of a loop thread).
  void settle_timer() {
    if (deadline_ && (!timer_armed_ || *deadline_ < armed_for_)) arm_timer(*deadline_);
  }

  void action(curl_socket_t fd, int events, Finished& done) {
    int still = 0;
    curl_multi_socket_action(multi_, fd, events, &still);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      CURLcode rc = msg->data.result;
      auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& p) { return p.get() == raw; });
      if (it == running_.end()) continue;
      auto t = *it;
      detach(t);
      finish(t, rc, done);
    }
  }

  void arm(Socket& s, curl_socket_t fd) {
    uint64_t serial = s.serial;
    if ((s.want & CURL_POLL_IN) && !s.reading) {
      s.reading = true;
      s.d.async_wait(asio::posix::descriptor_base::wait_read,
                     [this, fd, serial](const boost::system::error_code& ec) { ready(fd, serial, true, ec); });
    }
    if ((s.want & CURL_POLL_OUT) && !s.writing) {
      s.writing = true;
      s.d.async_wait(asio::posix::descriptor_base::wait_write,
                     [this, fd, serial](const boost::system::error_code& ec) { ready(fd, serial, false, ec); });
    }
  }

  Socket* find(curl_socket_t fd, uint64_t serial) {
    auto it = sockets_.find(fd);
    return it != sockets_.end() && it->second->serial == serial ? it->second.get() : nullptr;
  }

  void ready(curl_socket_t fd, uint64_t serial, bool read, const boost::system::error_code& ec) {
    Finished done;
    {
      std::lock_guard g(mu_);
      Socket* s = find(fd, serial);
      if (!s) return;
      (read ? s->reading : s->writing) = false;
      bool wanted = s->want & (read ? CURL_POLL_IN : CURL_POLL_OUT);
      if (ec != asio::error::operation_aborted && wanted) {
        drive(fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT), done);
        s = find(fd, serial);
      }
      if (s) arm(*s, fd);
    }
    notify(done);
  }

  // libcurl's callbacks, all called inside a libcurl call made under the lock.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
    auto* self = static_cast<ClientImpl*>(self_ptr);
    auto it = self->sockets_.find(fd);
    if (it == self->sockets_.end()) {
      if (what == CURL_POLL_REMOVE) return 0;
      // A socket libcurl made for itself (the resolver's wake-up): watched, never closed by us.
      it = self->sockets_.emplace(fd, std::make_unique<Socket>(self->io_, fd, ++self->serial_, false)).first;
    }
    Socket& s = *it->second;
    if (what == CURL_POLL_REMOVE) {
      s.want = 0;
      boost::system::error_code ec;
      if (s.ours) {
        s.d.cancel(ec);
      } else {
        s.d.release();
        self->sockets_.erase(it);
      }
      return 0;
    }
    s.want = what;
    self->arm(s, fd);
    return 0;
  }

  // libcurl moves its timeout on nearly every call; it is only noted here, and the wait is
  // settled after the call (settle_timer), when a timeout due at once has been served.
  static int on_timer(CURLM*, long ms, void* self_ptr) {
    auto* self = static_cast<ClientImpl*>(self_ptr);
    if (ms < 0) {
      self->deadline_.reset();  // a wait still armed finds nothing to do
      return 0;
    }
    self->deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return 0;
  }

  void arm_timer(std::chrono::steady_clock::time_point when) {
    armed_for_ = when;
    timer_armed_ = true;
    timer_.expires_at(when);
    timer_.async_wait([this](const boost::system::error_code& ec) { timer_fired(ec); });
  }

  void timer_fired(const boost::system::error_code& ec) {
    Finished done;
    {
      std::lock_guard g(mu_);
      if (ec == asio::error::operation_aborted) return;  // replaced by an earlier wait
      timer_armed_ = false;
      if (!deadline_) return;
      if (std::chrono::steady_clock::now() < *deadline_) {
        arm_timer(*deadline_);
        return;
      }
      deadline_.reset();
      drive(CURL_SOCKET_TIMEOUT, 0, done);
    }
    notify(done);
  }

  static curl_socket_t on_open(void* self_ptr, curlsocktype, curl_sockaddr* addr) {
    auto* self = static_cast<ClientImpl*>(self_ptr);
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (auto old = self->sockets_.find(fd); old != self->sockets_.end()) {
      old->second->d.release();
      self->sockets_.erase(old);
    }
    self->sockets_.emplace(fd, std::make_unique<Socket>(self->io_, fd, ++self->serial_, true));
    return fd;
  }

  static int on_close(void* self_ptr, curl_socket_t fd) {
    auto* self = static_cast<ClientImpl*>(self_ptr);
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
      it->second->d.release();  // the event loop forgets the number before it can be reused
      self->sockets_.erase(it);
    }
    return ::close(fd);
  }

  bool add(const std::shared_ptr<Transfer>& t, Finished& done) {
    CURL* e = nullptr;
    if (!spare_.empty()) {
      e = spare_.back();
      spare_.pop_back();
    } else {
      e = curl_easy_init();
    }
    if (!e) {
      t->result.outcome = HopResult::Outcome::FailedBeforeHead;
      t->result.error = "out of memory";
      mark(t, done);
      return false;
    }
    t->easy = e;
    const Hop& hop = t->hop;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, hop.timeout.count())));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef PELDA_TEST_TRUST
    // Test builds only: the test servers' certificate authority (see docs/testing.md).
    if (const char* ca = std::getenv("PELDA_TEST_CA_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
#endif
    // The proxy is always ours to choose: an empty one keeps libcurl from reading the environment.
    if (hop.proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, hop.proxy->url.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
      if (!hop.proxy->username.empty() || !hop.proxy->password.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, hop.proxy->username.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, hop.proxy->password.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      }
      curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      bool tunnel = hop.url.rfind("https:", 0) == 0;
      curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
      // libcurl would drop an empty query from the absolute form; the target goes out as built.
      if (!tunnel) curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, hop.url.c_str());
      if (!hop.proxy->reuse) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    // Headers exactly as built: libcurl's own Accept, Content-Type and Expect are switched off,
    // and an empty value is written in libcurl's "name;" form.
    bool has_content_type = false, has_accept = false;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : hop.headers) {
      if (name == "content-type") has_content_type = true;
      if (name == "accept") has_accept = true;
      std::string line = value.find_first_not_of(" \t") == std::string::npos ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
    if (!has_accept) list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    t->header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_PROXYHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));

    if (hop.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (hop.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body->data());
      }
      if (hop.method != "GET" || hop.body) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      curl_easy_cleanup(e);
      // (not returned to the spares: its state is unknown)
      t->easy = nullptr;
      t->result.outcome = HopResult::Outcome::FailedBeforeHead;
      t->result.error = "the transfer could not be started";
      mark(t, done);
      return false;
    }
    running_.push_back(t);
    return true;
  }

  asio::io_context& io_;
  std::mutex mu_;
  // Under `mu_`.
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // libcurl's timeout
  std::chrono::steady_clock::time_point armed_for_{};
  bool timer_armed_ = false;
  std::map<curl_socket_t, std::unique_ptr<Socket>> sockets_;
  uint64_t serial_ = 0;
  bool shut_ = false;
  static constexpr size_t kSpareHandles = 16;
  std::vector<std::shared_ptr<Transfer>> running_;
  std::vector<CURL*> spare_;
};

Client::Client(asio::io_context& io) : impl_(std::make_shared<ClientImpl>(io)) {}
Client::~Client() = default;

void Client::start(Hop hop, std::shared_ptr<CancelToken> token, std::function<void(HopResult)> done) {
  auto t = std::make_shared<Transfer>();
  t->hop = std::move(hop);
  t->done = [done = std::move(done)](HopResult& r) { done(std::move(r)); };
  std::weak_ptr<Transfer> weak = t;
  auto impl = impl_;
  impl->start(t);
  token->on_fire([weak, impl] {
    if (auto started = weak.lock()) impl->cancel(started);
  });
}

void Client::shutdown() { impl_->shutdown(); }

Client& direct_client() {
  // Never destroyed: the shared runtime's threads run to the end of the process.
  static Client* c = new Client(core::async::shared_runtime().io_context());
  return *c;
}

Exchange::Exchange(Client& client, Hop hop, std::shared_ptr<CancelToken> token)
    : client_(client), hop_(std::move(hop)), token_(std::move(token)) {}

void Exchange::await_suspend(std::coroutine_handle<> h) {
  auto t = std::make_shared<Transfer>();
  t->hop = std::move(hop_);
  auto* ex = core::async::current_executor();
  t->done = [h, ex](HopResult&) {
    // The result stays in the transfer. Where the answer arrives on the awaiting executor's own
    // threads, the request goes on right there.
    if (ex && ex != core::async::current_executor()) {
      core::async::resume_on(ex, h);
    } else {
      h.resume();
    }
  };
  transfer_ = t;
  auto token = token_;
  auto impl = client_.impl_;
  std::weak_ptr<Transfer> weak = t;
  impl->start(t);
  // From here on the awaiting coroutine may already run again on another thread: only locals.
  token->on_fire([weak, impl] {
    if (auto started = weak.lock()) impl->cancel(started);
  });
}

HopResult Exchange::await_resume() {
  token_->clear_hook();
  if (token_->fired()) transfer_->result.outcome = HopResult::Outcome::Cancelled;
  return std::move(transfer_->result);
}

}  // namespace http
}  // namespace api
