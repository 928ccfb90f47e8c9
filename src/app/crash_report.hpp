#pragma once
// The report of the last fatal failure, kept in crash-report.json in the application folder until
// the user deals with it.
#include <filesystem>
#include <string_view>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/panic.hpp"
#include "core/version.hpp"

namespace app {

using core::kAppVersion;
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kPanicKind = "panic";
inline constexpr std::string_view kFallbackReason = "failure without a text message";
inline constexpr std::string_view kCrashReportFile = "crash-report.json";
// A report is a few hundred bytes; anything far larger is not one of ours.
inline constexpr size_t kMaxCrashReportBytes = 4 * core::kMiB;

bool is_valid_crash_report(const core::json::Value& v);
// The compact report text for one failure, at the current time.
std::string crash_report_text(const core::PanicInfo& failure);
// Records the failure unless a valid report is already waiting; never fails.
void write_crash_report(const std::filesystem::path& app_folder, const core::PanicInfo& failure);
// Installs the hook that records each failure and then calls the hook that was in place.
void install_crash_report_hook(std::filesystem::path app_folder);

class AppHandle;
// The two commands' bodies: the report (or null), and its removal.
core::Result<core::json::Value> pending_crash_report(AppHandle& app);
core::Status clear_crash_report(AppHandle& app);

}  // namespace app
