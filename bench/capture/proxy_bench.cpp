// The capture proxies under load, side by side with tinyproxy, mitmdump and no proxy at all:
// 1 KiB responses fetched by curl over 10 connections at a time, plainly and (for the decrypting
// proxy and mitmdump) through CONNECT with TLS, each proxy trusting the same test CA upstream.
// Prints requests per second, p50/p99 latency and peak memory, and the ratios; then the time of
// one status poll with 500 large entries. `capture_proxy_bench status` runs only the poll.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "account/fake_http_server.hpp"
#include "capture/ca.hpp"
#include "capture/proxy.hpp"
#include "support/command_output.hpp"
#include "support/raw_http_server.hpp"
#include "core/json.hpp"
#include "records/capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace std::chrono;

namespace {

constexpr int kRequests = 2000;
constexpr int kRounds = 3;

struct Result {
  double rps = 0, p50 = 0, p99 = 0;  // requests per second; milliseconds
  double connect_p50 = 0, first_byte_p50 = 0;  // milliseconds, as curl saw them
  long peak_kib = 0;
};

// "plain" or "decrypting" runs only that proxy (and, for plain, direct), for profiling.
std::string only;

uint16_t free_port() {
  auto l = capture::bind_loopback_listener();
  return l->port;  // closed again here; the tool binds it a moment later
}

// The origin of the plain runs: one fixed reply to every request, keep-alive unless the request
// says "Connection: close". Event-driven, so that a proxy opening a connection per request
// measures the proxy, not a thread started per connection on the server side.
class OriginServer {
 public:
  explicit OriginServer(std::string reply) : reply_(std::move(reply)) {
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
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket socket) {
    std::string buf;
    char data[8192];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(data), kTuple);
      if (ec) co_return;
      buf.append(data, n);
      for (size_t end; (end = buf.find("\r\n\r\n")) != std::string::npos;) {
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
        auto [wec, wn] = co_await boost::asio::async_write(socket, boost::asio::buffer(reply_), kTuple);
        if (wec) co_return;
        if (head.find("\r\nconnection: close") != std::string::npos) {
          socket.shutdown(tcp::socket::shutdown_send, wec);
          co_return;
        }
      }
    }
  }

  std::string reply_;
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

long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A reference tool in the background, stopped with the object.
struct Child {
  pid_t pid = 0;
  explicit Child(const std::string& cmd) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", ("exec " + cmd + " >/dev/null 2>&1").c_str(), nullptr);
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

// One curl run of kRequests URLs, 10 at a time; latencies from curl's own timing.
Result load(const std::string& proxy_args, const std::string& base, const std::string& folder) {
  std::string config = folder + "/urls";
  {
    std::ofstream out(config);
    for (int i = 0; i < kRequests; ++i) out << "url = \"" << base << "/r" << i << "\"\noutput = \"/dev/null\"\n";
  }
  // BENCH_PARALLEL=1 shows one request's own latency, without the others waiting beside it.
  const char* env = std::getenv("BENCH_PARALLEL");
  std::string parallel = env && *env ? env : "10";
  std::vector<double> rps;
  std::vector<double> latencies, connects, first_bytes;
  for (int round = 0; round < kRounds; ++round) {
    auto start = steady_clock::now();
    std::string out = testing_support::command_output("curl -s --no-progress-meter --parallel --parallel-max " + parallel + " -K '" + config + "' " +
                                                      proxy_args + " -w '%{time_connect} %{time_starttransfer} %{time_total}\\n'");
    double seconds = duration<double>(steady_clock::now() - start).count();
    std::istringstream lines(out);
    int done = 0;
    for (double c, f, t; lines >> c >> f >> t; ++done) {
      connects.push_back(c * 1000);
      first_bytes.push_back(f * 1000);
      latencies.push_back(t * 1000);
    }
    rps.push_back(done / seconds);
  }
  std::sort(rps.begin(), rps.end());
  std::sort(latencies.begin(), latencies.end());
  Result r;
  r.rps = rps[rps.size() / 2];
  if (!latencies.empty()) {
    r.p50 = latencies[latencies.size() / 2];
    r.p99 = latencies[latencies.size() * 99 / 100];
    std::sort(connects.begin(), connects.end());
    std::sort(first_bytes.begin(), first_bytes.end());
    r.connect_p50 = connects[connects.size() / 2];
    r.first_byte_p50 = first_bytes[first_bytes.size() / 2];
  }
  return r;
}

void print(const char* name, const Result& r) {
  std::printf("  %-22s %9.0f req/s   p50 %7.2f ms   p99 %7.2f ms   peak %7ld KiB\n", name, r.rps, r.p50, r.p99,
              r.peak_kib);
  if (!only.empty()) std::printf("  %-22s connected p50 %.2f ms, first byte p50 %.2f ms\n", "", r.connect_p50, r.first_byte_p50);
}

void ratio(const char* what, double a, double b) {
  if (b > 0) std::printf("  %-40s %.2fx\n", what, a / b);
}

bool have(const char* tool) { return !testing_support::command_output(std::string("command -v ") + tool).empty(); }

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
              capture::kMaxCaptureEntries, direct.size(), direct_ms, tree_ms, direct == tree ? "" : " (TEXTS DIFFER)", peak_kib(0));
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::string_view(argv[1]) == "status") {
    status_poll();
    return 0;
  }
  if (argc > 1) only = argv[1];
  const bool plain_only = only == "plain", decrypting_only = only == "decrypting";
  const std::string body(1024, 'a');
  OriginServer plain(testing_support::http_reply(200, "OK", {{"Content-Type", "text/plain"}}, body));
  testing_support::TestCa upstream_ca;
  fake::HttpServer tls(
      [&](const fake::HttpRequest&) {
        fake::HttpReply r;
        r.body = body;
        return r;
      },
      fake::TlsIdentity{upstream_ca.cert_pem(), upstream_ca.key_pem()});
  testing_support::TempDir dir;
  std::string folder = dir.path().string();
  std::string plain_base = "http://127.0.0.1:" + std::to_string(plain.port());
  std::string tls_base = "https://127.0.0.1:" + std::to_string(tls.port());
  ::setenv("PELDA_TEST_CA_FILE", upstream_ca.ca_file().c_str(), 1);

  std::printf("capture proxy: %d requests of 1 KiB, 10 at a time, median of %d rounds\n", kRequests, kRounds);
  std::printf("plain HTTP\n");
  Result direct, ours;
  if (!decrypting_only) {
    direct = load("", plain_base, folder);
    print("direct", direct);
    // What the server costs when each request comes on a connection of its own, as through a
    // proxy that sends "Connection: close" upstream.
    print("direct, closing", load("-H 'Connection: close'", plain_base, folder));
  }
  if (!decrypting_only) {
    auto store = std::make_shared<capture::CaptureStore>();
    auto l = capture::bind_loopback_listener();
    uint16_t port = l->port;
    auto proxy = capture::start_plain_proxy(std::move(*l), store, nullptr).value();
    long before = peak_kib(0);
    ours = load("-x http://127.0.0.1:" + std::to_string(port), plain_base, folder);
    ours.peak_kib = peak_kib(0) - before;
    print("capture (plain)", ours);
  }

  Result tiny;
  if (!only.empty()) {
  } else if (have("tinyproxy")) {
    uint16_t port = free_port();
    std::ofstream(folder + "/tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 200\n"
                                             << "LogLevel Critical\nStartServers 10\n";
    Child child("tinyproxy -d -c '" + folder + "/tinyproxy.conf'");
    if (wait_port(port)) {
      tiny = load("-x http://127.0.0.1:" + std::to_string(port), plain_base, folder);
      tiny.peak_kib = peak_kib(child.pid);
    }
    print("tinyproxy", tiny);
  } else {
    std::printf("  tinyproxy not installed (scripts/install-deps.sh --bench)\n");
  }

  Result mitm_plain, mitm_tls;
  std::string mitm_conf = folder + "/mitm";
  if (!only.empty()) {
  } else if (have("mitmdump")) {
    uint16_t port = free_port();
    Child child("mitmdump -q --listen-host 127.0.0.1 -p " + std::to_string(port) + " --set confdir='" + mitm_conf +
                "' --set ssl_verify_upstream_trusted_ca='" + upstream_ca.ca_file().string() + "'");
    if (wait_port(port)) {
      std::string x = "-x http://127.0.0.1:" + std::to_string(port);
      mitm_plain = load(x, plain_base, folder);
      mitm_tls = load(x + " --cacert '" + mitm_conf + "/mitmproxy-ca-cert.pem'", tls_base, folder);
      mitm_plain.peak_kib = mitm_tls.peak_kib = peak_kib(child.pid);
    }
    print("mitmdump", mitm_plain);
  } else {
    std::printf("  mitmdump not installed (scripts/install-deps.sh --bench)\n");
  }

  std::printf("HTTPS through CONNECT, decrypted\n");
  if (decrypting_only) print("direct (TLS)", load("--cacert '" + upstream_ca.ca_file().string() + "'", tls_base, folder));
  Result decrypting;
  if (!plain_only) {
    auto files = capture::ensure_capture_ca(dir.path()).value();
    auto ca = capture::CaptureCa::load(files.key_pem, files.cert_pem).value();
    auto store = std::make_shared<capture::CaptureStore>();
    auto l = capture::bind_loopback_listener();
    uint16_t port = l->port;
    auto proxy = capture::start_plain_proxy(std::move(*l), store, nullptr, ca).value();
    long before = peak_kib(0);
    decrypting = load("-x http://127.0.0.1:" + std::to_string(port) + " --cacert '" + files.cert_path.string() + "'",
                      tls_base, folder);
    decrypting.peak_kib = peak_kib(0) - before;
  }
  print("capture (decrypting)", decrypting);
  if (mitm_tls.rps > 0) print("mitmdump", mitm_tls);

  std::printf("ratios (requests per second; goals: plain >= 1.0x tinyproxy and >= 10x mitmdump, decrypting >= 10x mitmdump)\n");
  ratio("capture plain / direct", ours.rps, direct.rps);
  ratio("capture plain / tinyproxy", ours.rps, tiny.rps);
  ratio("capture plain / mitmdump", ours.rps, mitm_plain.rps);
  ratio("capture decrypting / mitmdump", decrypting.rps, mitm_tls.rps);

  if (only.empty()) status_poll();
  return 0;
}
