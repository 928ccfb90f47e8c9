#pragma once
// Native open, save and message dialogs, as the dialog plugin asks for them. The desktop shows
// GTK dialogs; under the automation transport a scripted provider answers instead, so that tests
// decide what the "user" picks.
#include <deque>
#include <functional>
#include <mutex>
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

// The dialogs of the automation mode and of runs without windows: answers come, in order, from a
// queue filled through the automation control endpoint, and every request is recorded. An empty
// queue answers as a cancelled dialog. An answer for open is a path, a list of paths or null;
// for save a path or null; for message true or false. An answer of the wrong form cancels.
class ScriptedDialogs final : public DialogProvider {
 public:
  void push_answers(const core::json::Value& answers);
  // The requests so far: {"dialog":"open","window":"main","request":{...}}.
  core::json::Value log() const;

  void open(const std::string& window_label, const OpenDialog& request,
            std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void save(const std::string& window_label, const SaveDialog& request,
            std::function<void(std::optional<std::string>)> done) override;
  void message(const std::string& window_label, const MessageDialog& request, std::function<void(bool)> done) override;

 private:
  core::json::Value next(const std::string& kind, const std::string& label, core::json::Value request);

  mutable std::mutex mu_;
  std::deque<core::json::Value> answers_;
  core::json::Value log_ = core::json::Value::array();
};

}  // namespace shell
