/*
 * Finds the per-user data folder from the environment or the password database, and appends the
 * application identifier to get the application's own folder. It also creates folders with
 * owner-only permissions. resolve_app_local_data_dir builds on user_data_dir and passes its error
 * text on unchanged. Neither function creates anything, so create_private_dir has to run before
 * files are written there.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/text.hpp"

namespace platform {

namespace fs = std::filesystem;

core::Result<fs::path> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is ignored and the fallback under the home folder is used
  // instead; for example, XDG_DATA_HOME=data gives $HOME/.local/share.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    // An unset or empty HOME falls back to the home directory in the password entry of the current
    // user.
    struct passwd* pw = ::getpwuid(::getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || !*home) return core::err("unknown path: the home folder of the user cannot be found");
  return fs::path(home) / ".local" / "share";
}

core::Result<fs::path> resolve_app_local_data_dir() {
  auto base = user_data_dir();
  if (!base) return core::err(base.error());
  return *base / kAppIdentifier;
}

core::Status create_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::err(core::text::os_error(ec.value()));
  // Only when it differs: an existing private folder on a read-only file system must not stop the start.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return core::err(core::text::os_error(errno));
  // Masking with 07777 also compares the setuid, setgid and sticky bits, so a folder at 0755 or
  // 02700 is changed to 0700, while one already at exactly 0700 needs no chmod.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return core::err(core::text::os_error(errno));
  return {};
}

}  // namespace platform
