#pragma once
// Asks an X window to close the way a window manager's close button does (WM_DELETE_WINDOW).
// Kept apart: Xlib's macros clash with ordinary names.
#include <string>

namespace e2e {

bool request_window_close(const std::string& display, unsigned long window);

}  // namespace e2e
