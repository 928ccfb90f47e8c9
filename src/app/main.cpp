// The process entry. Until the desktop shell lands this runs the headless core's set-up only.
#include <cstdio>

#include "app/crash_report.hpp"
#include "app/startup.hpp"

int main() {
  auto setup = app::setup_core();
  if (!setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    return 1;
  }
  std::printf("pelda-trova %.*s: headless core ready (application folder %s, database %s).\n",
              static_cast<int>(app::kAppVersion.size()), app::kAppVersion.data(), setup->app_folder.c_str(),
              setup->database_path.c_str());
  std::printf("The desktop window shell is not built yet, so no window opens.\n");
  return 0;
}
