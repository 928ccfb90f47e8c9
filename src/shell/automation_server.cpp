// The only source file that uses the networking library: keep it that way, it compiles slowly.
#include "shell/automation_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <thread>

namespace shell {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// Until a socket has shown a token it gets a small frame and little time; nothing it sends can
// cost more. Plain HTTP requests (pages, the control endpoint) are held to the same short limits.
constexpr size_t kMaxAuthFrame = 4u << 10;
constexpr auto kAuthDeadline = std::chrono::seconds(5);
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr uint32_t kMaxRequestHead = 8u << 10;
constexpr uint64_t kMaxRequestBody = 1u << 20;
// An authenticated page's one message (a file written through the page is its largest).
constexpr size_t kMaxMessage = 16u << 20;
// Reading from a page pauses while this many of its calls wait for replies, or this much output
// waits to be sent: a page cannot pile up work faster than it is answered.
constexpr size_t kMaxPendingCalls = 64;
constexpr size_t kMaxQueuedBytes = 32u << 20;
// Open connections of every kind; one more is closed at once.
constexpr size_t kMaxConnections = 64;
// Waits after a failed accept (descriptors ran out): doubled up to the last, reset by a success.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffLast = std::chrono::seconds(1);

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

class Connection final : public AutomationConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(websocket::stream<beast::tcp_stream> ws, asio::io_context& io) : ws_(std::move(ws)), io_(io), resume_(io) {}

  const std::string& label() const override { return label_; }
  void set_label(std::string label) { label_ = std::move(label); }
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  void send(std::string text) override {
    asio::post(io_, [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->closing_) return;
      self->queued_bytes_ += text.size();
      self->queue_.push_back(std::move(text));
      if (!self->writing_) self->write_next();
    });
  }

  void answered() override {
    asio::post(io_, [self = shared_from_this()] {
      if (self->pending_calls_ > 0) --self->pending_calls_;
      self->resume_.cancel();
    });
  }

  // The server's thread only. One more message was handed on; it counts until answered().
  void took_message() { ++pending_calls_; }
  bool must_pause() const { return pending_calls_ >= kMaxPendingCalls || queued_bytes_ >= kMaxQueuedBytes; }
  awaitable<void> until_ready() {
    while (must_pause() && !closing_) {
      resume_.expires_at(asio::steady_timer::time_point::max());
      co_await resume_.async_wait(asio::as_tuple(use_awaitable));
    }
  }
  void stop_waiting() { resume_.cancel(); }

  void close(std::string reason) override {
    asio::post(io_, [self = shared_from_this(), reason = std::move(reason)] {
      if (self->closing_) return;
      self->closing_ = true;
      // What is being written stays until its write ends; the rest goes.
      if (self->writing_) {
        while (self->queue_.size() > 1) {
          self->queued_bytes_ -= self->queue_.back().size();
          self->queue_.pop_back();
        }
      } else {
        self->queue_.clear();
        self->queued_bytes_ = 0;
      }
      self->resume_.cancel();
      if (self->writing_) {
        self->pending_close_ = reason;
        return;
      }
      self->do_close(reason);
    });
  }

 private:
  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      if (closing_ && pending_close_) do_close(*pending_close_);
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->queued_bytes_ -= self->queue_.front().size();
      self->queue_.pop_front();
      self->resume_.cancel();
      if (ec) {
        self->queue_.clear();
        self->queued_bytes_ = 0;
        self->writing_ = false;
        return;
      }
      self->write_next();
    });
  }

  void do_close(const std::string& reason) {
    websocket::close_reason why(websocket::close_code::policy_error, reason);
    ws_.async_close(why, [self = shared_from_this()](beast::error_code) {});
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::io_context& io_;
  std::string label_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  size_t pending_calls_ = 0;
  asio::steady_timer resume_;  // cancelled whenever a reply or a write ends
  bool writing_ = false;
  bool closing_ = false;
  std::optional<std::string> pending_close_;
};

class Server final : public AutomationServer {
 public:
  explicit Server(AutomationHandlers handlers) : handlers_(std::move(handlers)), acceptor_(io_) {}
  ~Server() override { stop(); }

  core::Status listen() {
    beast::error_code ec;
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::err("cannot listen on 127.0.0.1: " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  uint16_t port() const override { return port_; }

  void stop() override {
    if (stopped_.exchange(true)) return;
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  awaitable<void> accept_loop() {
    std::chrono::steady_clock::duration backoff = kAcceptBackoffFirst;
    asio::steady_timer pause(io_);
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
      if (ec) {
        if (!acceptor_.is_open()) co_return;
        // Out of descriptors or memory: the pending connection stays queued, so trying again at
        // once would spin. Wait, longer each time.
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::as_tuple(use_awaitable));
        backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kAcceptBackoffLast);
        continue;
      }
      backoff = kAcceptBackoffFirst;
      if (connections_ >= kMaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      ++connections_;
      // Calls and their answers are small messages that wait for each other: without this a
      // reply can sit out the peer's delayed acknowledgement (about 40 ms) behind the one before.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io_, session(std::move(socket)), [this](std::exception_ptr) { --connections_; });
    }
  }

  static http::response<http::string_body> answer(const http::request<http::string_body>& req, const HttpAnswer& a) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::server, "pelda-trova");
    res.set(http::field::content_type, a.content_type.empty() ? "text/plain; charset=utf-8" : a.content_type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    if (req.method() != http::verb::head) res.body() = a.body;
    res.prepare_payload();
    if (req.method() == http::verb::head) res.content_length(a.body.size());
    return res;
  }

  awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxRequestHead);
      parser.body_limit(kMaxRequestBody);
      stream.expires_after(kRequestDeadline);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
      (void)n;
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();

      // A second Host could name another host to whatever sits in between: malformed, refused.
      if (req.count(http::field::host) > 1) {
        auto res = answer(req, HttpAnswer{400, "", "more than one Host header"});
        res.keep_alive(false);
        co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
        co_return;
      }
      HttpAnswer refused{403, "", "forbidden"};
      bool host_ok = sv(req[http::field::host]) == host_;
      auto origin = req.find(http::field::origin);
      bool origin_ok = origin != req.end() && sv(origin->value()) == origin_;
      bool origin_absent = origin == req.end();

      if (websocket::is_upgrade(req)) {
        if (!host_ok || !origin_ok || sv(req.target()) != "/ipc") {
          auto res = answer(req, sv(req.target()) == "/ipc" || !host_ok ? refused : HttpAnswer{404, "", "not found"});
          res.keep_alive(false);
          co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
          co_return;
        }
        stream.expires_never();
        co_await run_socket(std::move(stream), std::move(req));
        co_return;
      }

      HttpAnswer a;
      std::string_view target = sv(req.target());
      if (!host_ok || !(origin_ok || origin_absent)) {
        a = refused;
      } else if (target.rfind("/automation/", 0) == 0) {
        auto token = req.find("X-Pelda-Control");
        a = handlers_.control(sv(req.method_string()), target, token == req.end() ? "" : sv(token->value()), req.body());
      } else if (req.method() == http::verb::get || req.method() == http::verb::head) {
        a = handlers_.serve_page(target);
      } else {
        a = {405, "", "method not allowed"};
      }
      auto res = answer(req, a);
      bool keep = res.keep_alive();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
      (void)wn;
      if (wec || !keep) co_return;
    }
  }

  awaitable<void> run_socket(beast::tcp_stream stream, http::request<http::string_body> req) {
    auto conn = std::make_shared<Connection>(websocket::stream<beast::tcp_stream>(std::move(stream)), io_);
    auto& ws = conn->ws();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = kAuthDeadline;  // also how long a closing peer may take
    ws.set_option(timeouts);
    ws.read_message_max(kMaxAuthFrame);
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(use_awaitable));
    if (aec) co_return;

    asio::steady_timer deadline(io_, kAuthDeadline);
    bool authenticated = false;
    deadline.async_wait([conn, &authenticated](beast::error_code ec) {
      if (!ec && !authenticated) conn->close("authentication timed out");
    });
    beast::flat_buffer buffer;
    auto [rec, rn] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
    (void)rn;
    if (rec) co_return;
    std::optional<std::string> label;
    if (ws.got_text()) label = handlers_.authenticate(beast::buffers_to_string(buffer.data()));
    if (!label) {
      authenticated = true;  // the timer must not close twice
      deadline.cancel();
      conn->close("authentication failed");
      // Drain until the close handshake ends.
      for (;;) {
        buffer.clear();
        auto [dec, dn] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
        (void)dn;
        if (dec) co_return;
      }
    }
    authenticated = true;
    deadline.cancel();
    ws.read_message_max(kMaxMessage);
    conn->set_label(*label);
    handlers_.opened(conn);
    for (;;) {
      co_await conn->until_ready();
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
      (void)n;
      if (ec) break;
      if (!ws.got_text()) {
        conn->close("text frames only");
        continue;
      }
      conn->took_message();
      handlers_.message(conn, beast::buffers_to_string(buffer.data()));
    }
    conn->stop_waiting();
    handlers_.closed(conn);
  }

  AutomationHandlers handlers_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  size_t connections_ = 0;  // the server's thread only
  uint16_t port_ = 0;
  std::string host_;
  std::string origin_;
};

}  // namespace

core::Result<std::unique_ptr<AutomationServer>> AutomationServer::start(AutomationHandlers handlers) {
  auto server = std::make_unique<Server>(std::move(handlers));
  if (auto s = server->listen(); !s) return core::err(s.error());
  return std::unique_ptr<AutomationServer>(std::move(server));
}

}  // namespace shell
