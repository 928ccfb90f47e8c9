/*
 * Hands addresses to the desktop's default handler through GIO. A file is revealed by asking the
 * file manager on the session bus to select it, and when that fails its containing folder is
 * opened through open_uri instead. Each GIO and D-Bus object made here is released before the
 * function returns.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

#include <string>

namespace platform {

core::Status open_uri(std::string_view uri) {
  std::string text(uri);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return {};
  // The launch can fail without filling in an error, and the fixed text covers that case.
  std::string message = error ? error->message : "no handler for this address";
  if (error) g_error_free(error);
  return core::err(message);
}

namespace {

// A file manager that does not answer within this time is taken as absent.
constexpr int kShowItemsTimeoutMs = 3000;

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

bool show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  const char* uris[] = {uri.c_str(), nullptr};
  // The "(^ass)" format packs the null-terminated array as the address list plus an empty second
  // string, and the call blocks for at most kShowItemsTimeoutMs.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
      &error);
  g_object_unref(bus);
  if (error) g_error_free(error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

core::Status reveal_path(const std::filesystem::path& path) {
  if (show_items(file_uri(path))) return {};
  // Any failure of the bus or of ShowItems, a timeout included, ends up here, and the parent
  // folder is opened without the file selected.
  return open_uri(file_uri(path.parent_path()));
}

}  // namespace platform
