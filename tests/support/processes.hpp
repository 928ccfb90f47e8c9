#pragma once
// Shell commands and loopback ports for the test servers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testing_support {

// Runs `cmd` through the shell; its output (standard error included), or an exception on failure.
inline std::string run_command(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("cannot run: " + cmd);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
  return out;
}

// A text in single quotes for the shell.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A port on 127.0.0.1 that was free a moment ago.
inline uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A throwaway certificate authority made with the openssl tool: `ca.crt`, and leaf certificates
// signed by it (PKCS#8 keys), in `dir`.
inline void make_test_ca(const std::filesystem::path& dir) {
  std::string d = shell_quote(dir.string());
  run_command("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
              "-subj '/CN=Pelda Test CA' -keyout ca.key -out ca.crt");
}

inline void make_leaf(const std::filesystem::path& dir, const std::string& name, const std::string& cn,
                      const std::string& san) {
  std::string d = shell_quote(dir.string());
  run_command("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + cn +
              "' -keyout " + name + ".key -out " + name + ".csr && printf '%s\\n' " + shell_quote(san) + " > " + name +
              ".ext && openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 " +
              "-extfile " + name + ".ext -out " + name + ".crt");
}

}  // namespace testing_support
