#pragma once
// The application's version, from the build (the project version).
#include <string_view>

namespace core {

inline constexpr std::string_view kAppVersion = PELDA_APP_VERSION;

}  // namespace core
