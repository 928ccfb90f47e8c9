#pragma once
// A PostgreSQL 15 server for tests, started once per test program on 127.0.0.1 at a free port in
// a temporary folder: TLS from a throwaway CA, scram-sha-256 users and a user that logs in with a
// client certificate. Stopped when the program ends.
#include <cstdint>
#include <filesystem>
#include <string>

namespace testing_support {

class PostgresServer {
 public:
  static PostgresServer& shared();
  ~PostgresServer();

  // psql -X -A -t as the superuser over the server's socket; the printed text.
  std::string psql(const std::string& sql, const std::string& database = "appdb") const;

  std::filesystem::path dir;
  uint16_t port = 0;
  // User "app" (password "apppw") owns database "appdb"; user "certuser" needs a client certificate.
  std::string ca_cert, client_cert, client_key;

 private:
  PostgresServer();
  void stop();
};

}  // namespace testing_support
