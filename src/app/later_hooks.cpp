#include "app/later_hooks.hpp"

namespace app::later {

core::Status restore_system_proxy(AppHandle&) { return {}; }

core::async::Task<void> close_ssh_window_sessions(AppState& state, WindowOwner owner) {
  // Local selections and transfers join here once they exist.
  state.ssh_sessions->close_owner_sessions(owner);
  co_return;
}

core::async::Task<core::Status> stop_capture(AppState&) { co_return core::Status{}; }

}  // namespace app::later
