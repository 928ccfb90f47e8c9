/*
 * Keeps one process-wide panic hook behind a mutex and routes every reported failure through it.
 * panic and fatal both build a PanicInfo from the message and the caller's location and report it
 * through the hook; panic then throws a Panic, and fatal ends the process with status 101.
 * run_guarded catches whatever escapes a task and reports it only when it is not a Panic, since a
 * Panic was reported when it was raised.
 */
#include "core/panic.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace core {

namespace {

// The line is built whole and written with one write call, and the call's result is ignored.
void default_hook(const PanicInfo& info) {
  std::string line = "panic at " + info.file + ":" + std::to_string(info.line) + ": " +
                     info.message.value_or("failure without a message") + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}

PanicInfo make_info(std::string message, const SourceLocation& loc) {
  return PanicInfo{std::move(message), loc.file, loc.line};
}

}  // namespace

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  // The slot is refilled with the default hook right after the move, so a take leaves the default
  // hook in place.
  PanicHook previous = std::move(hook_slot());
  hook_slot() = default_hook;
  return previous;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void report_panic(const PanicInfo& info) {
  // The hook is copied under the lock and called after it is released, so a hook that sets or
  // takes the hook itself does not block on this non-recursive mutex.
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(info);
}

Panic::Panic(PanicInfo info) : info_(std::move(info)) {}

const char* Panic::what() const noexcept { return info_.message ? info_.message->c_str() : "panic"; }

void panic(std::string message, SourceLocation loc) {
  PanicInfo info = make_info(std::move(message), loc);
  report_panic(info);
  throw Panic(std::move(info));
}

void fatal(std::string message, SourceLocation loc) {
  report_panic(make_info(std::move(message), loc));
  std::_Exit(101);
}

std::optional<PanicInfo> run_guarded(const std::function<void()>& f) {
  try {
    f();
    return std::nullopt;
  } catch (const Panic& p) {
    return p.info();
  } catch (const std::exception& e) {
    PanicInfo info{std::string(e.what()), "<unknown>", 0};
    report_panic(info);
    return info;
  } catch (...) {
    PanicInfo info{std::nullopt, "<unknown>", 0};
    report_panic(info);
    return info;
  }
}

}  // namespace core
