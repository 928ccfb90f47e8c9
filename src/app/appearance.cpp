/*
 * Maps a theme name to a dark flag plus caption and text colours from a fixed table, and applies
 * them to one named window. The lookup is a linear exact-match scan, so an unknown name fails
 * before any window work. The window changes run as one job on the main thread, which is where
 * WindowShell may be used.
 */
#include "app/appearance.hpp"

#include <array>

#include "app/main_thread.hpp"
#include "app/taskbar.hpp"
#include "app/window_shell.hpp"

namespace app {

namespace {

struct Theme {
  std::string_view name;
  AppearanceColors colors;
};

// Each entry holds the dark flag, the caption colour and the text colour, as 0xRRGGBB. The first
// five are light themes with dark text, and the last five dark themes with light text.
constexpr std::array<Theme, 10> kThemes{{
    {"snow", {false, 0xEDF3F5, 0x23323B}},
    {"silver", {false, 0xEEF3FA, 0x22262E}},
    {"coral", {false, 0xE9BBB7, 0x30272C}},
    {"clear", {false, 0xDFE2E6, 0x20252B}},
    {"seaglass", {false, 0xE3F2E9, 0x233A35}},
    {"forest", {true, 0x1B2B25, 0xEFF8F0}},
    {"ocean", {true, 0x142A3A, 0xEEF8FF}},
    {"graphite", {true, 0x252528, 0xF0F0F3}},
    {"vermilion", {true, 0x433039, 0xFBF2F5}},
    {"landscape", {true, 0x27383B, 0xEEF5F3}},
}};

}  // namespace

std::optional<AppearanceColors> appearance_colors(std::string_view theme) {
  for (const auto& t : kThemes) {
    if (t.name == theme) return t.colors;
  }
  return std::nullopt;
}

core::async::Task<core::Status> set_window_appearance(AppHandle& app, std::string label, std::string theme) {
  auto colors = appearance_colors(theme);
  if (!colors) co_return core::err(std::string(kUnknownAppearance));
  // In order; the first failure ends the command and what was done before it stays.
  auto done = co_await on_main_thread(app, [&]() -> core::Status {
    WindowShell& w = app.windows();
    if (auto s = w.set_dark(label, colors->dark); !s) return s;
    return w.set_caption_colors(label, colors->caption, colors->text);
  });
  // An empty result, where the main thread gave no status, is reported as kMainThreadGone.
  if (!done) co_return core::err(std::string(kMainThreadGone));
  co_return *done;
}

}  // namespace app
