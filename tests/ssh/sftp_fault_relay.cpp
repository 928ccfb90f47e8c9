// Sits between sshd and the real sftp-server as the "sftp" subsystem and spoils chosen replies:
//   strip-version   VERSION without extension pairs
//   empty-readdir   every READDIR answered with an empty NAME list
//   stall-lstat     LSTAT requests never answered
//   no-extensions   VERSION stripped, and every extended request answered "unsupported" (8)
//   refuse-remove   every REMOVE answered with a failure status (4)
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <csignal>
#include <cstring>
#include <string>

namespace {

uint32_t be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
std::string put32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return out;
}
// A STATUS reply to the request packet `p` (its id), with empty message and language.
std::string status_reply(const std::string& p, uint32_t code) {
  return put32(17) + std::string(1, '\x65') + p.substr(5, 4) + put32(code) + put32(0) + put32(0);
}
bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}
// Whole packets off the front of `buf`.
template <class F>
void each_packet(std::string& buf, F f) {
  while (buf.size() >= 4 && buf.size() >= 4 + be32(buf, 0)) {
    size_t len = be32(buf, 0);
    f(buf.substr(0, 4 + len));
    buf.erase(0, 4 + len);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int to_server[2], from_server[2];
  if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(to_server[0], 0);
    ::dup2(from_server[1], 1);
    ::close(to_server[1]);
    ::close(from_server[0]);
    ::execl("/usr/lib/openssh/sftp-server", "sftp-server", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(to_server[0]);
  ::close(from_server[1]);
  std::string up, down;
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {from_server[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) break;
    if (fds[0].revents) {
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) break;
      up.append(chunk, static_cast<size_t>(n));
      bool ok = true;
      each_packet(up, [&](const std::string& p) {
        const uint8_t type = p.size() > 4 ? static_cast<uint8_t>(p[4]) : 0;
        if (mode == "stall-lstat" && type == 7) return;
        if (mode == "no-extensions" && type == 200 && p.size() >= 9) {
          ok = ok && write_all(1, status_reply(p, 8));
          return;
        }
        if (mode == "refuse-remove" && type == 13 && p.size() >= 9) {
          ok = ok && write_all(1, status_reply(p, 4));
          return;
        }
        if (mode == "empty-readdir" && type == 12 && p.size() >= 9) {
          ok = ok && write_all(1, put32(9) + std::string(1, '\x68') + p.substr(5, 4) + put32(0));
          return;
        }
        ok = ok && write_all(to_server[1], p);
      });
      if (!ok) break;
    }
    if (fds[1].revents) {
      ssize_t n = ::read(from_server[0], chunk, sizeof chunk);
      if (n <= 0) break;
      down.append(chunk, static_cast<size_t>(n));
      bool ok = true;
      each_packet(down, [&](const std::string& p) {
        if ((mode == "strip-version" || mode == "no-extensions") && p.size() >= 9 && static_cast<uint8_t>(p[4]) == 2) {
          ok = ok && write_all(1, put32(5) + p.substr(4, 5));
          return;
        }
        ok = ok && write_all(1, p);
      });
      if (!ok) break;
    }
  }
  ::close(to_server[1]);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
