#pragma once
// The application's fixed description that the shell starts with: identity, the main window,
// page security, the updater's settings, the package, the default icon, the embedded pages and
// the permission table. All of it is compiled in; nothing is read from disk to build it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace shell {

inline constexpr std::string_view kAppScheme = "pelda";       // pages: pelda://localhost/
inline constexpr std::string_view kLocalFileScheme = "asset";  // local files: asset://localhost/<path>
inline constexpr std::string_view kAppOrigin = "pelda://localhost";

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  bool create_at_start = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focused = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = true;
  bool devtools = false;
  bool file_drop = true;
  bool zoom_hotkeys = false;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;        // development builds only
  std::string frontend_dist;  // where the build takes the pages from
  std::vector<std::string> bundle_icons;
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;  // none
  bool asset_protocol_enabled = true;
  // The local-file scheme serves the run's file-system scope and the images beside Markdown
  // documents in it, never the whole disk.
  std::string asset_protocol_scope;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;  // a minisign public key, base64 of its 152 characters
};

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string binary_name;  // the executable's file name
};

struct ApplicationContext {
  Config config;
  const EmbeddedAssetTable* assets = nullptr;
  std::string_view default_icon_rgba;  // 32 x 32
  PackageInfo package;
  PermissionTable authority;
};

// Assembles the context; runs on the configuration thread (it needs a large stack, see run).
// A compiled-in value that does not parse stops the process.
ApplicationContext build_application_context(const EmbeddedAssetTable& assets);

// The update settings given to the updater when it is registered.
std::string_view update_endpoint();
std::string_view update_pubkey();

}  // namespace shell
