#pragma once
// GNOME's settings in a keyfile of a temporary folder, for the whole test process: GSettings makes
// its default backend once, so this must run before anything reaches GSettings. Child processes
// inherit the two variables and see the same settings.
#include <gio/gio.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace testing_support {

struct KeyfileSettings {
  TempDir config;
  KeyfileSettings() {
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  }
  static KeyfileSettings& get() {
    static KeyfileSettings k;
    return k;
  }
};

// The proxy settings by "key" or "child/key" (http, https).
inline std::pair<GSettings*, std::string> proxy_setting(const std::string& path) {
  KeyfileSettings::get();
  static std::map<std::string, GSettings*> open;
  size_t slash = path.find('/');
  std::string id = slash == std::string::npos ? "org.gnome.system.proxy" : "org.gnome.system.proxy." + path.substr(0, slash);
  auto& s = open[id];
  if (!s) s = g_settings_new(id.c_str());
  return {s, slash == std::string::npos ? path : path.substr(slash + 1)};
}

// Sets a value given as GVariant text; false when it cannot be set.
inline bool set_proxy_setting(const std::string& path, const char* variant_text) {
  auto [s, key] = proxy_setting(path);
  GVariant* v = g_variant_parse(nullptr, variant_text, nullptr, nullptr, nullptr);
  if (!v) return false;
  bool ok = g_settings_set_value(s, key.c_str(), v);
  g_variant_unref(v);
  return ok;
}

// The user value as GVariant text, "-" when the key is at its default.
inline std::string proxy_user_value(const std::string& path) {
  auto [s, key] = proxy_setting(path);
  GVariant* v = g_settings_get_user_value(s, key.c_str());
  if (!v) return "-";
  gchar* text = g_variant_print(v, FALSE);
  std::string out(text);
  g_free(text);
  g_variant_unref(v);
  return out;
}

inline void reset_proxy_settings() {
  for (const char* k : {"mode", "ignore-hosts", "autoconfig-url", "http/host", "http/port", "https/host", "https/port",
                        "use-same-proxy"}) {
    auto [s, key] = proxy_setting(k);
    g_settings_reset(s, key.c_str());
  }
  g_settings_sync();
}

}  // namespace testing_support
