// Starts the PostgreSQL and MariaDB test servers for tests in other languages (the browser
// tests): prints one JSON line with their ports and CA certificate, then serves until its
// standard input closes, and stops them.
#include <cstdio>
#include <iostream>
#include <string>

#include "core/json.hpp"
#include "support/mariadb_server.hpp"
#include "support/postgres_server.hpp"

int main() {
  auto& pg = testing_support::PostgresServer::shared();
  auto& my = testing_support::MariadbServer::shared();
  core::json::Value ready = {
      {"postgres", {{"port", pg.port}, {"user", "app"}, {"password", "apppw"}, {"database", "appdb"},
                    {"ca", pg.ca_cert}, {"client_cert", pg.client_cert}, {"client_key", pg.client_key}}},
      {"mariadb", {{"port", my.port}, {"user", "app"}, {"password", "apppw"}, {"database", "appdb"}, {"ca", my.ca_cert}}},
  };
  std::cout << ready.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
