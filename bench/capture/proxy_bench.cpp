// The capture proxies under load, side by side with tinyproxy, mitmdump and no proxy at all:
// 1 KiB responses fetched by the bench's own client (load_client.hpp) with 10 requests in flight,
// plainly (absolute-form) and, for the decrypting proxy and mitmdump, through CONNECT with TLS,
// each proxy trusting the same test CA upstream. Every proxy, ours included, runs as a process of
// its own, and the rows take turns round by round. Prints requests per second, p50/p99 latency,
// peak memory and CPU time per request, and the ratios round by round; then the time of one
// status poll with 500 large entries. `capture_proxy_bench status` runs only the poll;
// `capture_proxy_bench plain|decrypting` only that proxy beside direct requests, for profiling.
// BENCH_SECONDS and BENCH_ROUNDS set the rounds, BENCH_PARALLEL the requests in flight,
// BENCH_CLIENT_THREADS the client's threads; BENCH_COMPARE=<another build of this bench> adds
// rows for its proxies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "capture/ca.hpp"
#include "capture/proxy.hpp"
#include "core/json.hpp"
#include "load_client.hpp"
#include "records/capture.hpp"
#include "support/command_output.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace std::chrono;
namespace ssl = boost::asio::ssl;

namespace {

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

int rounds() { return int(env_number("BENCH_ROUNDS", 5)); }

struct Result {
  double rps = 0, p50 = 0, p99 = 0;  // requests per second (median round); milliseconds
  uint64_t failed = 0, connections = 0, stale = 0;
  std::string error;
  long peak_kib = 0;
  double cpu_us = 0;  // CPU time of the proxy's processes per good request
};

// "plain" or "decrypting" runs only that proxy (and direct), for profiling.
std::string only;


uint16_t free_port() {
  auto l = capture::bind_loopback_listener();
  return l->port;  // closed again here; the tool binds it a moment later
}

// The origin of every run: one fixed reply to every request, keep-alive unless the request says
// "Connection: close"; with a certificate, HTTPS only. Event-driven, so that a proxy opening a
// connection per request measures the proxy, not a thread started per connection on the server.
class OriginServer {
 public:
  OriginServer(std::string reply, const testing_support::TestCa* tls)
      : reply_(std::move(reply)), closing_reply_(reply_) {
    // As servers do, the last answer on a connection says so.
    closing_reply_.insert(closing_reply_.find("\r\n") + 2, "Connection: close\r\n");
    if (tls) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain(boost::asio::buffer(tls->cert_pem()));
      tls_->use_private_key(boost::asio::buffer(tls->key_pem()), ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~OriginServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using tcp = boost::asio::ip::tcp;
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::make_strand(io_), kTuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      if (tls_) {
        boost::asio::co_spawn(socket.get_executor(), serve_tls(std::move(socket)), boost::asio::detached);
      } else {
        boost::asio::co_spawn(socket.get_executor(), serve_plain(std::move(socket)), boost::asio::detached);
      }
    }
  }

  boost::asio::awaitable<void> serve_tls(tcp::socket socket) {
    ssl::stream<tcp::socket> s(std::move(socket), *tls_);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
    if (!ec) co_await serve(s);
  }

  boost::asio::awaitable<void> serve_plain(tcp::socket socket) { co_await serve(socket); }

  template <class Stream>
  boost::asio::awaitable<void> serve(Stream& s) {
    std::string buf;
    char data[8192];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(data), kTuple);
      if (ec) co_return;
      buf.append(data, n);
      for (size_t end; (end = buf.find("\r\n\r\n")) != std::string::npos;) {
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
        bool closing = head.find("\r\nconnection: close") != std::string::npos;
        auto [wec, wn] = co_await boost::asio::async_write(s, boost::asio::buffer(closing ? closing_reply_ : reply_), kTuple);
        if (wec) co_return;
        if (closing) {
          if constexpr (!std::is_same_v<Stream, tcp::socket>) {
            auto [sec] = co_await s.async_shutdown(kTuple);  // close_notify: the answer was whole
          }
          boost::system::error_code sec;
          boost::beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_send, sec);
          // Until the client has closed too: closing with its last bytes unread would reset
          // the connection under the answer.
          for (;;) {
            auto [rec, rn] = co_await s.async_read_some(boost::asio::buffer(data), kTuple);
            if (rec) co_return;
          }
        }
      }
    }
  }

  std::string reply_, closing_reply_;
  std::optional<ssl::context> tls_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<std::thread> threads_;
};

bool port_open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

long peak_kib_of(pid_t pid) {
  std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// CPU time (user and system, in clock ticks) of every process in the group `pgid`.
double group_cpu_seconds(pid_t pgid) {
  double ticks = 0;
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(d.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string f[15];
    for (auto& x : f) fields >> x;
    // After the name: state, ppid, pgrp, ..., utime (14th field overall), stime (15th).
    if (std::atol(f[2].c_str()) != pgid) continue;
    ticks += std::atof(f[11].c_str()) + std::atof(f[12].c_str());
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// A reference tool in the background, stopped with the object.
struct Child {
  pid_t pid = 0;
  explicit Child(const std::string& cmd, bool quiet = true) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", ("exec " + cmd + (quiet ? " >/dev/null 2>&1" : " >/dev/null")).c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

bool wait_port(uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    if (port_open(port)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One row of the table: a route through one proxy (or none), measured once per round.
struct Row {
  std::string name;
  bench::LoadOptions options;
  pid_t proxy = 0;  // whose CPU time is counted
  std::vector<double> rps;
  std::vector<double> latencies;
  double cpu_seconds = 0;
  uint64_t good = 0, failed = 0, connections = 0, stale = 0;
  std::string error;
  long peak_kib = 0;

  void measure() {
    bench::LoadOptions o = options;
    o.seconds = env_number("BENCH_SECONDS", 2);
    o.threads = int(env_number("BENCH_CLIENT_THREADS", 2));
    o.in_flight = int(env_number("BENCH_PARALLEL", 10));
    double before = proxy ? group_cpu_seconds(proxy) : 0;
    auto got = bench::run_load(o);
    if (proxy) cpu_seconds += group_cpu_seconds(proxy) - before;
    rps.push_back(double(got.ok) / got.seconds);
    latencies.insert(latencies.end(), got.latencies_ms.begin(), got.latencies_ms.end());
    good += got.ok;
    failed += got.failed;
    connections += got.connections;
    stale += got.stale;
    if (error.empty()) error = got.first_error;
    if (proxy) peak_kib = peak_kib_of(proxy);
  }

  Result result() const {
    Result r;
    auto sorted = rps;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty()) r.rps = sorted[sorted.size() / 2];
    auto l = latencies;
    std::sort(l.begin(), l.end());
    if (!l.empty()) {
      r.p50 = l[l.size() / 2];
      r.p99 = l[l.size() * 99 / 100];
    }
    r.failed = failed;
    r.connections = connections;
    r.stale = stale;
    r.error = error;
    r.peak_kib = peak_kib;
    if (good) r.cpu_us = cpu_seconds * 1e6 / double(good);
    return r;
  }
};

bench::LoadOptions plain_via(uint16_t proxy, uint16_t server, const std::string& body) {
  bench::LoadOptions o;
  o.route = proxy ? bench::LoadOptions::Route::Absolute : bench::LoadOptions::Route::Direct;
  o.proxy_port = proxy;
  o.server_port = server;
  o.expected_body = body;
  return o;
}

bench::LoadOptions tls_via(uint16_t proxy, uint16_t server, const std::string& ca_file, const std::string& body) {
  bench::LoadOptions o;
  o.route = proxy ? bench::LoadOptions::Route::Connect : bench::LoadOptions::Route::Direct;
  o.proxy_port = proxy;
  o.server_port = server;
  o.tls = true;
  o.ca_file = ca_file;
  o.expected_body = body;
  return o;
}

void print(const std::string& row, const Result& r) {
  const char* name = row.c_str();
  std::printf("  %-24s %7.0f req/s  p50 %6.2f ms  p99 %6.2f ms  peak %6ld KiB  cpu %5.0f us/req  %6.0f conn/round\n",
              name, r.rps, r.p50, r.p99, r.peak_kib, r.cpu_us, double(r.connections) / rounds());
  if (r.stale) std::printf("  %-24s %.0f kept connections per round found closed under the next request\n", "",
                           double(r.stale) / rounds());
  if (r.failed) std::printf("  %-24s %llu FAILED, first: %s\n", "", (unsigned long long)r.failed, r.error.c_str());
}

// The ratio of two rows round by round (each pair measured minutes apart at most seconds):
// the median round's, with the range.
void ratio(const char* what, const Row* a, const Row* b) {
  if (!a || !b || a->rps.size() != b->rps.size()) return;
  std::vector<double> r;
  for (size_t i = 0; i < a->rps.size(); ++i) {
    if (b->rps[i] > 0) r.push_back(a->rps[i] / b->rps[i]);
  }
  if (r.empty()) return;
  std::sort(r.begin(), r.end());
  std::printf("  %-40s %6.2fx   (rounds %.2f-%.2fx)\n", what, r[r.size() / 2], r.front(), r.back());
}

bool have(const char* tool) { return !testing_support::command_output(std::string("command -v ") + tool).empty(); }

// Our proxy as a process of its own, as the references run: `serve plain|decrypting <folder>`
// writes its port into <folder>/port-<mode> and serves until it is killed.
int serve_proxy(const std::string& mode, const std::filesystem::path& folder) {
  auto store = std::make_shared<capture::CaptureStore>();
  std::shared_ptr<const capture::CaptureCa> ca;
  if (mode == "decrypting") {
    auto files = capture::ensure_capture_ca(folder).value();
    ca = capture::CaptureCa::load(files.key_pem, files.cert_pem).value();
  }
  auto l = capture::bind_loopback_listener().value();
  uint16_t port = l.port;
  auto proxy = capture::start_plain_proxy(std::move(l), store, nullptr, ca);
  if (!proxy) {
    std::fprintf(stderr, "capture proxy: %s\n", proxy.error().c_str());
    return 1;
  }
  {
    std::ofstream(folder / ("port-" + mode + ".tmp")) << port;
  }
  std::filesystem::rename(folder / ("port-" + mode + ".tmp"), folder / ("port-" + mode));
  for (;;) ::pause();
}

uint16_t wait_port_file(const std::filesystem::path& file) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(file);
    int port = 0;
    if (in >> port && port > 0) return uint16_t(port);
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

}  // namespace

// What a status poll writes with the store full of entries whose texts are at their largest,
// against building the entries' value tree first and writing that.
void status_poll() {
  capture::CaptureStore store;
  const std::string big(65536, 'p');
  for (size_t i = 0; i < capture::kMaxCaptureEntries; ++i) {
    records::CaptureEntry e;
    e.id = capture::new_entry_id();
    e.timestamp = capture::entry_timestamp();
    e.kind = records::CaptureKind::Https;
    e.method = "POST";
    e.url = "https://example.test/" + std::to_string(i);
    e.request_headers = e.response_headers = std::string(4096, 'h');
    e.request_body_preview = e.response_body_preview = big;
    store.push(std::move(e));
  }
  auto median_ms = [](auto&& poll) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      auto t0 = steady_clock::now();
      poll();
      times.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[2];
  };
  std::string direct, tree;
  double direct_ms = median_ms([&] {
    std::string text;  // a new reply each time, as the command makes it
    core::json::Writer w(text);
    (void)store.write_events(w);
    direct = std::move(text);
  });
  double tree_ms = median_ms([&] {
    core::json::Value events = core::json::Value::array();
    auto entries = store.read().value();
    for (const auto& e : entries) events.push_back(records::capture_entry_to_json(e));
    tree = core::json::to_text(events);
  });
  std::printf("status poll with %zu entries of 2 x 64 KiB previews (%zu bytes): %.1f ms (median of 5; goal <= 500 ms), "
              "through a value tree %.1f ms%s; peak %ld KiB\n",
              capture::kMaxCaptureEntries, direct.size(), direct_ms, tree_ms, direct == tree ? "" : " (TEXTS DIFFER)", peak_kib_of(0));
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::string_view(argv[1]) == "status") {
    status_poll();
    return 0;
  }
  if (argc > 3 && std::string_view(argv[1]) == "serve") return serve_proxy(argv[2], argv[3]);
  if (argc > 1) only = argv[1];
  const bool plain_only = only == "plain", decrypting_only = only == "decrypting";
  const std::string body(1024, 'a');
  const std::string reply = testing_support::http_reply(200, "OK", {{"Content-Type", "text/plain"}}, body);
  testing_support::TestCa upstream_ca;
  OriginServer plain(reply, nullptr);
  OriginServer tls(reply, &upstream_ca);
  testing_support::TempDir dir;
  std::string folder = dir.path().string();
  ::setenv("PELDA_TEST_CA_FILE", upstream_ca.ca_file().c_str(), 1);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // BENCH_COMPARE names another build of this bench whose proxies get rows of their own.
  const char* other = std::getenv("BENCH_COMPARE");
  auto ours = [&](const char* mode, const std::string& binary) {
    auto sub = dir.path() / (binary == self ? "ours" : "other");
    std::filesystem::create_directories(sub);
    if (std::filesystem::exists(dir.path() / "network-capture-ca.crt")) {
      for (const char* f : {"network-capture-ca.crt", "network-capture-ca.key"}) {
        std::filesystem::copy_file(dir.path() / f, sub / f, std::filesystem::copy_options::overwrite_existing);
      }
    }
    auto child = std::make_unique<Child>("'" + binary + "' serve " + mode + " '" + sub.string() + "'", false);
    uint16_t port = wait_port_file(sub / (std::string("port-") + mode));
    if (port == 0) {
      std::fprintf(stderr, "our %s proxy did not start\n", mode);
      std::exit(1);
    }
    return std::pair(std::move(child), port);
  };

  std::printf("capture proxy: 1 KiB responses, %g requests in flight; %d rounds, each running every row for %g s in "
              "turn (median round)\n",
              env_number("BENCH_PARALLEL", 10), rounds(), env_number("BENCH_SECONDS", 2));
  // Every proxy runs from the start; the rows take turns round by round, so that each ratio
  // compares figures taken moments apart on a machine whose load changes.
  std::vector<Row> plain_rows, tls_rows;
  std::vector<std::unique_ptr<Child>> children;
  auto add = [](std::vector<Row>& rows, std::string name, bench::LoadOptions o, pid_t pid) {
    rows.push_back(Row{std::move(name), std::move(o), pid});
  };
  if (!decrypting_only) {
    add(plain_rows, "direct", plain_via(0, plain.port(), body), 0);
    // What the server costs when each request comes on a connection of its own, as through a
    // proxy that closes after each answer.
    auto closing = plain_via(0, plain.port(), body);
    closing.close_each = true;
    add(plain_rows, "direct, closing", closing, 0);
    auto [child, port] = ours("plain", self);
    add(plain_rows, "capture (plain)", plain_via(port, plain.port(), body), child->pid);
    children.push_back(std::move(child));
    if (other) {
      auto [child, port] = ours("plain", other);
      add(plain_rows, "other build (plain)", plain_via(port, plain.port(), body), child->pid);
      children.push_back(std::move(child));
    }
  }
  if (!only.empty()) {
  } else if (have("tinyproxy")) {
    uint16_t port = free_port();
    std::ofstream(folder + "/tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 200\n"
                                             << "LogLevel Critical\nStartServers 10\n";
    children.push_back(std::make_unique<Child>("tinyproxy -d -c '" + folder + "/tinyproxy.conf'"));
    if (wait_port(port)) add(plain_rows, "tinyproxy", plain_via(port, plain.port(), body), children.back()->pid);
  } else {
    std::printf("  tinyproxy not installed (scripts/install-deps.sh --bench)\n");
  }
  std::string mitm_conf = folder + "/mitm";
  if (!only.empty()) {
  } else if (have("mitmdump")) {
    uint16_t port = free_port();
    children.push_back(std::make_unique<Child>("mitmdump -q --listen-host 127.0.0.1 -p " + std::to_string(port) +
                                               " --set confdir='" + mitm_conf + "' --set ssl_verify_upstream_trusted_ca='" +
                                               upstream_ca.ca_file().string() + "'"));
    if (wait_port(port)) {
      add(plain_rows, "mitmdump", plain_via(port, plain.port(), body), children.back()->pid);
      add(tls_rows, "mitmdump", tls_via(port, tls.port(), mitm_conf + "/mitmproxy-ca-cert.pem", body), children.back()->pid);
    }
  } else {
    std::printf("  mitmdump not installed (scripts/install-deps.sh --bench)\n");
  }
  if (!plain_only) {
    add(tls_rows, "direct (TLS)", tls_via(0, tls.port(), upstream_ca.ca_file().string(), body), 0);
    auto closing = tls_via(0, tls.port(), upstream_ca.ca_file().string(), body);
    closing.close_each = true;
    add(tls_rows, "direct (TLS), closing", closing, 0);
    auto [child, port] = ours("decrypting", self);
    add(tls_rows, "capture (decrypting)", tls_via(port, tls.port(), folder + "/ours/network-capture-ca.crt", body),
        child->pid);
    children.push_back(std::move(child));
    if (other) {
      // The same authority, so both builds sign alike.
      std::filesystem::copy_file(dir.path() / "ours/network-capture-ca.crt", dir.path() / "network-capture-ca.crt");
      std::filesystem::copy_file(dir.path() / "ours/network-capture-ca.key", dir.path() / "network-capture-ca.key");
      auto [child, port] = ours("decrypting", other);
      add(tls_rows, "other build (decrypting)", tls_via(port, tls.port(), folder + "/other/network-capture-ca.crt", body),
          child->pid);
      children.push_back(std::move(child));
    }
  }
  for (int round = 0; round < rounds(); ++round) {
    for (auto& row : plain_rows) row.measure();
    for (auto& row : tls_rows) row.measure();
  }
  auto find = [](const std::vector<Row>& rows, const std::string& name) -> const Row* {
    for (const auto& r : rows) {
      if (r.name == name) return &r;
    }
    return nullptr;
  };
  std::printf("plain HTTP\n");
  for (const auto& row : plain_rows) print(row.name, row.result());
  std::printf("HTTPS through CONNECT, decrypted\n");
  for (const auto& row : tls_rows) print(row.name, row.result());

  std::printf("ratios of requests per second (goals: plain >= 1.0x tinyproxy and >= 10x mitmdump, decrypting >= 10x "
              "mitmdump)\n");
  ratio("capture plain / direct", find(plain_rows, "capture (plain)"), find(plain_rows, "direct"));
  ratio("capture plain / tinyproxy", find(plain_rows, "capture (plain)"), find(plain_rows, "tinyproxy"));
  ratio("capture plain / mitmdump", find(plain_rows, "capture (plain)"), find(plain_rows, "mitmdump"));
  ratio("capture decrypting / mitmdump", find(tls_rows, "capture (decrypting)"), find(tls_rows, "mitmdump"));
  ratio("capture plain / other build", find(plain_rows, "capture (plain)"), find(plain_rows, "other build (plain)"));
  ratio("capture decrypting / other build", find(tls_rows, "capture (decrypting)"),
        find(tls_rows, "other build (decrypting)"));
  children.clear();

  if (only.empty()) status_poll();
  return 0;
}
