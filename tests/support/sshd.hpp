/*
 * Manages an OpenSSH server process for tests. The constructor prepares the folder, login user,
 * host and client keys and authorized_keys, then start writes sshd_config from the current
 * options, forks sshd in the foreground and polls the port until a connect succeeds. stop sends
 * SIGTERM and reaps the child, and restart reuses the port with new options, so port_ and pid_ are
 * state that start and stop keep in step. session_pids walks parent links in /proc to find the
 * processes under the listener.
 */
#pragma once
// A real OpenSSH server for the tests, started as root on 127.0.0.1 with a random port in a
// temporary folder: its own ed25519 and RSA host keys, `UsePAM no`, one local user that logs in
// with a password or with any of the client keys made here. Stopped (and its folder removed) by
// the destructor. tests/support/sshd_main.cpp prints the same facts as JSON for other tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.hpp"

namespace testing_support {

// Read by start each time it writes the config; restart replaces them.
struct SshdOptions {
  std::string host_key = "ed25519";      // which host key the server presents: "ed25519" or "rsa"
  std::vector<std::string> extra_config;  // lines appended to sshd_config (e.g. "PermitTTY no")
  std::string sftp = "internal-sftp";     // the "sftp" subsystem's command; empty: none
};

class Sshd {
 public:
  static constexpr const char* kUser = "peldassh";
  static constexpr const char* kPassword = "pelda-test-password";
  static constexpr const char* kPassphrase = "pelda-test-passphrase";

  explicit Sshd(SshdOptions options = {}) : options_(std::move(options)) {
    char tmpl[] = "/tmp/pelda-sshd-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    // mkdtemp creates the folder with mode 0700; this widens it to 0755 so processes of other
    // users can enter and read it.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    // create_directories does nothing when the folder already exists.
    std::filesystem::create_directories("/run/sshd");
    ensure_user();
    keygen("ed25519", dir_ / "host_ed25519", "");
    keygen("rsa", dir_ / "host_rsa", "");
    keygen("ed25519", key_ed25519(), "");
    keygen("ed25519", key_ed25519_passphrase(), kPassphrase);
    keygen("rsa", key_rsa(), "");
    // The same RSA key in the two PEM forms that must be refused.
    std::filesystem::copy_file(key_rsa(), key_rsa_pem());
    std::filesystem::copy_file(key_rsa(), key_rsa_pkcs8());
    // ssh-keygen -p with empty old and new passphrases rewrites the copied key in place in the
    // format chosen by -m.
    run("ssh-keygen -q -p -N '' -P '' -m PEM -f " + key_rsa_pem().string());
    run("ssh-keygen -q -p -N '' -P '' -m PKCS8 -f " + key_rsa_pkcs8().string());
    std::string keys;
    // The PEM and PKCS8 copies hold the same RSA key, so its entry here covers them too.
    for (const auto& k : {key_ed25519(), key_ed25519_passphrase(), key_rsa()}) keys += read(k.string() + ".pub");
    write(dir_ / "authorized_keys", keys);
    start();
  }
  ~Sshd() {
    stop();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!std::getenv("PELDA_KEEP_SSHD")) std::filesystem::remove_all(dir_, ec);
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path key_ed25519() const { return dir_ / "client_ed25519"; }
  std::filesystem::path key_ed25519_passphrase() const { return dir_ / "client_ed25519_pass"; }
  std::filesystem::path key_rsa() const { return dir_ / "client_rsa"; }
  std::filesystem::path key_rsa_pem() const { return dir_ / "client_rsa_pem"; }
  std::filesystem::path key_rsa_pkcs8() const { return dir_ / "client_rsa_pkcs8"; }
  std::filesystem::path host_key_pub(const std::string& type) const { return dir_ / ("host_" + type + ".pub"); }

  // Stops the server and starts it again on the same port with other options (e.g. another host key).
  void restart(SshdOptions options) {
    stop();
    options_ = std::move(options);
    // Passing the old port makes start retry on that same port rather than pick a new one.
    start(port_);
  }

  void stop() {
    // pid_ is -1 before start and after stop, so a second stop does nothing; the guard also keeps
    // kill from receiving 0 or -1, which would signal a process group or every process.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The per-connection server processes: the listener's children and everything under them.
  std::vector<pid_t> session_pids() const {
    // Depth-first over a stack of parents; the listener itself is not included, and after stop no
    // /proc entry has parent -1, so the result is empty.
    std::vector<pid_t> out;
    std::vector<pid_t> parents{pid_};
    while (!parents.empty()) {
      pid_t parent = parents.back();
      parents.pop_back();
      for (pid_t child : children_of(parent)) {
        out.push_back(child);
        parents.push_back(child);
      }
    }
    return out;
  }

  static std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      // Skips non-process entries such as "self" or "sys".
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The command name in parentheses may contain spaces or ')', so parsing starts after the
      // last ')'; for "123 (sshd) S 45 ..." this reads state 'S' and parent 45.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      // A process that exits between listing and reading leaves an empty line and is skipped by
      // the ')' check above.
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
        out.push_back(std::stoi(name));
      }
    }
    return out;
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  static void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  static void keygen(const std::string& type, const std::filesystem::path& path, const std::string& pass) {
    // RSA keys get 2048 bits; -N sets the passphrase, empty meaning none.
    run("ssh-keygen -q -t " + type + (type == "rsa" ? " -b 2048" : "") + " -N '" + pass + "' -f " + path.string());
  }
  static void ensure_user() {
    // The user is created only when id fails, but its password is reset on every run.
    if (std::system((std::string("id -u ") + kUser + " >/dev/null 2>&1").c_str()) != 0) {
      run(std::string("useradd -M -d / -s /bin/sh ") + kUser);
    }
    run(std::string("echo '") + kUser + ":" + kPassword + "' | chpasswd");
  }
  // A successful connect means sshd is listening; if socket fails, connect on -1 fails too and
  // this returns false.
  static bool accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  void start(uint16_t fixed_port = 0) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Each attempt takes a fresh free port unless one is fixed, in case another process grabbed
      // the previous one.
      port_ = fixed_port ? fixed_port : free_loopback_port();
      std::string cfg = "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                        (dir_ / ("host_" + options_.host_key)).string() + "\nPidFile " + (dir_ / "sshd.pid").string() +
                        "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                        "\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nPermitRootLogin no\n"
                        "UsePAM no\nStrictModes no\nPrintMotd no\nPrintLastLog no\n";
      if (!options_.sftp.empty()) cfg += "Subsystem sftp " + options_.sftp + "\n";
      for (const auto& line : options_.extra_config) cfg += line + "\n";
      write(dir_ / "sshd_config", cfg);
      // The child keeps sshd in the foreground with -D, so pid_ is the listener itself; -e sends
      // its log to stderr, which goes to sshd.log.
      pid_ = ::fork();
      if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
        std::string log = (dir_ / "sshd.log").string();
        std::freopen("/dev/null", "r", stdin);
        std::freopen("/dev/null", "w", stdout);
        std::freopen(log.c_str(), "a", stderr);
        ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").c_str(), nullptr);
        ::_exit(127);
      }
      // Polls up to 200 times at 10 ms, about two seconds, and gives up early once the child has
      // exited.
      for (int i = 0; i < 200; ++i) {
        if (accepts(port_)) return;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      stop();
    }
    // sshd.log is opened for appending, so the message carries the output of every attempt.
    throw std::runtime_error("sshd did not start: " + read(dir_ / "sshd.log"));
  }

  SshdOptions options_;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_support
