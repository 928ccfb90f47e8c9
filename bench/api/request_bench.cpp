// 1,000 sequential keep-alive GETs of 1 KiB through send_api_request, against one curl run with
// the same 1,000 URLs; then how long a cancel takes to end a send that waits on a silent server.
// Context switches and CPU are this process's (the test server's threads included) per request.
// `--ours N` runs only N rounds of our side, for profiling.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_app.hpp"
#include "support/raw_http_server.hpp"

using namespace std::chrono;
using testing_support::http_reply;
using testing_support::RawConnection;
using testing_support::RawHttpServer;
using testing_support::RawRequest;

namespace {

// kRounds is odd, so index kRounds / 2 of a sorted list of runs is its median: with 5 rounds, the
// third value.
constexpr int kRequests = 1000;
constexpr int kCancels = 300;
constexpr int kRounds = 5;

// The URL is pasted into the JSON text as is, so it must hold no quote or backslash; every other
// field is empty apart from a 30 s timeout.
std::string input(const std::string& url) {
  return R"({"method":"GET","url":")" + url +
         R"(","query":[],"headers":[],"auth_type":"","auth_token":"","auth_username":"","auth_password":"",)"
         R"("body_type":"","body":"","form":[],"timeout_seconds":30})";
}

double ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

struct Usage {
  double cpu_ms = 0, switches = 0;
};
Usage usage_now() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  // User plus system time in milliseconds (seconds × 1e3 plus microseconds / 1e3), and voluntary
  // plus involuntary context switches, summed over every thread of this process.
  return {(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3,
          static_cast<double>(r.ru_nvcsw + r.ru_nivcsw)};
}

}  // namespace

int main(int argc, char** argv) {
  // Anything but exactly `--ours N` gives 0, the full comparison; an N that is not a number also
  // parses to 0.
  int ours_only = argc == 3 && std::string(argv[1]) == "--ours" ? std::atoi(argv[2]) : 0;
  const std::string body(1024, 'a');
  std::atomic<int> stalled{0};  // sends that reached the silent route
  RawHttpServer server([&](const RawRequest& q, RawConnection& c) {
    // A target starting with /hang is counted, then held with no answer until the client closes or
    // 10 s pass; every other target gets the same 200 with the 1 KiB body.
    if (q.target.rfind("/hang", 0) == 0) {
      ++stalled;
      c.wait_closed(seconds(10));
      return;
    }
    c.write(http_reply(200, "OK", {{"Content-Type", "text/plain"}}, body));
  });
  testing_support::FakeApp fake;
  fake.manage_state();

  // Warm-up: the first request builds the client.
  fake.call("send_api_request", R"({"input":)" + input(server.url("/warm")) + R"(,"requestId":"w"})");
  // The process id in the name keeps concurrent runs from sharing one config file.
  std::string config = "/tmp/pelda-api-bench-" + std::to_string(::getpid()) + ".curl";
  {
    std::ofstream out(config);
    // One url and output pair per request, with the output discarded; the stream closes at the end
    // of this block, so the file is complete before curl reads it.
    for (int i = 0; i < kRequests; ++i) out << "url = \"" << server.url("/c" + std::to_string(i)) << "\"\noutput = \"/dev/null\"\n";
  }
  // Rounds alternate between the two, and the medians are compared: the machine is shared.
  std::vector<double> ours_runs, curl_runs, switch_runs, cpu_runs;
  for (int round = 0; round < (ours_only ? ours_only : kRounds); ++round) {
    auto used = usage_now();
    auto start = steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      auto r = fake.call("send_api_request",
                         R"({"input":)" + input(server.url("/r" + std::to_string(i))) + R"(,"requestId":"b"})");
      if (!r.ok) {
        std::fprintf(stderr, "request failed: %s\n", r.json.c_str());
        return 1;
      }
    }
    ours_runs.push_back(ms(steady_clock::now() - start));
    auto now = usage_now();
    switch_runs.push_back((now.switches - used.switches) / kRequests);
    // CPU milliseconds × 1e3 are microseconds per request: 500 ms over 1,000 requests gives 500
    // us. Both samples are taken before curl runs, so curl's time is not in them.
    cpu_runs.push_back((now.cpu_ms - used.cpu_ms) * 1e3 / kRequests);
    if (ours_only) {
      std::printf("ours: %.1f ms, %.1f switches and %.0f us CPU per request\n", ours_runs.back(), switch_runs.back(),
                  cpu_runs.back());
      continue;
    }
    start = steady_clock::now();
    // One curl process for all 1,000 URLs of the config, so its time includes starting that
    // process.
    int rc = std::system(("curl -s -K " + config).c_str());
    curl_runs.push_back(ms(steady_clock::now() - start));
    if (rc != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
  }
  std::remove(config.c_str());
  if (ours_only) return 0;
  // Each list is sorted on its own, so the medians printed together may come from different
  // rounds.
  std::sort(ours_runs.begin(), ours_runs.end());
  std::sort(switch_runs.begin(), switch_runs.end());
  std::sort(cpu_runs.begin(), cpu_runs.end());
  std::sort(curl_runs.begin(), curl_runs.end());
  double ours = ours_runs[kRounds / 2], reference = curl_runs[kRounds / 2];
  std::printf("api: %d sequential keep-alive 1 KiB GETs, median of %d rounds: send_api_request %.1f ms, curl %.1f ms, "
              "ratio %.2f (goal <= 1.2)\n",
              kRequests, kRounds, ours, reference, ours / reference);
  std::printf("api: per request, median: %.1f context switches, %.0f us CPU of this process (server included)\n",
              switch_runs[kRounds / 2], cpu_runs[kRounds / 2]);
  std::printf("api: connections used by send_api_request and curl together: %d\n", server.connections());

  std::vector<double> latencies;
  for (int i = 0; i < kCancels; ++i) {
    std::string id = "c" + std::to_string(i);
    // The count is read before the send starts, so the loop below waits until this very send has
    // reached the server, and the timing then covers only the span from cancel to the send's
    // return.
    int seen = stalled.load();
    auto pending = std::async(std::launch::async, [&] {
      return fake.call("send_api_request", R"({"input":)" + input(server.url("/hang")) + R"(,"requestId":")" + id + R"("})");
    });
    while (stalled.load() == seen) std::this_thread::sleep_for(microseconds(200));
    auto t0 = steady_clock::now();
    fake.call("cancel_api_request", R"({"requestId":")" + id + R"("})");
    pending.wait();
    latencies.push_back(ms(steady_clock::now() - t0));
  }
  std::sort(latencies.begin(), latencies.end());
  // With 300 sorted latencies, p50 is index 150 and p99 is index 297.
  std::printf("api: cancel to reply over %d sends: p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal p99 <= 20 ms)\n", kCancels,
              latencies[kCancels / 2], latencies[kCancels * 99 / 100], latencies.back());
  return 0;
}
