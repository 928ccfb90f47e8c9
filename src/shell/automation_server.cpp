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

constexpr size_t kMaxFrame = 128u << 20;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

class Connection final : public AutomationConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(websocket::stream<beast::tcp_stream> ws, asio::io_context& io) : ws_(std::move(ws)), io_(io) {}

  const std::string& label() const override { return label_; }
  void set_label(std::string label) { label_ = std::move(label); }
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  void send(std::string text) override {
    asio::post(io_, [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->closing_) return;
      self->queue_.push_back(std::move(text));
      if (!self->writing_) self->write_next();
    });
  }

  void close(std::string reason) override {
    asio::post(io_, [self = shared_from_this(), reason = std::move(reason)] {
      if (self->closing_) return;
      self->closing_ = true;
      self->queue_.clear();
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
      self->queue_.pop_front();
      if (ec) {
        self->queue_.clear();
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
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
      if (ec) {
        if (!acceptor_.is_open()) co_return;
        continue;
      }
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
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
      parser.body_limit(16u << 20);
      stream.expires_after(std::chrono::seconds(30));
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
      (void)n;
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();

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
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(kMaxFrame);
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(use_awaitable));
    if (aec) co_return;

    // The page has ten seconds to authenticate.
    asio::steady_timer deadline(io_, std::chrono::seconds(10));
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
    conn->set_label(*label);
    handlers_.opened(conn);
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
      (void)n;
      if (ec) break;
      if (!ws.got_text()) {
        conn->close("text frames only");
        continue;
      }
      handlers_.message(conn, beast::buffers_to_string(buffer.data()));
    }
    handlers_.closed(conn);
  }

  AutomationHandlers handlers_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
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
