#!/usr/bin/env bash
# Compile time of one command-like source file with each candidate JSON library (best of 3).
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/nlohmann.cpp" <<'SRC'
#include <nlohmann/json.hpp>
#include <string>
std::string reply(const std::string& name, int n) {
  nlohmann::json v = nlohmann::json::object();
  v["name"] = name; v["count"] = n; v["items"] = nlohmann::json::array({1, 2, 3});
  auto parsed = nlohmann::json::parse(R"({"a":[1,2]})");
  v["parsed"] = parsed["a"].size();
  return v.dump();
}
SRC
cat > "$tmp/boost.cpp" <<'SRC'
#include <boost/json.hpp>
#include <string>
std::string reply(const std::string& name, int n) {
  boost::json::object v;
  v["name"] = name; v["count"] = n; v["items"] = boost::json::array{1, 2, 3};
  auto parsed = boost::json::parse(R"({"a":[1,2]})");
  v["parsed"] = parsed.at("a").as_array().size();
  return boost::json::serialize(v);
}
SRC
for lib in nlohmann boost; do
  best=999
  for i in 1 2 3; do
    s=$(date +%s.%N)
    g++ -std=c++20 -O1 -c "$tmp/$lib.cpp" -o "$tmp/$lib.o" -DBOOST_JSON_NO_LIB -DBOOST_CONTAINER_NO_LIB
    e=$(date +%s.%N)
    best=$(echo "$e - $s" | bc -l | awk -v b="$best" '{print ($1 < b) ? $1 : b}')
  done
  printf '%-10s %.2f s\n' "$lib" "$best"
done
