#include "app/dispatcher.hpp"

#include <algorithm>
#include <memory>

#include "app/commands.hpp"
#include "core/async/runtime.hpp"
#include "core/panic.hpp"

namespace app {

namespace {

// Keep sorted by name: lookups are a binary search over exact bytes.
constexpr CommandSpec kCommands[] = {
    {"account_snapshot", CommandKind::Task, nullptr, cmd::account_snapshot},
    {"check_store_updates", CommandKind::Task, nullptr, cmd::check_store_updates},
    {"clear_crash_report", CommandKind::Sync, cmd::clear_crash_report},
    {"delete_record", CommandKind::Task, nullptr, cmd::delete_record},
    {"install_store_updates", CommandKind::Task, nullptr, cmd::install_store_updates},
    {"is_logged_in", CommandKind::Sync, cmd::is_logged_in},
    {"list_records", CommandKind::Sync, cmd::list_records},
    {"lock", CommandKind::Sync, cmd::lock},
    {"logout", CommandKind::Task, nullptr, cmd::logout},
    {"messages_list", CommandKind::Task, nullptr, cmd::messages_list},
    {"messages_read", CommandKind::Task, nullptr, cmd::messages_read},
    {"open_store_page", CommandKind::Dispatcher, cmd::open_store_page},
    {"open_tool_window", CommandKind::Task, nullptr, cmd::open_tool_window},
    {"pending_crash_report", CommandKind::Sync, cmd::pending_crash_report},
    {"review_login", CommandKind::Task, nullptr, cmd::review_login},
    {"save_record", CommandKind::Task, nullptr, cmd::save_record},
    {"send_code", CommandKind::Task, nullptr, cmd::send_code},
    {"send_feedback", CommandKind::Task, nullptr, cmd::send_feedback},
    {"set_preference", CommandKind::Task, nullptr, cmd::set_preference},
    {"set_window_appearance", CommandKind::Task, nullptr, cmd::set_window_appearance},
    {"signup", CommandKind::Task, nullptr, cmd::signup},
    {"ssh_ack_output", CommandKind::Task, nullptr, cmd::ssh_ack_output},
    {"ssh_clear_credential", CommandKind::Sync, cmd::ssh_clear_credential},
    {"ssh_connect", CommandKind::Task, nullptr, cmd::ssh_connect},
    {"ssh_credential_status", CommandKind::Sync, cmd::ssh_credential_status},
    {"ssh_decide_host_key", CommandKind::Sync, cmd::ssh_decide_host_key},
    {"ssh_delete_connection", CommandKind::Sync, cmd::ssh_delete_connection},
    {"ssh_disconnect", CommandKind::Task, nullptr, cmd::ssh_disconnect},
    {"ssh_duplicate_connection", CommandKind::Sync, cmd::ssh_duplicate_connection},
    {"ssh_forget_host", CommandKind::Task, nullptr, cmd::ssh_forget_host},
    {"ssh_list_connections", CommandKind::Sync, cmd::ssh_list_connections},
    {"ssh_list_directory", CommandKind::Task, nullptr, cmd::ssh_list_directory},
    {"ssh_list_local_directory", CommandKind::Task, nullptr, cmd::ssh_list_local_directory},
    {"ssh_make_directory", CommandKind::Task, nullptr, cmd::ssh_make_directory},
    {"ssh_read_credential", CommandKind::Sync, cmd::ssh_read_credential},
    {"ssh_remove", CommandKind::Task, nullptr, cmd::ssh_remove},
    {"ssh_rename", CommandKind::Task, nullptr, cmd::ssh_rename},
    {"ssh_resize", CommandKind::Task, nullptr, cmd::ssh_resize},
    {"ssh_save_connection", CommandKind::Sync, cmd::ssh_save_connection},
    {"ssh_save_credential", CommandKind::Sync, cmd::ssh_save_credential},
    {"ssh_session_status", CommandKind::Task, nullptr, cmd::ssh_session_status},
    {"ssh_write", CommandKind::Task, nullptr, cmd::ssh_write},
    {"sync_now", CommandKind::Task, nullptr, cmd::sync_now},
    {"unlock", CommandKind::Task, nullptr, cmd::unlock},
    {"verify_code", CommandKind::Task, nullptr, cmd::verify_code},
    {"window_glass_mode", CommandKind::Dispatcher, cmd::window_glass_mode},
};

constexpr bool sorted_and_sized() {
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    if (kCommands[i].name.size() < 4 || kCommands[i].name.size() > 35) return false;
    if (i > 0 && !(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
static_assert(sorted_and_sized(), "command names are 4 to 35 bytes and the table is sorted");

std::string failure_text(const std::string& command) {
  return "command `" + command + "` failed unexpectedly";
}

// Runs a wrapper's steps: the inputs, the body, the one reply. A failure inside is a task boundary.
void run_sync(const CommandSpec& spec, Invocation& inv) {
  Reply reply;
  auto failure = core::run_guarded([&] {
    Inputs in(inv);
    try {
      reply = spec.sync(in);
    } catch (const InputError& e) {
      reply = Reply::error_text(e.text);
    }
  });
  if (failure) reply = Reply::error_text(failure_text(inv.command));
  inv.respond(std::move(reply));
}

core::async::Task<void> run_task(const CommandSpec* spec, std::shared_ptr<Invocation> inv) {
  Reply reply;
  bool answered = false;
  try {
    Inputs in(*inv);
    try {
      reply = co_await spec->task(in);
    } catch (const InputError& e) {
      reply = Reply::error_text(e.text);
    }
    answered = true;
  } catch (...) {
    // Reported like any task failure; the call is still answered once.
    core::run_guarded([] { throw; });
  }
  if (!answered) reply = Reply::error_text(failure_text(inv->command));
  inv->respond(std::move(reply));
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < 4 || name.size() > 35) return nullptr;
  auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), name,
                             [](const CommandSpec& c, std::string_view n) { return c.name < n; });
  if (it == std::end(kCommands) || it->name != name) return nullptr;
  return &*it;
}

void dispatch(const CommandSpec& spec, Invocation inv) {
  if (spec.kind == CommandKind::Task) {
    core::async::shared_runtime().spawn(run_task(&spec, std::make_shared<Invocation>(std::move(inv))));
  } else {
    run_sync(spec, inv);
  }
}

bool invoke_handler(Invocation inv) {
  const CommandSpec* spec = find_command(inv.command);
  if (!spec) return false;
  dispatch(*spec, std::move(inv));
  return true;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace app
