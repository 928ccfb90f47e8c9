#pragma once
// The process from its entry to the end of the event loop.
#include <string>
#include <utility>
#include <vector>

#include "shell/router.hpp"
#include "shell/permissions.hpp"

namespace program {

// Plugins and grants that a test build adds to the program's own.
struct RunExtras {
  std::vector<shell::Plugin> plugins;
  std::vector<std::pair<std::string, shell::Grant>> grants;
};

// Options: `--automation <file>` starts the automation transport (see docs/ipc.md).
[[noreturn]] void run(int argc, char** argv, RunExtras extras = {});

}  // namespace program
