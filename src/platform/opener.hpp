#pragma once
// Opening addresses with the handler the desktop has for their scheme (browser, mail, store app).
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace platform {

// Launches the default handler for `uri`; fails when the desktop has none for its scheme.
core::Status open_uri(std::string_view uri);

// Shows the file selected in the desktop's file manager (the FileManager1 D-Bus service), or
// opens its folder where no file manager answers that service.
core::Status reveal_path(const std::filesystem::path& path);

}  // namespace platform
