#pragma once
// Dialogs answered by the test: answers come, in order, from a queue the test fills (directly or
// through the automation control endpoint), and every request is recorded. An empty queue answers
// as a cancelled dialog. An answer for open is a path, a list of paths or null; for save a path or
// null; for message true or false. An answer of the wrong form cancels.
#include <deque>
#include <memory>
#include <mutex>

#include "shell/dialogs.hpp"

namespace testing_support {

class ScriptedDialogs final : public shell::ScriptableDialogs {
 public:
  void push_answers(const core::json::Value& answers) override;
  core::json::Value log() const override;

  void open(const std::string& window_label, const shell::OpenDialog& request,
            std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void save(const std::string& window_label, const shell::SaveDialog& request,
            std::function<void(std::optional<std::string>)> done) override;
  void message(const std::string& window_label, const shell::MessageDialog& request,
               std::function<void(bool)> done) override;

 private:
  core::json::Value next(const std::string& kind, const std::string& label, core::json::Value request);

  mutable std::mutex mu_;
  std::deque<core::json::Value> answers_;
  core::json::Value log_ = core::json::Value::array();
};

}  // namespace testing_support
