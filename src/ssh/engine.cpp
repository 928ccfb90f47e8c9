// The one file that holds the SSH library and the networking library.
#include "ssh/engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "core/async/runtime.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "ssh/registry.hpp"

namespace ssh::engine {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using K = SshConnectError::Kind;

// Received output the terminal has not taken yet is bounded: past this the channel's window is no
// longer reopened, so the server waits; below the lower mark it is reopened again.
constexpr size_t kChannelHighWater = 2u << 20;
constexpr size_t kChannelLowWater = 1u << 20;
// A terminal's output waits here for the page, and a key's echo or Ctrl-C queues behind all of
// it: keep less at hand than for file channels.
constexpr size_t kTerminalHighWater = 512u << 10;
constexpr size_t kTerminalLowWater = 256u << 10;
constexpr size_t kWriteSlice = 64u << 10;
constexpr std::chrono::seconds kKeepaliveInterval{30};
constexpr int kKeepaliveLimit = 3;
constexpr size_t kMaxKeyFileBytes = 1u << 20;

constexpr const char* kKeyExchange =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group17-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group15-sha512,diffie-hellman-group14-sha256,ext-info-c,ext-info-s,"
    "kex-strict-c-v00@openssh.com,kex-strict-s-v00@openssh.com";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
// User keys: the RSA signature falls back to the legacy SHA-1 form when the server lists no other.
constexpr const char* kUserKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,sk-ssh-ed25519@openssh.com,"
    "sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

IoErrorClass class_of(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return io_error_class_of_errno(ec.value());
  }
  return IoErrorClass::Uncategorized;
}

// An algorithm list with the names this library does not know left out.
bool set_list(ssh_session s, ssh_options_e opt, const char* list) {
  if (ssh_options_set(s, opt, list) == SSH_OK) return true;
  std::string kept;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string name(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::string trial = kept.empty() ? name : kept + "," + name;
    if (ssh_options_set(s, opt, name.c_str()) == SSH_OK) kept = trial;
  }
  return !kept.empty() && ssh_options_set(s, opt, kept.c_str()) == SSH_OK;
}

std::atomic<size_t> g_live_connections{0};

// Every connection has an event loop of its own, run by one thread. A reply read from the socket
// and the request it leads to then leave from the same thread: on the shared runtime each reply
// woke a second thread to take over the socket watch (a wake-up and two switches per request).
// The thread ends once its connection is released and nothing is queued on the loop any more.
class ConnLoop {
 public:
  ConnLoop() : io_(1), work_(io_.get_executor()) {}
  static std::shared_ptr<ConnLoop> start() {
    auto loop = std::make_shared<ConnLoop>();
    std::thread([loop]() mutable {
      // Code woken here that waits again later resumes on the shared runtime, as it would have.
      core::async::set_current_executor(&core::async::shared_runtime());
      loop->io_.run();
      core::async::set_current_executor(nullptr);
      loop.reset();
    }).detach();
    return loop;
  }
  asio::io_context& io() { return io_; }
  void release() { work_.reset(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

class ConnImpl;

class ChannelImpl final : public Channel, public std::enable_shared_from_this<ChannelImpl> {
 public:
  ChannelImpl(std::shared_ptr<ConnImpl> conn, ssh_channel ch) : conn_(std::move(conn)), ch_(ch) {
    cb_.userdata = this;
    cb_.channel_data_function = &ChannelImpl::on_data;
    cb_.channel_eof_function = &ChannelImpl::on_eof;
    cb_.channel_close_function = &ChannelImpl::on_close;
    ssh_callbacks_init(&cb_);
    ssh_set_channel_callbacks(ch_, &cb_);
  }

  std::optional<ChannelMessage> take() override;
  void set_wakeup(std::shared_ptr<Wakeup> wake) override {
    {
      std::lock_guard g(mu_);
      wake_ = std::move(wake);
    }
    notify();
  }
  void write(std::string bytes, std::function<void(bool)> done) override;
  void resize(uint32_t cols, uint32_t rows, std::function<void(bool)> done) override;
  void close() override;

  // ---- strand side ----
  void pump();          // writes that wait for the window, output to let go of
  void lose();          // the connection is gone
  void release();       // the connection is being freed
  ssh_channel raw() const { return ch_; }
  void drop_extended_data() { drop_stderr_ = true; }
  void hold_little() {
    high_water_ = kTerminalHighWater;
    low_water_ = kTerminalLowWater;
  }

 private:
  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud);
  static void on_eof(ssh_session, ssh_channel, void* ud) { static_cast<ChannelImpl*>(ud)->end(ChannelMessage::Kind::Closed); }
  static void on_close(ssh_session, ssh_channel, void* ud) { static_cast<ChannelImpl*>(ud)->end(ChannelMessage::Kind::Closed); }
  void end(ChannelMessage::Kind kind) {
    {
      std::lock_guard g(mu_);
      if (ended_) return;
      ended_ = true;
      items_.push_back({kind, {}});
    }
    notify();
  }
  void notify() {
    std::shared_ptr<Wakeup> w;
    {
      std::lock_guard g(mu_);
      w = wake_;
    }
    if (w) w->notify();
  }
  void drain_shadow();
  void flush_writes();

  std::shared_ptr<ConnImpl> conn_;
  ssh_channel ch_;
  ssh_channel_callbacks_struct cb_{};
  bool drop_stderr_ = false;
  size_t high_water_ = kChannelHighWater;
  size_t low_water_ = kChannelLowWater;

  std::mutex mu_;
  std::deque<ChannelMessage> items_;
  size_t bytes_ = 0;
  bool ended_ = false;
  std::shared_ptr<Wakeup> wake_;

  // Strand only. Bytes of each stream already copied out but left in the library's buffer, so
  // that it does not reopen the window while the terminal is behind.
  size_t shadow_[2] = {0, 0};
  std::atomic<size_t> shadow_total_{0};
  bool closed_ = false;
  struct PendingWrite {
    std::string bytes;
    size_t offset = 0;
    std::function<void(bool)> done;
  };
  std::deque<PendingWrite> writes_;
};

class ConnImpl final : public Connection, public std::enable_shared_from_this<ConnImpl> {
 public:
  explicit ConnImpl(std::shared_ptr<ConnLoop> loop)
      : loop_(std::move(loop)),
        strand_(asio::make_strand(loop_->io())),
        resolver_(strand_),
        socket_(strand_),
        deadline_(strand_),
        keepalive_(strand_) {
    ++g_live_connections;
  }
  ~ConnImpl() override {
    free_library(nullptr);
    loop_->release();
    --g_live_connections;
  }

  void start(Target target, ServerKeyCheck check, std::function<void(std::optional<SshConnectError>)> done) override;
  void authenticate(std::string user, records::SshAuth method, std::optional<std::string> key_path,
                    const core::Secret& secret, std::function<void(std::optional<SshConnectError>)> done) override;
  void open_shell(uint32_t cols, uint32_t rows,
                  std::function<void(core::Result<std::shared_ptr<Channel>, SshConnectError>)> done) override;
  void open_subsystem(std::string name, std::function<void(std::shared_ptr<Channel>)> done) override;
  void disconnect(std::string description) override;
  void abort() override;

  template <class F>
  void on_strand(F f) {
    asio::post(strand_, [self = shared_from_this(), f = std::move(f)]() mutable {
      if (!self->finished_) f();
    });
  }
  void drive();
  bool alive() const { return !finished_ && !lost_; }
  // Inside drive() on this thread: what is queued now still goes out before drive() returns.
  bool driving_here() const { return strand_.running_in_this_thread() && driving_; }
  void write_queued() { repump_ = true; }

 private:
  // One bring-up step: `attempt` is called again at every wake-up until it says it is done.
  void run_step(std::function<bool()> attempt, std::function<void(SshConnectError)> on_lost) {
    step_ = std::move(attempt);
    step_lost_ = std::move(on_lost);
    drive();
  }
  void try_endpoint(std::shared_ptr<std::vector<tcp::endpoint>> eps, size_t i, boost::system::error_code last);
  void begin_handshake();
  void after_key_exchange();
  void check_rekey();
  void lose(std::string why);
  void arm();
  void tick_keepalive();
  void free_library(const std::string* disconnect_description);

  std::shared_ptr<ConnLoop> loop_;  // first: it outlives the objects on it
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  // Waits for room to write go through a descriptor of their own, made for each wait: once the
  // poller watches a descriptor for writability it keeps reporting it at every wake-up.
  std::optional<asio::posix::stream_descriptor> write_waiter_;
  asio::steady_timer deadline_;
  asio::steady_timer keepalive_;

  Target target_;
  ServerKeyCheck check_;
  std::function<void(std::optional<SshConnectError>)> start_done_;
  bool timed_out_ = false;

  ssh_session s_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_key accepted_ = nullptr;
  bool finished_ = false;  // disconnected or aborted: nothing runs any more
  bool lost_ = false;
  bool read_armed_ = false, write_armed_ = false;
  bool heard_ = false;
  bool driving_ = false, repump_ = false;
  int missed_keepalives_ = 0;
  std::function<bool()> step_;
  std::function<void(SshConnectError)> step_lost_;
  std::vector<std::shared_ptr<ChannelImpl>> channels_;

  friend class ChannelImpl;
};

// ---- channel ----

int ChannelImpl::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
  auto* c = static_cast<ChannelImpl*>(ud);
  if (is_stderr && c->drop_stderr_) return static_cast<int>(len);
  size_t& shadow = c->shadow_[is_stderr ? 1 : 0];
  const char* p = static_cast<const char*>(data);
  bool full = false;
  {
    std::lock_guard g(c->mu_);
    if (!c->ended_) {
      c->items_.push_back({ChannelMessage::Kind::Data, std::string(p + shadow, len - shadow)});
      c->bytes_ += len - shadow;
    }
    full = c->bytes_ >= c->high_water_;
  }
  c->notify();
  if (!full) {
    c->shadow_total_ -= shadow;
    shadow = 0;
    return static_cast<int>(len);
  }
  c->shadow_total_ += len - shadow;
  shadow = len;
  return 0;
}

std::optional<ChannelMessage> ChannelImpl::take() {
  std::optional<ChannelMessage> out;
  bool drain = false;
  {
    std::lock_guard g(mu_);
    if (items_.empty()) return std::nullopt;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    bytes_ -= out->bytes.size();
    drain = bytes_ < low_water_ && shadow_total_.load() > 0;
  }
  if (drain) {
    conn_->on_strand([self = shared_from_this()] {
      self->drain_shadow();
      self->conn_->drive();
    });
  }
  return out;
}

void ChannelImpl::drain_shadow() {
  char scratch[16384];
  for (int stream = 0; stream < 2; ++stream) {
    while (shadow_[stream] > 0 && !closed_) {
      {
        std::lock_guard g(mu_);
        if (bytes_ >= high_water_) return;
      }
      uint32_t want = static_cast<uint32_t>(std::min(shadow_[stream], sizeof scratch));
      int n = ssh_channel_read_nonblocking(ch_, scratch, want, stream);
      if (n <= 0) {
        shadow_total_ -= shadow_[stream];
        shadow_[stream] = 0;
        break;
      }
      shadow_[stream] -= static_cast<size_t>(n);
      shadow_total_ -= static_cast<size_t>(n);
    }
  }
}

void ChannelImpl::write(std::string bytes, std::function<void(bool)> done) {
  // Written from code that a message of this connection woke on the strand (an SFTP reply): it
  // joins the queue the running round flushes, with no trip through the strand's queue.
  if (conn_->driving_here()) {
    if (closed_ || !conn_->alive()) {
      done(false);
      return;
    }
    writes_.push_back({std::move(bytes), 0, std::move(done)});
    conn_->write_queued();
    return;
  }
  conn_->on_strand([self = shared_from_this(), bytes = std::move(bytes), done = std::move(done)]() mutable {
    if (self->closed_ || !self->conn_->alive()) {
      done(false);
      return;
    }
    self->writes_.push_back({std::move(bytes), 0, std::move(done)});
    self->flush_writes();
    self->conn_->drive();
  });
}

void ChannelImpl::flush_writes() {
  while (!writes_.empty()) {
    auto& w = writes_.front();
    if (w.offset == w.bytes.size()) {
      auto done = std::move(w.done);
      writes_.pop_front();
      done(true);
      continue;
    }
    uint32_t window = ssh_channel_window_size(ch_);
    if (window == 0) return;  // the server's window adjustment wakes the pump again
    // An SFTP write of 32 KiB and its header goes in one call: the library cuts it into two
    // packets at the peer's packet limit, where slices of 32 KiB made three.
    size_t n = std::min<size_t>({w.bytes.size() - w.offset, window, kWriteSlice});
    int rc = ssh_channel_write(ch_, w.bytes.data() + w.offset, static_cast<uint32_t>(n));
    if (rc == SSH_ERROR) {
      auto failed = std::move(writes_);
      writes_.clear();
      for (auto& f : failed) f.done(false);
      return;
    }
    if (rc <= 0) return;  // nothing taken now (SSH_AGAIN): the pump tries again when the socket moves
    w.offset += static_cast<size_t>(rc);
  }
}

void ChannelImpl::resize(uint32_t cols, uint32_t rows, std::function<void(bool)> done) {
  conn_->on_strand([self = shared_from_this(), cols, rows, done = std::move(done)] {
    bool ok = !self->closed_ && self->conn_->alive() &&
              ssh_channel_change_pty_size(self->ch_, static_cast<int>(cols), static_cast<int>(rows)) == SSH_OK;
    done(ok);
    self->conn_->drive();
  });
}

void ChannelImpl::close() {
  conn_->on_strand([self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    if (self->conn_->alive() && ssh_channel_is_open(self->ch_)) ssh_channel_close(self->ch_);
    {
      std::lock_guard g(self->mu_);
      self->ended_ = true;
      self->items_.clear();
      self->bytes_ = 0;
    }
    self->conn_->drive();
  });
}

void ChannelImpl::pump() {
  if (closed_) return;
  flush_writes();
  bool drain = false;
  {
    std::lock_guard g(mu_);
    drain = bytes_ < low_water_ && shadow_total_.load() > 0;
  }
  if (drain) drain_shadow();
}

void ChannelImpl::lose() {
  auto failed = std::move(writes_);
  writes_.clear();
  for (auto& f : failed) f.done(false);
  end(ChannelMessage::Kind::Lost);
}

void ChannelImpl::release() {
  closed_ = true;
  auto failed = std::move(writes_);
  writes_.clear();
  for (auto& f : failed) f.done(false);
  {
    std::lock_guard g(mu_);
    ended_ = true;
  }
  ssh_remove_channel_callbacks(ch_, &cb_);
}

// ---- connection ----

void ConnImpl::start(Target target, ServerKeyCheck check, std::function<void(std::optional<SshConnectError>)> done) {
  on_strand([this, target = std::move(target), check = std::move(check), done = std::move(done)]() mutable {
    target_ = std::move(target);
    check_ = std::move(check);
    start_done_ = std::move(done);
    if (target_.timeout.count() > 0) {
      deadline_.expires_after(target_.timeout);
      deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->finished_ || self->s_) return;
        self->timed_out_ = true;
        self->resolver_.cancel();
        boost::system::error_code ignored;
        self->socket_.close(ignored);
      });
    }
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(target_.host, ec);
    if (!ec) {
      auto eps = std::make_shared<std::vector<tcp::endpoint>>(1, tcp::endpoint(literal, target_.port));
      try_endpoint(eps, 0, {});
      return;
    }
    resolver_.async_resolve(target_.host, std::to_string(target_.port), tcp::resolver::numeric_service,
                            [self = shared_from_this()](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                              if (self->finished_) return;
                              if (self->timed_out_) return self->start_done_(SshConnectError::of(K::ConnectTimeout));
                              if (ec) return self->start_done_(SshConnectError::connect(class_of(ec)));
                              auto eps = std::make_shared<std::vector<tcp::endpoint>>();
                              for (const auto& e : r) eps->push_back(e.endpoint());
                              if (eps->empty()) return self->start_done_(SshConnectError::connect(IoErrorClass::InvalidInput));
                              self->try_endpoint(eps, 0, {});
                            });
  });
}

void ConnImpl::try_endpoint(std::shared_ptr<std::vector<tcp::endpoint>> eps, size_t i, boost::system::error_code last) {
  if (timed_out_) return start_done_(SshConnectError::of(K::ConnectTimeout));
  if (i >= eps->size()) return start_done_(SshConnectError::connect(class_of(last)));
  boost::system::error_code ignored;
  socket_.close(ignored);
  socket_.async_connect((*eps)[i], [self = shared_from_this(), eps, i](const boost::system::error_code& ec) {
    if (self->finished_) return;
    if (self->timed_out_) return self->start_done_(SshConnectError::of(K::ConnectTimeout));
    if (ec) return self->try_endpoint(eps, i + 1, ec);
    self->begin_handshake();
  });
}

void ConnImpl::begin_handshake() {
  deadline_.cancel();
  boost::system::error_code ec;
  // The connect left the socket watched for writability; registered afresh it is watched for
  // input only (see write_waiter_).
  const auto protocol = socket_.local_endpoint(ec).protocol();
  if (!ec) {
    const auto raw = socket_.release(ec);
    if (!ec) {
      socket_.assign(protocol, raw, ec);
      if (ec) {
        ::close(raw);
        return start_done_(SshConnectError::connect(class_of(ec)));
      }
    }
  }
  socket_.non_blocking(true, ec);
  // Requests wait for their replies one at a time: small segments must not sit out delayed ACKs.
  socket_.set_option(tcp::no_delay(true), ec);
  s_ = ssh_new();
  if (!s_) return start_done_(SshConnectError::protocol("out of memory"));
  int no = 0;
  ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // The library takes its own descriptor of the socket; the networking side keeps ours to wait on.
  socket_t fd = ::dup(socket_.native_handle());
  unsigned int port = target_.port;
  long rekey_time = 3600;
  uint64_t rekey_data = uint64_t{1} << 30;
  bool ok = ssh_options_set(s_, SSH_OPTIONS_HOST, target_.host.c_str()) == SSH_OK &&
            ssh_options_set(s_, SSH_OPTIONS_PORT, &port) == SSH_OK && fd >= 0 &&
            ssh_options_set(s_, SSH_OPTIONS_FD, &fd) == SSH_OK && set_list(s_, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange) &&
            set_list(s_, SSH_OPTIONS_HOSTKEYS, kHostKeys) && set_list(s_, SSH_OPTIONS_CIPHERS_C_S, kCiphers) &&
            set_list(s_, SSH_OPTIONS_CIPHERS_S_C, kCiphers) && set_list(s_, SSH_OPTIONS_HMAC_C_S, kMacs) &&
            set_list(s_, SSH_OPTIONS_HMAC_S_C, kMacs) && ssh_options_set(s_, SSH_OPTIONS_COMPRESSION_C_S, "none") == SSH_OK &&
            ssh_options_set(s_, SSH_OPTIONS_COMPRESSION_S_C, "none") == SSH_OK &&
            set_list(s_, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kUserKeyTypes) &&
            ssh_options_set(s_, SSH_OPTIONS_NODELAY, &no) == SSH_OK &&
            ssh_options_set(s_, SSH_OPTIONS_REKEY_DATA, &rekey_data) == SSH_OK &&
            ssh_options_set(s_, SSH_OPTIONS_REKEY_TIME, &rekey_time) == SSH_OK;
  if (!ok) {
    if (fd >= 0 && ssh_get_fd(s_) != fd) ::close(fd);
    return start_done_(SshConnectError::protocol("client configuration refused"));
  }
  ssh_set_blocking(s_, 0);
  run_step(
      [this] {
        int rc = ssh_connect(s_);
        if (rc == SSH_AGAIN) return false;
        if (rc != SSH_OK) {
          start_done_(SshConnectError::protocol(ssh_get_error(s_)));
        } else {
          after_key_exchange();
        }
        return true;
      },
      [this](SshConnectError e) { start_done_(std::move(e)); });
}

void ConnImpl::after_key_exchange() {
  ssh_key key = nullptr;
  char* b64 = nullptr;
  if (ssh_get_server_publickey(s_, &key) != SSH_OK || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) {
    ssh_key_free(key);
    return start_done_(SshConnectError::protocol("no server key"));
  }
  ServerKey sk;
  sk.algorithm = ssh_key_type_to_char(ssh_key_type(key));
  sk.blob = core::base64_decode(b64).value_or("");
  ssh_string_free_char(b64);
  auto self = shared_from_this();
  check_(std::move(sk), [self, key](std::optional<SshConnectError> verdict) mutable {
    asio::post(self->strand_, [self, key, verdict = std::move(verdict)]() mutable {
      if (self->finished_ || self->lost_ || verdict) {
        ssh_key_free(key);
        if (!self->finished_) self->start_done_(verdict ? std::move(*verdict) : SshConnectError::protocol("connection lost"));
        return;
      }
      self->accepted_ = key;
      self->event_ = ssh_event_new();
      if (self->event_) ssh_event_add_session(self->event_, self->s_);
      self->tick_keepalive();
      self->start_done_(std::nullopt);
      self->drive();
    });
  });
}

void ConnImpl::authenticate(std::string user, records::SshAuth method, std::optional<std::string> key_path,
                            const core::Secret& secret, std::function<void(std::optional<SshConnectError>)> done) {
  auto pass = std::make_shared<core::Secret>(secret.view());
  on_strand([this, user = std::move(user), method, key_path = std::move(key_path), pass, done = std::move(done)]() mutable {
    ssh_key key = nullptr;
    if (method == records::SshAuth::PrivateKey) {
      if (!key_path) return done(SshConnectError::of(K::InvalidPrivateKey));
      auto text = read_private_key_file(*key_path);
      if (!text) return done(text.error());
      int rc = ssh_pki_import_privkey_base64(text->c_str(), pass->empty() ? nullptr : pass->c_str(), nullptr,
                                             nullptr, &key);
      if (rc != SSH_OK || !key) return done(SshConnectError::of(K::InvalidPrivateKey));
    }
    auto finish = [done, key](std::optional<SshConnectError> r) mutable {
      if (key) ssh_key_free(std::exchange(key, nullptr));
      done(std::move(r));
    };
    auto shared_finish = std::make_shared<decltype(finish)>(std::move(finish));
    run_step(
        [this, user, method, pass, key, shared_finish] {
          int rc = method == records::SshAuth::Password ? ssh_userauth_password(s_, user.c_str(), pass->c_str())
                                                        : ssh_userauth_publickey(s_, user.c_str(), key);
          if (rc == SSH_AUTH_AGAIN) return false;
          if (rc == SSH_AUTH_SUCCESS) {
            (*shared_finish)(std::nullopt);
          } else if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
            (*shared_finish)(SshConnectError::of(K::AuthenticationRejected));
          } else {
            (*shared_finish)(SshConnectError::protocol(ssh_get_error(s_)));
          }
          return true;
        },
        [shared_finish](SshConnectError e) { (*shared_finish)(std::move(e)); });
  });
}

void ConnImpl::open_shell(uint32_t cols, uint32_t rows,
                          std::function<void(core::Result<std::shared_ptr<Channel>, SshConnectError>)> done) {
  on_strand([this, cols, rows, done = std::move(done)]() mutable {
    using R = core::Result<std::shared_ptr<Channel>, SshConnectError>;
    if (!terminal_size_ok(cols, rows)) return done(R(core::Err{SshConnectError::of(K::PtyRejected)}));
    ssh_channel ch = ssh_channel_new(s_);
    if (!ch) return done(R(core::Err{SshConnectError::protocol("no channel")}));
    auto shared_done = std::make_shared<decltype(done)>(std::move(done));
    auto stage = std::make_shared<int>(0);
    auto channel = std::make_shared<std::shared_ptr<ChannelImpl>>();
    run_step(
        [this, ch, cols, rows, stage, channel, shared_done] {
          auto fail = [&](SshConnectError e) {
            if (*channel) {
              (*channel)->release();
              std::erase(channels_, *channel);
            }
            ssh_channel_free(ch);
            (*shared_done)(R(core::Err{std::move(e)}));
            return true;
          };
          if (*stage == 0) {
            int rc = ssh_channel_open_session(ch);
            if (rc == SSH_AGAIN) return false;
            if (rc != SSH_OK) return fail(SshConnectError::protocol(ssh_get_error(s_)));
            *channel = std::make_shared<ChannelImpl>(shared_from_this(), ch);
            (*channel)->hold_little();
            channels_.push_back(*channel);
            *stage = 1;
          }
          if (*stage == 1) {
            int rc = ssh_channel_request_pty_size(ch, "xterm-256color", static_cast<int>(cols), static_cast<int>(rows));
            if (rc == SSH_AGAIN) return false;
            if (rc != SSH_OK) return fail(SshConnectError::of(K::PtyRejected));
            *stage = 2;
          }
          int rc = ssh_channel_request_shell(ch);
          if (rc == SSH_AGAIN) return false;
          if (rc != SSH_OK) return fail(SshConnectError::of(K::PtyRejected));
          (*shared_done)(R(std::shared_ptr<Channel>(*channel)));
          return true;
        },
        [shared_done](SshConnectError e) { (*shared_done)(R(core::Err{std::move(e)})); });
  });
}

void ConnImpl::open_subsystem(std::string name, std::function<void(std::shared_ptr<Channel>)> done) {
  on_strand([this, name = std::move(name), done = std::move(done)]() mutable {
    if (!alive() || step_) return done(nullptr);
    ssh_channel ch = ssh_channel_new(s_);
    if (!ch) return done(nullptr);
    auto shared_done = std::make_shared<decltype(done)>(std::move(done));
    auto opened = std::make_shared<std::shared_ptr<ChannelImpl>>();
    run_step(
        [this, ch, name, opened, shared_done] {
          auto fail = [&] {
            if (*opened) {
              (*opened)->release();
              std::erase(channels_, *opened);
            }
            ssh_channel_free(ch);
            (*shared_done)(nullptr);
            return true;
          };
          if (!*opened) {
            int rc = ssh_channel_open_session(ch);
            if (rc == SSH_AGAIN) return false;
            if (rc != SSH_OK) return fail();
            *opened = std::make_shared<ChannelImpl>(shared_from_this(), ch);
            (*opened)->drop_extended_data();
            channels_.push_back(*opened);
          }
          int rc = ssh_channel_request_subsystem(ch, name.c_str());
          if (rc == SSH_AGAIN) return false;
          if (rc != SSH_OK) return fail();
          (*shared_done)(std::shared_ptr<Channel>(*opened));
          return true;
        },
        [shared_done](SshConnectError) { (*shared_done)(nullptr); });
  });
}

void ConnImpl::drive() {
  if (finished_) return;
  struct Driving {
    bool& flag;
    explicit Driving(bool& f) : flag(f) { flag = true; }
    ~Driving() { flag = false; }
  } driving(driving_);
  if (step_) {
    auto step = std::move(step_);
    if (!step()) {
      if (!step_) step_ = std::move(step);
    } else if (!step_) {
      step_lost_ = nullptr;
    }
  }
  // The library asks to hear of writability after every send, even one that went out whole. Another
  // pass polls once more at once, which settles that, rather than leaving it to a wait on the
  // socket that completes at once; a reply read in that pass may send again, hence a few passes.
  for (int pass = 0; pass < 4; ++pass) {
    if (finished_) return;
    if (event_ && !lost_) {
      for (int i = 0; i < 64; ++i) {
        int rc = ssh_event_dopoll(event_, 0);
        if (rc == SSH_ERROR) break;
        if (rc != SSH_OK) break;
      }
    }
    if (s_ && !lost_) {
      int status = ssh_get_status(s_);
      if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) || (event_ && !ssh_is_connected(s_))) {
        lose(ssh_get_error(s_));
      } else {
        check_rekey();
      }
    }
    if (finished_) return;
    // A channel's pump may wake code that writes again (to any channel): pump until none did.
    while (!lost_ && !finished_) {
      repump_ = false;
      for (auto& c : std::vector<std::shared_ptr<ChannelImpl>>(channels_)) c->pump();
      if (!repump_) break;
    }
    if (finished_ || lost_ || !event_ || !(ssh_get_poll_flags(s_) & SSH_WRITE_PENDING)) break;
  }
  if (finished_) return;
  arm();
}

// After a re-key the server must still present the key that was accepted for this connection.
void ConnImpl::check_rekey() {
  if (!accepted_ || lost_) return;
  ssh_key now = nullptr;
  if (ssh_get_server_publickey(s_, &now) != SSH_OK) return;
  bool same = ssh_key_cmp(now, accepted_, SSH_KEY_CMP_PUBLIC) == 0;
  ssh_key_free(now);
  if (!same) lose("the server presented another host key after a key exchange");
}

void ConnImpl::lose(std::string why) {
  if (lost_) return;
  lost_ = true;
  if (step_lost_) {
    auto f = std::move(step_lost_);
    step_ = nullptr;
    f(SshConnectError::protocol(std::move(why)));
  }
  for (auto& c : std::vector<std::shared_ptr<ChannelImpl>>(channels_)) c->lose();
}

void ConnImpl::arm() {
  if (finished_ || lost_ || !s_) return;
  if (!read_armed_) {
    read_armed_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      self->read_armed_ = false;
      if (ec || self->finished_) return;
      self->heard_ = true;
      self->drive();
    });
  }
  if (!write_armed_ && (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING)) {
    write_waiter_.reset();
    const int fd = ::dup(socket_.native_handle());
    if (fd < 0) return lose("no descriptor left to wait on");
    write_waiter_.emplace(strand_, fd);
    write_armed_ = true;
    write_waiter_->async_wait(asio::posix::stream_descriptor::wait_write, [self = shared_from_this()](
                                                                              const boost::system::error_code& ec) {
      self->write_armed_ = false;
      if (ec || self->finished_) return;
      self->write_waiter_.reset();
      if (self->event_) ssh_blocking_flush(self->s_, 0);
      self->drive();
    });
  }
}

void ConnImpl::tick_keepalive() {
  keepalive_.expires_after(kKeepaliveInterval);
  keepalive_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->finished_ || self->lost_) return;
    if (self->heard_) {
      self->heard_ = false;
      self->missed_keepalives_ = 0;
    } else if (++self->missed_keepalives_ > kKeepaliveLimit) {
      self->lose("no answer to keepalives");
      return;
    } else {
      ssh_send_keepalive(self->s_);
    }
    self->tick_keepalive();
    self->drive();
  });
}

void ConnImpl::disconnect(std::string description) {
  on_strand([this, description = std::move(description)] { free_library(&description); });
}

void ConnImpl::abort() {
  on_strand([this] { free_library(nullptr); });
}

void ConnImpl::free_library(const std::string* disconnect_description) {
  if (finished_) return;
  finished_ = true;
  step_ = nullptr;
  step_lost_ = nullptr;
  // The channels let go of their callbacks first: the library frees them with the disconnect.
  for (auto& c : channels_) c->release();
  channels_.clear();
  if (disconnect_description && s_ && !lost_ && ssh_is_connected(s_)) {
    ssh_session_set_disconnect_message(s_, disconnect_description->c_str());
    ssh_disconnect(s_);
  }
  boost::system::error_code ignored;
  deadline_.cancel();
  keepalive_.cancel();
  resolver_.cancel();
  write_waiter_.reset();
  socket_.close(ignored);
  if (event_) {
    if (s_) ssh_event_remove_session(event_, s_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  if (accepted_) ssh_key_free(std::exchange(accepted_, nullptr));
  if (s_) ssh_free(std::exchange(s_, nullptr));
}

}  // namespace

size_t live_connections() { return g_live_connections.load(); }

std::shared_ptr<Connection> new_connection() {
  return std::make_shared<ConnImpl>(ConnLoop::start());
}

core::Result<core::Secret, SshConnectError> read_private_key_file(const std::string& path) {
  const auto invalid = core::Err{SshConnectError::of(K::InvalidPrivateKey)};
  // Non-blocking open: a FIFO without a writer must not hold the session up.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return invalid;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxKeyFileBytes)) {
    ::close(fd);
    return invalid;
  }
  std::string bytes;
  bytes.reserve(kMaxKeyFileBytes + 1);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<size_t>(n) > kMaxKeyFileBytes) {
      explicit_bzero(buf, sizeof buf);
      core::wipe(bytes);
      ::close(fd);
      return invalid;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  explicit_bzero(buf, sizeof buf);
  ::close(fd);
  core::Secret text = core::Secret::take(bytes);
  std::string_view v = text.view();
  if (!core::text::is_valid_utf8(v)) return invalid;
  constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
  size_t first = v.find_first_not_of(" \t\r\n");
  size_t last = v.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos) return invalid;
  v = v.substr(first, last - first + 1);
  if (!v.starts_with(begin) || !v.ends_with(end) || v.find("-----BEGIN", 1) != std::string_view::npos ||
      v.find("-----END") != v.size() - end.size()) {
    return invalid;
  }
  return text;
}

}  // namespace ssh::engine
