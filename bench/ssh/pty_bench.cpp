// Terminal throughput (a flood of long lines and `seq` short ones) and Ctrl-C latency of a session
// against the tests' OpenSSH server, next to `ssh -tt` with the same cipher. The headless client is
// the SSH window's side of the session commands: every output message is acknowledged on arrival.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>

#include "ssh/connections.hpp"
#include "ssh/known_hosts.hpp"
#include "core/encoding.hpp"
#include "support/fake_app.hpp"
#include "support/sshd.hpp"

using namespace std::chrono;
using testing_support::Sshd;

namespace {

// The test server is started with only this cipher allowed, and the reference ssh is given it too,
// so both clients pay the same encryption cost.
constexpr const char* kCipher = "chacha20-poly1305@openssh.com";
// This is the number of zero bytes fed to base64, which writes 4 characters for every 3, so about
// 267 MiB of text reaches the terminal, plus line breaks.
constexpr size_t kFloodBytes = 200u << 20;
constexpr const char* kSeqLines = "3000000";

// Keeps only what the bench needs of each output message: its number and its bytes.
class StreamChannel final : public app::Channel {
 public:
  struct Output {
    uint64_t sequence;
    std::string bytes;
  };
  // Messages whose kind is not "output" only set the connected flag, print failures and wake
  // waiters. Output messages are parsed by hand into a sequence number and bytes.
  bool send(std::string t) override {
    Output o{0, {}};
    auto kind = t.find("\"kind\":\"");
    // The offset 8 skips the 8 characters of "kind":", so the compare checks the first six
    // characters of the value. A message with no kind field takes the state branch.
    if (kind == std::string::npos || t.compare(kind + 8, 6, "output") != 0) {
      std::lock_guard g(mu_);
      if (t.find("\"state\":\"connected\"") != std::string::npos) connected_ = true;
      if (t.find("\"kind\":\"failure\"") != std::string::npos) std::fprintf(stderr, "%s\n", t.c_str());
      cv_.notify_all();
      return true;
    }
    auto seq = t.find("\"sequence\":");
    // 11 is the length of "sequence":, so the number is parsed from just after the colon.
    o.sequence = std::strtoull(t.c_str() + seq + 11, nullptr, 10);
    // 9 is the length of "bytes":[. The loop reads comma-separated decimals up to the closing
    // bracket, one byte each; for example [72,105] gives "Hi".
    const char* p = t.c_str() + t.find("\"bytes\":[") + 9;
    while (*p != ']') {
      unsigned v = 0;
      while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned>(*p++ - '0');
      o.bytes.push_back(static_cast<char>(v));
      if (*p == ',') ++p;
    }
    // The queue has no bound. Messages wait here until next() pops them, and they are acknowledged
    // only then.
    std::lock_guard g(mu_);
    queue_.push_back(std::move(o));
    cv_.notify_all();
    return true;
  }
  void close() override {}
  bool wait_connected() {
    std::unique_lock l(mu_);
    // Returns false if no "connected" state message arrives within 20 s.
    return cv_.wait_for(l, 20s, [&] { return connected_; });
  }
  std::optional<Output> next(milliseconds limit) {
    std::unique_lock l(mu_);
    // Returns nothing when the queue stays empty for the whole limit. Otherwise it hands out the
    // oldest message first.
    if (!cv_.wait_for(l, limit, [&] { return !queue_.empty(); })) return std::nullopt;
    Output o = std::move(queue_.front());
    queue_.pop_front();
    return o;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Output> queue_;
  bool connected_ = false;
};

// Drives the app's commands as the SSH window would, holding the session id that every later
// command needs.
struct Client {
  testing_support::FakeApp app;
  std::shared_ptr<StreamChannel> events = std::make_shared<StreamChannel>();
  std::string session;

  app::Reply call(const std::string& command, core::json::Value args) {
    app::Invocation inv;
    inv.command = command;
    inv.payload = std::move(args);
    auto ch = events;
    // Whatever channel number is asked for, the one shared StreamChannel is returned, so all of
    // the session's events land in one queue.
    inv.make_channel = [ch](uint32_t) { return ch; };
    return app.run(std::move(inv), nullptr, "tool-ssh");
  }
  void write(const std::string& text) {
    call("ssh_write", {{"sessionId", session}, {"bytes", std::vector<uint8_t>(text.begin(), text.end())}});
  }
  // Acknowledges output until `marker` shows; the bytes seen, or -1 on time-out.
  long long pump_until(const std::string& marker, seconds limit) {
    long long total = 0;
    std::string tail;
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      // If no message arrives for 5 s, this returns -1 even when the overall limit is longer.
      auto o = events->next(5s);
      if (!o) return -1;
      total += static_cast<long long>(o->bytes.size());
      tail += o->bytes;
      // Each message is acknowledged before the next one is taken, as the window does.
      call("ssh_ack_output", {{"sessionId", session}, {"sequence", o->sequence}});
      if (tail.find(marker) != std::string::npos) return total;
      // Past 4096 bytes, the buffer keeps only its last 256, so searches stay short. A marker
      // split across two messages is still found.
      if (tail.size() > 4096) tail.erase(0, tail.size() - 256);
    }
    return -1;
  }
};

double seconds_of(steady_clock::duration d) { return duration<double>(d).count(); }

}  // namespace

int main() {
  Sshd sshd(testing_support::SshdOptions{"ed25519", {std::string("Ciphers ") + kCipher}});
  Client c;
  c.app.manage_state();
  records::SshConnection conn;
  conn.id = core::Uuid::new_v4();
  conn.name = "bench";
  conn.host = "127.0.0.1";
  conn.port = sshd.port();
  conn.username = Sshd::kUser;
  conn.connect_timeout_ms = 5000;
  // The connection record goes where ssh_connect finds it by id. Seeding the host key below lets
  // the connect go ahead without stopping on an unknown key.
  if (!ssh::write_connections_file(c.app.folder() / "ssh" / "connections.json", {conn})) return 1;
  std::string pub = Sshd::read(sshd.host_key_pub("ed25519"));
  // A public key line reads "type key comment"; the text between the first and last space is the
  // base64 key.
  auto b64 = pub.substr(pub.find(' ') + 1, pub.rfind(' ') - pub.find(' ') - 1);
  auto entry = ssh::observe_host_key("127.0.0.1", sshd.port(), "ssh-ed25519", *core::base64_decode(b64));
  if (!ssh::save_known_hosts(c.app.state()->known_hosts->path(), std::vector<ssh::HostKeyEntry>{*entry})) return 1;

  auto reply = c.call("ssh_connect", {{"connectionId", conn.id.to_string()},
                                      {"temporarySecret", Sshd::kPassword},
                                      {"saveCredential", false},
                                      {"cols", 120},
                                      {"rows", 40},
                                      {"eventChannel", {{"__channel", 1}}}});
  // Both the command's reply and the connected event through StreamChannel are needed before the
  // session can be used.
  if (!reply.ok || !c.events->wait_connected()) {
    std::fprintf(stderr, "connect failed: %s\n", reply.json.c_str());
    return 1;
  }
  // The reply's JSON is the session id string.
  c.session = core::json::parse(reply.json)->get<std::string>();
  // The split quotes make the echoed command read BENCH''>, so only the prompt the shell prints
  // matches "BENCH> ".
  c.write("PS1='BENCH''> '\n");
  c.pump_until("BENCH> ", 20s);

  // 1. Throughput through the terminal.
  auto t0 = steady_clock::now();
  // FLOOD''END uses the same trick: the echo of the typed command does not match, only the output
  // of echo does.
  c.write("head -c " + std::to_string(kFloodBytes) + " /dev/zero | base64; echo FLOOD''END\n");
  long long ours_bytes = c.pump_until("FLOODEND", 600s);
  double ours = seconds_of(steady_clock::now() - t0);

  // 1b. Many short lines, as a command's output usually is.
  c.pump_until("BENCH> ", 20s);
  // The prompt left after the flood is drained first, so the seq timing starts from an idle shell.
  auto s0 = steady_clock::now();
  c.write(std::string("seq 1 ") + kSeqLines + "; echo SEQ''END\n");
  long long seq_bytes = c.pump_until("SEQEND", 600s);
  double seq_ours = seconds_of(steady_clock::now() - s0);

  // 2. Ctrl-C during a flood, until the prompt is back.
  c.pump_until("BENCH> ", 20s);
  c.write("cat /dev/zero | base64\n");
  // The marker never shows, so each pump reads and acknowledges for about a second. The flood
  // therefore runs for at least a second before Ctrl-C.
  auto flood_start = steady_clock::now();
  while (steady_clock::now() - flood_start < 1s) c.pump_until("\x01never", 1s);
  auto ctrl_c = steady_clock::now();
  // \x03 is the Ctrl-C byte; the remote terminal turns it into an interrupt of the foreground
  // pipeline.
  c.write("\x03");
  // Counts the bytes still arriving after Ctrl-C until the prompt returns.
  long long drained = c.pump_until("BENCH> ", 60s);
  double latency = seconds_of(steady_clock::now() - ctrl_c);
  c.call("ssh_disconnect", {{"sessionId", c.session}});

  // 3. The reference client with the same cipher, to /dev/null.
  std::string ref = "ssh -tt -q -c " + std::string(kCipher) + " -i " + sshd.key_ed25519().string() +
                    " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -p " +
                    std::to_string(sshd.port()) + " " + Sshd::kUser + "@127.0.0.1 'head -c " +
                    std::to_string(kFloodBytes) + " /dev/zero | base64' > /dev/null";
  auto r0 = steady_clock::now();
  int rc = std::system(ref.c_str());
  double theirs = seconds_of(steady_clock::now() - r0);
  // ssh's own connection set-up is measured apart and taken off: ours was connected before.
  const std::string login = ref.substr(0, ref.find(" 'head"));
  auto e0 = steady_clock::now();
  (void)std::system((login + " true > /dev/null").c_str());
  // The time of a login that only runs true, taken as ssh's own connection set-up.
  const double setup = seconds_of(steady_clock::now() - e0);
  auto q0 = steady_clock::now();
  int seq_rc = std::system((login + " 'seq 1 " + kSeqLines + "' > /dev/null").c_str());
  // Clamped to 1 µs so that a set-up longer than the run cannot make the ratio's divisor zero or
  // negative.
  double seq_theirs = std::max(seconds_of(steady_clock::now() - q0) - setup, 1e-6);

  // The byte counts include base64 line breaks, echoed commands and prompts. They are not exactly
  // kFloodBytes.
  const double mib = static_cast<double>(ours_bytes) / (1 << 20);
  std::printf("terminal output: %.0f MiB in %.2f s = %.1f MiB/s (ssh -tt: %.2f s, exit %d)\n", mib, ours, mib / ours,
              theirs, rc);
  // A ratio above 1 means ours took less time than ssh -tt.
  std::printf("throughput ratio vs ssh -tt: %.2f\n", theirs / ours);
  const double seq_mb = static_cast<double>(seq_bytes) / 1e6;
  std::printf("seq 1 %s: %.1f MB in %.2f s = %.1f MB/s (ssh -tt to /dev/null: %.2f s after %.2f s set-up, exit %d)\n",
              kSeqLines, seq_mb, seq_ours, seq_mb / seq_ours, seq_theirs, setup, seq_rc);
  std::printf("seq MB/s ratio vs ssh -tt: %.2f\n", seq_theirs / seq_ours);
  std::printf("Ctrl-C to prompt: %.3f s (%lld bytes drained)\n", latency, drained);
  // Fails when either timed pump returned -1.
  return ours_bytes > 0 && seq_bytes > 0 ? 0 : 1;
}
