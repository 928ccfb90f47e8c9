// The updater's settings of the test builds: the update address, key and certificate authority
// from the environment, and (for the "new" build) a version of its own; dialogs answered by the test.
#include <cstdlib>

#include "shell/build_overrides.hpp"
#include "support/scripted_dialogs.hpp"

namespace shell {

const BuildOverrides& build_overrides() {
  static const BuildOverrides overrides = [] {
    auto env = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v && *v ? std::optional<std::string>(v) : std::nullopt;
    };
    BuildOverrides o;
#ifdef PELDA_TEST_BUILD_VERSION
    o.version = PELDA_TEST_BUILD_VERSION;
#endif
    o.update_endpoint = env("PELDA_TEST_UPDATE_ENDPOINT");
    o.update_pubkey = env("PELDA_TEST_UPDATE_PUBKEY");
    o.update_ca_file = env("PELDA_TEST_CA_FILE");
    o.automation_dialogs = [] { return std::make_unique<testing_support::ScriptedDialogs>(); };
    return o;
  }();
  return overrides;
}

}  // namespace shell
