#pragma once
// Settings that only a test build of the program changes (its own definition of
// build_overrides() is linked in place of the product's, which answers none of them).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/dialogs.hpp"

namespace shell {

struct BuildOverrides {
  std::optional<std::string> version;
  std::optional<std::string> update_endpoint;
  std::optional<std::string> update_pubkey;
  // The one certificate authority the updater trusts, in place of the system's.
  std::optional<std::string> update_ca_file;
  std::optional<std::chrono::milliseconds> update_stall;
  // The dialogs of the automation mode, answered through its control endpoint; without it that
  // mode cancels every dialog and the endpoint is not there.
  std::function<std::unique_ptr<ScriptableDialogs>()> automation_dialogs;
};

const BuildOverrides& build_overrides();

}  // namespace shell
