#pragma once
// The shell's own plugins and the commands of theirs that are built. Registration order is the
// start-up's: dialog, file system, updater, process, opener; the core plugins (app, event, window,
// web view, resources, path, image, menu, tray) come with the shell itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/router.hpp"

namespace shell {

// Sent to a window's pages when the user (or the page, through plugin:window|close) asks to
// close it. A window whose page listens stays open until the page destroys it.
inline constexpr std::string_view kCloseRequestedEvent = "window-close-requested";
// Sent to a window's pages when regular files are dropped on it: {"paths":[...]}.
inline constexpr std::string_view kFileDropEvent = "window-file-drop";

// Files read whole through the file-system plugin are at most this large.
inline constexpr uint64_t kMaxReadBytes = 100ull << 20;

Plugin dialog_plugin();
Plugin fs_plugin();
// The self-updater: check, download, install, download_and_install (shell/updater.hpp).
Plugin updater_plugin(std::string endpoint, std::string pubkey);
// This program's file, as it was when the process started.
const std::string& own_executable();
Plugin process_plugin();
Plugin opener_plugin();
std::vector<Plugin> core_plugins();

}  // namespace shell
