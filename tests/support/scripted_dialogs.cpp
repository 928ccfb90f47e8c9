/*
 * Answers open, save and message dialogs from a queue of JSON answers. Each of the three calls
 * first goes through next, which logs the dialog kind, window label and a JSON form of the
 * request, then pops the oldest answer or yields null when none is queued. The call then turns
 * that answer into its callback's result. One mutex guards both queue and log, and next releases
 * it before the callback runs, so a callback may push answers or read the log.
 */
#include "support/scripted_dialogs.hpp"

namespace testing_support {

using core::json::Value;
using shell::DialogFilter;
using shell::MessageDialog;
using shell::OpenDialog;
using shell::SaveDialog;

namespace {

// Each filter becomes an object with name and extensions so the log shows what the dialog offered;
// an empty list gives an empty array.
Value filters_json(const std::vector<DialogFilter>& filters) {
  Value out = Value::array();
  for (const auto& f : filters) out.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

}  // namespace

void ScriptedDialogs::push_answers(const Value& answers) {
  std::lock_guard lock(mu_);
  if (answers.is_array()) {
    // An array is spread into one queued answer per element, so ["a", null] answers two dialogs; a
    // list of paths for one open dialog must therefore sit inside another array.
    for (const auto& a : answers) answers_.push_back(a);
  } else {
    answers_.push_back(answers);
  }
}

Value ScriptedDialogs::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

Value ScriptedDialogs::next(const std::string& kind, const std::string& label, Value request) {
  std::lock_guard lock(mu_);
  log_.push_back({{"dialog", kind}, {"window", label}, {"request", std::move(request)}});
  // The request is logged before the empty check, so dialogs cancelled by an empty queue still
  // show up in the log.
  if (answers_.empty()) return nullptr;
  Value a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

void ScriptedDialogs::open(const std::string& label, const OpenDialog& r,
                           std::function<void(std::optional<std::vector<std::string>>)> done) {
  Value a = next("open", label,
                 {{"title", r.title}, {"multiple", r.multiple}, {"directory", r.directory},
                  {"defaultPath", r.default_path}, {"filters", filters_json(r.filters)}});
  std::vector<std::string> paths;
  if (a.is_string()) {
    paths.push_back(a.get<std::string>());
  } else if (a.is_array()) {
    for (const auto& p : a) {
      // A single non-string element cancels the whole answer instead of being skipped.
      if (!p.is_string()) return done(std::nullopt);
      paths.push_back(p.get<std::string>());
    }
  } else {
    return done(std::nullopt);
  }
  done(std::move(paths));
}

void ScriptedDialogs::save(const std::string& label, const SaveDialog& r, std::function<void(std::optional<std::string>)> done) {
  Value a = next("save", label, {{"title", r.title}, {"defaultPath", r.default_path}, {"filters", filters_json(r.filters)}});
  if (a.is_string()) return done(a.get<std::string>());
  done(std::nullopt);
}

void ScriptedDialogs::message(const std::string& label, const MessageDialog& r, std::function<void(bool)> done) {
  static const char* kinds[] = {"info", "warning", "error"};
  static const char* buttons[] = {"ok", "ok_cancel", "yes_no", "custom"};
  Value a = next("message", label,
                 {{"message", r.message}, {"title", r.title}, {"kind", kinds[static_cast<int>(r.kind)]},
                  {"buttons", buttons[static_cast<int>(r.buttons)]}, {"okLabel", r.ok_label},
                  {"cancelLabel", r.cancel_label}});
  // Only a boolean true confirms; false, null, strings and other forms all give false.
  done(a.is_boolean() && a.get<bool>());
}

}  // namespace testing_support
