/*
 * Decides which window label may call which plugin command. Commands are stored by their full
 * "plugin:<plugin>|<command>" name, and each has a list of grants; each grant holds window label
 * patterns. `allowed` searches every pattern of the command's grants with `glob_match`.
 * `build_program_permissions` fills the table once from a fixed list of plugins and their
 * commands, giving each command a set of windows chosen by its plugin. `program_permissions` keeps
 * the result as a function-local static, so the table is built on first use and then shared
 * read-only.
 */
#include "shell/permissions.hpp"

#include <array>

namespace shell {

// Scans the text once. On a mismatch after a star, it moves the star's end mark one character
// further and retries the rest of the pattern from just after the star. Example: pattern "a*b" and
// text "axb". 'a' matches, the star is recorded with mark 1, 'x' fails against 'b', the star then
// takes "x" and t becomes 2, 'b' matches, and the match succeeds. Empty text matches only a
// pattern made entirely of stars, or an empty pattern.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point per star.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers where the star is and the text position it began at, so it first tries to cover
      // the empty run.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Backtracks by letting the last star take one more character; only the most recent star is
      // ever retried.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Grants are appended, never merged, so a command can hold duplicate grants without changing what
// `allowed` answers.
void PermissionTable::allow(const std::string& command, Grant grant) { allowed_[command].push_back(std::move(grant)); }

bool PermissionTable::allowed(std::string_view command, std::string_view window_label) const {
  // The transparent `std::less<>` comparator lets a string_view find the key without building a
  // std::string. A command that was never allowed is denied.
  auto it = allowed_.find(command);
  if (it == allowed_.end()) return false;
  for (const auto& grant : it->second) {
    for (const auto& pattern : grant.windows) {
      if (glob_match(pattern, window_label)) return true;
    }
  }
  return false;
}

// Walks the map in key order, so the result is sorted and each command appears once.
std::vector<std::string> PermissionTable::commands_for(std::string_view window_label) const {
  std::vector<std::string> out;
  for (const auto& [command, grants] : allowed_) {
    if (allowed(command, window_label)) out.push_back(command);
  }
  return out;
}

namespace {

struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// Every plugin command the pages may use, by plugin.
const std::array<PluginCommands, 13>& granted_commands() {
  static const std::array<PluginCommands, 13> table{{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "shell_version", "version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs", {"mkdir", "open", "read_file", "read_text_file", "write", "write_file", "write_text_file"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "print", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "destroy",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_title", "theme", "title"}},
  }};
  return table;
}

PermissionTable build_program_permissions() {
  PermissionTable table;
  // Every window means the label "main" or any label starting with "tool-", for example
  // "tool-markdown".
  const Grant every_window{{"main", "tool-*"}};
  const Grant main_only{{"main"}};
  const Grant markdown_only{{"tool-markdown"}};
  for (const auto& plugin : granted_commands()) {
    for (std::string_view command : plugin.commands) {
      // Builds names such as "plugin:fs|open" from plugin "fs" and command "open".
      std::string name = "plugin:" + std::string(plugin.plugin) + "|" + std::string(command);
      // Printing is the one single-command exception. The whole process and updater plugins are
      // limited to the main window, and every other command goes to every window.
      if (name == "plugin:webview|print") {
        table.allow(name, markdown_only);
      } else if (plugin.plugin == "process" || plugin.plugin == "updater") {
        table.allow(name, main_only);
      } else {
        table.allow(name, every_window);
      }
    }
  }
  // The window-title getter is granted twice over, with the same grant.
  table.allow("plugin:window|title", every_window);
  return table;
}

}  // namespace

const PermissionTable& program_permissions() {
  // A function-local static is initialised once, with thread-safe initialisation guaranteed by the
  // language, and every caller then shares the same table.
  static const PermissionTable table = build_program_permissions();
  return table;
}

}  // namespace shell
