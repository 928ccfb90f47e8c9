#pragma once
// One call of a command from a page, as the window shell hands it to the dispatcher.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/json.hpp"

namespace app {

class AppHandle;

// A per-call channel back to the page. Messages are JSON texts; false once the page is gone.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(std::string json_text) = 0;
  // Ends the channel after the messages sent so far.
  virtual void close() = 0;
};

// The window that holds the calling web view.
struct CallingWindow {
  std::string label;
};

// The one answer of an invocation: a JSON text, as success value or as error value.
struct Reply {
  bool ok = true;
  std::string json;

  static Reply success(std::string json_text) { return {true, std::move(json_text)}; }
  static Reply success_value(const core::json::Value& v) { return {true, core::json::to_text(v)}; }
  static Reply null() { return {true, "null"}; }
  static Reply error_text(std::string_view message) { return {false, core::json::to_text(message)}; }
  static Reply error_value(const core::json::Value& v) { return {false, core::json::to_text(v)}; }
};

struct Invocation {
  std::string command;
  // The argument object, or a raw byte payload (which no command accepts).
  std::variant<core::json::Value, std::string> payload = core::json::Value::object();
  AppHandle* app = nullptr;
  // None when the calling web view is not the whole content of a window.
  std::optional<CallingWindow> window;
  // Makes the channel the page referenced with {"__channel": id}; nullptr when it cannot.
  std::function<std::shared_ptr<Channel>(uint32_t id)> make_channel;
  // Called exactly once.
  std::function<void(Reply)> respond;
};

// The window shell's answer to a name outside the command table.
std::string command_not_found_text(std::string_view name);
// The answer of a call whose command failed at its task boundary (the failure was reported).
std::string command_failed_text(std::string_view name);

}  // namespace app
