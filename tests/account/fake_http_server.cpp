// The only file of the tests that includes Beast: it compiles slowly.
#include "account/fake_http_server.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// State shared by the accept thread, one thread per connection and the destructor. `mu` guards
// `stopping`, `open_fds` and `connections`. `open_fds` lets the destructor shut down sockets whose
// threads are blocked in a read.
struct HttpServer::Impl {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread accept_thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::set<int> open_fds;
  std::vector<std::thread> connections;

  // Waits up to `d`; false when the server is stopping.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // `wait_for` with a predicate returns the predicate's value. The result is therefore true when
    // the full wait elapsed and false as soon as the destructor sets `stopping`.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  template <class Stream>
  void exchange(Stream& stream) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises Beast's body limit to 1 GiB (1 << 30) so large test uploads are read whole.
      parser.body_limit(1ull << 30);
      http::read(stream, buffer, parser, ec);
      // Any read error ends the connection. That includes the peer closing and the destructor's
      // shutdown of the socket.
      if (ec) break;
      auto& req = parser.get();
      HttpRequest in;
      in.method = std::string(req.method_string());
      in.target = std::string(req.target());
      in.body = req.body();
      for (const auto& f : req) {
        std::string name(f.name_string());
        // Header names are lowered here, so `HttpRequest::has` and `header` must be called with
        // lower-case names.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        in.headers[name] = std::string(f.value());
      }
      HttpReply out = handler(in);
      // A delay cut short by shutdown closes the connection without any reply.
      if (out.delay.count() > 0 && !wait(out.delay)) break;
      if (out.drop) break;
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(out.status));
      for (const auto& [k, v] : out.headers) res.set(k, v);
      if (!res.count(http::field::content_type) && !out.body.empty()) res.set(http::field::content_type, "application/json");
      // A cut reply declares the whole body's length but sends only part of it. For example, a
      // 100-byte body with `cut_at` 40 sends `Content-Length: 100` and 40 bytes, then optionally
      // stalls, then closes.
      if (out.cut_at) {
        res.content_length(out.body.size());
        http::response_serializer<http::string_body> head(res);
        http::write_header(stream, head, ec);
        if (!ec) asio::write(stream, asio::buffer(out.body.data(), std::min(*out.cut_at, out.body.size())), ec);
        if (!ec && out.stall.count() > 0) (void)wait(out.stall);
        break;
      }
      res.body() = std::move(out.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(stream, res, ec);
      // Keep-alive mirrors the request. On a kept connection the loop reads the next request with
      // the same buffer, so bytes already read past the last request are not lost.
      if (ec || !req.keep_alive()) break;
    }
  }

  void serve(tcp::socket socket) {
    // Taken before the socket moves into the TLS stream, so `close` erases the same entry that
    // `accept_loop` inserted.
    const int fd = socket.native_handle();
    beast::error_code ec;
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) exchange(stream);
      stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      close(stream.next_layer(), fd);
    } else {
      exchange(socket);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      close(socket, fd);
    }
  }

  void close(tcp::socket& socket, int fd) {
    // Erasing and closing under `mu` means the destructor's shutdown loop never touches an fd that
    // has already been closed here.
    std::lock_guard g(mu);
    open_fds.erase(fd);
    beast::error_code ec;
    socket.close(ec);
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      // Blocks until a client connects. The destructor's shutdown of the acceptor makes it return.
      acceptor.accept(socket, ec);
      std::lock_guard g(mu);
      if (stopping) {
        // A connection accepted while stopping is closed at once and never served.
        if (!ec) socket.close(ec);
        return;
      }
      if (ec) continue;
      open_fds.insert(socket.native_handle());
      // Registering the fd and the thread under the same lock as `stopping` means the destructor
      // sees every connection that was started.
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
};

HttpServer::HttpServer(Handler handler, std::optional<TlsIdentity> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    auto& ctx = impl_->tls.emplace(ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(tls->cert_pem));
    ctx.use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which `port()` then reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard g(impl_->mu);
    impl_->stopping = true;
    // Wakes the blocked accept and reads.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Ends any pending `delay` or `stall` wait early.
  impl_->cv.notify_all();
  // The accept thread is joined first, so no more threads are added. The list is then swapped out
  // under the lock and joined outside it, because each connection thread takes `mu` in `close`.
  impl_->accept_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard g(impl_->mu);
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace fake
