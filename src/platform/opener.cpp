#include "platform/opener.hpp"

#include <gio/gio.h>

#include <string>

namespace platform {

core::Status open_uri(std::string_view uri) {
  std::string text(uri);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return {};
  std::string message = error ? error->message : "no handler for this address";
  if (error) g_error_free(error);
  return core::err(message);
}

}  // namespace platform
