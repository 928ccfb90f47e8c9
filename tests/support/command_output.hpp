#pragma once
// The standard output of a shell command line, for tests that check a tool's answer (curl, openssl).
#include <cstdio>
#include <string>

namespace testing_support {

inline std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace testing_support
