#pragma once
// The native frame of a window follows the colour theme its page shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "core/async/task.hpp"
#include "core/result.hpp"

namespace app {

struct AppearanceColors {
  bool dark = false;
  uint32_t caption = 0;  // 0xRRGGBB
  uint32_t text = 0;
};
// The theme's colours; the name is compared exactly.
std::optional<AppearanceColors> appearance_colors(std::string_view theme);

inline constexpr std::string_view kUnknownAppearance = "Unknown appearance";

// Sets the dark or light variant of the window `label` and paints its title bar.
core::async::Task<core::Status> set_window_appearance(AppHandle& app, std::string label, std::string theme);

}  // namespace app
