// The plain capture proxy's networking: one io_context with its own threads, one coroutine per
// client connection on a strand of its own.
#include "capture/proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <thread>
#include <vector>

#include "core/text.hpp"

namespace capture {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr size_t kReadChunk = 8192;
constexpr auto kIoTimeout = 30s;
constexpr size_t kMaxCapturedMessage = 1'048'576;
constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first Content-Length line that holds a number; 0 without one.
uint64_t content_length(std::string_view head) {
  std::string text = core::text::utf8_lossy(head);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == 14 && lower(line.substr(0, 14)) == "content-length") {
      std::string_view v = line.substr(15);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      if (!v.empty() && v.front() == '+') v.remove_prefix(1);
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) return n;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}

void keep_copy(std::string& copy, const char* data, size_t n) {
  if (copy.size() < kMaxCapturedMessage) copy.append(data, std::min(n, kMaxCapturedMessage - copy.size()));
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

class Proxy final : public PlainProxy {
 public:
  Proxy(std::shared_ptr<CaptureStore> store, uint16_t port, std::function<void(const std::string&)> on_end)
      : store_(std::move(store)), port_(port), on_end_(std::move(on_end)), acceptor_(io_) {}

  ~Proxy() override { stop(); }

  core::Status start(BoundListener listener) {
    boost::system::error_code ec;
    acceptor_.assign(tcp::v4(), listener.fd.get(), ec);
    if (ec) return core::err(ec.message());
    listener.fd.release();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    return {};
  }

  void stop() override {
    if (stopped_.exchange(true)) return;
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // The pending work is destroyed with the io_context: every connection ends where it waits,
    // recording nothing more.
  }

 private:
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), tuple);
      if (ec) break;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
    }
    if (!stopped_.load() && on_end_) on_end_("capture proxy stopped accepting connections");
  }

  awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream client(std::move(socket));
    std::string buf;
    char chunk[kReadChunk];
    for (;;) {
      client.expires_after(kIoTimeout);
      auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), tuple);
      if (ec || n == 0) co_return;
      buf.append(chunk, n);
      if (buf.size() > kMaxCapturedMessage - 1) break;
      size_t head_end = buf.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      head_end += 4;
      uint64_t length = content_length(std::string_view(buf).substr(0, head_end));
      uint64_t need = length > UINT64_MAX - head_end ? UINT64_MAX : head_end + length;
      if (buf.size() >= need) break;
    }
    client.expires_never();
    std::string first = core::text::utf8_lossy(std::string_view(buf).substr(0, buf.find('\n')));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (first.size() > 7 && lower(first.substr(0, 8)) == "connect ") {
      co_await tunnel(std::move(client), first);
    } else {
      co_await forward(std::move(client), std::move(buf));
    }
  }

  awaitable<bool> connect(beast::tcp_stream& upstream, const std::string& host, const std::string& port) {
    tcp::resolver resolver(upstream.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host, port, tuple);
    if (rec) co_return false;
    upstream.expires_after(kIoTimeout);
    auto [cec, ep] = co_await upstream.async_connect(results, tuple);
    upstream.expires_never();
    co_return !cec;
  }

  // Copies until the source ends (then the destination's sending side is shut) or fails (then
  // both connections close). Returns whether it ended cleanly.
  static awaitable<bool> copy(beast::tcp_stream& from, beast::tcp_stream& to, uint64_t& count, std::string* record,
                              bool idle_limit) {
    char data[kReadChunk];
    for (;;) {
      if (idle_limit) from.expires_after(kIoTimeout);
      auto [ec, n] = co_await from.async_read_some(asio::buffer(data), tuple);
      if (ec == asio::error::eof) {
        boost::system::error_code sec;
        to.socket().shutdown(tcp::socket::shutdown_send, sec);
        co_return true;
      }
      if (ec) {
        from.close();
        to.close();
        co_return false;
      }
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(data, n), tuple);
      if (wec) {
        from.close();
        to.close();
        co_return false;
      }
      count += n;
      if (record) keep_copy(*record, data, n);
    }
  }

  awaitable<void> tunnel(beast::tcp_stream client, const std::string& line) {
    auto t = core::text::utf8_lossy(line);
    std::vector<std::string> parts;
    for (size_t i = 0; i < t.size();) {
      while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
      size_t s = i;
      while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i]))) ++i;
      if (i > s) parts.emplace_back(t.substr(s, i - s));
    }
    if (parts.size() < 2) co_return;
    std::string authority = parts[1];
    auto started = Clock::now();
    auto url = parse_url("https://" + authority);
    beast::tcp_stream upstream(client.get_executor());
    bool self = url && is_loopback(url->host) && url->effective_port() == port_;
    if (!url || self || !co_await connect(upstream, url->host, std::to_string(url->effective_port()))) {
      co_await asio::async_write(client, asio::buffer(kBadGateway), tuple);
      store_->record(records::CaptureKind::Connect, "CONNECT", "https://" + authority, 502, started, 0, 0);
      co_return;
    }
    auto id = store_->record(records::CaptureKind::Connect, "CONNECT", "https://" + authority, 200, started, 0, 0);
    store_->update(id, started, true, 0, 0);
    auto [wec, wn] = co_await asio::async_write(client, asio::buffer(kTunnelOpen), tuple);
    if (wec) {
      store_->update(id, started, false, 0, 0);
      co_return;
    }
    uint64_t up = 0, down = 0;
    auto [a, b] = co_await (copy(client, upstream, up, nullptr, false) && copy(upstream, client, down, nullptr, false));
    bool clean = a && b;
    store_->update(id, started, false, clean ? up : 0, clean ? down : 0);
  }

  awaitable<void> forward(beast::tcp_stream client, std::string buf) {
    auto started = Clock::now();
    size_t head_end = buf.find("\r\n\r\n");
    if (head_end == std::string::npos) co_return;
    head_end += 4;
    std::string head = core::text::utf8_lossy(std::string_view(buf).substr(0, head_end));
    std::string line = head.substr(0, head.find("\r\n"));
    RequestTarget target = parse_request_target(line, head);
    auto url = parse_url(target.url);
    if (!url) co_return;
    std::string host_value = url->ipv6 ? "[" + url->host + "]" : url->host;
    if (url->port) host_value += ":" + std::to_string(*url->port);
    std::string path = url->path + (url->query.empty() ? "" : "?" + url->query);

    std::string rewritten = target.method + " " + path + " HTTP/1.1\r\n";
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 <= head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string piece = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      if (piece.empty()) continue;
      std::string l = lower(piece);
      if (l.starts_with("proxy-connection:")) continue;
      if (l.starts_with("host:")) {
        rewritten += "Host: " + host_value + "\r\n";
        continue;
      }
      rewritten += piece + "\r\n";
    }
    rewritten += "Connection: close\r\n\r\n";
    std::string request = rewritten + buf.substr(head_end);
    uint64_t request_size = request.size();

    beast::tcp_stream upstream(client.get_executor());
    if (is_loopback(url->host) && target.port == port_) {
      // A request for the proxy itself would loop back into it.
      co_await asio::async_write(client, asio::buffer(kBadGateway), tuple);
      store_->record(records::CaptureKind::Http, target.method, target.url, 502, started, request_size, 0);
      co_return;
    }
    if (!co_await connect(upstream, url->host, std::to_string(target.port))) {
      store_->record(records::CaptureKind::Http, target.method, target.url, 502, started, request_size, 0);
      co_return;
    }
    auto [wec, wn] = co_await asio::async_write(upstream, asio::buffer(request), tuple);
    if (wec) {
      store_->record(records::CaptureKind::Http, target.method, target.url, 502, started, request_size, 0);
      co_return;
    }
    // The rest of the body goes on as it arrives, the response back as it comes.
    RecordedMessage sent{request.substr(0, std::min(request.size(), kMaxCapturedMessage)), 0};
    RecordedMessage got;
    uint64_t body_more = 0;
    co_await (upload(client, upstream, body_more, sent.bytes) && download(upstream, client, got));
    sent.total = request_size + body_more;
    auto id = store_->record(records::CaptureKind::Http, target.method, target.url,
                             parse_response_status(got.bytes), started, sent.total, got.total);
    store_->attach_exchange_text(id, sent, got);
  }

  static awaitable<void> upload(beast::tcp_stream& client, beast::tcp_stream& upstream, uint64_t& count,
                                std::string& record) {
    char data[kReadChunk];
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(data), tuple);
      if (ec) {
        // The client is done sending (or gone): the response still comes back while it listens.
        boost::system::error_code sec;
        if (ec == asio::error::eof) upstream.socket().shutdown(tcp::socket::shutdown_send, sec);
        co_return;
      }
      auto [wec, wn] = co_await asio::async_write(upstream, asio::buffer(data, n), tuple);
      if (wec) co_return;
      count += n;
      keep_copy(record, data, n);
    }
  }

  static awaitable<void> download(beast::tcp_stream& upstream, beast::tcp_stream& client, RecordedMessage& got) {
    char data[kReadChunk];
    for (;;) {
      upstream.expires_after(kIoTimeout);
      auto [ec, n] = co_await upstream.async_read_some(asio::buffer(data), tuple);
      if (ec) break;
      keep_copy(got.bytes, data, n);
      got.total += n;
      auto [wec, wn] = co_await asio::async_write(client, asio::buffer(data, n), tuple);
      if (wec) break;
    }
    // Ends the upload side too, which may still wait for the client.
    boost::system::error_code ec;
    client.socket().shutdown(tcp::socket::shutdown_both, ec);
    upstream.close();
  }

  asio::io_context io_;
  std::shared_ptr<CaptureStore> store_;
  uint16_t port_;
  std::function<void(const std::string&)> on_end_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

core::Result<BoundListener> bind_loopback_listener() {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return core::err(core::text::os_error(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return core::err(core::text::os_error(errno));
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return core::err(core::text::os_error(errno));
  return BoundListener{std::move(fd), ntohs(a.sin_port)};
}

core::Result<std::unique_ptr<PlainProxy>> start_plain_proxy(BoundListener listener, std::shared_ptr<CaptureStore> store,
                                                           std::function<void(const std::string&)> on_end) {
  auto proxy = std::make_unique<Proxy>(std::move(store), listener.port, std::move(on_end));
  if (auto s = proxy->start(std::move(listener)); !s) return core::err(s.error());
  return std::unique_ptr<PlainProxy>(std::move(proxy));
}

}  // namespace capture
