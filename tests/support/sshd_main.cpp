// Starts the tests' OpenSSH server (tests/support/sshd.hpp) for tests in other languages: prints
// one line of JSON with its address, user, secrets and key files, then serves until its standard
// input ends or it gets SIGTERM/SIGINT, and removes everything. A line "host-key rsa" (or
// "host-key ed25519") on standard input restarts the server on the same port presenting that host
// key, for tests of a changed key, and prints {"host_key": ...} once it accepts again.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "core/json.hpp"
#include "support/sshd.hpp"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  testing_support::SshdOptions options;
  for (int i = 1; i < argc; ++i) options.extra_config.emplace_back(argv[i]);  // extra sshd_config lines
  ::signal(SIGTERM, on_signal);
  ::signal(SIGINT, on_signal);
  testing_support::Sshd sshd(options);
  core::json::Value facts = {
      {"host", "127.0.0.1"},
      {"port", sshd.port()},
      {"user", testing_support::Sshd::kUser},
      {"password", testing_support::Sshd::kPassword},
      {"passphrase", testing_support::Sshd::kPassphrase},
      {"keys",
       {{"ed25519", sshd.key_ed25519().string()},
        {"ed25519_passphrase", sshd.key_ed25519_passphrase().string()},
        {"rsa", sshd.key_rsa().string()},
        {"rsa_pem", sshd.key_rsa_pem().string()},
        {"rsa_pkcs8", sshd.key_rsa_pkcs8().string()}}},
      {"host_keys",
       {{"ed25519", testing_support::Sshd::read(sshd.host_key_pub("ed25519"))},
        {"rsa", testing_support::Sshd::read(sshd.host_key_pub("rsa"))}}},
  };
  std::printf("%s\n", core::json::to_text(facts).c_str());
  std::fflush(stdout);
  pollfd in{STDIN_FILENO, POLLIN, 0};
  char buf[256];
  std::string pending;
  while (!g_stop) {
    if (::poll(&in, 1, 200) <= 0) continue;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      const std::string prefix = "host-key ";
      if (line.rfind(prefix, 0) != 0) continue;
      std::string type = line.substr(prefix.size());
      if (type != "ed25519" && type != "rsa") continue;
      options.host_key = type;
      core::json::Value answer = {{"host_key", type}, {"port", sshd.port()}};
      try {
        sshd.restart(options);
      } catch (const std::exception& e) {
        answer = {{"error", e.what()}};
      }
      std::printf("%s\n", core::json::to_text(answer).c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
