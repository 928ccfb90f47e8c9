#pragma once
// Call sites that start-up and the run events hold for other subsystems. Those not built yet
// do nothing until their subsystem fills them in.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "core/async/task.hpp"
#include "core/result.hpp"

namespace app::later {

// Puts back the system proxy that an earlier capture left behind (network capture).
core::Status restore_system_proxy(AppHandle& app);
// Ends the SSH sessions and unfinished transfers of a closed SSH window (SSH sessions).
core::async::Task<void> close_ssh_window_sessions(AppState& state, WindowOwner owner);
// Stops the running capture, restoring the system proxy it took over (network capture).
core::async::Task<core::Status> stop_capture(AppState& state);

}  // namespace app::later
