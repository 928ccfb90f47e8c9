#pragma once
// A stand-in for the window shell in command tests: a temporary application folder, an optional
// registered state, recorded events, and invocations built from JSON text.
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/app_handle.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"

namespace testing_support {

class InlineExecutor final : public core::async::Executor {
 public:
  void post(std::function<void()> fn) override { fn(); }
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pelda-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class FakeApp final : public app::AppHandle {
 public:
  FakeApp() : folder_(dir_.path() / "com.peldatrova.app") { std::filesystem::create_directories(folder_); }

  core::Result<std::filesystem::path> app_local_data_dir() override { return folder_; }
  app::AppState* state() override { return state_.get(); }
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard g(mu_);
    events.emplace_back(std::string(event), core::json::parse(payload_json).value());
    event_texts.push_back(std::move(payload_json));
  }
  core::async::Executor& main_thread() override { return main_; }

  void manage_state() { state_ = std::make_unique<app::AppState>((folder_ / "pelda-trova.db").string(), folder_); }
  const std::filesystem::path& folder() const { return folder_; }

  // Calls a command and waits for its one reply; `found` tells whether the name was in the table.
  app::Reply call(const std::string& command, const std::string& args_json = "{}", bool* found = nullptr,
                  std::optional<std::string> window_label = std::string("main")) {
    auto args = core::json::parse(args_json);
    app::Invocation inv;
    inv.command = command;
    inv.payload = args.ok() ? std::move(args).value() : core::json::Value(args_json);
    return run(std::move(inv), found, std::move(window_label));
  }

  app::Reply run(app::Invocation inv, bool* found = nullptr,
                 std::optional<std::string> window_label = std::string("main")) {
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<app::Reply> reply;
      int count = 0;
    };
    auto slot = std::make_shared<Slot>();
    inv.app = this;
    if (window_label) inv.window = app::CallingWindow{*window_label};
    inv.respond = [slot](app::Reply r) {
      std::lock_guard g(slot->mu);
      ++slot->count;
      slot->reply = std::move(r);
      slot->cv.notify_all();
    };
    bool ok = app::invoke_handler(std::move(inv));
    if (found) *found = ok;
    if (!ok) return app::Reply::error_text("<not found>");
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->reply.has_value(); });
    return *slot->reply;
  }

  std::vector<std::pair<std::string, core::json::Value>> events;
  std::vector<std::string> event_texts;  // as sent, in key order

 private:
  TempDir dir_;
  std::filesystem::path folder_;
  std::unique_ptr<app::AppState> state_;
  InlineExecutor main_;
  std::mutex mu_;
};

}  // namespace testing_support
