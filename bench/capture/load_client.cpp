// The load generator's networking: one io_context per thread, one coroutine per request in
// flight, each owning its connection.
#include "load_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/x509v3.h>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A completion token that hands errors back as the first element of a tuple instead of throwing,
// so every step below checks its error code.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kLimit = std::chrono::seconds(30);  // on each step, so a stuck peer ends the run

// One result per request slot: each coroutine writes only its own, so threads need no locking, and
// go sums them after every thread has joined.
struct Worker {
  LoadResult result;
};

class Run {
 public:
  explicit Run(const LoadOptions& o) : o_(o), tls_(ssl::context::tls_client) {
    std::string authority = "127.0.0.1:" + std::to_string(o.server_port);
    std::string target = o.route == LoadOptions::Route::Absolute ? "http://" + authority + "/r" : "/r";
    // The request text is built once and sent unchanged by every coroutine; Absolute sends the
    // full URL for a plain proxy, and the other routes send only the path.
    request_ = "GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: capture-bench\r\nAccept: */*\r\n" +
               (o.close_each ? "Connection: close\r\n" : "") + "\r\n";
    connect_ = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    if (o.tls) {
      tls_.load_verify_file(o.ca_file);
      tls_.set_verify_mode(ssl::verify_peer);
    }
  }

  LoadResult go() {
    int threads = std::max(1, o_.threads);
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // Concurrency hint 1: each io_context is run by exactly one thread below.
    for (int i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    std::vector<Worker> workers(size_t(std::max(1, o_.in_flight)));
    auto start = Clock::now();
    deadline_ = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.seconds));
    for (size_t i = 0; i < workers.size(); ++i) {
      // Slots are dealt round-robin: 10 in flight over 2 threads puts slots 0, 2, 4, 6 and 8 on
      // the first loop.
      auto& io = *loops[i % loops.size()];
      if (o_.tls) {
        asio::co_spawn(io, work<true>(workers[i].result), asio::detached);
      } else {
        asio::co_spawn(io, work<false>(workers[i].result), asio::detached);
      }
    }
    std::vector<std::thread> running;
    // Each run returns once all of its coroutines have ended after the deadline, so the joins mark
    // the end of the last request under way.
    for (auto& io : loops) running.emplace_back([&io] { io->run(); });
    for (auto& t : running) t.join();
    LoadResult all;
    // Measured up to the joins, so it includes the requests still finishing after the deadline.
    all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& w : workers) {
      all.ok += w.result.ok;
      all.failed += w.result.failed;
      all.connections += w.result.connections;
      all.stale += w.result.stale;
      all.latencies_ms.insert(all.latencies_ms.end(), w.result.latencies_ms.begin(), w.result.latencies_ms.end());
      // The kept error is the first in slot order, not necessarily the earliest in time.
      if (all.first_error.empty()) all.first_error = w.result.first_error;
    }
    return all;
  }

 private:
  template <bool Tls>
  using Stream = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  static void fail(LoadResult& r, const std::string& what) {
    ++r.failed;
    if (r.first_error.empty()) r.first_error = what;
  }

  // A kept connection the peer has closed meanwhile is not used again (as curl checks too).
  static bool still_open(tcp::socket& s) {
    // With a zero timeout, no readable event means the peer has sent nothing, which is taken as
    // open. When the socket is readable, a one-byte peek tells unread data (above 0, open) from
    // end of stream (0) or an error (below 0).
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    char b;
    ssize_t n = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0;
  }

  awaitable<std::unique_ptr<beast::tcp_stream>> open_tcp(LoadResult& r) {
    auto owned = std::make_unique<beast::tcp_stream>(co_await asio::this_coro::executor);
    auto& s = *owned;
    // Absolute and Connect both go to the proxy; only Direct connects to the server itself.
    uint16_t port = o_.route == LoadOptions::Route::Direct ? o_.server_port : o_.proxy_port;
    s.expires_after(kLimit);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), tuple);
    if (ec) {
      fail(r, "connect: " + ec.message());
      co_return nullptr;
    }
    s.socket().set_option(tcp::no_delay(true), ec);
    ++r.connections;
    if (o_.route == LoadOptions::Route::Connect) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(connect_), tuple);
      beast::flat_buffer in;
      http::response_parser<http::empty_body> p;
      p.skip(true);  // a CONNECT answer has no body
      // When the write failed, the read is skipped and the write's error takes its place in the
      // check below.
      auto [rec, rn] = wec ? std::tuple(wec, size_t(0)) : co_await http::async_read_header(s, in, p, tuple);
      // Bytes after the CONNECT answer would belong to the tunnel and be lost with this buffer, so
      // they count as a failure, like a status other than 200.
      if (rec || p.get().result_int() != 200 || in.size() != 0) {
        fail(r, "CONNECT: " + (rec ? rec.message() : std::to_string(p.get().result_int())));
        co_return nullptr;
      }
    }
    co_return owned;
  }

  template <bool Tls>
  awaitable<std::unique_ptr<Stream<Tls>>> open(LoadResult& r) {
    auto tcp = co_await open_tcp(r);
    if (!tcp) co_return nullptr;
    if constexpr (!Tls) {
      co_return tcp;
    } else {
      auto owned = std::make_unique<Stream<true>>(std::move(*tcp), tls_);
      auto& s = *owned;
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.native_handle()), "127.0.0.1");
      // The handshake's limit is set on the TCP layer, whose timer the ssl stream's reads and
      // writes go through.
      s.next_layer().expires_after(kLimit);
      auto [ec] = co_await s.async_handshake(ssl::stream_base::client, tuple);
      if (ec) {
        fail(r, "TLS handshake: " + ec.message());
        co_return nullptr;
      }
      co_return owned;
    }
  }

  enum class Outcome { Good, Bad, Stale };

  template <class S>
  awaitable<Outcome> exchange(S& s, bool reused, bool& keep, LoadResult& r) {
    // One 30 s deadline set before the write covers both the write and the read that follows.
    beast::get_lowest_layer(s).expires_after(kLimit);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request_), tuple);
    if (wec) {
      // On a reused connection, a failed write means the peer had closed it, so the request is
      // sent again rather than counted as failed.
      if (reused) co_return Outcome::Stale;
      fail(r, "write: " + wec.message());
      co_return Outcome::Bad;
    }
    beast::flat_buffer in;
    http::response_parser<http::string_body> p;
    p.body_limit(1 << 20);
    auto [rec, rn] = co_await http::async_read(s, in, p, tuple);
    if (rec) {
      // Nothing of an answer on a kept connection: the peer had closed it, not failed the request.
      if (reused && (rec == http::error::end_of_stream || rec == asio::error::connection_reset)) co_return Outcome::Stale;
      fail(r, "read: " + rec.message());
      co_return Outcome::Bad;
    }
    auto& res = p.get();
    // The connection is kept only when requests may keep it, the answer allows it and nothing
    // beyond the answer was read, since this buffer and any extra bytes in it end with the call.
    keep = !o_.close_each && res.keep_alive() && in.size() == 0;
    if (res.result_int() != 200 || res.body() != o_.expected_body) {
      fail(r, "answer: status " + std::to_string(res.result_int()) + ", " + std::to_string(res.body().size()) +
                  " body bytes");
      co_return Outcome::Bad;
    }
    co_return Outcome::Good;
  }

  template <bool Tls>
  awaitable<void> work(LoadResult& r) {
    std::unique_ptr<Stream<Tls>> conn;
    while (Clock::now() < deadline_) {
      // Taken before any connect, so a request that needs a new connection includes that setup in
      // its latency.
      auto t0 = Clock::now();
      Outcome outcome = Outcome::Stale;
      bool keep = false;
      // The Stale start enters the loop once. A second pass happens only after a stale reused
      // connection, and that pass opens a new connection whose exchange cannot return Stale, so a
      // request is sent at most twice.
      for (int attempt = 0; attempt < 2 && outcome == Outcome::Stale; ++attempt) {
        bool reused = conn && still_open(beast::get_lowest_layer(*conn).socket());
        if (!reused) {
          conn.reset();
          conn = co_await open<Tls>(r);
          // The failure was already counted by open; the request ends unsent and the loop tries
          // again while time remains.
          if (!conn) break;
        }
        outcome = co_await exchange(*conn, reused, keep, r);
        if (outcome != Outcome::Good) keep = false;
        if (outcome == Outcome::Stale) {
          ++r.stale;
          conn.reset();
        }
      }
      if (outcome == Outcome::Good) {
        ++r.ok;
        r.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      if (!keep) conn.reset();
    }
  }

  // A reference: the options must outlive the Run, which run_load keeps for one call.
  const LoadOptions& o_;
  ssl::context tls_;
  std::string request_, connect_;
  // Written in go before any coroutine starts, and only read after that, by every thread.
  Clock::time_point deadline_;
};

}  // namespace

LoadResult run_load(const LoadOptions& options) { return Run(options).go(); }

}  // namespace bench
