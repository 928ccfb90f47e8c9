#pragma once
// Small fixtures of the SSH store tests.
#include <cstdio>
#include <string>

#include "core/uuid.hpp"
#include "records/ssh.hpp"

namespace ssh_test {

// A connection that passes every check.
inline records::SshConnection valid_connection(std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8") {
  records::SshConnection c;
  c.id = core::Uuid::parse(id).value();
  c.name = "box";
  c.host = "build.example.net";
  c.port = 22;
  c.username = "deploy";
  c.auth = records::SshAuth::Password;
  c.connect_timeout_ms = 10000;
  return c;
}

inline std::string nth_id(size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012zx", n + 1);
  return buf;
}

}  // namespace ssh_test
