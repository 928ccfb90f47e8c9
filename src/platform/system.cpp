/*
 * Reports no Windows build number, so glass_mode_for_build is given none here and yields "win10".
 */
#include "platform/system.hpp"

namespace platform {

std::optional<uint32_t> windows_build_number() { return std::nullopt; }

std::string_view glass_mode_for_build(std::optional<uint32_t> build) {
  return build && *build >= 22000 ? "win11" : "win10";
}

}  // namespace platform
