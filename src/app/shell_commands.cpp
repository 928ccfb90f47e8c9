#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/crash_report.hpp"
#include "app/state.hpp"
#include "platform/system.hpp"

namespace app::cmd {

Reply clear_crash_report(Inputs& in) {
  auto r = app::clear_crash_report(in.app());
  return r ? Reply::null() : Reply::error_text(r.error());
}

Reply pending_crash_report(Inputs& in) {
  auto r = app::pending_crash_report(in.app());
  return r ? Reply::success_value(*r) : Reply::error_text(r.error());
}

Reply is_logged_in(Inputs& in) { return Reply::success(in.state().is_signed_in() ? "true" : "false"); }

Reply window_glass_mode(Inputs&) {
  return Reply::success_value(std::string(platform::glass_mode_for_build(platform::windows_build_number())));
}

}  // namespace app::cmd
