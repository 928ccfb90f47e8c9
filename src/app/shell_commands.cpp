/*
 * Wraps the shell's own commands: crash reports, sign-in state, glass mode, the store page and
 * updates, tool windows and appearance. Most answer a status as null or an error text. The task
 * commands read their arguments and the caller's window label before their first await.
 */
#include "app/app_handle.hpp"
#include "app/appearance.hpp"
#include "app/commands.hpp"
#include "app/crash_report.hpp"
#include "app/state.hpp"
#include "app/store_updates.hpp"
#include "app/tool_windows.hpp"
#include "platform/system.hpp"

namespace app::cmd {

namespace {
Reply from_status(const core::Status& s) { return s ? Reply::null() : Reply::error_text(s.error()); }
}  // namespace

Reply clear_crash_report(Inputs& in) {
  auto r = app::clear_crash_report(in.app());
  return r ? Reply::null() : Reply::error_text(r.error());
}

Reply pending_crash_report(Inputs& in) {
  auto r = app::pending_crash_report(in.app());
  return r ? Reply::success_value(*r) : Reply::error_text(r.error());
}

// Answers a JSON boolean and requires managed state.
Reply is_logged_in(Inputs& in) { return Reply::success(in.state().is_signed_in() ? "true" : "false"); }

// Sends the glass mode name for the running Windows build as a JSON string.
Reply window_glass_mode(Inputs&) {
  return Reply::success_value(std::string(platform::glass_mode_for_build(platform::windows_build_number())));
}

Reply open_store_page(Inputs& in) { return from_status(store::open_store_page(in.app())); }

core::async::Task<Reply> open_tool_window(Inputs& in) {
  AppHandle& app = in.app();
  AppState& state = in.state();
  std::string tool_id = in.text("toolId");
  co_return from_status(co_await app::open_tool_window(app, state, std::move(tool_id)));
}

core::async::Task<Reply> set_window_appearance(Inputs& in) {
  std::string label = in.window().label;
  std::string theme = in.text("theme");
  co_return from_status(co_await app::set_window_appearance(in.app(), std::move(label), std::move(theme)));
}

core::async::Task<Reply> check_store_updates(Inputs& in) {
  std::string label = in.window().label;
  auto r = co_await store::check_store_updates(in.app(), in.app().store_backend(), std::move(label));
  // A store failure answers its own JSON value, not a plain text.
  if (!r) co_return Reply::error_value(r.error().to_json());
  core::json::Value v = core::json::Value::object();
  // Success is an object holding the update count, for example {"count":3}.
  v["count"] = *r;
  co_return Reply::success_value(v);
}

core::async::Task<Reply> install_store_updates(Inputs& in) {
  std::string label = in.window().label;
  // The progress channel must resolve before installing starts; a bad reference refuses the call.
  auto progress = in.channel("progress");
  auto r = co_await store::install_store_updates(in.app(), in.app().store_backend(), std::move(label), progress);
  if (!r) co_return Reply::error_value(r.error().to_json());
  co_return Reply::success_value(*r);
}

}  // namespace app::cmd
