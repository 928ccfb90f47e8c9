#include "app/crash_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/app_handle.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace app {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// Reads a whole file; nullopt with errno kept when it cannot.
std::optional<std::string> read_all(const fs::path& p, int& error) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

bool is_valid_crash_report(const Value& v) {
  if (!v.is_object()) return false;
  auto kind = v.find("kind");
  if (kind == v.end() || !kind->is_string()) return false;
  const auto& k = kind->get_ref<const std::string&>();
  if (k == kPanicKind) return true;
  if (k != "crash") return false;
  auto loc = v.find("location");
  return loc != v.end() && loc->is_string() && !loc->get_ref<const std::string&>().empty();
}

std::string crash_report_text(const core::PanicInfo& failure) {
  Value report = Value::object();  // written with its keys in byte order
  report["app_version"] = kAppVersion;
  report["at"] = core::format_rfc3339(core::DateTime::now(), core::UtcSuffix::Numeric);
  report["kind"] = kPanicKind;
  report["location"] = failure.file + ":" + std::to_string(failure.line);
  report["platform"] = kPlatform;
  report["reason"] = failure.message ? *failure.message : std::string(kFallbackReason);
  return core::json::to_text(report);
}

void write_crash_report(const fs::path& app_folder, const core::PanicInfo& failure) {
  std::string text = crash_report_text(failure);
  fs::path path = app_folder / kCrashReportFile;
  int error = 0;
  if (auto existing = read_all(path, error)) {
    auto v = core::json::parse(*existing);
    if (v.ok() && is_valid_crash_report(*v)) return;  // the first failure since the user looked stays
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void install_crash_report_hook(fs::path app_folder) {
  core::PanicHook previous = core::take_panic_hook();
  core::set_panic_hook([folder = std::move(app_folder), previous = std::move(previous)](const core::PanicInfo& info) {
    write_crash_report(folder, info);
    if (previous) previous(info);
  });
}

core::Result<Value> pending_crash_report(AppHandle& app) {
  auto folder = app.app_local_data_dir();
  if (!folder) return core::err(folder.error());
  fs::path path = *folder / kCrashReportFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Value(nullptr);
  int error = 0;
  auto bytes = read_all(path, error);
  if (!bytes) return core::err(core::text::os_error(error));
  if (!core::text::is_valid_utf8(*bytes)) return core::err("stream did not contain valid UTF-8");
  auto v = core::json::parse(*bytes);
  if (!v) return core::err(v.error());
  if (!is_valid_crash_report(*v)) return Value(nullptr);
  return std::move(v).value();
}

core::Status clear_crash_report(AppHandle& app) {
  auto folder = app.app_local_data_dir();
  if (!folder) return core::err(folder.error());
  fs::path path = *folder / kCrashReportFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) return core::err(core::text::os_error(errno));
  return {};
}

}  // namespace app
