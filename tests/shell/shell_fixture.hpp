/*
 * RecordingEndpoint stores each message the router sends to a page, parsed as JSON, and wakes any
 * waiting thread. FakeHost answers window and monitor queries with fixed facts and logs every
 * window action in `calls`. ShellFixture connects the fake app, router, file scope, scripted
 * dialogs and host through ShellServices, then registers the plugins. call() sends one invoke
 * through the router and polls the page's messages for the reply with the same id. outcome() turns
 * a reply into one string so tests can compare it.
 */
#pragma once
// A running router without windows: pages are recording endpoints, dialogs are scripted and the
// window operations are recorded.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/dispatcher.hpp"
#include "shell/config.hpp"
#include "shell/dialogs.hpp"
#include "support/scripted_dialogs.hpp"
#include "shell/pack/asset_pack.hpp"
#include "shell/plugins.hpp"
#include "shell/router.hpp"
#include "shell/scope.hpp"
#include "shell/services.hpp"
#include "support/fake_app.hpp"
#include "support/memory_asset_table.hpp"

namespace testing_support {

class RecordingEndpoint final : public shell::Endpoint {
 public:
  using Endpoint::Endpoint;

  // Waits until at least `n` messages arrived; false on time-out.
  bool wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // The predicate protects against spurious wake-ups, and it returns true at once if `n`
    // messages had already arrived before the call.
    return cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
  }
  std::vector<core::json::Value> messages() {
    std::lock_guard lock(mu_);
    // Returns a copy, so callers can loop over it without holding mu_ while send_to_page appends
    // from another thread.
    return messages_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return messages_.size();
  }

 protected:
  void send_to_page(std::string message) override {
    auto v = core::json::parse(message);
    std::lock_guard lock(mu_);
    // Text that is not JSON is kept as a string with a "<not JSON> " prefix, so the message count
    // and order still match what was sent.
    messages_.push_back(v ? *v : core::json::Value("<not JSON> " + message));
    // notify_all, because several waiters may be waiting for different counts.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::json::Value> messages_;
};

class FakeHost final : public shell::WindowHost {
 public:
  core::Result<std::string> title(const std::string& label) override { return "title of " + label; }
  core::Status set_title(const std::string& label, const std::string& t) override { return log("set_title " + label + " " + t); }
  core::Status request_close(const std::string& label) override { return log("close " + label); }
  core::Status destroy(const std::string& label) override { return log("destroy " + label); }
  core::Status toggle_maximize(const std::string& label) override { return log("maximize " + label); }
  core::Status print(const std::string& label) override { return log("print " + label); }
  void request_restart() override { (void)log("restart"); }
  core::Result<shell::WindowFacts> facts(const std::string& label) override {
    // The label "settings" gives an error, which supplies a missing-window case; every other label
    // gets the same geometry.
    if (label == "settings") return core::err("window not found: " + label);
    shell::WindowFacts f;
    f.outer = {10, 20, 1044, 846};
    f.inner = {20, 98, 1024, 768};
    f.webview = {10, 78, 1024, 768};
    f.visible = f.focused = true;
    f.dark = label == "tool-json";
    // The window reports the first monitor, while primary_monitor_facts returns the last one, so
    // the two answers differ.
    f.monitor = monitors().front();
    return f;
  }
  std::vector<shell::MonitorFacts> monitors() override {
    return {{"left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}, {std::nullopt, {1920, 0, 2560, 1440}, {1920, 0, 2560, 1440}, 2}};
  }
  std::optional<shell::MonitorFacts> primary_monitor_facts() override { return monitors().back(); }
  std::optional<std::pair<int64_t, int64_t>> cursor_position() override { return std::pair<int64_t, int64_t>{5, 6}; }
  std::vector<std::string> window_labels() override { return {"main", "tool-json"}; }
  // One entry per window action, in call order, shaped as "verb label [text]"; request_restart
  // adds "restart".
  std::vector<std::string> calls;

 private:
  core::Status log(std::string s) {
    calls.push_back(std::move(s));
    return {};
  }
};

// Members are built in declaration order. context comes before router, which reads
// context.authority. services takes app, router, scope, dialogs, host and context, so all of them
// are declared above it.
struct ShellFixture {
  FakeApp app;
  testing_support::MemoryTable pages{{}};
  shell::ApplicationContext context = shell::build_application_context(pages.table());
  shell::Router router{app, context.authority, app::invoke_handler};
  shell::FsScope scope;
  testing_support::ScriptedDialogs dialogs;
  FakeHost host;
  shell::ShellServices services{app, router, scope, dialogs, host, context};

  ShellFixture() {
    // The router holds a pointer to the member services, and that pointer stays valid as long as
    // the fixture lives.
    router.set_services(&services);
    for (auto& p : shell::core_plugins()) router.add_plugin(std::move(p));
    for (auto p : {shell::dialog_plugin(), shell::fs_plugin(), shell::process_plugin(), shell::opener_plugin(),
                   shell::updater_plugin("", "")}) {
      router.add_plugin(std::move(p));
    }
  }

  std::shared_ptr<RecordingEndpoint> page(const std::string& label) {
    // Each page is a new endpoint with its own message list; call() hands it straight to
    // handle_message.
    return std::make_shared<RecordingEndpoint>(label);
  }

  // Sends one invoke and waits for its reply: {"ok":..., "value"|"error":...}.
  core::json::Value call(const std::shared_ptr<RecordingEndpoint>& page, const std::string& cmd,
                         core::json::Value args = core::json::Value::object()) {
    // Ids start at 1 and rise for the whole fixture, so a reply left from an earlier call on the
    // same page can never match.
    const uint64_t id = next_id++;
    core::json::Value msg = {{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
    auto accepted = router.handle_message(page, msg);
    // A message the router refuses before dispatch has no reply; it is reported as {"refused":
    // text}, which outcome() shows as "<refused: ...>".
    if (!accepted) return {{"refused", accepted.error()}};
    // Up to 200 rounds of at most 50 ms each, about 10 seconds. Each round rescans every message,
    // because the reply may arrive between the scan and the wait.
    for (int tries = 0; tries < 200; ++tries) {
      for (const auto& m : page->messages()) {
        if (m.value("type", "") == "reply" && m.value("id", uint64_t{0}) == id) return m;
      }
      // Waiting for one more message than is already there returns on the next arrival or after 50
      // ms.
      page->wait_for(page->count() + 1, std::chrono::milliseconds(50));
    }
    return {{"timeout", cmd}};
  }

  uint64_t next_id = 1;
};

// The reply's error text, or "<ok: VALUE>".
inline std::string outcome(const core::json::Value& reply) {
  // The checks run in order: refused, then ok with its value, then a string error, and otherwise
  // the whole reply as JSON text.
  if (reply.contains("refused")) return "<refused: " + reply["refused"].get<std::string>() + ">";
  if (reply.value("ok", false)) return "<ok: " + core::json::to_text(reply["value"]) + ">";
  if (reply.contains("error") && reply["error"].is_string()) return reply["error"].get<std::string>();
  return core::json::to_text(reply);
}

}  // namespace testing_support
