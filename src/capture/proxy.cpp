// The capture proxy's networking: a few event loops, each on a thread of its own with its own
// accept loop and upstream client, and one coroutine per client connection on the loop that
// accepted it, so a connection's work never changes threads.
#include "capture/proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <charconv>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <map>
#include <mutex>
#include <openssl/x509v3.h>
#include <thread>
#include <vector>

#include "api/http.hpp"
#include "capture/ca.hpp"
#include "capture/h2_server.hpp"
#include "core/async/runtime.hpp"
#include "capture/text.hpp"
#include "core/text.hpp"

namespace capture {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Each socket read in this file takes at most this many bytes at a time into a stack buffer.
constexpr size_t kReadChunk = 8192;
// Idle limit for a single read, connect or handshake; a stream whose deadline passes fails its
// pending operation with an error, which ends that connection.
constexpr auto kIoTimeout = 30s;
// Cap on the bytes kept per recorded message (1 MiB), and on how much of a request's start `serve`
// buffers before it picks a route.
constexpr size_t kMaxCapturedMessage = 1'048'576;
constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Completion token that makes `co_await` return the error code inside a tuple instead of throwing,
// so every failure below is handled by testing `ec`.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// ASCII-only lowercase copy; casting to unsigned char keeps `std::tolower` defined for bytes above
// 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first Content-Length line that holds a number; 0 without one.
uint64_t content_length(std::string_view head) {
  // The head is scanned line by line; a line ending in "\r\n" loses its '\r' before matching.
  std::string text = core::text::utf8_lossy(head);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    // A colon at index 14 means the name is exactly the 14 letters of "content-length", with no
    // space before the colon; the value then starts at index 15. Example: "Content-Length: 42"
    // gives v = "42" after trimming, so 42.
    if (colon == 14 && lower(line.substr(0, 14)) == "content-length") {
      std::string_view v = line.substr(15);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      // `std::from_chars` rejects a leading '+', so one is dropped first: "+7" reads as 7.
      if (!v.empty() && v.front() == '+') v.remove_prefix(1);
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole trimmed value must be digits that fit in 64 bits; "12abc", an empty value or an
      // overflowing number fails, and the search goes on to later lines.
      if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) return n;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}

// Appends only up to the cap. Example: with 1,048,000 bytes kept and n = 8192, 576 bytes are
// appended and the rest dropped; the caller still counts all n.
void keep_copy(std::string& copy, const char* data, size_t n) {
  if (copy.size() < kMaxCapturedMessage) copy.append(data, std::min(n, kMaxCapturedMessage - copy.size()));
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Most TLS server contexts `leaf_context` keeps; at this size one is erased before a new one is
// added.
constexpr size_t kLeafCacheCapacity = 1000;

// True for any literal IPv4 or IPv6 address text; used to choose IP checking over name checking on
// upstream certificates.
bool is_ip(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// HTTP/2 when the client offers it, else HTTP/1.1.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // Length-prefixed protocol names in this proxy's order of preference; `sizeof kOffer - 1` leaves
  // out the string's terminating NUL.
  static const unsigned char kOffer[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  // With the server list passed first, OpenSSL picks the first entry of that list the client also
  // offers, so h2 wins whenever offered. With no overlap, NOACK lets the handshake go on without a
  // chosen protocol.
  if (SSL_select_next_proto(&chosen, outlen, kOffer, sizeof kOffer - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Headers that describe one connection and never travel on to the next hop.
bool hop_by_hop(std::string_view lower_name) {
  // Callers must pass the name already lowercased; the comparisons are exact.
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade" || lower_name == "te" ||
         lower_name == "trailer";
}

// The upstream side trusts the public roots only; a test build also trusts the CA file its tests name.
void trust_roots(ssl::context& ctx) {
  // Loads the platform's default trust store, used for every TLS connection this proxy makes to
  // servers.
  ctx.set_default_verify_paths();
#ifdef PELDA_TEST_TRUST
  if (const char* file = std::getenv("PELDA_TEST_CA_FILE"); file && *file) {
    boost::system::error_code ec;
    // A file that fails to load is ignored; only the default roots stay.
    ctx.load_verify_file(file, ec);
  }
#endif
  // With peer verification on, an upstream handshake fails when the server's chain does not
  // verify.
  ctx.set_verify_mode(ssl::verify_peer);
}

class Proxy final : public PlainProxy {
 public:
  Proxy(std::shared_ptr<CaptureStore> store, uint16_t port, std::function<void(const std::string&)> on_end,
        std::shared_ptr<const CaptureCa> ca)
      : store_(std::move(store)), port_(port), on_end_(std::move(on_end)), ca_(std::move(ca)) {
    // Trust is set once here; `upstream_tls_` is then shared by every loop's upstream TLS streams.
    trust_roots(upstream_tls_);
  }

  ~Proxy() override { stop(); }

  core::Status start(BoundListener listener) {
    // Every loop accepts on the same listening socket (a duplicate of it): a connection is served
    // where it was accepted, with no hand-off between threads.
    std::vector<core::UniqueFd> fds;
    // The bound listener's descriptor goes to the first loop; the others get duplicates below.
    fds.push_back(std::move(listener.fd));
    while (fds.size() < loops_.size()) {
      // Each duplicate refers to the same listening socket, so the kernel hands each pending
      // connection to whichever loop accepts first; CLOEXEC keeps it out of child processes.
      core::UniqueFd dup(::fcntl(fds.front().get(), F_DUPFD_CLOEXEC, 0));
      // On failure `fds` still owns every descriptor, including the original, and closes them all
      // on return.
      if (!dup) return core::err(core::text::os_error(errno));
      fds.push_back(std::move(dup));
    }
    for (size_t i = 0; i < loops_.size(); ++i) {
      boost::system::error_code ec;
      // Assigned as IPv4 because `bind_loopback_listener` binds an AF_INET socket.
      loops_[i]->acceptor.assign(tcp::v4(), fds[i].get(), ec);
      if (ec) return core::err(ec.message());
      // Ownership passes to the acceptor only after a successful assign; earlier failures leave
      // the remaining descriptors in `fds` to be closed.
      fds[i].release();
    }
    // Spawning only queues the accept coroutines; they begin once the loop's thread calls `run`
    // just after.
    for (auto& loop : loops_) asio::co_spawn(loop->io, accept_loop(*loop), asio::detached);
    // Each loop gets exactly one thread; `run` keeps going while the work guard exists, even with
    // no pending operations.
    for (auto& loop : loops_) loop->thread = std::thread([l = loop.get()] { l->io.run(); });
    return {};
  }

  void stop() override {
    // `exchange` makes stop run once; the destructor calls it too, and later calls return at once.
    if (stopped_.exchange(true)) return;
    // `stop` makes each `run` return even though the work guard is still held.
    for (auto& loop : loops_) loop->io.stop();
    for (auto& loop : loops_) {
      // Threads never started are not joinable and are skipped.
      if (loop->thread.joinable()) loop->thread.join();
    }
    // Requests still with the HTTP clients are called off; their results land in stopped loops.
    for (auto& loop : loops_) loop->client.shutdown();
    // The pending work is destroyed with the loops: every connection ends where it waits,
    // recording nothing more.
  }

 private:
  // Three loops: more than two when the machine is busy, fewer than four, whose extra wake-ups
  // on every accept cost more than they gain on exchanges this small (measured).
  static constexpr unsigned kLoops = 3;

  struct Loop {
    // Concurrency hint 1: each context is only ever run by its own single thread.
    asio::io_context io{1};
    // Keeps the loop running while connections wait on the HTTP client.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Each loop has its own acceptor object, touched only from its own thread.
    tcp::acceptor acceptor{io};
    // Started in `start`, joined in `stop`.
    std::thread thread;
    // After `io`: it goes first, once the loop no longer runs.
    api::http::Client client{io};
  };

  // The loop whose thread runs `ex`.
  Loop& loop_of(const asio::any_io_executor& ex) {
    // The execution context behind the executor identifies the loop by address comparison with
    // each `io`.
    auto& context = asio::query(ex, asio::execution::context);
    for (auto& loop : loops_) {
      if (&loop->io == &context) return *loop;
    }
    // An executor from no loop falls back to the first loop.
    return *loops_.front();
  }

  awaitable<void> accept_loop(Loop& loop) {
    for (;;) {
      // Accepts go on one after another on this loop; each connection is handed to its own
      // coroutine without waiting for it.
      auto [ec, socket] = co_await loop.acceptor.async_accept(tuple);
      // Any accept error ends this loop's accepting, including the error a closed acceptor gives.
      if (ec) break;
      // A failure to set no-delay is ignored; `ec` is only reused here.
      socket.set_option(tcp::no_delay(true), ec);
      // The connection runs on the loop that accepted it and stays there.
      asio::co_spawn(loop.io, serve(std::move(socket)), asio::detached);
    }
    // A failing accept ends the whole listener, on every loop, and is told once.
    if (ended_.exchange(true)) co_return;
    // Closing is posted to each loop so every acceptor is touched only on its own thread; the
    // closed acceptors then fail their pending accepts and end their loops, which return at the
    // `exchange` check.
    for (auto& other : loops_) {
      asio::post(other->io, [l = other.get()] {
        boost::system::error_code ec;
        l->acceptor.close(ec);
      });
    }
    // Reported only when `stop` was never called, so a deliberate stop is not reported as a
    // failure.
    if (!stopped_.load() && on_end_) on_end_("capture proxy stopped accepting connections");
  }

  awaitable<void> serve(tcp::socket socket) {
    // The stream owns the socket and provides the per-operation deadline used below.
    beast::tcp_stream client(std::move(socket));
    std::string buf;
    char chunk[kReadChunk];
    for (;;) {
      // The deadline is renewed before each read, so it limits idle time, not the whole request.
      client.expires_after(kIoTimeout);
      auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), tuple);
      // Closing, a timeout or a zero-byte read ends the connection with nothing sent or recorded.
      if (ec || n == 0) co_return;
      buf.append(chunk, n);
      // Once 1 MiB is buffered, reading stops and the request is routed with what has arrived;
      // `forward` then streams the rest.
      if (buf.size() > kMaxCapturedMessage - 1) break;
      size_t head_end = buf.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      head_end += 4;
      uint64_t length = content_length(std::string_view(buf).substr(0, head_end));
      // Guards `head_end + length` against overflow: a length near 2^64 clamps to UINT64_MAX, so
      // the loop reads until the size cap instead.
      uint64_t need = length > UINT64_MAX - head_end ? UINT64_MAX : head_end + length;
      // Reading stops once the head plus the declared body are in. A CONNECT head has no
      // Content-Length, so length is 0 and the head alone suffices.
      if (buf.size() >= need) break;
    }
    // Later stages set their own deadlines, so this one is cleared.
    client.expires_never();
    // The request line is everything before the first '\n'; without one it is the whole buffer.
    std::string first = core::text::utf8_lossy(std::string_view(buf).substr(0, buf.find('\n')));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    // The method is matched case-insensitively on its first 8 characters including the space; with
    // a CA present CONNECT goes to decryption, otherwise to a blind tunnel.
    if (first.size() > 7 && lower(first.substr(0, 8)) == "connect " && ca_) {
      co_await decrypt(std::move(client), first, std::move(buf));
    } else if (first.size() > 7 && lower(first.substr(0, 8)) == "connect ") {
      co_await tunnel(std::move(client), first);
    } else if (ca_) {
      // A request sent straight to the decrypting proxy takes the road of a decrypted one.
      beast::flat_buffer in;
      // The bytes already read are copied into the parser's buffer so the HTTP/1 parser sees them
      // before reading more from the socket.
      in.commit(asio::buffer_copy(in.prepare(buf.size()), asio::buffer(buf)));
      // Empty origin and no tunnel target: each request's own absolute URL or Host header decides
      // where it goes.
      co_await serve_http1(client, std::move(in), "", std::nullopt, false);
    } else {
      // Without a CA, plain requests are forwarded as bytes with a rewritten head.
      co_await forward(std::move(client), std::move(buf));
    }
  }

  awaitable<bool> connect(beast::tcp_stream& upstream, const std::string& host, const std::string& port) {
    boost::system::error_code aec;
    // A host that parses as a literal address is connected to directly.
    auto address = asio::ip::make_address(host, aec);
    if (!aec) {
      // An address needs no resolver (whose lookups run on a thread of their own).
      uint16_t number = 0;
      std::from_chars(port.data(), port.data() + port.size(), number);
      // The deadline covers connection establishment only and is cleared just after, so later
      // relaying is not cut short by it.
      upstream.expires_after(kIoTimeout);
      auto [cec] = co_await upstream.async_connect(tcp::endpoint(address, number), tuple);
      upstream.expires_never();
      co_return !cec;
    }
    tcp::resolver resolver(upstream.get_executor());
    // Any resolve failure is reported as a failed connection.
    auto [rec, results] = co_await resolver.async_resolve(host, port, tuple);
    if (rec) co_return false;
    upstream.expires_after(kIoTimeout);
    // The range overload tries each resolved endpoint in order until one connects.
    auto [cec, ep] = co_await upstream.async_connect(results, tuple);
    upstream.expires_never();
    co_return !cec;
  }

  // Copies until the source ends (then the destination's sending side is shut) or fails (then
  // both connections close). Returns whether it ended cleanly.
  template <class From, class To>
  static awaitable<bool> copy(From& from, To& to, uint64_t& count, std::string* record, bool idle_limit) {
    // Each direction of a relay copies through its own stack buffer.
    char data[kReadChunk];
    for (;;) {
      if (idle_limit) beast::get_lowest_layer(from).expires_after(kIoTimeout);
      auto [ec, n] = co_await from.async_read_some(asio::buffer(data), tuple);
      // End of input half-closes the destination's sending side, so the peer sees the end while
      // the other direction keeps flowing.
      if (ec == asio::error::eof) {
        boost::system::error_code sec;
        beast::get_lowest_layer(to).socket().shutdown(tcp::socket::shutdown_send, sec);
        co_return true;
      }
      if (ec) {
        // Closing both sockets also makes the paired copy in the other direction fail its pending
        // operation, so the `&&` awaiting both can finish.
        beast::get_lowest_layer(from).close();
        beast::get_lowest_layer(to).close();
        co_return false;
      }
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(data, n), tuple);
      if (wec) {
        beast::get_lowest_layer(from).close();
        beast::get_lowest_layer(to).close();
        co_return false;
      }
      // Bytes are counted only after they were fully written on.
      count += n;
      if (record) keep_copy(*record, data, n);
    }
  }

  awaitable<void> tunnel(beast::tcp_stream client, const std::string& line) {
    auto t = core::text::utf8_lossy(line);
    std::vector<std::string> parts;
    // Splits the request line on whitespace; "CONNECT example.com:443 HTTP/1.1" gives parts[1] =
    // "example.com:443".
    for (size_t i = 0; i < t.size();) {
      while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
      size_t s = i;
      while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i]))) ++i;
      if (i > s) parts.emplace_back(t.substr(s, i - s));
    }
    // A line with no target closes the connection with no reply and no record.
    if (parts.size() < 2) co_return;
    std::string authority = parts[1];
    auto started = Clock::now();
    auto url = parse_url("https://" + authority);
    beast::tcp_stream upstream(client.get_executor());
    // A CONNECT to this proxy's own loopback port is refused so it cannot connect to itself.
    bool self = url && is_loopback(url->host) && url->effective_port() == port_;
    // Short-circuit order: a connection is tried only for a parsed, non-self target.
    if (!url || self || !co_await connect(upstream, url->host, std::to_string(url->effective_port()))) {
      co_await asio::async_write(client, asio::buffer(kBadGateway), tuple);
      // Every refusal or failed connect is recorded as a 502 CONNECT with zero bytes.
      store_->record(records::CaptureKind::Connect, "CONNECT", "https://" + authority, 502, started, 0, 0);
      co_return;
    }
    auto id = store_->record(records::CaptureKind::Connect, "CONNECT", "https://" + authority, 200, started, 0, 0);
    // The entry is updated with `true` here, and again with `false` when the tunnel ends or the
    // reply cannot be written.
    store_->update(id, started, true, 0, 0);
    auto [wec, wn] = co_await asio::async_write(client, asio::buffer(kTunnelOpen), tuple);
    if (wec) {
      store_->update(id, started, false, 0, 0);
      co_return;
    }
    uint64_t up = 0, down = 0;
    // Both directions run at once; `&&` waits until each has finished.
    auto [a, b] = co_await (copy(client, upstream, up, nullptr, false) && copy(upstream, client, down, nullptr, false));
    bool clean = a && b;
    // Byte counts are stored only when both directions ended cleanly; an error in either stores
    // zeros.
    store_->update(id, started, false, clean ? up : 0, clean ? down : 0);
  }

  awaitable<void> forward(beast::tcp_stream client, std::string buf) {
    auto started = Clock::now();
    size_t head_end = buf.find("\r\n\r\n");
    // `serve` may have stopped at the size cap before a full head arrived; such a request is
    // dropped.
    if (head_end == std::string::npos) co_return;
    head_end += 4;
    std::string head = core::text::utf8_lossy(std::string_view(buf).substr(0, head_end));
    // The request line, without its CRLF.
    std::string line = head.substr(0, head.find("\r\n"));
    RequestTarget target = parse_request_target(line, head);
    auto url = parse_url(target.url);
    if (!url) co_return;
    // IPv6 hosts are bracketed again for the Host header, so "::1" with port 8080 becomes
    // "[::1]:8080".
    std::string host_value = url->ipv6 ? "[" + url->host + "]" : url->host;
    // The port is added only when the URL names one.
    if (url->port) host_value += ":" + std::to_string(*url->port);
    std::string path = url->path + (url->query.empty() ? "" : "?" + url->query);

    std::string rewritten = target.method + " " + path + " HTTP/1.1\r\n";
    size_t pos = head.find("\r\n");
    // Walks the header lines after the request line, one CRLF-delimited piece at a time.
    while (pos != std::string::npos && pos + 2 <= head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string piece = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      // The empty pieces at the blank line that ends the head are skipped.
      if (piece.empty()) continue;
      std::string l = lower(piece);
      // Proxy-Connection concerns the client's hop to this proxy and is not sent on.
      if (l.starts_with("proxy-connection:")) continue;
      if (l.starts_with("host:")) {
        // Any Host line is replaced by one built from the request URL.
        rewritten += "Host: " + host_value + "\r\n";
        continue;
      }
      rewritten += piece + "\r\n";
    }
    // Asking the server to close lets `download` end on end-of-stream instead of parsing response
    // framing.
    rewritten += "Connection: close\r\n\r\n";
    // Body bytes that arrived with the head follow the rewritten head.
    std::string request = rewritten + buf.substr(head_end);
    uint64_t request_size = request.size();

    beast::tcp_stream upstream(client.get_executor());
    // Refused before any connect; the client gets 502 and the attempt is recorded.
    if (is_loopback(url->host) && target.port == port_) {
      // A request for the proxy itself would loop back into it.
      co_await asio::async_write(client, asio::buffer(kBadGateway), tuple);
      store_->record(records::CaptureKind::Http, target.method, target.url, 502, started, request_size, 0);
      co_return;
    }
    // A failed connect is recorded as 502; the client connection then closes without a reply.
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
    // Upload and download run at once; `download` ends the pair by shutting the client socket when
    // the response ends.
    co_await (upload(client, upstream, body_more, sent.bytes) && download(upstream, client, got));
    // The total counts the rewritten request plus every body byte streamed afterwards.
    sent.total = request_size + body_more;
    // The status is parsed from the captured response bytes.
    store_->record_exchange(target.method, target.url, parse_response_status(got.bytes), started, sent, got);
  }

  static awaitable<void> upload(beast::tcp_stream& client, beast::tcp_stream& upstream, uint64_t& count,
                                std::string& record) {
    char data[kReadChunk];
    for (;;) {
      // No deadline here: the read ends when the client closes or when `download` shuts the client
      // socket.
      auto [ec, n] = co_await client.async_read_some(asio::buffer(data), tuple);
      if (ec) {
        // The client is done sending (or gone): the response still comes back while it listens.
        boost::system::error_code sec;
        // Only a clean end half-closes the upstream's sending side; the response can still come
        // back.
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
      // Each response read may wait at most 30 seconds.
      upstream.expires_after(kIoTimeout);
      auto [ec, n] = co_await upstream.async_read_some(asio::buffer(data), tuple);
      // End of stream, a timeout or any error ends the response.
      if (ec) break;
      keep_copy(got.bytes, data, n);
      got.total += n;
      auto [wec, wn] = co_await asio::async_write(client, asio::buffer(data, n), tuple);
      if (wec) break;
    }
    // Ends the upload side too, which may still wait for the client.
    boost::system::error_code ec;
    // Shutting both directions also fails the upload's pending read, so `upload` returns.
    client.socket().shutdown(tcp::socket::shutdown_both, ec);
    upstream.close();
  }

  // A TLS server setting per certificate name, made on first use.
  std::shared_ptr<ssl::context> leaf_context(const std::string& host) {
    // Lock needed because `on_server_name` can run on any loop's thread during a handshake.
    std::lock_guard g(leaf_mu_);
    if (auto it = leaves_.find(host); it != leaves_.end()) return it->second;
    // A failed issue returns no context; callers then abandon the connection or keep the context
    // they had.
    auto der = ca_->issue_leaf_der(host);
    if (!der) return nullptr;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    // The private key from the CA object is installed with each leaf certificate.
    std::string key = ca_->key_der();
    ctx->use_certificate(asio::buffer(*der), ssl::context::asn1, ec);
    if (!ec) ctx->use_private_key(asio::buffer(key), ssl::context::asn1, ec);
    if (ec) return nullptr;
    // Every leaf offers ALPN selection, so decrypted tunnels can carry HTTP/2.
    SSL_CTX_set_alpn_select_cb(ctx->native_handle(), select_alpn, nullptr);
    // The name callback is set on each leaf, since any cached context can be the one a handshake
    // starts with.
    SSL_CTX_set_tlsext_servername_callback(ctx->native_handle(), on_server_name);
    SSL_CTX_set_tlsext_servername_arg(ctx->native_handle(), this);
    // At 1000 entries the entry whose host sorts first in the map is erased before the new one is
    // added.
    if (leaves_.size() >= kLeafCacheCapacity) leaves_.erase(leaves_.begin());
    leaves_[host] = ctx;
    return ctx;
  }

  // The name the client asks for in its handshake wins over the CONNECT line's host.
  static int on_server_name(SSL* ssl, int*, void* arg) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // Without a name in the handshake, the context chosen from the CONNECT host stays.
    if (!name || !*name) return SSL_TLSEXT_ERR_OK;
    // Lowercased so "Example.COM" and "example.com" share one cached context.
    auto ctx = static_cast<Proxy*>(arg)->leaf_context(lower(name));
    // When no context can be made, the handshake goes on with the original one; the callback never
    // aborts it.
    if (ctx) SSL_set_SSL_CTX(ssl, ctx->native_handle());
    return SSL_TLSEXT_ERR_OK;
  }

  records::CaptureEntry https_entry(std::string method, std::string url, const std::string& headers,
                                    const std::string& body) {
    records::CaptureEntry e;
    // Each entry gets a fresh id and a timestamp taken now.
    e.id = new_entry_id();
    e.timestamp = entry_timestamp();
    e.kind = records::CaptureKind::Https;
    e.method = std::move(method);
    e.url = std::move(url);
    // Request size counts the body only, not the headers.
    e.request_bytes = body.size();
    // The entry stays active until `complete` is called for it.
    e.active = true;
    e.decrypted = true;
    e.request_headers = headers;
    auto preview = body_preview(body, body.size());
    e.request_body_preview = std::move(preview.text);
    e.request_body_truncated = preview.truncated;
    return e;
  }

  template <class Fields>
  static HeaderList header_list(const Fields& fields) {
    HeaderList list;
    // Names are lowercased; order and repeated headers are kept.
    for (const auto& f : fields) list.emplace_back(lower(f.name_string()), std::string(f.value()));
    return list;
  }

  // True for a loopback host on this proxy's own port, whose requests would come back to it.
  bool is_self(const std::string& host, uint16_t port) const { return is_loopback(host) && port == port_; }

  // Hands one request to the HTTP client of the caller's loop and resumes there with its result,
  // in place when the answer is read on that loop.
  template <class CompletionToken>
  auto async_upstream(api::http::Hop hop, std::shared_ptr<api::CancelToken> cancel, CompletionToken&& token) {
    // Adapts the client's callback API to any completion token; here it is used with
    // `use_awaitable`.
    return asio::async_initiate<CompletionToken, void(api::http::HopResult)>(
        [this](auto handler, api::http::Hop hop, std::shared_ptr<api::CancelToken> cancel) {
          // For a coroutine the handler's executor is the loop it runs on; without one the first
          // loop is used.
          auto ex = asio::get_associated_executor(handler, loops_.front()->io.get_executor());
          // The request goes through the HTTP client that belongs to the caller's loop.
          auto& client = loop_of(ex).client;
          // Held by shared_ptr so the callback stays copyable while the handler itself is
          // move-only.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          // A result that comes while the request is being started is posted, never run inside it.
          auto starting = std::make_shared<std::atomic<bool>>(true);
          client.start(std::move(hop), std::move(cancel), [h, ex, starting](api::http::HopResult r) {
            auto resume = [h, r = std::move(r)]() mutable { (*h)(std::move(r)); };
            if (starting->load()) {
              asio::post(ex, std::move(resume));
            } else {
              asio::dispatch(ex, std::move(resume));
            }
          });
          // From here on, a result dispatched from the caller's loop thread resumes the coroutine
          // in place instead of queueing it.
          starting->store(false);
        },
        token, std::move(hop), std::move(cancel));
  }

  // One request to its server; none when no response could be had (the client then gets 502).
  awaitable<std::optional<api::http::HopResult>> upstream(std::string method, std::string url,
                                                          const HeaderList& headers, std::string body) {
    auto parsed = parse_url(url);
    // An unparseable URL, one without a host, or one pointing at this proxy yields no response;
    // the caller answers 502.
    if (!parsed || parsed->host.empty() || is_self(parsed->host, parsed->effective_port())) co_return std::nullopt;
    api::http::Hop hop;
    hop.method = std::move(method);
    hop.url = std::move(url);
    for (const auto& [name, value] : headers) {
      // The client builds its own framing and Host; 100-continue was answered here already.
      if (hop_by_hop(name) || name == "host" || name == "content-length" || name == "expect") continue;
      hop.headers.emplace_back(name, value);
    }
    // A body is attached when non-empty, and always for POST, PUT and PATCH, so an empty POST
    // still sends a zero-length body.
    bool sends_body = !body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
    if (sends_body) hop.body = std::make_shared<const std::string>(std::move(body));
    // A 24-hour timeout and no body limit let long or large exchanges go through unchanged.
    hop.timeout = std::chrono::hours(24);
    hop.body_limit = std::numeric_limits<size_t>::max();
    auto result = co_await async_upstream(std::move(hop), std::make_shared<api::CancelToken>(), asio::use_awaitable);
    // Any outcome other than Done counts as no response.
    if (result.outcome != api::http::HopResult::Outcome::Done) co_return std::nullopt;
    co_return result;
  }

  // Response headers are lowercased only for the recorded text; the client receives the original
  // names.
  static HeaderList lowered(const HeaderList& headers) {
    HeaderList out;
    for (const auto& [name, value] : headers) out.emplace_back(lower(name), value);
    return out;
  }

  static http::response<http::string_body> http1_response(api::http::HopResult& r, bool head, unsigned version) {
    http::response<http::string_body> res;
    res.result(r.status);
    res.version(version);
    std::optional<std::string> length;
    for (const auto& [name, value] : r.headers) {
      std::string l = lower(name);
      // The server's Content-Length is kept aside; it is not copied like the other headers.
      if (l == "content-length") length = value;
      if (l == "content-length" || hop_by_hop(l)) continue;
      res.insert(name, value);
    }
    res.body() = std::move(r.body);
    // A HEAD response has an empty body, so `prepare_payload` would set length 0; the server's
    // value is kept instead (a HEAD with Content-Length 5120 stays 5120).
    if (head && length) {
      res.set(http::field::content_length, *length);
    } else {
      // Otherwise Content-Length is set from the actual body size.
      res.prepare_payload();
    }
    return res;
  }

  static bool is_websocket_upgrade(const http::request<http::string_body>& req) {
    auto has_token = [](std::string_view list, std::string_view token) {
      std::string l = lower(list);
      // `i <= l.size()` lets the last token be checked: "keep-alive, Upgrade" yields "keep-alive"
      // and then "upgrade", which matches; the loop ends with i = size + 1.
      for (size_t i = 0; i <= l.size();) {
        size_t end = std::min(l.find(',', i), l.size());
        std::string_view t = std::string_view(l).substr(i, end - i);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        if (t == token) return true;
        i = end + 1;
      }
      return false;
    };
    // Both headers must carry their token, case-insensitively, among comma-separated values.
    return has_token(req[http::field::connection], "upgrade") && has_token(req[http::field::upgrade], "websocket");
  }

  // HTTP/1.x: each request recorded and sent on, each response recorded and returned. Inside a
  // tunnel, `origin` and `tunnel` name where the requests go; without, each request's own URL does.
  template <class Stream>
  awaitable<void> serve_http1(Stream& s, beast::flat_buffer in, const std::string& origin,
                              std::optional<ParsedUrl> tunnel, bool tls) {
    for (;;) {
      // A new parser per request; the unread bytes in `in` carry over between requests.
      http::request_parser<http::string_body> parser;
      // Lifts beast's default body size limit, so any request body is read in full.
      parser.body_limit(std::numeric_limits<uint64_t>::max());
      // Ten times the idle limit (300 s) to wait for the next request and its body on a kept-alive
      // connection.
      beast::get_lowest_layer(s).expires_after(kIoTimeout * 10);
      auto [hec, hn] = co_await http::async_read_header(s, in, parser, tuple);
      if (hec) co_return;
      // Clients that sent "Expect: 100-continue" wait for this interim reply before sending the
      // body.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        auto [cec, cn] = co_await asio::async_write(s, asio::buffer(kContinue), tuple);
        if (cec) co_return;
      }
      if (!parser.is_done()) {  // a request without a body is complete with its head
        auto [rec, rn] = co_await http::async_read(s, in, parser, tuple);
        if (rec) co_return;
      }
      // No deadline while the request is relayed; `upstream` has its own timeout.
      beast::get_lowest_layer(s).expires_never();
      auto req = parser.release();
      auto started = Clock::now();
      std::string url = origin + std::string(req.target());
      std::optional<ParsedUrl> where = tunnel;
      bool secure = tls;
      // Outside a tunnel the target is taken from an absolute-form URL or, failing that, from the
      // Host header; with neither the connection closes.
      if (!tunnel) {
        auto absolute = parse_url(req.target());
        if (absolute && !absolute->host.empty()) {
          url = std::string(req.target());
        } else if (auto host = req[http::field::host]; !host.empty()) {
          url = "http://" + std::string(host) + std::string(req.target());
        } else {
          co_return;
        }
        where = parse_url(url);
        if (!where) co_return;
        // Without a tunnel, TLS to the server is used only for https or wss URLs.
        secure = where->scheme == "https" || where->scheme == "wss";
      }
      HeaderList headers = header_list(req);
      auto entry = https_entry(std::string(req.method_string()), url, format_header_text(headers), req.body());
      EntryId id = entry.id;
      // The entry is pushed before the request goes on, so it shows as active while waiting.
      store_->push(std::move(entry));
      if (is_websocket_upgrade(req)) {
        // The upgrade stays open in the list; its frames are relayed as they are.
        co_await relay_websocket(s, in, req, *where, secure);
        co_return;
      }
      // Read before the body is moved out below.
      bool keep = req.keep_alive();
      bool head = req.method() == http::verb::head;
      auto res = co_await upstream(std::string(req.method_string()), url, headers, std::move(req.body()));
      // With no response the client gets a 502 and the connection closes.
      if (!res) {
        http::response<http::string_body> bad{http::status::bad_gateway, req.version()};
        bad.keep_alive(false);
        bad.prepare_payload();
        co_await http::async_write(s, bad, tuple);
        co_return;
      }
      store_->complete(id, res->status, format_header_text(lowered(res->headers)), res->body, res->body.size(),
                       elapsed_ms(started));
      auto out = http1_response(*res, head, req.version());
      // The client's keep-alive choice is applied; the loop goes on only while the connection is
      // kept.
      out.keep_alive(keep);
      bool again = out.keep_alive();
      auto [wec, wn] = co_await http::async_write(s, out, tuple);
      if (wec || !again) co_return;
    }
  }

  template <class Client>
  awaitable<void> relay_websocket(Client& client, beast::flat_buffer& in, http::request<http::string_body>& req,
                                  const ParsedUrl& target, bool tls) {
    // A fresh upstream socket on the connection's own loop.
    beast::tcp_stream tcp(co_await asio::this_coro::executor);
    // Short-circuit: no connection is tried toward this proxy itself.
    bool ok = !is_self(target.host, target.effective_port()) &&
              co_await connect(tcp, target.host, std::to_string(target.effective_port()));
    // Plain ws targets are piped over the raw TCP stream.
    if (ok && !tls) {
      co_await pipe_upgraded(client, in, req, tcp);
      co_return;
    }
    if (ok) {
      beast::ssl_stream<beast::tcp_stream> up(std::move(tcp), upstream_tls_);
      // SNI and the expected name or address are set before the handshake so the certificate check
      // applies to this host.
      verify_host(up.native_handle(), target.host);
      up.next_layer().expires_after(kIoTimeout);
      auto [hec] = co_await up.async_handshake(ssl::stream_base::client, tuple);
      up.next_layer().expires_never();
      if (!hec) {
        co_await pipe_upgraded(client, in, req, up);
        co_return;
      }
    }
    // Reached when the target is this proxy, the connect fails or the TLS handshake fails.
    http::response<http::string_body> bad{http::status::bad_gateway, req.version()};
    bad.keep_alive(false);
    bad.prepare_payload();
    co_await http::async_write(client, bad, tuple);
  }

  // The upgrade request goes on as read; from then on bytes pass unchanged both ways.
  template <class Client, class Server>
  static awaitable<void> pipe_upgraded(Client& client, beast::flat_buffer& in, http::request<http::string_body>& req,
                                       Server& up) {
    // The upgrade request is serialized unchanged to the server.
    auto [wec, wn] = co_await http::async_write(up, req, tuple);
    if (wec) co_return;
    // Bytes the client already sent after the upgrade request sit in `in` and go first, so nothing
    // read ahead is lost.
    if (in.size() > 0) {
      auto [pec, pn] = co_await asio::async_write(up, in.data(), tuple);
      if (pec) co_return;
      in.consume(in.size());
    }
    uint64_t a = 0, b = 0;
    // After the upgrade, bytes pass both ways, unrecorded, until both directions end.
    co_await (copy(client, up, a, nullptr, false) && copy(up, client, b, nullptr, false));
  }

  static void verify_host(SSL* native, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    // An address literal is checked against the certificate's IP entries and sends no SNI, which
    // carries names only.
    if (is_ip(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, host.c_str());
      // Sends the name as SNI and requires the certificate to match it.
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
  }

  // HTTP/2 inside a tunnel: one reader, one writer and one task per stream, all on the
  // connection's loop, so the session needs no lock.
  struct H2Connection {
    H2ServerSession session;
    // Set to expire never, so `async_wait` returns only when the timer is cancelled.
    asio::steady_timer wake;  // cancelled whenever there may be something to write
    // Incremented before a stream task is spawned and decremented when it has answered; the writer
    // stays while it is above zero.
    int streams = 0;          // being answered
    // Cleared when the reader stops, which lets the writer finish once no streams remain.
    bool reading = true;
    explicit H2Connection(asio::any_io_executor ex) : wake(ex) {
      wake.expires_at(asio::steady_timer::time_point::max());
    }
  };

  template <class Stream>
  awaitable<void> serve_h2(Stream& s, std::string authority) {
    auto c = std::make_shared<H2Connection>(co_await asio::this_coro::executor);
    // Reader and writer share the connection; `&&` returns once both have finished.
    co_await (h2_read(s, c, authority) && h2_write(s, c));
  }

  template <class Stream>
  awaitable<void> h2_read(Stream& s, std::shared_ptr<H2Connection> c, const std::string& authority) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<char> data(16384);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(data), tuple);
      if (ec) break;
      // Frames are fed to the session; a false result stops reading after the pending requests are
      // started.
      bool ok = c->session.receive(std::string_view(data.data(), n));
      // Each completed request gets its own task, so slow servers do not hold up other streams.
      for (auto& r : c->session.take_requests()) {
        ++c->streams;
        asio::co_spawn(ex, h2_stream(c, std::move(r), authority), asio::detached);
      }
      // Wakes the writer for any frames the session produced from this input.
      c->wake.cancel();
      if (!ok) break;
    }
    // The writer, woken here, exits once no streams remain.
    c->reading = false;
    c->wake.cancel();
  }

  template <class Stream>
  static awaitable<void> h2_write(Stream& s, std::shared_ptr<H2Connection> c) {
    for (;;) {
      // Writes everything the session has queued, then checks again, since more may have been
      // queued during the write.
      std::string out = c->session.output();
      if (!out.empty()) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), tuple);
        if (ec) break;
        continue;
      }
      // The writer ends only with no streams being answered and either the reader stopped or the
      // session no longer alive.
      if (c->streams == 0 && (!c->reading || !c->session.alive())) break;
      // Parks until a wake; the error a cancel gives is ignored.
      co_await c->wake.async_wait(tuple);
    }
    // Closing the socket also ends a reader still waiting on it.
    beast::get_lowest_layer(s).close();
  }

  // Each stream is its own exchange, recorded on its own entry.
  awaitable<void> h2_stream(std::shared_ptr<H2Connection> c, H2Request r, std::string authority) {
    std::string url = (r.scheme.empty() ? std::string("https") : r.scheme) + "://" +
                      (r.authority.empty() ? authority : r.authority) + r.path;
    auto entry = https_entry(r.method, url, format_header_text(r.headers), r.body);
    EntryId id = entry.id;
    store_->push(std::move(entry));
    auto started = Clock::now();
    auto res = co_await upstream(r.method, url, r.headers, std::move(r.body));
    if (!res) {
      // No response becomes a 502 on that stream with no headers and an empty body.
      c->session.respond(r.stream, 502, {}, "");
    } else {
      store_->complete(id, res->status, format_header_text(lowered(res->headers)), res->body, res->body.size(),
                       elapsed_ms(started));
      c->session.respond(r.stream, res->status, res->headers, std::move(res->body));
    }
    // The decrement comes before the wake, so the writer sends this response and then sees the
    // current count.
    --c->streams;
    c->wake.cancel();
  }

  enum class Opening { Tls, Http, Other, Gone };

  // Looks at the first bytes of a tunnel without taking them off the socket.
  static awaitable<Opening> peek_opening(tcp::socket& s) {
    // One deadline, 30 seconds from now, bounds the whole peeking loop.
    asio::steady_timer timer(s.get_executor());
    auto deadline = Clock::now() + kIoTimeout;
    for (;;) {
      timer.expires_at(deadline);
      // Waits for readability or the deadline, whichever comes first.
      auto ready = co_await (s.async_wait(tcp::socket::wait_read, tuple) || timer.async_wait(tuple));
      // Index 1 means the timer finished first; a failed readability wait also counts as gone.
      if (ready.index() == 1 || std::get<0>(std::get<0>(ready))) co_return Opening::Gone;
      char b[4];
      boost::system::error_code ec;
      // Peeking leaves the bytes on the socket, so the TLS handshake or HTTP parser still reads
      // them.
      size_t n = s.receive(asio::buffer(b), tcp::socket::message_peek, ec);
      if (ec || n == 0) co_return Opening::Gone;
      std::string_view got(b, n);
      // A first byte of '\x16' followed by '\x03' is classified as TLS.
      if (n >= 2 && got[0] == '\x16' && got[1] == '\x03') co_return Opening::Tls;
      if (got == "GET ") co_return Opening::Http;
      // A partial start ("G", "GE", "GET" or a lone '\x16') waits 10 ms and peeks again; anything
      // else is relayed unread.
      bool partial = std::string_view("GET ").starts_with(got) || got == "\x16";
      if (!partial || Clock::now() > deadline) co_return Opening::Other;
      timer.expires_after(10ms);
      co_await timer.async_wait(tuple);
    }
  }

  awaitable<void> decrypt(beast::tcp_stream client, const std::string& line, std::string buf) {
    // The authority is the word after "CONNECT ", up to the next space or tab.
    size_t sp = line.find(' ');
    std::string rest = line.substr(sp + 1);
    std::string authority = rest.substr(0, rest.find_first_of(" \t"));
    auto target = parse_url("https://" + authority);
    if (!target || authority.empty()) co_return;
    // The recorded head stops at the blank line.
    std::string head = core::text::utf8_lossy(std::string_view(buf).substr(0, buf.find("\r\n\r\n")));
    // The tunnel itself is listed as an entry of its own with no body.
    store_->push(https_entry("CONNECT", authority, head_text(head), ""));
    auto [wec, wn] = co_await asio::async_write(client, asio::buffer(kTunnelOpen), tuple);
    if (wec) co_return;
    // The reply to CONNECT goes out first, since the client sends nothing through the tunnel
    // before it.
    switch (co_await peek_opening(client.socket())) {
      case Opening::Gone:
        co_return;
      case Opening::Other:
        co_await relay_raw(client, *target);
        co_return;
      case Opening::Http:
        co_await serve_http1(client, beast::flat_buffer(), "http://" + authority, *target, false);
        co_return;
      case Opening::Tls:
        break;
    }
    // Chosen from the CONNECT host; the name callback may switch it during the handshake.
    auto leaf = leaf_context(target->host);
    if (!leaf) co_return;
    beast::ssl_stream<beast::tcp_stream> tls(std::move(client), *leaf);
    tls.next_layer().expires_after(kIoTimeout);
    // This proxy acts as the TLS server toward the client, presenting the issued leaf.
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, tuple);
    if (hec) co_return;
    // The deadline covers the handshake only; on failure the function has already returned.
    tls.next_layer().expires_never();
    const unsigned char* proto = nullptr;
    unsigned proto_len = 0;
    SSL_get0_alpn_selected(tls.native_handle(), &proto, &proto_len);
    // HTTP/2 only when ALPN chose exactly "h2"; otherwise HTTP/1.1 is served.
    if (proto_len == 2 && std::memcmp(proto, "h2", 2) == 0) {
      co_await serve_h2(tls, authority);
      co_return;
    }
    co_await serve_http1(tls, beast::flat_buffer(), "https://" + authority, *target, true);
    // The closing TLS exchange may take at most 5 seconds; its result is ignored.
    tls.next_layer().expires_after(5s);
    co_await tls.async_shutdown(tuple);
  }

  // A tunnel that carries neither TLS nor plain HTTP goes on unread.
  awaitable<void> relay_raw(beast::tcp_stream& client, const ParsedUrl& target) {
    beast::tcp_stream upstream(client.get_executor());
    // A self-target or a failed connect just closes the client's tunnel.
    if (is_self(target.host, target.effective_port()) ||
        !co_await connect(upstream, target.host, std::to_string(target.effective_port()))) {
      co_return;
    }
    uint64_t up = 0, down = 0;
    // Bytes go both ways unread and unrecorded.
    co_await (copy(client, upstream, up, nullptr, false) && copy(upstream, client, down, nullptr, false));
  }

  std::shared_ptr<CaptureStore> store_;
  uint16_t port_;
  std::function<void(const std::string&)> on_end_;
  // Set by `stop`, read by `accept_loop` to decide whether an end is reported.
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ended_{false};  // the listener ended on its own
  // Null means no decryption: CONNECT becomes a blind tunnel and plain requests are forwarded as
  // bytes.
  std::shared_ptr<const CaptureCa> ca_;
  // Client-side TLS setting shared by every loop for connections to servers.
  ssl::context upstream_tls_{ssl::context::tls_client};
  // Guards `leaves_`, which handshakes on several loop threads reach.
  std::mutex leaf_mu_;
  // Cache of server contexts keyed by certificate name.
  std::map<std::string, std::shared_ptr<ssl::context>> leaves_;
  // Last: the loops go first, with the connections still waiting on them.
  std::vector<std::unique_ptr<Loop>> loops_ = [] {
    std::vector<std::unique_ptr<Loop>> loops;
    // Exactly `kLoops` loops, built before `start` runs.
    for (unsigned i = 0; i < kLoops; ++i) loops.push_back(std::make_unique<Loop>());
    return loops;
  }();
};

// The upstream client frees its transfer buffers after every exchange. With the allocator's
// default trim threshold (128 KiB), each loop thread's heap then shrinks and grows again on every
// request, which took about 40% of the decrypting proxy's time (measured); above this threshold,
// free memory still goes back to the system.
void keep_freed_memory_near() {
  // Applied once per process, however many decrypting proxies start.
  static std::once_flag once;
  // The setting is process-wide and covers every thread's allocations, not just the loop threads.
  std::call_once(once, [] { ::mallopt(M_TRIM_THRESHOLD, 512 * 1024); });
}

}  // namespace

core::Result<BoundListener> bind_loopback_listener() {
  // CLOEXEC keeps the listener out of child processes.
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return core::err(core::text::os_error(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return core::err(core::text::os_error(errno));
  }
  socklen_t len = sizeof a;
  // The port the kernel chose is read back so callers know where the proxy listens.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return core::err(core::text::os_error(errno));
  return BoundListener{std::move(fd), ntohs(a.sin_port)};
}

core::Result<std::unique_ptr<PlainProxy>> start_plain_proxy(BoundListener listener, std::shared_ptr<CaptureStore> store,
                                                           std::function<void(const std::string&)> on_end,
                                                           std::shared_ptr<const CaptureCa> ca) {
  // Only the decrypting proxy changes the allocator setting.
  if (ca) keep_freed_memory_near();
  auto proxy = std::make_unique<Proxy>(std::move(store), listener.port, std::move(on_end), std::move(ca));
  // On a failed start the proxy is destroyed here; its destructor's `stop` skips threads never
  // started.
  if (auto s = proxy->start(std::move(listener)); !s) return core::err(s.error());
  return std::unique_ptr<PlainProxy>(std::move(proxy));
}

}  // namespace capture
