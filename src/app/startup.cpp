#include "app/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/crash_report.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// Copies `from` to `to` through a temporary file beside `to`, so that a half-copied database is
// never taken for the real one.
void copy_through_temporary(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  fs::path tmp = to.parent_path() / (std::string(kDatabaseFile) + ".tmp" + core::random_alnum(6));
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return;
  }
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ok = ok && ::fsync(out) == 0;
  ::close(out);
  ::close(in);
  if (!ok || ::rename(tmp.c_str(), to.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

std::string choose_database_path(const fs::path& app_folder, const char* env_value) {
  if (env_value && core::text::is_valid_utf8(env_value)) return env_value;
  fs::path target = app_folder / kDatabaseFile;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    fs::path legacy = app_folder.parent_path() / kDatabaseFile;
    if (::stat(legacy.c_str(), &st) == 0) copy_through_temporary(legacy, target);
  }
  return core::text::utf8_lossy(target.string());
}

core::Result<CoreSetup> setup_core() {
  CoreSetup out;
  auto folder = platform::resolve_app_local_data_dir();
  if (!folder) return core::err(folder.error());
  out.app_folder = *folder;
  if (auto made = platform::create_private_dir(out.app_folder); !made) return core::err(made.error());
  out.database_path = choose_database_path(out.app_folder, std::getenv("PELDA_DB_PATH"));
  out.state = std::make_unique<AppState>(out.database_path, out.app_folder);
  install_crash_report_hook(out.app_folder);
  return out;
}

}  // namespace app
