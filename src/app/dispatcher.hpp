#pragma once
// Routes each command of the pages by its name: synchronous commands run on the calling (main)
// thread inside the call, asynchronous ones become tasks on the shared runtime.
#include <span>
#include <string_view>

#include "app/inputs.hpp"
#include "app/invocation.hpp"
#include "core/async/task.hpp"

namespace app {

enum class CommandKind {
  Sync,        // a wrapper run on the main thread
  Task,        // a task on the shared runtime
  // A task whose first steps run on the calling thread up to its first wait, then on the shared
  // runtime. Those steps must be short and never block: a request goes out there at once instead
  // of waking a runtime thread to send it.
  StartedTask,
  Dispatcher,  // answered by the dispatcher itself, on the main thread
};

using SyncBody = Reply (*)(Inputs&);
using TaskBody = core::async::Task<Reply> (*)(Inputs&);

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  SyncBody sync = nullptr;  // Sync and Dispatcher
  TaskBody task = nullptr;  // Task and StartedTask
};

// The command table, fixed at build time, sorted by name.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Answers the invocation (now, or later from a task) and returns true; returns false without
// answering when the name is not in the table.
bool invoke_handler(Invocation inv);
// Runs one command of the table: a wrapper inline, a task on the shared runtime.
void dispatch(const CommandSpec& spec, Invocation inv);

}  // namespace app
