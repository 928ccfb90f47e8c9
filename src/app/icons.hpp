#pragma once
// The application's own pictures, compiled into the executable from icons/.
#include <string_view>

namespace app::icons {

// The 512 x 512 window icon of the main window and every tool window (PNG).
std::string_view window_icon_png();
// The 32 x 32 default window icon as raw RGBA bytes, rows top to bottom (4096 bytes).
std::string_view default_icon_rgba();
// The 128 x 128 icon of a tool window with its own taskbar identity (PNG): "ssh", "database",
// "markdown"; empty for any other id.
std::string_view tool_icon_png(std::string_view tool_id);

}  // namespace app::icons
