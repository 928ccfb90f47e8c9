// A separate process for the takeover tests: "apply DIR PORT" takes the system proxy over and
// waits to be killed; "restore DIR" restores and prints the outcome and the settings it left.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/system_proxy.hpp"

namespace sp = platform::system_proxy;

static std::string user(const char* schema, const char* key) {
  GSettings* s = g_settings_new(schema);
  GVariant* v = g_settings_get_user_value(s, key);
  std::string out = "-";
  if (v) {
    gchar* t = g_variant_print(v, FALSE);
    out = t;
    g_free(t);
    g_variant_unref(v);
  }
  g_object_unref(s);
  return out;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "apply") == 0) {
    auto r = sp::apply_system_proxy(std::filesystem::path(argv[2]), uint16_t(std::stoi(argv[3])));
    if (!r) {
      std::printf("%s\n", r.error().c_str());
      return 1;
    }
    std::printf("taken\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (argc == 3 && std::strcmp(argv[1], "restore") == 0) {
    auto r = sp::restore_system_proxy(std::filesystem::path(argv[2]));
    if (!r) {
      std::printf("%s\n", r.error().c_str());
      return 1;
    }
    std::printf("%s mode=%s http/host=%s http/port=%s\n", std::string(sp::restore_outcome_name(*r)).c_str(),
                user("org.gnome.system.proxy", "mode").c_str(), user("org.gnome.system.proxy.http", "host").c_str(),
                user("org.gnome.system.proxy.http", "port").c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: system_proxy_probe apply DIR PORT | restore DIR\n");
  return 2;
}
