/*
 * Runs the application's set-up and its run events. setup_app creates the private application
 * folder, prepares the main window if it exists, restores the system proxy, picks the database
 * path (copying a database found in the parent folder once, when needed), hands a new AppState to
 * `manage` and installs the crash hook, in that order. on_run_event restores the proxy on exit;
 * when the SSH or network window is destroyed, it starts background work that closes that window's
 * sessions or stops the capture, and does not wait for that work.
 */
#include "app/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <cstdio>

#include "app/crash_report.hpp"
#include "app/icons.hpp"
#include "app/later_hooks.hpp"
#include "app/window_shell.hpp"
#include "core/async/runtime.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/system.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Copies `from` to `to` through a temporary file beside `to`, so that a half-copied database is
// never taken for the real one.
void copy_through_temporary(const fs::path& from, const fs::path& to) {
  // If the source cannot be opened, nothing is done and the target stays missing.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  // The name is the database file name, ".tmp" and six random characters, for example
  // "pelda-trova.db.tmpAb12Cd". O_EXCL refuses a name that already exists, and in that case the
  // copy is skipped.
  fs::path tmp = to.parent_path() / (std::string(kDatabaseFile) + ".tmp" + core::random_alnum(6));
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return;
  }
  bool ok = true;
  // A 64 KiB buffer (1 << 16 = 65536 bytes).
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // A read interrupted by a signal is retried; any other read error abandons the copy.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // Loops until the whole chunk is written, because write may accept fewer bytes than asked. A
    // write that returns 0 counts as a failure, so the loop cannot spin forever.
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
  // The data is flushed to disk before the rename, so the real name never points at data that has
  // not reached the disk.
  ok = ok && ::fsync(out) == 0;
  ::close(out);
  ::close(in);
  // rename replaces the target in one step. If any step failed, the temporary file is removed and
  // the target is left as it was.
  if (!ok || ::rename(tmp.c_str(), to.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

std::string choose_database_path(const fs::path& app_folder, const char* env_value) {
  // A set value that is valid UTF-8 is returned unchanged; anything else falls through to the
  // folder's file.
  if (env_value && core::text::is_valid_utf8(env_value)) return env_value;
  fs::path target = app_folder / kDatabaseFile;
  struct stat st {};
  // The file in the parent folder is copied only when stat on the target fails.
  if (::stat(target.c_str(), &st) != 0) {
    fs::path legacy = app_folder.parent_path() / kDatabaseFile;
    if (::stat(legacy.c_str(), &st) == 0) copy_through_temporary(legacy, target);
  }
  // Non-UTF-8 parts of the path are replaced, so the result is always valid UTF-8.
  return core::text::utf8_lossy(target.string());
}

core::Status setup_app(AppHandle& app, const std::function<void(std::unique_ptr<AppState>)>& manage) {
  auto folder = app.app_local_data_dir();
  // Without a data folder that can be found and created, set-up fails and the process stops.
  if (!folder) return core::err(folder.error());
  if (auto made = platform::create_private_dir(*folder); !made) return core::err(made.error());

  WindowShell& windows = app.windows();
  // A failed icon fails set-up. A failed web view or backdrop is only logged.
  if (windows.exists("main")) {
    if (auto icon = windows.set_icon("main", icons::window_icon_png()); !icon) return core::err(icon.error());
    if (auto s = windows.configure_webview("main"); !s) print_line("failed to configure main WebView: " + s.error());
    // The same build test (above 21999) decides glass for the tool windows.
    if (auto build = platform::windows_build_number(); build && *build > 21999) {
      if (auto s = windows.apply_backdrop("main"); !s) print_line("failed to apply window acrylic: " + s.error());
    }
  }

  // The proxy is restored at start as well as on exit; a failure is only logged.
  if (auto s = later::restore_system_proxy(app); !s) print_line("failed to recover Windows system proxy: " + s.error());

  std::string database_path = choose_database_path(*folder, std::getenv("PELDA_DB_PATH"));
  // The state is created only after the database path is chosen; its constructor opens the store
  // and stops the process if it cannot.
  manage(std::make_unique<AppState>(database_path, *folder, app.credential_store()));
  install_crash_report_hook(*folder);
  return {};
}

namespace {

core::async::Task<void> stop_capture_on_window_close(AppState& state) {
  if (auto s = co_await later::stop_capture(state); !s) {
    print_line("failed to stop capture after its window closed: " + s.error());
  }
}

}  // namespace

void on_run_event(AppHandle& app, const RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::Exit:
      if (auto s = later::restore_system_proxy(app); !s) print_line("failed to restore Windows system proxy: " + s.error());
      return;
    case RunEvent::Kind::WindowDestroyed:
      if (event.label == "tool-ssh") {
        AppState* state = app.state();
        if (!state) return;
        // Synchronously, so that a command from a new SSH window already gets a new owner id.
        auto owner = state->owner_id_of_window("tool-ssh");
        // Spawned on the shared runtime and not awaited, so the main thread never waits for the
        // sessions to close. A window that never got an owner id starts nothing.
        if (owner) core::async::shared_runtime().spawn(later::close_ssh_window_sessions(*state, std::move(*owner)));
      } else if (event.label == "tool-network") {
        // Stopping the capture runs in the background; a failure is only logged.
        if (AppState* state = app.state()) core::async::shared_runtime().spawn(stop_capture_on_window_close(*state));
      }
      return;
  }
}

}  // namespace app
