// Reads and writes a 10 MB JSON document with the back end's reader and writer, side by side with
// the JSON library's own parse/dump and with Boost.JSON, then times whole IPC messages of 5 MiB.
// Every run is steady state: it reads into a new value and frees the one the run before built, so
// the time of freeing a tree is counted where a long-running reader pays it. The contenders take
// turns within each round; figures are medians, ratios the median of the rounds' ratios.
// Pin it to one core on a loaded machine: `taskset -c 3 build/default/bench/json_bench [runs]`.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/src.hpp>

#include "core/json.hpp"

namespace {

std::string make_document(size_t target_bytes) {
  std::mt19937_64 rng(42);
  std::string out = "[";
  size_t i = 0;
  while (out.size() < target_bytes) {
    if (i++) out += ',';
    out += R"({"id":)" + std::to_string(rng() % 1000000) + R"(,"name":"user-)" + std::to_string(rng() % 99999) +
           R"( \u00e9\"q\"","score":)" + std::to_string(static_cast<double>(rng() % 100000) / 7.0) +
           R"(,"active":)" + ((rng() & 1) ? "true" : "false") + R"(,"tags":["a","bb","ccc"],"nested":{"x":null,"y":[1,2,3.5e-3]}})";
  }
  out += "]";
  return out;
}

constexpr size_t kMessageBytes = 5 * 1024 * 1024;

std::string envelope(const std::string& args) {
  return R"({"type":"invoke","id":7,"cmd":"bench_command","args":)" + args + "}";
}

// The shapes a large IPC message takes: a file's text in one string, a result table, a series of
// measurements.
std::vector<std::pair<const char*, std::string>> make_messages() {
  std::mt19937_64 rng(7);
  std::vector<std::pair<const char*, std::string>> out;

  std::string text = R"({"path":"/tmp/a.txt","text":")";
  while (text.size() < kMessageBytes) {
    text += "line ";
    text += std::to_string(rng() % 100000);
    text += R"( with \"quotes\", a tab\t, \u00fc\u00df and caf\u00e9 \u2713\n)";
  }
  text += R"("})";
  out.emplace_back("file text (one string)", envelope(text));

  std::string table = R"({"columns":["id","name","email","created","balance","note"],"rows":[)";
  for (size_t r = 0; table.size() < kMessageBytes; ++r) {
    if (r) table += ',';
    table += "[" + std::to_string(rng() % 10000000) + R"(,"name )" + std::to_string(rng() % 99999) +
             R"(","user)" + std::to_string(rng() % 9999) + R"(@example.org","2026-12-16T05:27:58Z",)" +
             std::to_string(static_cast<double>(rng() % 1000000) / 100.0) + R"(,null])";
  }
  table += "]}";
  out.emplace_back("result table (rows)", envelope(table));

  std::string series = R"({"samples":[)";
  for (size_t k = 0; series.size() < kMessageBytes; ++k) {
    if (k) series += ',';
    series += R"({"t":)" + std::to_string(1765862878000 + k) + R"(,"v":)" +
              std::to_string(std::ldexp(static_cast<double>(rng() >> 11), -40)) + "}";
  }
  series += "]}";
  out.emplace_back("samples (numbers)", envelope(series));
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double time_ms(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Runs the contenders in turn, round after round, after one uncounted round (so each counted run
// frees the value the run before built). On a shared machine the load drifts: contenders timed
// next to each other see the same load, so the ratios are taken per round.
struct Timings {
  std::vector<std::vector<double>> ms;  // per contender, per round
  double median_ms(size_t c) const { return median(ms[c]); }
  std::vector<double> ratios(size_t a, size_t b) const {
    std::vector<double> r;
    for (size_t i = 0; i < ms[a].size(); ++i) r.push_back(ms[a][i] / ms[b][i]);
    std::sort(r.begin(), r.end());
    return r;
  }
  double ratio(size_t a, size_t b) const { return median(ratios(a, b)); }
  // The rounds' ratios without the best and the worst quarter: whether a goal is met reliably.
  std::pair<double, double> middle_half(size_t a, size_t b) const {
    const auto r = ratios(a, b);
    return {r[r.size() / 4], r[(r.size() * 3 - 1) / 4]};
  }
};

Timings interleaved(int runs, const std::vector<std::function<void()>>& contenders) {
  Timings t;
  t.ms.resize(contenders.size());
  for (int r = 0; r <= runs; ++r) {
    for (size_t c = 0; c < contenders.size(); ++c) {
      double ms = time_ms(contenders[c]);
      if (r > 0) t.ms[c].push_back(ms);
    }
  }
  return t;
}

double median_ms(int runs, const std::function<void()>& f) { return interleaved(runs, {f}).median_ms(0); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string doc = make_document(10 * 1024 * 1024);
  std::printf("document: %.1f MB, median of %d rounds\n", static_cast<double>(doc.size()) / 1e6, runs);

  // Each holder keeps the previous run's value, so assigning the new one frees the old one in the run.
  core::json::Value ours_value;
  nlohmann::json lib_value;
  boost::json::value bj_value;
  const Timings read = interleaved(runs, {
                                             [&] { ours_value = core::json::parse(doc).value(); },
                                             [&] { lib_value = nlohmann::json::parse(doc); },
                                             [&] { bj_value = boost::json::parse(doc); },
                                         });
  std::string ours_text, lib_text, bj_text;
  const Timings write = interleaved(runs, {
                                              [&] { ours_text = core::json::to_text(ours_value); },
                                              [&] { lib_text = lib_value.dump(); },
                                              [&] { bj_text = boost::json::serialize(bj_value); },
                                          });
  enum { Ours, Lib, Boost };

  std::printf("%-34s %10s %10s\n", "", "read ms", "write ms");
  std::printf("%-34s %10.1f %10.1f\n", "back end reader/writer", read.median_ms(Ours), write.median_ms(Ours));
  std::printf("%-34s %10.1f %10.1f\n", "nlohmann::json parse/dump", read.median_ms(Lib), write.median_ms(Lib));
  std::printf("%-34s %10.1f %10.1f\n", "Boost.JSON parse/serialize", read.median_ms(Boost), write.median_ms(Boost));
  std::printf("ratios, median over rounds:\n");
  std::printf("  back end / Boost.JSON: read %.2f  write %.2f  (goal 1.50 and 1.20)\n", read.ratio(Ours, Boost),
              write.ratio(Ours, Boost));
  const auto [read_lo, read_hi] = read.middle_half(Ours, Boost);
  const auto [write_lo, write_hi] = write.middle_half(Ours, Boost);
  std::printf("    middle half of the rounds: read %.2f to %.2f  write %.2f to %.2f\n", read_lo, read_hi, write_lo,
              write_hi);
  std::printf("  back end / nlohmann:   read %.2f  write %.2f\n", read.ratio(Ours, Lib), write.ratio(Ours, Lib));
  std::printf("  Boost.JSON / nlohmann: read %.2f  write %.2f\n", read.ratio(Boost, Lib), write.ratio(Boost, Lib));
  // What the value type costs without any reading: a copy allocates every node the reader must
  // allocate, and assigning it frees the previous copy's nodes.
  core::json::Value copy;
  const Timings floor = interleaved(runs, {[&] { copy = ours_value; }, [&] { bj_value = boost::json::parse(doc); }});
  std::printf("value type alone (copy of the tree, old one freed): %.1f ms = %.2f x Boost.JSON's read\n",
              floor.median_ms(0), floor.ratio(0, 1));
  // The library's own parser filling the back end's value type is the yardstick.
  const auto lib_into_ours = core::json::Value::parse(doc);
  bool same = ours_value == lib_into_ours && core::json::Value::parse(ours_text) == lib_into_ours;
  std::printf("same value as the library, and its text reads back the same: %s\n", same ? "yes" : "NO");

  // Decode and encode of one IPC message, as the router does it, against a 100 ms budget.
  bool within = true;
  std::printf("\nIPC message of %.1f MiB, decode+encode ms (budget 100):\n", static_cast<double>(kMessageBytes) / 1048576);
  for (const auto& [name, message] : make_messages()) {
    core::json::Value msg;
    std::string reply;
    double decode = median_ms(runs, [&] { msg = core::json::parse(message).value(); });
    double encode = median_ms(runs, [&] { reply = core::json::to_text(msg); });
    bool ok = decode + encode <= 100;
    within = within && ok;
    std::printf("  %-26s decode %7.1f  encode %7.1f  total %7.1f  %s\n", name, decode, encode, decode + encode,
                ok ? "ok" : "OVER");
  }
  return same ? 0 : 1;
}
