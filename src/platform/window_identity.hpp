#pragma once
// What a window is to the desktop around it, set on a GTK window: the application identity that
// docks and task switchers group windows by (WM_CLASS on X11, the application id on Wayland) and
// the frame's light or dark variant. Pinning cannot be prevented here, so nothing is done for it.
#include <string_view>

#include "core/result.hpp"

typedef struct _GtkWindow GtkWindow;

namespace platform {

// Works before and after the window is shown.
core::Status set_window_app_identity(GtkWindow* window, std::string_view app_id);
// The variant the window manager draws the frame in; a no-op before the window is realized.
void set_window_theme_variant(GtkWindow* window, bool dark);

}  // namespace platform
