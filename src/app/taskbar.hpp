#pragma once
// The SSH, database and Markdown tool windows present themselves to the desktop as applications
// of their own: their own identity (docks group them apart from the main window) and icon.
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "core/async/task.hpp"
#include "core/result.hpp"

namespace app {

// The answer when the main thread is gone and a window job cannot run any more.
inline constexpr std::string_view kMainThreadGone = "the event loop has ended";

struct TaskbarIdentity {
  std::string_view app_id;
  std::string_view icon_png;
};
// The identity of the tool's window, or none for the tools that keep the application's own.
std::optional<TaskbarIdentity> taskbar_identity_for(std::string_view tool_id);

// Sets the window's icon and identity on the main thread and waits for it. Tools without an
// identity of their own succeed at once. A job dropped unanswered gives "channel closed".
core::async::Task<core::Status> assign_taskbar_identity(AppHandle& app, std::string label, std::string tool_id);

}  // namespace app
