// The test build of the program for the browser tests: its automation mode takes the dialogs'
// answers from the test (POST /automation/dialogs).
#include "shell/build_overrides.hpp"
#include "support/scripted_dialogs.hpp"

namespace shell {

const BuildOverrides& build_overrides() {
  static const BuildOverrides overrides = [] {
    BuildOverrides o;
    o.automation_dialogs = [] { return std::make_unique<testing_support::ScriptedDialogs>(); };
    return o;
  }();
  return overrides;
}

}  // namespace shell
