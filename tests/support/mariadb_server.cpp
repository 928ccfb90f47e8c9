/*
 * Starts a MariaDB server for tests in a fresh temporary folder and tears it down again. shared()
 * and without_tls() each keep one function-local static instance, so each kind is built on first
 * use and destroyed at program exit. The constructor makes a CA and a server certificate,
 * initialises a data folder and forks mariadbd on a loopback port. It then pings until the admin
 * tool answers over the Unix socket, and creates the app user and the database through client().
 * stop() handles teardown both after a failed setup and in the destructor.
 */
#include "support/mariadb_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/processes.hpp"

namespace testing_support {

MariadbServer& MariadbServer::shared() {
  static MariadbServer server(true);
  return server;
}

MariadbServer& MariadbServer::without_tls() {
  static MariadbServer server(false);
  return server;
}

// `tls` picks one of two mariadbd command lines: only the TLS one passes the certificate files,
// and the other passes --skip-ssl.
MariadbServer::MariadbServer(bool tls) {
  char tmpl[] = "/tmp/pelda-maria-test-XXXXXX";
  // mkdtemp fills in the X's in place, so tmpl must be a writable array; the data folder, socket,
  // pid file and error log all live under dir.
  dir = ::mkdtemp(tmpl);
  std::string d = shell_quote(dir.string());
  make_test_ca(dir);
  make_leaf(dir, "server", "localhost", "subjectAltName=DNS:localhost");
  ca_cert = (dir / "ca.crt").string();
  run_command("mariadb-install-db --no-defaults --user=root --datadir=" + d +
              "/data --auth-root-authentication-method=normal --skip-test-db");
  port = free_loopback_port();
  std::string datadir = "--datadir=" + (dir / "data").string();
  std::string socket = "--socket=" + (dir / "sock").string();
  std::string portarg = "--port=" + std::to_string(port);
  std::string pidfile = "--pid-file=" + (dir / "pid").string();
  std::string log = "--log-error=" + (dir / "err.log").string();
  std::string cert = "--ssl-cert=" + (dir / "server.crt").string();
  std::string key = "--ssl-key=" + (dir / "server.key").string();
  std::string ca = "--ssl-ca=" + ca_cert;
  // The child replaces itself with mariadbd. If exec fails it leaves with status 127 through
  // _exit, so the copied statics' destructors and atexit handlers never run in the child.
  pid_ = ::fork();
  if (pid_ == 0) {
    if (tls) {
      ::execlp("mariadbd", "mariadbd", "--no-defaults", "--user=root", datadir.c_str(), socket.c_str(),
               portarg.c_str(), "--bind-address=127.0.0.1", pidfile.c_str(), log.c_str(), "--skip-name-resolve",
               "--innodb-flush-log-at-trx-commit=0", cert.c_str(), key.c_str(), ca.c_str(), nullptr);
    } else {
      ::execlp("mariadbd", "mariadbd", "--no-defaults", "--user=root", datadir.c_str(), socket.c_str(),
               portarg.c_str(), "--bind-address=127.0.0.1", pidfile.c_str(), log.c_str(), "--skip-name-resolve",
               "--innodb-flush-log-at-trx-commit=0", "--skip-ssl", nullptr);
    }
    ::_exit(127);
  }
  // Waits for the server with up to 400 pings 25 ms apart, about 10 s plus the time of each ping;
  // a failed ping throws and is swallowed. If none succeeds the loop ends quietly and the user
  // setup below fails instead.
  for (int i = 0; i < 400; ++i) {
    try {
      run_command("mariadb-admin --no-defaults --socket=" + d + "/sock -uroot ping");
      break;
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // The constructor has not finished, so the destructor will not run; a failed setup therefore
  // stops the server and removes the folder itself before rethrowing.
  try {
    client("CREATE USER 'app'@'127.0.0.1' IDENTIFIED BY 'apppw'; GRANT ALL ON *.* TO 'app'@'127.0.0.1';"
           " CREATE DATABASE appdb CHARACTER SET utf8mb4",
           "mysql");
  } catch (...) {
    stop();
    throw;
  }
}

MariadbServer::~MariadbServer() { stop(); }

// Asks for a clean shutdown first and kills the process only when the admin tool fails. Either way
// it reaps the child and resets pid_, then deletes the folder and ignores errors.
void MariadbServer::stop() {
  try {
    run_command("mariadb-admin --no-defaults --socket=" + shell_quote((dir / "sock").string()) + " -uroot shutdown");
  } catch (...) {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Only the SQL goes through shell_quote. -N and -B give tab-separated rows with no column header,
// and --quick prints rows as they arrive.
std::string MariadbServer::client(const std::string& sql, const std::string& database) const {
  return run_command("mariadb --no-defaults --socket=" + shell_quote((dir / "sock").string()) +
                     " -uroot -N -B --quick " + database + " -e " + shell_quote(sql));
}

}  // namespace testing_support
