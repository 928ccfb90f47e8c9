/*
 * Implements the application handle that command tests pass to the dispatcher. Window, file-scope
 * and main-thread services are backed by in-memory fakes, and outward effects (events, opened
 * URIs, revealed paths) are appended to public vectors for tests to inspect. run() attaches a
 * reply callback to an invocation, starts its handler and blocks until a reply arrives. Because
 * the main-thread executor runs jobs at once by default, handlers that post to the main thread
 * finish inside that call. manage_state must be called before state() returns anything other than
 * null.
 */
#pragma once
// A stand-in for the window shell in command tests: a temporary application folder, an optional
// registered state, recorded events, and invocations built from JSON text.
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <optional>
#include <filesystem>
#include <mutex>
#include <vector>

#include <set>

#include "app/app_handle.hpp"
#include "app/dispatcher.hpp"
#include "app/file_scope.hpp"
#include "app/state.hpp"
#include "app/window_shell.hpp"
#include "platform/store.hpp"
#include "support/memory_credentials.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

// Runs each job at once on the posting thread, so no event loop is needed and the job has finished
// by the time post returns.
class InlineExecutor final : public core::async::Executor {
 public:
  void post(std::function<void()> fn) override { fn(); }
};

// Windows that exist only as records of what was asked of them. Calls are logged as
// "op label" lines; `fail` makes the named operation fail with its text.
class FakeWindows final : public app::WindowShell {
 public:
  // What was applied to one window. It is created by a successful create and changed only by the
  // operations that succeed.
  struct Record {
    app::NewWindow spec;
    bool dark = false;
    uint32_t caption = 0, text = 0;
    std::string app_id;
    size_t icon_bytes = 0;
  };

  bool exists(const std::string& label) override { return windows.count(label) > 0; }
  core::Status show(const std::string& l) override { return op("show", l); }
  core::Status unminimize(const std::string& l) override { return op("unminimize", l); }
  core::Status set_focus(const std::string& l) override { return op("focus", l); }
  std::optional<app::MonitorInfo> monitor_of(const std::string& l) override {
    return exists(l) ? main_monitor : std::nullopt;
  }
  std::optional<app::MonitorInfo> primary_monitor() override { return primary; }
  core::Status create(const app::NewWindow& spec, std::string_view icon) override {
    if (auto s = op("create", spec.label); !s) return s;
    windows[spec.label].spec = spec;
    windows[spec.label].icon_bytes = icon.size();
    return {};
  }
  core::Status configure_webview(const std::string& l) override { return op("configure", l); }
  core::Status apply_backdrop(const std::string& l) override { return op("backdrop", l); }
  core::Status set_icon(const std::string& l, std::string_view png) override {
    if (auto s = op("icon", l); !s) return s;
    windows[l].icon_bytes = png.size();
    return {};
  }
  core::Status set_app_identity(const std::string& l, std::string_view id) override {
    if (auto s = op("identity", l); !s) return s;
    windows[l].app_id = std::string(id);
    return {};
  }
  core::Status set_dark(const std::string& l, bool dark) override {
    if (auto s = op("dark", l); !s) return s;
    windows[l].dark = dark;
    return {};
  }
  core::Status set_caption_colors(const std::string& l, uint32_t caption, uint32_t text) override {
    if (auto s = op("caption", l); !s) return s;
    windows[l].caption = caption;
    windows[l].text = text;
    return {};
  }

  std::map<std::string, Record> windows;
  std::vector<std::string> calls;
  std::map<std::string, std::string> fail;  // operation -> error text
  std::optional<app::MonitorInfo> main_monitor;
  std::optional<app::MonitorInfo> primary;

 private:
  // Every call is logged first, even if it then fails. Any operation other than create fails on an
  // unknown label. After that, an entry in `fail` makes it fail: with fail["show"] = "busy",
  // show("main") logs "show main" and returns the error "busy".
  core::Status op(const std::string& name, const std::string& label) {
    std::lock_guard g(mu_);
    calls.push_back(name + " " + label);
    if (name != "create" && !windows.count(label)) return core::err("window not found: " + label);
    if (auto it = fail.find(name); it != fail.end()) return core::err(it->second);
    return {};
  }
  std::mutex mu_;
};

// A scope that holds exact paths only.
class FakeScope final : public app::FileScope {
 public:
  bool is_allowed(const std::filesystem::path& p) const override {
    std::lock_guard g(mu_);
    // Only the exact path string matches, so allowing "/a" does not allow "/a/b".
    return paths_.count(p.string()) > 0;
  }
  core::Status allow_file(const std::filesystem::path& p) override {
    std::lock_guard g(mu_);
    paths_.insert(p.string());
    return {};
  }
  // The recursive flag is ignored. A directory is held as a single exact path, just like a file.
  core::Status allow_directory(const std::filesystem::path& p, bool) override { return allow_file(p); }

 private:
  mutable std::mutex mu_;
  std::set<std::string> paths_;
};

class FakeApp final : public app::AppHandle {
 public:
  // dir_ is declared before folder_, so the temporary directory exists before folder_ is built
  // from its path.
  FakeApp() : folder_(dir_.path() / "com.peldatrova.app") { std::filesystem::create_directories(folder_); }

  core::Result<std::filesystem::path> app_local_data_dir() override { return folder_; }
  app::AppState* state() override { return state_.get(); }
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard g(mu_);
    // Each event is kept both parsed and as the exact text sent, so tests can compare values or
    // key order.
    events.emplace_back(std::string(event), core::json::parse(payload_json).value());
    event_texts.push_back(std::move(payload_json));
  }
  core::async::Executor& main_thread() override { return *main_thread_; }
  app::WindowShell& windows() override { return windows_; }
  app::FileScope& fs_scope() override { return scope_; }
  core::Status open_uri(std::string_view uri) override {
    // The URI is recorded even when the call is made to fail through open_uri_error.
    opened.emplace_back(uri);
    if (open_uri_error) return core::err(*open_uri_error);
    return {};
  }
  core::Status reveal_path(const std::filesystem::path& path) override {
    revealed.push_back(path.string());
    return {};
  }
  void choose_local_paths(bool directory,
                          std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // Without a bound `dialogs`, the choice is answered at once as cancelled.
    if (dialogs) return dialogs(directory, std::move(done));
    done(std::nullopt);
  }
  platform::store::Backend& store_backend() override {
    return store ? *store : platform::store::system_backend();
  }
  platform::CredentialStore& credential_store() override { return store_override ? *store_override : credentials; }
  FakeWindows& fake_windows() { return windows_; }
  // Jobs for the main thread run where they are posted unless a test sets its own executor.
  void set_main_thread(core::async::Executor* ex) { main_thread_ = ex ? ex : &main_; }

  void manage_state() {
    // Uses credential_store(), so `store_override` must be set before this call to take effect.
    // The database lives in the temporary folder.
    state_ = std::make_unique<app::AppState>((folder_ / "pelda-trova.db").string(), folder_, credential_store());
  }
  const std::filesystem::path& folder() const { return folder_; }

  // Calls a command and waits for its one reply; `found` tells whether the name was in the table.
  app::Reply call(const std::string& command, const std::string& args_json = "{}", bool* found = nullptr,
                  std::optional<std::string> window_label = std::string("main")) {
    auto args = core::json::parse(args_json);
    app::Invocation inv;
    inv.command = command;
    // Text that is not valid JSON is passed on as a JSON string holding that text. This lets tests
    // feed handlers a payload of the wrong type.
    inv.payload = args.ok() ? std::move(args).value() : core::json::Value(args_json);
    return run(std::move(inv), found, std::move(window_label));
  }

  // Returns an error reply "<not found>" without waiting when no handler has the command's name. A
  // nullopt label leaves the invocation without a calling window.
  app::Reply run(app::Invocation inv, bool* found = nullptr,
                 std::optional<std::string> window_label = std::string("main")) {
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<app::Reply> reply;
      int count = 0;
    };
    // The slot is shared with the respond callback, so it stays valid wherever the handler keeps
    // that callback.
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
    // Waits without a time limit until the first reply. If several replies arrive before the
    // wake-up, the latest one stored is returned, and `count` records how many came.
    slot->cv.wait(lock, [&] { return slot->reply.has_value(); });
    return *slot->reply;
  }

  std::vector<std::pair<std::string, core::json::Value>> events;
  std::vector<std::string> event_texts;  // as sent, in key order
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
  std::optional<std::string> open_uri_error;
  // Answers choose_local_paths (a test binds scripted dialogs here); unset: cancelled.
  std::function<void(bool, std::function<void(std::optional<std::vector<std::string>>)>)> dialogs;
  platform::store::Backend* store = nullptr;
  MemoryCredentialStore credentials;  // never the keyring of whoever runs the tests
  // Not owned.
  platform::CredentialStore* store_override = nullptr;  // a test's own store, set before manage_state

 private:
  TempDir dir_;
  std::filesystem::path folder_;
  std::unique_ptr<app::AppState> state_;
  InlineExecutor main_;
  // Points at main_ unless a test supplies its own executor through set_main_thread.
  core::async::Executor* main_thread_ = &main_;
  FakeWindows windows_;
  FakeScope scope_;
  std::mutex mu_;
};

}  // namespace testing_support
