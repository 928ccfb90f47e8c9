#pragma once
// Expected writer output kept in tests/golden/records/, compared byte for byte, and small helpers
// of the record tests.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/uuid.hpp"

namespace records_test {

// The file's bytes without the final line feed (which the writers never emit).
inline std::string golden(std::string_view name) {
  std::string path = std::string(PELDA_SOURCE_DIR) + "/tests/golden/records/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A file of compact forms, one per line.
inline std::vector<std::string> golden_lines(std::string_view name) {
  std::vector<std::string> lines;
  std::istringstream in(golden(name));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares written forms with a file of lines, line by line, so a failure names the form.
inline void expect_lines(std::string_view name, const std::vector<std::string>& written) {
  auto expected = golden_lines(name);
  ASSERT_EQ(expected.size(), written.size()) << name;
  for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], expected[i]) << name << " line " << i + 1;
}

// A JSON text the test itself holds, already parsed.
inline core::json::Value json_of(std::string_view text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : core::json::Value();
}

inline core::Uuid uuid_of(std::string_view text) { return core::Uuid::parse(text).value(); }

// A reader's error without its text position (values read from a parsed JSON value have none).
inline std::string without_position(const std::string& error) {
  auto at = error.rfind(" at line ");
  return at == std::string::npos ? error : error.substr(0, at);
}

}  // namespace records_test
