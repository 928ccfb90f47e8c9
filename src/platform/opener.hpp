#pragma once
// Opening addresses with the handler the desktop has for their scheme (browser, mail, store app).
#include <string_view>

#include "core/result.hpp"

namespace platform {

// Launches the default handler for `uri`; fails when the desktop has none for its scheme.
core::Status open_uri(std::string_view uri);

}  // namespace platform
