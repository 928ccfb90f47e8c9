#pragma once
// The `config` argument of the server commands in the tests: user "app" with password "apppw"
// on database "appdb" of a test server, with changes on top.
#include <cstdint>

#include "core/json.hpp"

namespace testing_support {

inline core::json::Value server_config(uint16_t port, core::json::Value changes = core::json::Value::object()) {
  core::json::Value c = {{"host", "127.0.0.1"}, {"port", port}, {"user", "app"}, {"password", "apppw"},
                         {"database", "appdb"}};
  c.update(changes);
  return c;
}

// TLS switched on, verifying or not, with changes on top.
inline core::json::Value tls_settings(bool verify, core::json::Value changes = core::json::Value::object()) {
  core::json::Value s = {{"enabled", true}, {"reject_unauthorized", verify}};
  s.update(changes);
  return s;
}

}  // namespace testing_support
