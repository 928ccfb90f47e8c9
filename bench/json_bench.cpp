// Reads and writes a 10 MB JSON document with the back end's reader and writers, side by side with
// the JSON library's own parser and serializer (and Boost.JSON, the other candidate library).
// Prints the best of several runs and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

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

double best_ms(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string doc = make_document(10 * 1024 * 1024);
  std::printf("document: %.1f MB\n", static_cast<double>(doc.size()) / 1e6);
  const int runs = 5;

  core::json::Value ours_value;
  double ours_read = best_ms(runs, [&] { ours_value = core::json::parse(doc).value(); });
  std::string ours_text;
  double ours_write = best_ms(runs, [&] { ours_text = core::json::to_text(ours_value); });

  nlohmann::json lib_value;
  double lib_read = best_ms(runs, [&] { lib_value = nlohmann::json::parse(doc); });
  std::string lib_text;
  double lib_write = best_ms(runs, [&] { lib_text = lib_value.dump(); });

  boost::json::value bj_value;
  double bj_read = best_ms(runs, [&] { bj_value = boost::json::parse(doc); });
  std::string bj_text;
  double bj_write = best_ms(runs, [&] { bj_text = boost::json::serialize(bj_value); });

  std::printf("%-34s %10s %10s\n", "", "read ms", "write ms");
  std::printf("%-34s %10.1f %10.1f\n", "back end reader/writer", ours_read, ours_write);
  std::printf("%-34s %10.1f %10.1f\n", "nlohmann::json parse/dump", lib_read, lib_write);
  std::printf("%-34s %10.1f %10.1f\n", "Boost.JSON parse/serialize", bj_read, bj_write);
  std::printf("ratio back end / nlohmann:  read %.2f  write %.2f\n", ours_read / lib_read, ours_write / lib_write);
  std::printf("ratio Boost.JSON / nlohmann: read %.2f  write %.2f\n", bj_read / lib_read, bj_write / lib_write);
  std::printf("same value as the library reads: %s\n", ours_value == lib_value ? "yes" : "NO");
  return ours_value == lib_value ? 0 : 1;
}
