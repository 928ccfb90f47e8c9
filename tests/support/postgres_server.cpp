/*
 * Starts a PostgreSQL 15 server for tests in a fresh temporary folder and stops it at program exit
 * through a function-local static. The constructor makes a CA plus server and client certificates
 * and hands the folder to the postgres system user. It then runs initdb, replaces pg_hba.conf,
 * starts the server with TLS on a loopback port through pg_ctl, and creates the roles and the
 * database through psql(). Each server command, psql included, runs as the postgres user through
 * runuser.
 */
#include "support/postgres_server.hpp"

#include <unistd.h>

#include <fstream>

#include "support/processes.hpp"

namespace testing_support {

namespace {

// The version 15 server tools are called by full path, while psql is found through PATH.
constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";

std::string as_postgres(const std::string& cmd) { return "runuser -u postgres -- " + cmd; }

}  // namespace

PostgresServer& PostgresServer::shared() {
  static PostgresServer server;
  return server;
}

PostgresServer::PostgresServer() {
  char tmpl[] = "/tmp/pelda-pg-test-XXXXXX";
  dir = ::mkdtemp(tmpl);
  std::string d = shell_quote(dir.string());
  make_test_ca(dir);
  make_leaf(dir, "server", "localhost", "subjectAltName=DNS:localhost");
  // The client leaf gets CN certuser, the name that the cert rule in pg_hba.conf is written for.
  make_leaf(dir, "client", "certuser", "basicConstraints=CA:FALSE");
  ca_cert = (dir / "ca.crt").string();
  client_cert = (dir / "client.crt").string();
  client_key = (dir / "client.key").string();
  std::ofstream(dir / "pw") << "pgpass\n";
  // The server runs as postgres and so must own the folder. The key is set to 600 because the
  // server refuses a private key that others can read.
  run_command("chown -R postgres:postgres " + d + " && chmod 600 " + d + "/server.key");
  run_command(as_postgres(std::string(kBin) + "initdb -D " + d + "/data -U postgres -E UTF8 --locale=C.UTF-8 " +
                          "--auth-local=trust --auth-host=scram-sha-256 --pwfile=" + d + "/pw"));
  // Rules are tried in order. Socket connections are trusted. certuser over TCP must use TLS with
  // a client certificate, and its plain connections are rejected. Everyone else logs in with a
  // scram password.
  std::ofstream(dir / "data" / "pg_hba.conf") << "local all all trust\n"
                                                 "hostssl all certuser 127.0.0.1/32 cert\n"
                                                 "host all certuser 127.0.0.1/32 reject\n"
                                                 "host all all 127.0.0.1/32 scram-sha-256\n";
  port = free_loopback_port();
  // -w makes pg_ctl wait until the server accepts connections. -k puts the Unix socket in the
  // folder, which psql() reaches by passing the folder as -h.
  run_command(as_postgres(std::string(kBin) + "pg_ctl -D " + d + "/data -l " + d + "/server.log -w -o " +
                          shell_quote("-p " + std::to_string(port) + " -k " + dir.string() +
                                      " -c listen_addresses=127.0.0.1 -c ssl=on -c ssl_cert_file=" + dir.string() +
                                      "/server.crt -c ssl_key_file=" + dir.string() + "/server.key -c ssl_ca_file=" +
                                      dir.string() + "/ca.crt -c fsync=off -c timezone=UTC") +
                          " start"));
  try {
    psql("CREATE ROLE app LOGIN PASSWORD 'apppw'; CREATE ROLE certuser LOGIN", "postgres");
    psql("CREATE DATABASE appdb OWNER app", "postgres");
    // Runs in appdb, the default database, so certuser gets rights on that database's public
    // schema.
    psql("GRANT ALL ON SCHEMA public TO certuser;");
  } catch (...) {
    stop();
    throw;
  }
}

// A failed stop is ignored, so the folder is removed in every case.
void PostgresServer::stop() {
  try {
    run_command(as_postgres(std::string(kBin) + "pg_ctl -D " + shell_quote(dir.string()) + "/data -m fast -w stop"));
  } catch (...) {
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

PostgresServer::~PostgresServer() { stop(); }

std::string PostgresServer::psql(const std::string& sql, const std::string& database) const {
  return run_command(as_postgres("psql -X -A -t -q -v ON_ERROR_STOP=1 -h " + shell_quote(dir.string()) + " -p " +
                                 std::to_string(port) + " -d " + database + " -c " + shell_quote(sql)));
}

}  // namespace testing_support
