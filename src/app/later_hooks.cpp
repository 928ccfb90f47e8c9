/*
 * Forwards the run's hooks to the capture and SSH subsystems and turns their errors into core
 * statuses. Closing an SSH window first discards the owner's selections, then cancels its
 * transfers, and closes its sessions last.
 */
#include "app/later_hooks.hpp"

#include "capture/lifecycle.hpp"
#include "ssh/transfer/manager.hpp"
#include "platform/system_proxy.hpp"

namespace app::later {

core::Status restore_system_proxy(AppHandle& app) {
  auto r = platform::system_proxy::restore_system_proxy(app.app_local_data_dir());
  if (!r) return core::err(r.error());
  return {};
}

core::async::Task<void> close_ssh_window_sessions(AppState& state, WindowOwner owner) {
  co_await state.transfers.selections->discard_owner_selections(owner);
  co_await ssh::transfer::cancel_owner_transfers(state.transfers, owner);
  state.ssh_sessions->close_owner_sessions(owner);
  co_return;
}

core::async::Task<core::Status> stop_capture(AppState& state) {
  auto r = co_await capture::stop_capture(state.capture, state.capture.local_dir());
  if (!r) co_return core::err(r.error());
  co_return core::Status{};
}

}  // namespace app::later
