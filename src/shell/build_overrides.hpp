#pragma once
// Settings that only a test build of the program changes (its own definition of
// build_overrides() is linked in place of the product's, which answers none of them).
#include <chrono>
#include <optional>
#include <string>

namespace shell {

struct BuildOverrides {
  std::optional<std::string> version;
  std::optional<std::string> update_endpoint;
  std::optional<std::string> update_pubkey;
  // The one certificate authority the updater trusts, in place of the system's.
  std::optional<std::string> update_ca_file;
  std::optional<std::chrono::milliseconds> update_stall;
};

const BuildOverrides& build_overrides();

}  // namespace shell
