#pragma once
// Native open, save and message dialogs, as the dialog plugin asks for them. The desktop shows
// GTK dialogs; under the automation transport nobody is there to answer them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct OpenDialog {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::string default_path;
  std::vector<DialogFilter> filters;
};

struct SaveDialog {
  std::string title;
  std::string default_path;
  std::vector<DialogFilter> filters;
};

struct MessageDialog {
  enum class Kind { Info, Warning, Error };
  enum class Buttons { Ok, OkCancel, YesNo, Custom };
  std::string message;
  std::string title;
  Kind kind = Kind::Info;
  Buttons buttons = Buttons::Ok;
  std::string ok_label;      // Custom
  std::string cancel_label;  // Custom; empty: a single button
};

// Each method runs on the main thread and answers once through `done`, on the main thread,
// usually later (the dialogs do not block the event loop).
class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // The chosen paths, or none when the user cancelled.
  virtual void open(const std::string& window_label, const OpenDialog& request,
                    std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void save(const std::string& window_label, const SaveDialog& request,
                    std::function<void(std::optional<std::string>)> done) = 0;
  // True when the first button (Ok, Yes, the custom ok label) was chosen.
  virtual void message(const std::string& window_label, const MessageDialog& request,
                       std::function<void(bool)> done) = 0;
};

// Dialogs that something outside the program answers through the automation control endpoint
// (a test build provides one, see build_overrides.hpp).
class ScriptableDialogs : public DialogProvider {
 public:
  // One answer, or a list of answers used in order.
  virtual void push_answers(const core::json::Value& answers) = 0;
  // The requests so far: {"dialog":"open","window":"main","request":{...}}.
  virtual core::json::Value log() const = 0;
};

// The dialogs of a run without a user (the automation mode without a scripted provider): every
// dialog answers as cancelled.
std::unique_ptr<DialogProvider> make_unattended_dialogs();

}  // namespace shell
