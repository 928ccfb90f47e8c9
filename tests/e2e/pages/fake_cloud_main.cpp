// The fake cloud service of the pages' browser tests, set up as frontend/e2e/account.mjs describes
// it, on 127.0.0.1 with a random port. Writes the port to the file named by its argument once it
// listens, and runs until SIGTERM or SIGINT, or until the process that started it is gone.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "account/fake_cloud.hpp"

namespace {

using core::json::Value;

void set_up(fake::FakeCloud& cloud) {
  cloud.answer_when("POST", "/accounts/send_code", {{"phone", "13800138000"}},
                    {200, R"({"sent":true,"retry_after":60})"});
  cloud.answer_when("POST", "/accounts/send_code", {{"phone", "13900139000"}}, {429, R"({"detail":{"retry_after":37}})"});
  cloud.answer_when("POST", "/accounts/send_code", {{"phone", "13700137000"}}, {503, "{}"});
  cloud.answer_when("POST", "/accounts/verify", {{"phone", "13800138000"}, {"code", "123456"}},
                    {200, R"({"token":"e2e-token","user_id":4242})"});
  cloud.answer_when("POST", "/accounts/verify", Value::object(), {401, "{}"});
  cloud.answer_when("POST", "/accounts/review-login", Value::object(), {401, "{}"});
  cloud.answer_when("POST", "/feedback", {{"message", "e2e: please fail"}}, {500, "{}"});
  cloud.accept_token("e2e-token", 4242);
  for (int n = 1; n <= 30; ++n) {
    fake::Message m;
    m.id = n;
    m.kind = "announcement";
    m.title = "E2E message " + std::to_string(n);
    m.body = "Body of message " + std::to_string(n);
    m.published_at = "2026-12-0" + std::to_string(1 + (n - 1) / 4) + "T10:00:00Z";
    cloud.add_message(4242, std::move(m));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT_FILE\n", argv[0]);
    return 2;
  }
  // Blocked before the server's threads start, so that only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 1;

  fake::FakeCloud cloud;
  set_up(cloud);
  const std::string file = argv[1];
  {
    std::ofstream out(file + ".part");
    out << cloud.base_url().substr(cloud.base_url().rfind(':') + 1) << "\n";
    if (!out.flush()) return 1;
  }
  std::filesystem::rename(file + ".part", file);

  const timespec tick{0, 500'000'000};
  while (::sigtimedwait(&stop, nullptr, &tick) < 0) {
    if (::getppid() != parent) break;
  }
  return 0;
}
