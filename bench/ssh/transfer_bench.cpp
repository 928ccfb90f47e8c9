// Put and get of one large file through the transfer manager against the tests' OpenSSH server,
// next to `sftp -B 32768 -R 1` (one 32 KiB request in flight, as ours) and default `sftp`, all with
// the same cipher. CPU is ours (getrusage of this process) against the sftp child and its ssh.
// Ours and same-shape sftp take turns for a number of rounds, each round with its own ratios, so
// that a busy machine shows as a spread rather than as one lucky or unlucky figure.
// The shapes are not quite alike on put: `sftp -R 1` sends its next write before it reads the
// previous write's status (two writes outstanding after the first), where ours waits for each
// status. On get it waits for each reply, as ours does. The time per 32 KiB request is printed to
// compare the round trips.
// Usage: ssh_transfer_bench [MiB] [rounds | ours]   (1024 MiB and 3 rounds unless given; "ours"
// runs one round of ours alone, for profiling)
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <fstream>
#include <thread>

#include "ssh/remote_folder.hpp"
#include "ssh/session_harness.hpp"
#include "ssh/transfer/worker.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono;
using namespace testing_support;
using ssh::transfer::TransferDirection;
using ssh::transfer::TransferItem;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

struct Measure {
  double seconds = 0;
  double cpu = 0;       // user + system seconds
  double switches = 0;  // context switches, voluntary and not
  bool ok = false;
};

double cpu_of(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
struct Usage {
  double cpu = 0, switches = 0;
};
Usage usage_now(int who) {
  rusage r{};
  ::getrusage(who, &r);
  return {cpu_of(r), static_cast<double>(r.ru_nvcsw + r.ru_nivcsw)};
}
void take_usage(Measure& m, const Usage& before, int who) {
  const auto now = usage_now(who);
  m.cpu = now.cpu - before.cpu;
  m.switches = now.switches - before.switches;
}

// Random bytes, so that nothing on the way can make the file smaller.
bool write_random(const fs::path& p, uint64_t size) {
  return std::system(("head -c " + std::to_string(size) + " /dev/urandom > '" + p.string() + "'").c_str()) == 0;
}

// One session with its SFTP side ready; runs a single transfer to its end.
struct Ours {
  SessionHarness& h;
  SessionHarness::Session s;
  std::shared_ptr<ssh::sftp::SftpClientState> sftp;

  Ours(SessionHarness& harness, const Sshd& server) : h(harness) {
    s = h.connect(h.save(server.port(), records::SshAuth::Password), Sshd::kPassword);
    if (s.events->wait_state("connected") < 0) return;
    for (int i = 0; i < 400 && !sftp; ++i) {
      auto found = h.app.state()->sftp_sessions->find(core::Uuid::parse(s.id).value());
      if (found) sftp = found->state;
      else std::this_thread::sleep_for(25ms);
    }
  }
  ~Ours() {
    (void)h.command(s, "ssh_disconnect");
    s.events->wait_state("closed", 10s);
  }

  Measure transfer(TransferItem item) {
    auto& state = *h.app.state();
    const auto owner = state.owner_id_for_window("tool-ssh");
    const auto session = core::Uuid::parse(s.id).value();
    Measure m;
    const auto u0 = usage_now(RUSAGE_SELF);
    const auto t0 = steady_clock::now();
    auto ids = run(ssh::transfer::insert_transfer_tasks(state.transfers, owner, session, {item}));
    if (!ids.ok()) return m;
    const auto id = ids->at(0).to_string();
    ssh::transfer::start_transfer_run(state.transfers, sftp, owner, session, ids->at(0), std::move(item));
    std::string status, error;
    while (steady_clock::now() - t0 < 30min) {
      std::this_thread::sleep_for(20ms);
      auto r = h.command(s, "ssh_transfer_snapshot");
      if (!r.ok) break;
      const auto tasks = core::json::parse(r.json);
      if (!tasks.ok()) break;
      for (const auto& t : *tasks) {
        if (t["id"] != id) continue;
        status = t["status"].get<std::string>();
        error = t.dump();
      }
      if (status != "queued" && status != "running" && status != "finalizing") break;
    }
    m.seconds = duration<double>(steady_clock::now() - t0).count();
    take_usage(m, u0, RUSAGE_SELF);
    m.ok = status == "completed";
    if (!m.ok) std::fprintf(stderr, "transfer ended as %s\n", error.c_str());
    return m;
  }
};

// `sftp` with a batch of `command`; its connection set-up is measured apart and taken off.
Measure sftp_run(const Sshd& sshd, const fs::path& dir, const std::string& flags, const std::string& command) {
  const auto batch = dir / "batch";
  std::ofstream(batch) << command << "\n";
  const std::string cmd = "sftp -q " + flags + " -c " + kCipher + " -i " + sshd.key_ed25519().string() +
                          " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -P " +
                          std::to_string(sshd.port()) + " -b " + batch.string() + " " + Sshd::kUser +
                          "@127.0.0.1 > /dev/null";
  Measure m;
  const auto u0 = usage_now(RUSAGE_CHILDREN);
  const auto t0 = steady_clock::now();
  m.ok = std::system(cmd.c_str()) == 0;
  m.seconds = duration<double>(steady_clock::now() - t0).count();
  take_usage(m, u0, RUSAGE_CHILDREN);
  return m;
}

Measure minus(Measure a, const Measure& setup) {
  a.seconds = std::max(a.seconds - setup.seconds, 1e-6);
  a.cpu = std::max(a.cpu - setup.cpu, 0.0);
  a.switches = std::max(a.switches - setup.switches, 0.0);
  return a;
}

// Switches and time are per 32 KiB of data, the size of one request.
void row(const char* name, const Measure& m, double gib, const Measure& ref) {
  const double requests = gib * 32768;
  std::printf("  %-26s %8.2f s %8.1f MiB/s %6.1f us/32KiB %7.2f CPU s/GiB %6.2f switches/32KiB   speed %.2fx  CPU %.2fx%s\n",
              name, m.seconds, gib * 1024 / m.seconds, m.seconds * 1e6 / requests, m.cpu / gib, m.switches / requests,
              ref.seconds / m.seconds, m.cpu / std::max(ref.cpu, 1e-6), m.ok ? "" : "  (FAILED)");
}

// "median (low-high)" of the rounds' ratios.
std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2fx (%.2f-%.2f)", v[v.size() / 2], v.front(), v.back());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const bool ours_only = argc > 2 && std::string(argv[2]) == "ours";
  const long rounds = ours_only ? 1 : argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3;
  if (mib == 0 || rounds < 1 || argc > 3) {
    std::fprintf(stderr, "usage: %s [MiB] [rounds | ours]\n", argv[0]);
    return 2;
  }
  const uint64_t size = mib << 20;
  const double gib = static_cast<double>(size) / (1ull << 30);

  Sshd sshd(SshdOptions{"ed25519", {std::string("Ciphers ") + kCipher}});
  SessionHarness h;
  h.trust(sshd);
  RemoteFolder remote;
  TempDir local;
  if (!write_random(local.path() / "source", size)) return 1;
  const auto src = (local.path() / "source").string();
  const auto rdir = remote.path().string();
  const auto back = local.path() / "back" / "ours";  // a download keeps the remote name

  Ours ours(h, sshd);
  if (!ours.sftp) {
    std::fprintf(stderr, "no SFTP session\n");
    return 1;
  }
  const auto ours_put = [&] {
    fs::remove(remote.path() / "ours");
    auto m = ours.transfer({src, rdir + "/ours", local.path() / "source", TransferDirection::Upload, false, false});
    remote.own();
    return m;
  };
  const auto ours_get = [&] {
    auto m = ours.transfer({rdir + "/ours", back.string(), back, TransferDirection::Download, false, false});
    fs::remove(back);
    return m;
  };
  if (ours_only) {
    const auto up = ours_put();
    const auto down = ours_get();
    std::printf("SFTP transfer of %llu MiB, cipher %s, ours only\n", static_cast<unsigned long long>(mib), kCipher);
    row("put", up, gib, up);
    row("get", down, gib, down);
    return up.ok && down.ok ? 0 : 1;
  }

  const auto setup = sftp_run(sshd, local.path(), "-B 32768 -R 1", "pwd");
  const auto sftp_put = [&](const std::string& flags) {
    auto m = minus(sftp_run(sshd, local.path(), flags, "put " + src + " " + rdir + "/theirs"), setup);
    fs::remove(remote.path() / "theirs");
    return m;
  };
  const auto sftp_get = [&](const std::string& flags) {
    auto m = minus(sftp_run(sshd, local.path(), flags, "get " + rdir + "/ours " + back.string()), setup);
    fs::remove(back);
    return m;
  };
  const std::string shape = "-B 32768 -R 1";

  std::printf("SFTP transfer of %llu MiB, cipher %s, %ld rounds (sftp's connection set-up of %.2f s taken off)\n",
              static_cast<unsigned long long>(mib), kCipher, rounds, setup.seconds);
  std::printf("ratios: sftp %s over each; speed >1 is faster, CPU <1 is leaner\n", shape.c_str());
  bool ok = true;
  std::vector<double> put_speed, put_cpu, get_speed, get_cpu;
  Measure last_put, last_get;
  for (long r = 0; r < rounds; ++r) {
    std::printf("round %ld\n", r + 1);
    const auto up = ours_put();
    const auto put1 = sftp_put(shape);
    const auto down = ours_get();
    const auto get1 = sftp_get(shape);
    row("put ours", up, gib, put1);
    row("put sftp -B 32768 -R 1", put1, gib, put1);
    row("get ours", down, gib, get1);
    row("get sftp -B 32768 -R 1", get1, gib, get1);
    put_speed.push_back(put1.seconds / up.seconds);
    put_cpu.push_back(up.cpu / std::max(put1.cpu, 1e-6));
    get_speed.push_back(get1.seconds / down.seconds);
    get_cpu.push_back(down.cpu / std::max(get1.cpu, 1e-6));
    ok = ok && up.ok && down.ok && put1.ok && get1.ok;
    last_put = put1;
    last_get = get1;
  }
  // Default sftp keeps many requests in flight: a shape ours does not take, shown for context.
  const auto putd = sftp_put("");
  const auto getd = sftp_get("");
  std::printf("for context, against the last round's same-shape sftp\n");
  row("put sftp (default)", putd, gib, last_put);
  row("get sftp (default)", getd, gib, last_get);
  std::printf("ours vs same-shape sftp, median (range) of %ld rounds: put %s speed, %s CPU; get %s speed, %s CPU\n",
              rounds, spread(put_speed).c_str(), spread(put_cpu).c_str(), spread(get_speed).c_str(),
              spread(get_cpu).c_str());
  return ok && putd.ok && getd.ok ? 0 : 1;
}
