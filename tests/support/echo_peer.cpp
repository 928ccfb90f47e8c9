/*
 * Implements the echo server and a WebSocket client over loopback sockets, both built on Io, a
 * buffered connection that reads through OpenSSL when a session is attached and through recv
 * otherwise. The server's constructor binds a free port and starts an accepting thread, which
 * spawns one worker thread per connection. Each worker completes TLS if configured, then passes
 * the connection to an nghttp2 session when ALPN chose h2, or else to the HTTP/1.1 loop, which may
 * switch to WebSocket echo. Every loop polls the shared stopping flag, which the destructor sets
 * before joining the threads. The client sends its upgrade through a proxy and uses the same frame
 * helpers.
 */
#include "support/echo_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127, which a plain char
  // may hold as negative values.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One connection, plain or TLS, with bounded waits.
struct Io {
  int fd = -1;
  SSL* ssl = nullptr;
  // Bytes received but not yet consumed. A head read can leave the start of the body here, and
  // take or the HTTP/2 loop takes those bytes from here first.
  std::string pending;

  ~Io() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  bool readable(int ms) {
    // Bytes already in `pending`, or already decrypted inside OpenSSL, would not show up in a poll
    // on the socket, so they count as readable before poll is tried.
    if (!pending.empty() || (ssl && SSL_pending(ssl) > 0)) return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Appends what arrives to `pending`; false at the end.
  bool fill() {
    char buf[16384];
    ssize_t n = ssl ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, size_t(n));
    return true;
  }
  // Reads in 100 ms poll slices until `pending` holds at least `want` bytes. It gives false on
  // timeout or end of stream, and leaves whatever arrived in `pending`.
  bool fill_until(size_t want, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (pending.size() < want) {
      if (Clock::now() > end) return false;
      if ((ssl && SSL_pending(ssl) > 0) || [&] {
            pollfd p{fd, POLLIN, 0};
            return ::poll(&p, 1, 100) > 0;
          }()) {
        if (!fill()) return false;
      }
    }
    return true;
  }
  std::optional<std::string> take_head(int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // A head ends at the first blank line. The returned head keeps its final CRLFCRLF, and
      // anything after it stays in `pending` for the body or the next request.
      if (size_t at = pending.find("\r\n\r\n"); at != std::string::npos) {
        std::string head = pending.substr(0, at + 4);
        pending.erase(0, at + 4);
        return head;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      // Asks for one byte more than is buffered, so each pass waits only for new data before
      // searching again. The remaining time is recomputed so the whole head shares one deadline.
      if (left <= 0 || !fill_until(pending.size() + 1, int(left))) return std::nullopt;
    }
  }
  // Gives exactly `n` bytes or none. With n = 0 it succeeds at once without reading.
  std::optional<std::string> take(size_t n, int ms) {
    if (!fill_until(n, ms)) return std::nullopt;
    std::string out = pending.substr(0, n);
    pending.erase(0, n);
    return out;
  }
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL keeps a plain send to a closed peer from raising SIGPIPE. Partial writes are
      // continued from where they stopped.
      ssize_t n = ssl ? SSL_write(ssl, bytes.data(), int(bytes.size())) : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }
};

// `name` must be lowercase because only the head is lowercased before the search. Requiring a
// preceding CRLF skips the request line and matches whole header names only. The returned value
// keeps its original case, trimmed of spaces and tabs, and is empty when the header is absent.
std::string header_value(const std::string& head, const std::string& name) {
  std::string l = lower(head);
  size_t at = l.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  // Skips the CRLF (2), the name and the colon (1). For "\r\nupgrade: websocket", start lands on
  // the space before "websocket", and the trim below removes it.
  size_t start = at + 3 + name.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  v.erase(0, v.find_first_not_of(" \t"));
  v.erase(v.find_last_not_of(" \t") + 1);
  return v;
}

// Finds "delay=" anywhere in the path and reads the digits after it: "/a?delay=250" gives 250. An
// absent parameter, or one with no digits, gives 0.
int delay_of(const std::string& path) {
  size_t at = path.find("delay=");
  return at == std::string::npos ? 0 : std::atoi(path.c_str() + at + 6);
}

std::string websocket_accept(const std::string& key) {
  // Appends the fixed GUID from the WebSocket handshake to the client's key. Base64 of the 20-byte
  // SHA-1 digest is 28 characters, so 64 bytes of output is enough.
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), size_t(n));
}

std::string frame(uint8_t opcode, std::string_view payload, bool masked) {
  // 0x80 is the FIN bit, so every frame is sent as a single unfragmented message.
  std::string f(1, char(0x80 | opcode));
  uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f += char(mask_bit | payload.size());
  } else if (payload.size() < 65536) {
    f += char(mask_bit | 126);
    f += char(payload.size() >> 8);
    f += char(payload.size() & 0xff);
  } else {
    f += char(mask_bit | 127);
    for (int i = 7; i >= 0; --i) f += char((uint64_t(payload.size()) >> (8 * i)) & 0xff);
  }
  // Server frames go unmasked. Client frames (masked = true) carry a random 4-byte key, and byte i
  // is XORed with key[i % 4].
  if (!masked) return f + std::string(payload);
  uint8_t key[4];
  std::random_device rd;
  for (auto& k : key) k = uint8_t(rd());
  f.append(reinterpret_cast<char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += char(payload[i] ^ key[i % 4]);
  return f;
}

// Reads one frame: opcode and unmasked payload.
std::optional<std::pair<uint8_t, std::string>> read_frame(Io& io, int ms) {
  // FIN is not checked, so each fragment of a fragmented message comes back as its own frame. The
  // 7-bit length of 126 or 127 selects a 2- or 8-byte extended length, read big-endian.
  auto h = io.take(2, ms);
  if (!h) return std::nullopt;
  uint8_t opcode = uint8_t((*h)[0]) & 0x0f;
  bool masked = uint8_t((*h)[1]) & 0x80;
  uint64_t len = uint8_t((*h)[1]) & 0x7f;
  if (len >= 126) {
    auto ext = io.take(len == 126 ? 2 : 8, ms);
    if (!ext) return std::nullopt;
    len = 0;
    for (char c : *ext) len = (len << 8) | uint8_t(c);
  }
  std::string key;
  if (masked) {
    auto k = io.take(4, ms);
    if (!k) return std::nullopt;
    key = *k;
  }
  auto payload = io.take(size_t(len), ms);
  if (!payload) return std::nullopt;
  // Applies the same XOR as frame(), which restores the client's original bytes.
  if (masked) {
    for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] = char((*payload)[i] ^ key[i % 4]);
  }
  return std::make_pair(opcode, std::move(*payload));
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // An ALPN wire list of length-prefixed names, "h2" then "http/1.1". The `- 1` drops the
  // literal's terminating NUL.
  static const unsigned char kOffer[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  // The server list is passed first, so h2 wins whenever the client offers it. With no common
  // protocol, NOACK lets the handshake go on without ALPN, and serve() then falls back to
  // HTTP/1.1.
  if (SSL_select_next_proto(&chosen, outlen, kOffer, sizeof kOffer - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// HTTP/2: answers each stream when its delay has passed.
struct H2 {
  struct Stream {
    std::string method, path, body, reply;
    // Offset into `reply` already handed to nghttp2 by read_body.
    size_t sent = 0;
  };
  struct Due {
    Clock::time_point at;
    int32_t stream;
  };
  nghttp2_session* session = nullptr;
  // Keyed by stream id. Entries are created by whichever callback first sees the id and erased
  // when the stream closes. std::map keeps each Stream at a fixed address, which the data provider
  // relies on.
  std::map<int32_t, Stream> streams;
  // Streams whose request is complete, with the time their answer may be sent. Each entry is
  // answered independently, which is what lets a later stream with a shorter delay overtake an
  // earlier one.
  std::vector<Due> due;

  static H2& of(void* u) { return *static_cast<H2*>(u); }
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                       size_t vl, uint8_t, void* u) {
    auto& s = of(u).streams[f->hd.stream_id];
    std::string_view name(reinterpret_cast<const char*>(n), nl);
    std::string value(reinterpret_cast<const char*>(v), vl);
    if (name == ":method") s.method = value;
    if (name == ":path") s.path = value;
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
    of(u).streams[id].body.append(reinterpret_cast<const char*>(d), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* u) {
    // A request is complete when END_STREAM arrives, on HEADERS for a bodyless request or on the
    // last DATA frame. Only then is its delay counted from.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto& s = of(u).streams[f->hd.stream_id];
      of(u).due.push_back({Clock::now() + std::chrono::milliseconds(delay_of(s.path)), f->hd.stream_id});
    }
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t, void* u) {
    of(u).streams.erase(id);
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* src, void*) {
    auto* s = static_cast<Stream*>(src->ptr);
    // Copies at most what nghttp2 asked for. The EOF flag is set on the call that hands over the
    // last byte, so an empty reply ends in one call with 0 bytes.
    size_t n = std::min(length, s->reply.size() - s->sent);
    std::memcpy(buf, s->reply.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->reply.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }

  void serve(Io& io, const std::atomic<bool>& stopping) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
    nghttp2_session_server_new(&session, cb, this);
    nghttp2_session_callbacks_del(cb);
    // Advertises up to 100 concurrent streams. The settings frame goes out on the first mem_send
    // pass below.
    nghttp2_settings_entry settings{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &settings, 1);
    // Each pass answers due streams, flushes everything nghttp2 has queued, then waits up to 20 ms
    // for input. That wait bounds how late a delayed answer can be sent.
    while (!stopping) {
      for (auto it = due.begin(); it != due.end();) {
        if (it->at > Clock::now()) {
          ++it;
          continue;
        }
        respond(it->stream);
        it = due.erase(it);
      }
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n <= 0) break;
        if (!io.write_all(std::string_view(reinterpret_cast<const char*>(data), size_t(n)))) goto done;
      }
      // Ends once nghttp2 neither wants to read nor write (for example after GOAWAY) and no
      // delayed answer is still pending.
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session) && due.empty()) break;
      if (io.readable(20)) {
        // Leftover buffered bytes are fed first, and fill() runs only when none are buffered. All
        // of `pending` is handed to nghttp2 and then cleared.
        if (io.pending.empty() && !io.fill()) break;
        ssize_t used = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(io.pending.data()),
                                                io.pending.size());
        io.pending.clear();
        if (used < 0) break;
      }
    }
  done:
    nghttp2_session_del(session);
  }

  void respond(int32_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    Stream& s = it->second;
    // Echoes the request: POST "/a?delay=50" with body "hi" gives "POST /a?delay=50 hi", 19 bytes,
    // which is also the content-length.
    s.reply = s.method + " " + s.path + " " + s.body;
    std::string len = std::to_string(s.reply.size());
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string k200 = "200", kType = "text/plain", kProto = "h2";
    nghttp2_nv nva[] = {nv(":status", k200), nv("content-type", kType), nv("x-protocol", kProto),
                        nv("content-length", len)};
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_body;
    // The provider points at the Stream in `streams`, so read_body pulls the reply from there as
    // flow control allows.
    nghttp2_submit_response(session, id, nva, 4, &provider);
  }
};

void websocket_echo(Io& io, const std::atomic<bool>& stopping) {
  while (!stopping) {
    // Checking readability first lets the loop notice `stopping` every 100 ms between frames,
    // instead of blocking in read_frame.
    if (!io.readable(100)) continue;
    auto f = read_frame(io, 5000);
    if (!f) return;
    // Opcode 8 is close. Its payload is echoed back in a close frame, and the connection then
    // ends. Every other frame, including pings, is echoed with its own opcode.
    if (f->first == 8) {
      io.write_all(frame(8, f->second, false));
      return;
    }
    if (!io.write_all(frame(f->first, f->second, false))) return;
  }
}

void serve_http1(Io& io, const std::atomic<bool>& stopping) {
  while (!stopping) {
    if (!io.readable(100)) continue;
    auto head = io.take_head(5000);
    if (!head) return;
    std::string line = head->substr(0, head->find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    // The path is the text between the first and the last space of the request line: "GET
    // /x?delay=10 HTTP/1.1" gives "/x?delay=10".
    std::string path = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    std::string upgrade = lower(header_value(*head, "upgrade"));
    if (upgrade == "websocket") {
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + websocket_accept(header_value(*head, "sec-websocket-key")) + "\r\n\r\n";
      if (io.write_all(reply)) websocket_echo(io, stopping);
      return;
    }
    // A missing Content-Length parses as 0, so such requests are taken as bodyless.
    size_t length = size_t(std::atoll(header_value(*head, "content-length").c_str()));
    auto body = io.take(length, 5000);
    if (!body) return;
    // The sleep blocks this connection's thread, so later requests on the same HTTP/1.1 connection
    // wait behind it.
    if (int d = delay_of(path)) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    std::string reply_body = method + " " + path + " " + *body;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nx-protocol: http/1.1\r\nContent-Length: " +
                        std::to_string(reply_body.size()) + "\r\n\r\n" + reply_body;
    if (!io.write_all(reply)) return;
    // Without "Connection: close" the connection is kept open for the next request.
    if (lower(header_value(*head, "connection")) == "close") return;
  }
}

}  // namespace

struct EchoPeer::Impl {
  int listen_fd = -1;
  uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stopping{false};
  // Counts every accepted connection and is never decremented. It lets tests see how many
  // connections a client opened.
  std::atomic<int> connections{0};
  std::thread acceptor;
  // Guards `workers`, which the accepting thread appends to.
  std::mutex mu;
  std::vector<std::thread> workers;

  void serve(int fd) {
    Io io;
    io.fd = fd;
    // Bounds any blocking socket read, such as an SSL_read waiting for the rest of a record, to 5
    // s. Io's destructor frees the SSL object and closes fd on every return path.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (ctx) {
      io.ssl = SSL_new(ctx);
      SSL_set_fd(io.ssl, fd);
      if (SSL_accept(io.ssl) != 1) return;
      const unsigned char* proto = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(io.ssl, &proto, &len);
      // ALPN "h2" selects the HTTP/2 session. Otherwise, or without TLS, the connection is served
      // as HTTP/1.1.
      if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
        H2 h2;
        h2.serve(io, stopping);
        return;
      }
    }
    serve_http1(io, stopping);
  }
};

EchoPeer::EchoPeer(std::optional<Tls> tls) : impl_(std::make_unique<Impl>()) {
  // TLS writes go through write(2): a client that has gone must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), int(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), int(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // The context keeps its own references to the certificate and key, so the parsed copies are
    // released right after.
    SSL_CTX_use_certificate(impl_->ctx, cert);
    SSL_CTX_use_PrivateKey(impl_->ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    SSL_CTX_set_alpn_select_cb(impl_->ctx, select_alpn, nullptr);
  }
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0, so the kernel picks a free port, which getsockname reports below.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(impl_->listen_fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  // The 100 ms poll timeout lets this thread notice `stopping` without a pending accept.
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++impl->connections;
      std::lock_guard g(impl->mu);
      impl->workers.emplace_back([impl, fd] { impl->serve(fd); });
    }
  });
}

EchoPeer::~EchoPeer() {
  // The acceptor is joined first, so no worker can be added while the workers are being joined.
  // Each worker stops at its next check of `stopping`, after any wait or delay it is already in.
  impl_->stopping = true;
  impl_->acceptor.join();
  for (auto& w : impl_->workers) w.join();
  ::close(impl_->listen_fd);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

uint16_t EchoPeer::port() const { return impl_->port; }
int EchoPeer::connections() const { return impl_->connections; }

struct WebSocketClient::Impl {
  Io io;
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    // The SSL object is freed here and cleared, so Io's own destructor, which runs after this
    // body, only closes the socket. The context is freed after the session that uses it.
    if (io.ssl) {
      SSL_free(io.ssl);
      io.ssl = nullptr;
    }
    if (ctx) SSL_CTX_free(ctx);
  }
};

WebSocketClient::WebSocketClient(const Options& o) : impl_(std::make_unique<Impl>()) {
  Io& io = impl_->io;
  io.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o.proxy_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If the connection or any later step fails, the constructor returns early and `status_` stays
  // 0.
  if (::connect(io.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  timeval tv{10, 0};
  ::setsockopt(io.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (o.tunnel) {
    if (!io.write_all("CONNECT " + o.authority + " HTTP/1.1\r\nHost: " + o.authority + "\r\n\r\n")) return;
    auto head = io.take_head(10000);
    // Only a proxy reply containing " 200 " counts as an open tunnel.
    if (!head || head->find(" 200 ") == std::string::npos) return;
  }
  if (!o.ca_file.empty()) {
    impl_->ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(impl_->ctx, o.ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_PEER, nullptr);
    static const unsigned char kAlpn[] = "\x08http/1.1";
    // Only http/1.1 is offered, so an ALPN server such as EchoPeer does not switch to HTTP/2,
    // where this upgrade request would not apply.
    SSL_CTX_set_alpn_protos(impl_->ctx, kAlpn, sizeof kAlpn - 1);
    io.ssl = SSL_new(impl_->ctx);
    std::string host = o.authority.substr(0, o.authority.rfind(':'));
    in_addr ip{};
    if (::inet_pton(AF_INET, host.c_str(), &ip) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(io.ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(io.ssl, host.c_str());
      SSL_set1_host(io.ssl, host.c_str());
    }
    SSL_set_fd(io.ssl, io.fd);
    if (SSL_connect(io.ssl) != 1) return;
  }
  std::string target = o.tunnel ? o.path : "http://" + o.authority + o.path;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + o.authority +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (!io.write_all(request)) return;
  auto head = io.take_head(10000);
  if (!head) return;
  // Reads the number after the first space of the status line: "HTTP/1.1 101 Switching Protocols"
  // gives 101.
  status_ = std::atoi(head->c_str() + head->find(' ') + 1);
}

WebSocketClient::~WebSocketClient() = default;

// Text frames use opcode 1 and, as a client, are masked.
bool WebSocketClient::send_text(const std::string& text) { return impl_->io.write_all(frame(1, text, true)); }

std::optional<std::string> WebSocketClient::receive() {
  auto f = read_frame(impl_->io, 10000);
  // A close frame from the peer is reported the same way as an error or a timeout.
  if (!f || f->first == 8) return std::nullopt;
  return f->second;
}

void WebSocketClient::close() {
  // Sends an empty masked close frame, then reads and discards the peer's reply for up to 5 s.
  impl_->io.write_all(frame(8, "", true));
  read_frame(impl_->io, 5000);
}

}  // namespace testing_support
