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
  long peak_kib = 0;
};

uint16_t free_port() {
  auto l = capture::bind_loopback_listener();
  return l->port;  // closed again here; the tool binds it a moment later
}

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
  std::vector<double> rps;
  std::vector<double> latencies;
  for (int round = 0; round < kRounds; ++round) {
    auto start = steady_clock::now();
    std::string out = testing_support::command_output("curl -s --no-progress-meter --parallel --parallel-max 10 -K '" + config + "' " +
                                                      proxy_args + " -w '%{time_total}\\n'");
    double seconds = duration<double>(steady_clock::now() - start).count();
    std::istringstream lines(out);
    int done = 0;
    for (double t; lines >> t; ++done) latencies.push_back(t * 1000);
    rps.push_back(done / seconds);
  }
  std::sort(rps.begin(), rps.end());
  std::sort(latencies.begin(), latencies.end());
  Result r;
  r.rps = rps[rps.size() / 2];
  if (!latencies.empty()) {
    r.p50 = latencies[latencies.size() / 2];
    r.p99 = latencies[latencies.size() * 99 / 100];
  }
  return r;
}

void print(const char* name, const Result& r) {
  std::printf("  %-22s %9.0f req/s   p50 %7.2f ms   p99 %7.2f ms   peak %7ld KiB\n", name, r.rps, r.p50, r.p99,
              r.peak_kib);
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
  const std::string body(1024, 'a');
  testing_support::RawHttpServer plain([&](const testing_support::RawRequest&, testing_support::RawConnection& c) {
    c.write(testing_support::http_reply(200, "OK", {{"Content-Type", "text/plain"}}, body));
  });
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
  Result direct = load("", plain_base, folder);
  print("direct", direct);

  Result ours;
  {
    auto store = std::make_shared<capture::CaptureStore>();
    auto l = capture::bind_loopback_listener();
    uint16_t port = l->port;
    auto proxy = capture::start_plain_proxy(std::move(*l), store, nullptr).value();
    long before = peak_kib(0);
    ours = load("-x http://127.0.0.1:" + std::to_string(port), plain_base, folder);
    ours.peak_kib = peak_kib(0) - before;
  }
  print("capture (plain)", ours);

  Result tiny;
  if (have("tinyproxy")) {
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
  if (have("mitmdump")) {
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
  Result decrypting;
  {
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

  status_poll();
  return 0;
}
