// Starts the tests' OpenSSH server (tests/support/sshd.hpp) for tests in other languages: prints
// one line of JSON with its address, user, secrets and key files, then serves until its standard
// input ends or it gets SIGTERM/SIGINT, and removes everything.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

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
  while (!g_stop) {
    if (::poll(&in, 1, 200) > 0 && ::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
  }
  return 0;
}
