/*
 * Implements two loopback servers for tests. RawHttpServer reads HTTP requests and passes each
 * one, with a connection it can write to or close, to a script the test supplies. ForwardProxy
 * relays CONNECT tunnels and absolute-form requests and can demand Basic credentials. Both sit on
 * a Listener, whose acceptor thread gives each accepted socket a thread of its own. The Threads
 * registry records those sockets so that stop() can shut them down, join the threads and close
 * what remains. Reader waits in 100 ms slices and checks the shared stopping flag between them.
 */
#include "support/raw_http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/encoding.hpp"

namespace testing_support {

namespace {

// ASCII lowercase for case-insensitive comparisons; the unsigned cast keeps bytes above 127 valid
// input for tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A listening socket on 127.0.0.1 at a port the system picks.
int listen_loopback() {
  // The zeroed address has port 0, so bind picks a free port, which port_of() reads back; the
  // backlog of 64 holds connections until the acceptor takes them.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Loops over partial sends. MSG_NOSIGNAL makes a vanished peer give a false return instead of
// SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Buffered reads with a stop flag; every wait is bounded so a stopping server never hangs.
class Reader {
 public:
  Reader(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // Appends the bytes of one recv. Returns false when stopping, on a poll error or at the end of
  // the stream.
  bool fill() {
    char buf[16384];
    for (;;) {
      if (stopping_) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r == 0) continue;
      if (r < 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }
  // One line without its CRLF; a bare LF does not end a line.
  std::optional<std::string> line() {
    for (;;) {
      auto pos = data_.find("\r\n");
      if (pos != std::string::npos) {
        std::string l = data_.substr(0, pos);
        data_.erase(0, pos + 2);
        return l;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Exactly n bytes or nothing; any bytes past n stay buffered for the next request.
  std::optional<std::string> take(size_t n) {
    while (data_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = data_.substr(0, n);
    data_.erase(0, n);
    return out;
  }
  // Empties the buffer and returns it, so the proxy can forward bytes the client sent right after
  // a CONNECT head.
  std::string rest() { return std::exchange(data_, {}); }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::string data_;
};

// Reads one request head (and, when `with_body`, its body); none at the end of the stream.
std::optional<RawRequest> read_request(Reader& in, bool with_body) {
  RawRequest req;
  auto first = in.line();
  if (!first) return std::nullopt;
  req.request_line = *first;
  // Method and target are the text before the first space and the text between the first and
  // second spaces, so "GET /a HTTP/1.1" gives GET and /a; with no second space the target stays
  // empty.
  auto sp1 = first->find(' ');
  auto sp2 = first->find(' ', sp1 + 1);
  if (sp1 != std::string::npos) req.method = first->substr(0, sp1);
  if (sp2 != std::string::npos) req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  for (;;) {
    auto l = in.line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    // Lines with no colon are skipped, and one leading space is trimmed from each value. Names
    // keep their case and order, and duplicates are kept so count() can see them.
    auto colon = l->find(':');
    if (colon == std::string::npos) continue;
    std::string value = l->substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(l->substr(0, colon), value);
  }
  if (!with_body) return req;
  // Chunked framing wins over Content-Length. Each size line is hex ("1a" is 26 bytes) and is
  // followed by the data plus its CRLF, hence size + 2. The zero-size chunk ends the body, and the
  // trailer lines after it are read and dropped.
  if (auto te = req.header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
    for (;;) {
      auto size_line = in.line();
      if (!size_line) return std::nullopt;
      size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        while (auto t = in.line())
          if (t->empty()) break;
        break;
      }
      auto chunk = in.take(size + 2);
      if (!chunk) return std::nullopt;
      req.body += chunk->substr(0, size);
    }
  } else if (auto cl = req.header("content-length")) {
    // Content-Length is read as decimal; with neither header the body stays empty.
    auto body = in.take(std::stoul(*cl));
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  }
  return req;
}

// Threads that are joined when their owner stops; each registers its socket so the stop can
// shut it down.
struct Threads {
  std::mutex mu;
  std::set<int> fds;
  std::vector<std::thread> threads;
  // A registered socket is closed once, by whichever comes first: its serving thread through
  // close_fd, or stop() at the end.
  void add_fd(int fd) {
    std::lock_guard g(mu);
    fds.insert(fd);
  }
  void close_fd(int fd) {
    std::lock_guard g(mu);
    if (fds.erase(fd)) ::close(fd);
  }
  // Shutting every registered socket down first wakes threads blocked on them. The threads are
  // joined outside the lock because they call close_fd, which takes it. Sockets still registered
  // after that are closed.
  void stop() {
    {
      std::lock_guard g(mu);
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
    std::vector<std::thread> ts;
    {
      std::lock_guard g(mu);
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
    std::lock_guard g(mu);
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// Each accepted socket is registered before its thread starts, so threads.stop() can shut it down.
// The thread vector is filled under the same mutex that stop() swaps it under.
void accept_loop(int listen_fd, std::atomic<bool>& stopping, Threads& threads, const std::function<void(int)>& serve) {
  while (!stopping) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    threads.add_fd(fd);
    std::lock_guard g(threads.mu);
    threads.threads.emplace_back([fd, serve] { serve(fd); });
  }
}

// A listening socket on 127.0.0.1 whose connections each get a thread of their own; stop()
// shuts every socket down and joins the threads.
struct Listener {
  // Made at construction, so port() is valid before start().
  int fd = listen_loopback();
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  Threads threads;

  void start(std::function<void(int)> serve) {
    acceptor = std::thread([this, serve] { accept_loop(fd, stopping, threads, serve); });
  }
  // The acceptor is joined first so no new thread appears while threads.stop() joins the others;
  // the listening socket is closed last.
  void stop() {
    stopping = true;
    acceptor.join();
    threads.stop();
    ::close(fd);
  }
  uint16_t port() const { return port_of(fd); }
};

}  // namespace

// Case-insensitive; the first header with the name wins.
std::optional<std::string> RawRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

// How often the name occurs, case-insensitively, so tests can detect repeated headers.
size_t RawRequest::count(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == lower(name); });
}

// Adds Content-Length from the body unless the caller gave Content-Length or Transfer-Encoding.
// For example, 200 "OK" with no headers and body "hi" gives "HTTP/1.1 200 OK\r\nContent-Length:
// 2\r\n\r\nhi".
std::string http_reply(int status, std::string_view reason,
                       const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  bool framed = false;
  for (const auto& [k, v] : headers) {
    if (lower(k) == "content-length" || lower(k) == "transfer-encoding") framed = true;
    out += k + ": " + v + "\r\n";
  }
  if (!framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// ---- RawHttpServer ----

struct RawHttpServer::Impl {
  Script script;
  Listener net;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<RawRequest> requests;
  // Counts accepted connections from 0; each request carries the id of the connection it came on.
  int connections = 0;
  // When a client close was last seen, either by serve at the end of the stream or by
  // Conn::wait_closed.
  std::optional<std::chrono::steady_clock::time_point> last_close;

  class Conn final : public RawConnection {
   public:
    Conn(Impl& s, int fd) : s_(s), fd_(fd) {}
    // Writes fail after close() or once the peer is gone.
    bool write(std::string_view bytes) override { return !closed && send_all(fd_, bytes); }
    // Reads and discards input in 20 ms polls until the peer closes, the limit passes or the
    // server stops. A close is recorded in last_close.
    bool wait_closed(std::chrono::milliseconds limit) override {
      auto end = std::chrono::steady_clock::now() + limit;
      char buf[4096];
      while (!s_.net.stopping && std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
          s_.note_close();
          closed = true;
          return true;
        }
      }
      return false;
    }
    // Only a shutdown: the descriptor stays registered, and serve closes it through close_fd once
    // the script returns.
    void close() override {
      if (!closed) ::shutdown(fd_, SHUT_RDWR);
      closed = true;
    }
    bool closed = false;

   private:
    Impl& s_;
    int fd_;
  };

  void note_close() {
    std::lock_guard g(mu);
    last_close = std::chrono::steady_clock::now();
  }

  // Handles one connection's requests in order. Each request is stored before the script runs, so
  // the script already finds it in requests(). The loop ends at the end of the stream, after the
  // script closes the connection, or on Connection: close.
  void serve(int fd) {
    int id;
    {
      std::lock_guard g(mu);
      id = connections++;
    }
    Reader in(fd, net.stopping);
    Conn conn(*this, fd);
    for (;;) {
      auto req = read_request(in, true);
      if (!req) {
        // An end of stream caused by stopping is not recorded as a client close.
        if (!net.stopping) note_close();
        break;
      }
      req->connection = id;
      {
        std::lock_guard g(mu);
        requests.push_back(*req);
      }
      script(*req, conn);
      if (conn.closed) break;
      if (auto c = req->header("connection"); c && lower(*c) == "close") break;
    }
    net.threads.close_fd(fd);
  }
};

RawHttpServer::RawHttpServer(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  // The lambda holds a raw Impl pointer; the destructor stops the listener and joins every thread
  // before impl_ is freed.
  impl_->net.start([impl = impl_.get()](int fd) { impl->serve(fd); });
}

RawHttpServer::~RawHttpServer() { impl_->net.stop(); }

uint16_t RawHttpServer::port() const { return impl_->net.port(); }
std::string RawHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}
std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->requests;
}
int RawHttpServer::connections() const {
  std::lock_guard g(impl_->mu);
  return impl_->connections;
}
std::optional<std::chrono::steady_clock::time_point> RawHttpServer::last_client_close() const {
  std::lock_guard g(impl_->mu);
  return impl_->last_close;
}

// ---- ForwardProxy ----

namespace {

// Tries each resolved address in turn and returns the first connected socket, or -1 when
// resolution or every connect fails.
int connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

// Copies bytes both ways until one side closes or the proxy stops.
void pipe_both(int a, int b, const std::atomic<bool>& stopping) {
  char buf[16384];
  while (!stopping) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int r = ::poll(p, 2, 100);
    if (r < 0) return;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to recv, which then returns 0 or -1 and ends the relay.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(i == 0 ? b : a, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

// Splits at the last colon unless a ']' follows it. So "[::1]:8080" gives ::1 and 8080, "[::1]"
// gives ::1 and the default, and "host:81" gives host and 81.
void split_host_port(const std::string& authority, const std::string& default_port, std::string& host,
                     std::string& port) {
  auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
    port = default_port;
  }
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
}

}  // namespace

struct ForwardProxy::Impl {
  // User and password; when set, each request must carry the matching Basic Proxy-Authorization.
  std::optional<std::pair<std::string, std::string>> credentials;
  Listener net;
  mutable std::mutex mu;
  std::vector<Seen> seen;

  // Compares the whole header text exactly, so the scheme must be "Basic" followed by one space.
  bool authorized(const RawRequest& req) const {
    if (!credentials) return true;
    auto given = req.header("proxy-authorization");
    return given && *given == "Basic " + core::base64_encode(credentials->first + ":" + credentials->second);
  }

  void serve(int fd) {
    Reader in(fd, net.stopping);
    for (;;) {
      auto req = read_request(in, false);
      if (!req) break;
      {
        std::lock_guard g(mu);
        // Requests are recorded before authorization, so refused attempts also appear in seen().
        seen.push_back({req->request_line, req->headers});
      }
      if (!authorized(*req)) {
        send_all(fd, http_reply(407, "Proxy Authentication Required", {{"Proxy-Authenticate", "Basic realm=\"test\""}}, ""));
        // A refused CONNECT ends the connection. Other refused requests keep it open so the client
        // can retry with credentials.
        if (req->method == "CONNECT") break;
        // Drain a body so the connection stays in step.
        if (auto cl = req->header("content-length")) in.take(std::stoul(*cl));
        continue;
      }
      std::string host, port;
      if (req->method == "CONNECT") {
        split_host_port(req->target, "443", host, port);
        int up = connect_to(host, port);
        if (up < 0) {
          send_all(fd, http_reply(502, "Bad Gateway", {}, ""));
          break;
        }
        send_all(fd, "HTTP/1.1 200 Connection Established\r\n\r\n");
        // Bytes the client sent right after the CONNECT head are already in the reader's buffer,
        // so they go upstream before the relay starts.
        std::string early = in.rest();
        if (!early.empty()) send_all(up, early);
        // Registered so a stop can shut the upstream socket down while pipe_both waits on it.
        net.threads.add_fd(up);
        pipe_both(fd, up, net.stopping);
        net.threads.close_fd(up);
        break;
      }
      // Absolute form: "http://host:port/path" goes to the origin in origin form, one request a
      // connection upstream, the reply copied back as it comes until the origin closes.
      std::string target = req->target;
      auto scheme_end = target.find("://");
      if (scheme_end == std::string::npos) {
        send_all(fd, http_reply(400, "Bad Request", {}, ""));
        break;
      }
      auto path_start = target.find('/', scheme_end + 3);
      std::string authority = target.substr(scheme_end + 3, path_start == std::string::npos ? std::string::npos : path_start - scheme_end - 3);
      std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
      split_host_port(authority, "80", host, port);
      int up = connect_to(host, port);
      if (up < 0) {
        send_all(fd, http_reply(502, "Bad Gateway", {}, ""));
        break;
      }
      std::string head = req->method + " " + path + " HTTP/1.1\r\n";
      for (const auto& [k, v] : req->headers) {
        std::string l = lower(k);
        if (l == "proxy-authorization" || l == "proxy-connection" || l == "connection") continue;
        head += k + ": " + v + "\r\n";
      }
      head += "Connection: close\r\n\r\n";
      std::string body;
      // A Content-Length body is read from the client and sent together with the head.
      if (auto cl = req->header("content-length")) body = in.take(std::stoul(*cl)).value_or("");
      net.threads.add_fd(up);
      send_all(up, head + body);
      char buf[16384];
      for (;;) {
        pollfd p{up, POLLIN, 0};
        if (net.stopping) break;
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0 || !send_all(fd, std::string_view(buf, static_cast<size_t>(n)))) break;
      }
      net.threads.close_fd(up);
      // Absolute-form requests get one reply per client connection, after which the client side is
      // closed too.
      break;
    }
    net.threads.close_fd(fd);
  }
};

ForwardProxy::ForwardProxy(std::optional<std::pair<std::string, std::string>> credentials)
    : impl_(std::make_unique<Impl>()) {
  impl_->credentials = std::move(credentials);
  impl_->net.start([impl = impl_.get()](int fd) { impl->serve(fd); });
}

ForwardProxy::~ForwardProxy() { impl_->net.stop(); }

uint16_t ForwardProxy::port() const { return impl_->net.port(); }
// Returns a copy taken under the lock, so tests may read it while connections are still being
// served.
std::vector<ForwardProxy::Seen> ForwardProxy::seen() const {
  std::lock_guard g(impl_->mu);
  return impl_->seen;
}

}  // namespace testing_support
