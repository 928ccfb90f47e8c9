/*
 * Gives the SSH, database and Markdown tool windows their own desktop application id and icon;
 * every other tool gets no identity and keeps the application's own. assign_taskbar_identity looks
 * the identity up, then sets the icon and the id on the main thread and waits for both.
 */
#include "app/taskbar.hpp"

#include "app/icons.hpp"
#include "app/main_thread.hpp"
#include "app/window_shell.hpp"

namespace app {

std::optional<TaskbarIdentity> taskbar_identity_for(std::string_view tool_id) {
  if (tool_id == "ssh") return TaskbarIdentity{"PeldaTrova.Tool.Ssh", icons::tool_icon_png("ssh")};
  if (tool_id == "database") return TaskbarIdentity{"PeldaTrova.Tool.Database", icons::tool_icon_png("database")};
  if (tool_id == "markdown") return TaskbarIdentity{"PeldaTrova.Tool.Markdown", icons::tool_icon_png("markdown")};
  return std::nullopt;
}

core::async::Task<core::Status> assign_taskbar_identity(AppHandle& app, std::string label, std::string tool_id) {
  auto identity = taskbar_identity_for(tool_id);
  // A tool without an identity succeeds without touching the main thread.
  if (!identity) co_return core::Status{};
  // The icon is set first; if that fails, its error is returned and the id is not set.
  auto done = co_await on_main_thread(app, [&]() -> core::Status {
    WindowShell& w = app.windows();
    if (auto s = w.set_icon(label, identity->icon_png); !s) return s;
    // Pinning cannot be prevented on this desktop; the identity is all there is to set.
    return w.set_app_identity(label, identity->app_id);
  });
  // An empty result means the job never ran.
  if (!done) co_return core::err("channel closed");
  co_return *done;
}

}  // namespace app
