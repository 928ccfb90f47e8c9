// Starts the tests' echo servers (tests/support/echo_peer.hpp) for tests in other languages (the
// browser tests): one over TLS with a throwaway CA (HTTP/2 and HTTP/1.1, WebSocket) and one plain
// (HTTP/1.1, WebSocket). Prints one JSON line with their ports and the CA file, then serves until
// its standard input closes.
#include <iostream>
#include <string>

#include "core/json.hpp"
#include "support/echo_peer.hpp"
#include "support/test_ca.hpp"

int main() {
  testing_support::TestCa ca;
  testing_support::EchoPeer tls(testing_support::EchoPeer::Tls{ca.cert_pem(), ca.key_pem()});
  testing_support::EchoPeer plain;
  core::json::Value ready = {{"host", "127.0.0.1"},
                             {"tls_port", tls.port()},
                             {"plain_port", plain.port()},
                             {"ca", ca.ca_file().string()}};
  std::cout << ready.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
