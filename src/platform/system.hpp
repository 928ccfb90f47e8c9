#pragma once
// Facts about the operating system that decide how windows look.
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The build number of a Windows system; none here, so windows get the Windows 10 look.
std::optional<uint32_t> windows_build_number();
// "win11" from build 22000 on, else "win10".
std::string_view glass_mode_for_build(std::optional<uint32_t> build);

}  // namespace platform
