#pragma once
// Failures of broken invariants. A panic runs the process-wide hook on the failing thread, then
// unwinds to the nearest task boundary (`run_guarded`), which ends that task only. `fatal` runs the
// hook and stops the process.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace core {

// Where a failure was raised: the source file as recorded at build time and the line.
struct SourceLocation {
  const char* file;
  uint32_t line;
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE()) {
    return {file, line};
  }
};

struct PanicInfo {
  std::optional<std::string> message;  // none when the failure carried no text
  std::string file;
  uint32_t line = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook in place, replaced by the default hook (which prints the failure to standard error).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
// Calls the current hook.
void report_panic(const PanicInfo& info);

class Panic : public std::exception {
 public:
  explicit Panic(PanicInfo info);
  const PanicInfo& info() const { return info_; }
  const char* what() const noexcept override;

 private:
  PanicInfo info_;
};

[[noreturn]] void panic(std::string message, SourceLocation loc = SourceLocation::current());
[[noreturn]] void fatal(std::string message, SourceLocation loc = SourceLocation::current());

// A task boundary: runs `f`; a panic or any other failure escaping it is reported (a panic was
// already reported when it was raised) and stops here. Returns the failure, or none.
std::optional<PanicInfo> run_guarded(const std::function<void()>& f);

}  // namespace core
