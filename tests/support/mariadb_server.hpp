#pragma once
// A MariaDB 10.11 server for tests, started once per test program on 127.0.0.1 at a free port in
// a temporary folder, with TLS from a throwaway CA. Stopped when the program ends.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace testing_support {

class MariadbServer {
 public:
  static MariadbServer& shared();
  // A second server that offers no TLS at all.
  static MariadbServer& without_tls();
  ~MariadbServer();

  // The `mariadb` client as root over the server's socket, in batch form without column names;
  // the printed text.
  std::string client(const std::string& sql, const std::string& database = "appdb") const;

  std::filesystem::path dir;
  uint16_t port = 0;
  // User "app"@"127.0.0.1" (password "apppw") may do anything; database "appdb" exists.
  std::string ca_cert;

 private:
  explicit MariadbServer(bool tls);
  void stop();
  pid_t pid_ = -1;
};

}  // namespace testing_support
