/*
 * Serves the pictures linked into the executable as views over their bytes; the tool lookup maps
 * three ids to a PNG and answers empty otherwise.
 */
#include "app/icons.hpp"

// Defines one accessor per blob from its C-linkage start and end symbols; the length is their
// pointer difference.
#define PELDA_BLOB(name)                              \
  extern "C" const unsigned char name##_start[];      \
  extern "C" const unsigned char name##_end[];        \
  static std::string_view name() {                    \
    return {reinterpret_cast<const char*>(name##_start), \
            static_cast<size_t>(name##_end - name##_start)}; \
  }

PELDA_BLOB(pelda_icon_window)
PELDA_BLOB(pelda_icon_default_rgba)
PELDA_BLOB(pelda_icon_ssh)
PELDA_BLOB(pelda_icon_database)
PELDA_BLOB(pelda_icon_markdown)

namespace app::icons {

std::string_view window_icon_png() { return pelda_icon_window(); }
std::string_view default_icon_rgba() { return pelda_icon_default_rgba(); }

std::string_view tool_icon_png(std::string_view tool_id) {
  if (tool_id == "ssh") return pelda_icon_ssh();
  if (tool_id == "database") return pelda_icon_database();
  if (tool_id == "markdown") return pelda_icon_markdown();
  return {};
}

}  // namespace app::icons
