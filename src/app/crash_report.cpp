/*
 * Records a fatal failure as a small JSON file in the application folder and lets the page read
 * and remove it. The hook set by install_crash_report_hook calls write_crash_report, which builds
 * the text with crash_report_text and writes only when no valid report is already there. So the
 * first failure stays until clear_crash_report deletes the file. is_valid_crash_report is the
 * shape test shared by the writer and by pending_crash_report.
 */
#include "app/crash_report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/app_handle.hpp"
#include "core/atomic_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace app {

namespace fs = std::filesystem;
using core::json::Value;

// Valid means an object with a string "kind": "panic" passes alone, "crash" also needs a non-empty
// string "location", and any other kind fails.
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
  if (auto existing = core::read_regular_file(path, kMaxCrashReportBytes, core::LastLink::Refuse)) {
    auto v = core::json::parse(*existing);
    if (v.ok() && is_valid_crash_report(*v)) return;  // the first failure since the user looked stays
  }
  (void)core::write_owned_file(path, text, 0600);
}

void install_crash_report_hook(fs::path app_folder) {
  core::PanicHook previous = core::take_panic_hook();
  core::set_panic_hook([folder = std::move(app_folder), previous = std::move(previous)](const core::PanicInfo& info) {
    // The report is written before the earlier hook runs, so it is on disk even if that hook never
    // returns.
    write_crash_report(folder, info);
    if (previous) previous(info);
  });
}

core::Result<Value> pending_crash_report(AppHandle& app) {
  auto folder = app.app_local_data_dir();
  if (!folder) return core::err(folder.error());
  fs::path path = *folder / kCrashReportFile;
  struct stat st {};
  // Any lstat failure counts as no report and answers null, not an error.
  if (::lstat(path.c_str(), &st) != 0) return Value(nullptr);
  auto bytes = core::read_regular_file(path, kMaxCrashReportBytes, core::LastLink::Refuse);
  if (!bytes) return core::err(bytes.error());
  if (!core::text::is_valid_utf8(*bytes)) return core::err("stream did not contain valid UTF-8");
  auto v = core::json::parse(*bytes);
  if (!v) return core::err(v.error());
  // A file that parses but has the wrong shape reads as null, like a missing one.
  if (!is_valid_crash_report(*v)) return Value(nullptr);
  return std::move(v).value();
}

core::Status clear_crash_report(AppHandle& app) {
  auto folder = app.app_local_data_dir();
  if (!folder) return core::err(folder.error());
  fs::path path = *folder / kCrashReportFile;
  struct stat st {};
  // A missing file is success; unlink then removes the entry itself and does not follow a link.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) return core::err(core::text::os_error(errno));
  return {};
}

}  // namespace app
