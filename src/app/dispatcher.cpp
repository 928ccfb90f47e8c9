/*
 * Maps the page's command names to wrapper functions and runs each call the way its table entry
 * says. invoke_handler finds the entry through find_command, a binary search over the sorted
 * table, and hands the Invocation to dispatch. Task entries are spawned on the shared runtime, and
 * StartedTask entries start at once with the runtime set as this thread's executor. Sync and
 * Dispatcher entries run on the calling thread. Both run paths turn an InputError into its text
 * and any other failure into the generic failed text, and respond once.
 */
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
    {"cancel_api_request", CommandKind::Task, nullptr, cmd::cancel_api_request},
    {"cancel_database_query", CommandKind::Task, nullptr, cmd::cancel_database_query},
    {"check_store_updates", CommandKind::Task, nullptr, cmd::check_store_updates},
    {"clear_crash_report", CommandKind::Sync, cmd::clear_crash_report},
    {"clear_network_capture", CommandKind::Task, nullptr, cmd::clear_network_capture},
    {"database_classify_sql", CommandKind::Sync, cmd::database_classify_sql},
    {"database_columns", CommandKind::Task, nullptr, cmd::database_columns},
    {"database_mysql_columns", CommandKind::Task, nullptr, cmd::database_mysql_columns},
    {"database_mysql_query", CommandKind::Task, nullptr, cmd::database_mysql_query},
    {"database_mysql_tables", CommandKind::Task, nullptr, cmd::database_mysql_tables},
    {"database_mysql_write_count", CommandKind::Task, nullptr, cmd::database_mysql_write_count},
    {"database_postgres_columns", CommandKind::Task, nullptr, cmd::database_postgres_columns},
    {"database_postgres_query", CommandKind::Task, nullptr, cmd::database_postgres_query},
    {"database_postgres_tables", CommandKind::Task, nullptr, cmd::database_postgres_tables},
    {"database_postgres_write_count", CommandKind::Task, nullptr, cmd::database_postgres_write_count},
    {"database_query", CommandKind::Task, nullptr, cmd::database_query},
    {"database_tables", CommandKind::Task, nullptr, cmd::database_tables},
    {"database_test_mysql", CommandKind::Task, nullptr, cmd::database_test_mysql},
    {"database_test_postgres", CommandKind::Task, nullptr, cmd::database_test_postgres},
    {"database_test_sqlite", CommandKind::Task, nullptr, cmd::database_test_sqlite},
    {"database_write_count", CommandKind::Task, nullptr, cmd::database_write_count},
    {"delete_api_secret", CommandKind::Dispatcher, cmd::delete_api_secret},
    {"delete_database_password", CommandKind::Task, nullptr, cmd::delete_database_password},
    {"delete_markdown_draft", CommandKind::Dispatcher, cmd::delete_markdown_draft},
    {"delete_record", CommandKind::Task, nullptr, cmd::delete_record},
    {"export_network_capture_ca", CommandKind::Task, nullptr, cmd::export_network_capture_ca},
    {"forget_markdown_open_file", CommandKind::Sync, cmd::forget_markdown_open_file},
    {"get_api_secret", CommandKind::Sync, cmd::get_api_secret},
    {"get_database_password", CommandKind::Task, nullptr, cmd::get_database_password},
    {"install_store_updates", CommandKind::Task, nullptr, cmd::install_store_updates},
    {"is_logged_in", CommandKind::Sync, cmd::is_logged_in},
    {"list_markdown_drafts", CommandKind::Sync, cmd::list_markdown_drafts},
    {"list_markdown_open_files", CommandKind::Sync, cmd::list_markdown_open_files},
    {"list_records", CommandKind::Sync, cmd::list_records},
    {"load_api_workspace", CommandKind::Sync, cmd::load_api_workspace},
    {"load_database_connections", CommandKind::Sync, cmd::load_database_connections},
    {"load_database_hidden", CommandKind::Sync, cmd::load_database_hidden},
    {"load_database_history", CommandKind::Sync, cmd::load_database_history},
    {"load_database_tabs", CommandKind::Sync, cmd::load_database_tabs},
    {"lock", CommandKind::Sync, cmd::lock},
    {"logout", CommandKind::Task, nullptr, cmd::logout},
    {"markdown_list_folder", CommandKind::Sync, cmd::markdown_list_folder},
    {"markdown_move_file", CommandKind::Sync, cmd::markdown_move_file},
    {"markdown_open_link", CommandKind::Sync, cmd::markdown_open_link},
    {"markdown_prepare_images", CommandKind::Sync, cmd::markdown_prepare_images},
    {"markdown_write_file", CommandKind::Sync, cmd::markdown_write_file},
    {"messages_list", CommandKind::Task, nullptr, cmd::messages_list},
    {"messages_read", CommandKind::Task, nullptr, cmd::messages_read},
    {"network_capture_status", CommandKind::Task, nullptr, cmd::network_capture_status},
    {"open_store_page", CommandKind::Dispatcher, cmd::open_store_page},
    {"open_tool_window", CommandKind::Task, nullptr, cmd::open_tool_window},
    {"pending_crash_report", CommandKind::Sync, cmd::pending_crash_report},
    {"remember_markdown_open_file", CommandKind::Sync, cmd::remember_markdown_open_file},
    {"reveal_markdown_open_file", CommandKind::Sync, cmd::reveal_markdown_open_file},
    {"review_login", CommandKind::Task, nullptr, cmd::review_login},
    {"save_api_workspace", CommandKind::Sync, cmd::save_api_workspace},
    {"save_database_connections", CommandKind::Sync, cmd::save_database_connections},
    {"save_database_hidden", CommandKind::Sync, cmd::save_database_hidden},
    {"save_database_history", CommandKind::Sync, cmd::save_database_history},
    {"save_database_tabs", CommandKind::Sync, cmd::save_database_tabs},
    {"save_markdown_draft", CommandKind::Sync, cmd::save_markdown_draft},
    {"save_markdown_image", CommandKind::Sync, cmd::save_markdown_image},
    {"save_record", CommandKind::Task, nullptr, cmd::save_record},
    {"send_api_request", CommandKind::StartedTask, nullptr, cmd::send_api_request},
    {"send_code", CommandKind::Task, nullptr, cmd::send_code},
    {"send_feedback", CommandKind::Task, nullptr, cmd::send_feedback},
    {"set_api_secret", CommandKind::Sync, cmd::set_api_secret},
    {"set_database_password", CommandKind::Task, nullptr, cmd::set_database_password},
    {"set_preference", CommandKind::Task, nullptr, cmd::set_preference},
    {"set_window_appearance", CommandKind::Task, nullptr, cmd::set_window_appearance},
    {"signup", CommandKind::Task, nullptr, cmd::signup},
    {"ssh_ack_output", CommandKind::Task, nullptr, cmd::ssh_ack_output},
    {"ssh_cancel_transfer", CommandKind::Task, nullptr, cmd::ssh_cancel_transfer},
    {"ssh_choose_download_directory", CommandKind::Task, nullptr, cmd::ssh_choose_download_directory},
    {"ssh_choose_upload_files", CommandKind::Task, nullptr, cmd::ssh_choose_upload_files},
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
    {"ssh_resolve_transfer_conflict", CommandKind::Task, nullptr, cmd::ssh_resolve_transfer_conflict},
    {"ssh_retry_transfer", CommandKind::Task, nullptr, cmd::ssh_retry_transfer},
    {"ssh_reveal_download", CommandKind::Task, nullptr, cmd::ssh_reveal_download},
    {"ssh_save_connection", CommandKind::Sync, cmd::ssh_save_connection},
    {"ssh_save_credential", CommandKind::Sync, cmd::ssh_save_credential},
    {"ssh_select_local_download_directory", CommandKind::Task, nullptr, cmd::ssh_select_local_download_directory},
    {"ssh_select_local_upload", CommandKind::Task, nullptr, cmd::ssh_select_local_upload},
    {"ssh_session_status", CommandKind::Task, nullptr, cmd::ssh_session_status},
    {"ssh_skip_transfer_conflict", CommandKind::Task, nullptr, cmd::ssh_skip_transfer_conflict},
    {"ssh_start_transfer", CommandKind::Task, nullptr, cmd::ssh_start_transfer},
    {"ssh_transfer_snapshot", CommandKind::Task, nullptr, cmd::ssh_transfer_snapshot},
    {"ssh_write", CommandKind::Task, nullptr, cmd::ssh_write},
    {"start_network_capture", CommandKind::Task, nullptr, cmd::start_network_capture},
    {"stop_network_capture", CommandKind::Task, nullptr, cmd::stop_network_capture},
    {"sync_now", CommandKind::Task, nullptr, cmd::sync_now},
    {"unlock", CommandKind::Task, nullptr, cmd::unlock},
    {"verify_code", CommandKind::Task, nullptr, cmd::verify_code},
    {"window_glass_mode", CommandKind::Dispatcher, cmd::window_glass_mode},
};

// Checked at compile time: every name is 4 to 35 bytes, the same bounds find_command tests first,
// and each name is strictly greater than the one before, so a duplicate or misplaced entry stops
// the build. The bounds fit the table: "lock" is 4 bytes and "ssh_select_local_download_directory"
// is 35.
constexpr bool sorted_and_sized() {
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    if (kCommands[i].name.size() < 4 || kCommands[i].name.size() > 35) return false;
    if (i > 0 && !(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
static_assert(sorted_and_sized(), "command names are 4 to 35 bytes and the table is sorted");

// Runs a wrapper's steps: the inputs, the body, the one reply. A failure inside is a task boundary.
void run_sync(const CommandSpec& spec, Invocation& inv) {
  // Starts empty and is replaced by the body's reply, by an input error's text or by the generic
  // failure text.
  Reply reply;
  auto failure = core::run_guarded([&] {
    // Inputs are built inside the guard, so a failure while reading them also ends as the generic
    // failure reply.
    Inputs in(inv);
    try {
      // An InputError carries the wrapper's own message for bad inputs and is passed on as its
      // text; any other exception escapes to run_guarded.
      reply = spec.sync(in);
    } catch (const InputError& e) {
      reply = Reply::error_text(e.text);
    }
  });
  // Any other failure replaces the reply with the generic text naming the command.
  if (failure) reply = Reply::error_text(command_failed_text(inv.command));
  // Every path reaches this one respond call, so each sync call is answered once.
  inv.respond(std::move(reply));
}

// Takes the entry by pointer into the static table and the invocation through a shared pointer,
// since the coroutine outlives the dispatch call that made it.
core::async::Task<void> run_task(const CommandSpec* spec, std::shared_ptr<Invocation> inv) {
  Reply reply;
  // Set only once the body's reply or its input error is in hand; anything thrown before that
  // leaves it false.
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
  // When answered is false, the exception has already been rethrown by the bare throw inside
  // run_guarded so it is reported like a sync failure. The reply then becomes the generic text,
  // e.g. "command `sync_now` failed unexpectedly".
  if (!answered) reply = Reply::error_text(command_failed_text(inv->command));
  inv->respond(std::move(reply));
}

}  // namespace

// A view over the static table, whose entries live for the whole program.
std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  // Names outside the table's length bounds are rejected without a search, e.g. "abc" at 3 bytes.
  if (name.size() < 4 || name.size() > 35) return nullptr;
  // Finds the first entry whose name is not less than the one asked for, comparing bytes through
  // string_view.
  auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), name,
                             [](const CommandSpec& c, std::string_view n) { return c.name < n; });
  // The match must be exact: "ssh_res" lands on "ssh_resize" and is turned away here.
  if (it == std::end(kCommands) || it->name != name) return nullptr;
  return &*it;
}

void dispatch(const CommandSpec& spec, Invocation inv) {
  if (spec.kind == CommandKind::Task) {
    // The task is spawned and dispatch returns at once; the invocation moves into a shared pointer
    // that the task keeps.
    core::async::shared_runtime().spawn(run_task(&spec, std::make_shared<Invocation>(std::move(inv))));
  } else if (spec.kind == CommandKind::StartedTask) {
    // Seen from inside, the task is on the runtime already: whatever it waits for resumes it there.
    struct OnRuntime {
      // Saves the executor current on this thread and puts it back when the scope ends, after
      // start_detached returns.
      core::async::Executor* caller = core::async::current_executor();
      OnRuntime() { core::async::set_current_executor(&core::async::shared_runtime()); }
      ~OnRuntime() { core::async::set_current_executor(caller); }
    } on_runtime;
    // A failure that escapes the detached task is rethrown inside run_guarded, so it is reported
    // like the others.
    core::async::start_detached(run_task(&spec, std::make_shared<Invocation>(std::move(inv))), [](std::exception_ptr failure) {
      core::run_guarded([&] { std::rethrow_exception(failure); });
    });
  } else {
    // Sync and Dispatcher entries both land here and are answered before dispatch returns.
    run_sync(spec, inv);
  }
}

// An unknown name returns false with nothing dispatched.
bool invoke_handler(Invocation inv) {
  const CommandSpec* spec = find_command(inv.command);
  if (!spec) return false;
  dispatch(*spec, std::move(inv));
  return true;
}

std::string command_not_found_text(std::string_view name) {
  // For "foo" this gives "Command foo not found".
  return "Command " + std::string(name) + " not found";
}

std::string command_failed_text(std::string_view name) {
  return "command `" + std::string(name) + "` failed unexpectedly";
}

}  // namespace app
