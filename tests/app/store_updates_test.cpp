#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "app/store_updates.hpp"
#include "core/async/oneshot.hpp"
#include "platform/store.hpp"
#include "support/fake_app.hpp"

namespace ps = platform::store;
using testing_support::FakeApp;

namespace {

thread_local bool t_on_main = false;

// The main thread of these tests: jobs run where posted, marked as main-thread work; or dropped.
class MarkingExecutor final : public core::async::Executor {
 public:
  bool drop = false;
  void post(std::function<void()> fn) override {
    if (drop) return;
    t_on_main = true;
    fn();
    t_on_main = false;
  }
};

class RecordingChannel final : public app::Channel {
 public:
  bool send(std::string json) override {
    std::lock_guard g(mu);
    messages.push_back(std::move(json));
    return true;
  }
  void close() override {}
  std::mutex mu;
  std::vector<std::string> messages;
};

// A store whose answers the test sets; it records what was asked and where.
struct FakeStore final : ps::Backend {
  bool packaged = true;
  uint32_t updates = 2;
  int32_t state = ps::Completed;
  std::optional<ps::Failure> context_fails, query_fails, wait_fails, install_fails, result_fails;
  std::optional<std::vector<std::optional<int32_t>>> queue = std::vector<std::optional<int32_t>>{};
  std::vector<ps::Progress> reports;
  std::shared_ptr<core::async::OneShotReceiver<core::async::Unit>> gate;  // holds the query until sent
  std::vector<std::string> log;
  std::mutex mu;

  void note(std::string s) {
    std::lock_guard g(mu);
    log.push_back(std::move(s) + (t_on_main ? " (main)" : ""));
  }

  struct List final : ps::UpdateList {
    uint32_t n;
    explicit List(uint32_t n) : n(n) {}
    ps::Result<uint32_t> size() override { return n; }
    ps::Result<ps::Update> at(uint32_t) override { return ps::Update{}; }
  };
  struct Query final : ps::QueryOperation {
    FakeStore& s;
    explicit Query(FakeStore& s) : s(s) {}
    core::async::Task<ps::Result<std::shared_ptr<ps::UpdateList>>> wait() override {
      if (s.gate) co_await *s.gate;
      if (s.wait_fails) co_return core::Err{*s.wait_fails};
      co_return std::shared_ptr<ps::UpdateList>(std::make_shared<List>(s.updates));
    }
  };
  struct Item final : ps::QueueItem {
    std::optional<int32_t> e;
    explicit Item(std::optional<int32_t> e) : e(e) {}
    ps::Result<int32_t> extended_error() override {
      if (!e) return core::Err{ps::Failure::system(0x80004005)};
      return *e;
    }
  };
  struct Result final : ps::InstallResult {
    FakeStore& s;
    explicit Result(FakeStore& s) : s(s) {}
    ps::Result<int32_t> overall_state() override { return s.state; }
    ps::Result<std::vector<std::shared_ptr<ps::QueueItem>>> queue_items() override {
      if (!s.queue) return core::Err{ps::Failure::system(0x80004002)};
      std::vector<std::shared_ptr<ps::QueueItem>> out;
      for (auto e : *s.queue) out.push_back(std::make_shared<Item>(e));
      return out;
    }
  };
  struct Request final : ps::InstallRequest {
    FakeStore& s;
    std::function<void(const ps::Progress&)> handler;
    explicit Request(FakeStore& s) : s(s) {}
    ps::Status on_progress(std::function<void(const ps::Progress&)> h) override {
      handler = std::move(h);
      return {};
    }
    core::async::Task<ps::Result<std::shared_ptr<ps::InstallResult>>> wait() override {
      for (const auto& p : s.reports) handler(p);
      if (s.result_fails) co_return core::Err{*s.result_fails};
      co_return std::shared_ptr<ps::InstallResult>(std::make_shared<Result>(s));
    }
  };
  struct Context final : ps::Context {
    FakeStore& s;
    explicit Context(FakeStore& s) : s(s) {}
    ps::Result<std::shared_ptr<ps::QueryOperation>> start_update_query() override {
      s.note("query");
      if (s.query_fails) return core::Err{*s.query_fails};
      return std::shared_ptr<ps::QueryOperation>(std::make_shared<Query>(s));
    }
    ps::Result<std::shared_ptr<ps::InstallRequest>> request_install(std::vector<ps::Update> u) override {
      s.note("install " + std::to_string(u.size()));
      if (s.install_fails) return core::Err{*s.install_fails};
      return std::shared_ptr<ps::InstallRequest>(std::make_shared<Request>(s));
    }
  };

  bool has_package_identity() override { return packaged; }
  ps::Result<std::shared_ptr<ps::Context>> context_for_window(const std::string& label) override {
    note("context " + label);
    if (context_fails) return core::Err{*context_fails};
    return std::shared_ptr<ps::Context>(std::make_shared<Context>(*this));
  }
};

struct Store {
  FakeApp app;
  FakeStore store;
  MarkingExecutor main;
  std::shared_ptr<RecordingChannel> progress = std::make_shared<RecordingChannel>();
  Store() {
    app.store = &store;
    app.set_main_thread(&main);
  }

  std::future<app::Reply> start(const std::string& cmd, const std::string& label = "main") {
    auto promise = std::make_shared<std::promise<app::Reply>>();
    app::Invocation inv;
    inv.command = cmd;
    inv.payload = cmd == "install_store_updates" ? core::json::Value{{"progress", {{"__channel", 3}}}}
                                                 : core::json::Value::object();
    inv.app = &app;
    inv.window = app::CallingWindow{label};
    auto ch = progress;
    inv.make_channel = [ch](uint32_t) { return ch; };
    inv.respond = [promise](app::Reply r) { promise->set_value(std::move(r)); };
    EXPECT_TRUE(app::invoke_handler(std::move(inv)));
    return promise->get_future();
  }
  std::string call(const std::string& cmd, const std::string& label = "main") {
    app::Reply r = start(cmd, label).get();
    return (r.ok ? "ok " : "err ") + r.json;
  }
};

const std::string kMainRequired = R"(err {"code":"main_window_required","hresult":null})";

}  // namespace

TEST(StoreUpdates, WithoutAPackageBothCommandsAnswerNotPackaged) {
  FakeApp plain;  // this build's own backend: never a package
  EXPECT_EQ(plain.call("check_store_updates").json, R"({"code":"not_packaged","hresult":null})");
  Store t;
  t.store.packaged = false;
  EXPECT_EQ(t.call("check_store_updates"), R"(err {"code":"not_packaged","hresult":null})");
  EXPECT_EQ(t.call("install_store_updates", "tool-json"), R"(err {"code":"not_packaged","hresult":null})");
  EXPECT_TRUE(t.store.log.empty());
  EXPECT_FALSE(app::store::update_busy());
}

TEST(StoreUpdates, OneCommandAtATimeAndOnlyFromTheMainWindow) {
  Store t;
  auto [open, held] = core::async::oneshot<core::async::Unit>();
  t.store.gate = std::make_shared<core::async::OneShotReceiver<core::async::Unit>>(std::move(held));
  auto first = t.start("check_store_updates");
  for (int i = 0; i < 500 && !app::store::update_busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(t.call("check_store_updates"), R"(err {"code":"busy","hresult":null})");
  EXPECT_EQ(t.call("install_store_updates"), R"(err {"code":"busy","hresult":null})");
  open.send();
  EXPECT_EQ(first.get().json, R"({"count":2})");  // the first goes on unharmed
  t.store.gate.reset();

  EXPECT_EQ(t.call("check_store_updates", "tool-json"), kMainRequired);
  EXPECT_EQ(t.call("install_store_updates", "tool-markdown"), kMainRequired);
  EXPECT_EQ(t.call("check_store_updates"), R"(ok {"count":2})");  // not refused as busy afterwards
  // The context is made and the query started on the main thread, tied to the main window.
  EXPECT_EQ(t.store.log, (std::vector<std::string>{"context main (main)", "query (main)", "context main (main)",
                                                   "query (main)"}));
}

TEST(StoreUpdates, InstallOutcomesAndTheirCodes) {
  struct Case {
    int32_t state;
    std::optional<std::vector<std::optional<int32_t>>> queue;
    std::string expected;
  };
  using Q = std::vector<std::optional<int32_t>>;
  const Case cases[] = {
      {ps::Completed, Q{}, R"(ok "completed")"},
      {ps::Canceled, Q{}, R"(ok "cancelled")"},
      {ps::ErrorLowBattery, Q{}, R"(err {"code":"low_battery","hresult":null})"},
      {ps::ErrorWiFiRecommended, Q{}, R"(err {"code":"wifi_required","hresult":null})"},
      {ps::ErrorWiFiRequired, Q{{0, std::nullopt, -2147024809, -1}}, R"(err {"code":"wifi_required","hresult":"0x80070057"})"},
      {ps::OtherError, std::nullopt, R"(err {"code":"install_failed","hresult":null})"},
      {ps::Pending, Q{{5}}, R"(err {"code":"install_failed","hresult":null})"},
      {ps::Deploying, Q{}, R"(err {"code":"install_failed","hresult":null})"},
      {9, Q{{-2147467259}}, R"(err {"code":"install_failed","hresult":"0x80004005"})"},
  };
  for (const auto& c : cases) {
    Store t;
    t.store.state = c.state;
    t.store.queue = c.queue;
    EXPECT_EQ(t.call("install_store_updates"), c.expected) << c.state;
    EXPECT_FALSE(app::store::update_busy());
  }
  Store none;
  none.store.updates = 0;
  EXPECT_EQ(none.call("check_store_updates"), R"(ok {"count":0})");
  EXPECT_EQ(none.call("install_store_updates"), R"(ok "no_update")");
  EXPECT_EQ(std::count_if(none.store.log.begin(), none.store.log.end(),
                          [](const std::string& s) { return s.rfind("install", 0) == 0; }),
            0);  // no store dialog without updates
}

TEST(StoreUpdates, StoreFailuresCarryTheirCode) {
  struct Case {
    std::function<void(FakeStore&)> set;
    std::string expected;
  };
  const Case cases[] = {
      {[](FakeStore& s) { s.context_fails = ps::Failure::system(0x80004003); },
       R"(err {"code":"store_error","hresult":"0x80004003"})"},
      {[](FakeStore& s) { s.context_fails = ps::Failure::window_unavailable(); },
       R"(err {"code":"window_unavailable","hresult":null})"},
      {[](FakeStore& s) { s.query_fails = ps::Failure::system(0); }, R"(err {"code":"store_error","hresult":"0x00000000"})"},
      {[](FakeStore& s) { s.wait_fails = ps::Failure::system(0x8024500C); },
       R"(err {"code":"store_error","hresult":"0x8024500C"})"},
      {[](FakeStore& s) { s.install_fails = ps::Failure::system(0x80070005); },
       R"(err {"code":"store_error","hresult":"0x80070005"})"},
      {[](FakeStore& s) { s.result_fails = ps::Failure::system(1); }, R"(err {"code":"store_error","hresult":"0x00000001"})"},
  };
  for (const auto& c : cases) {
    Store t;
    c.set(t.store);
    EXPECT_EQ(t.call("install_store_updates"), c.expected);
    EXPECT_FALSE(app::store::update_busy());
  }
  Store dropped;  // the main thread drops the job without running it
  dropped.main.drop = true;
  EXPECT_EQ(dropped.call("check_store_updates"), R"(err {"code":"window_unavailable","hresult":null})");
  EXPECT_FALSE(app::store::update_busy());
  EXPECT_EQ(app::store::hresult_text(0x80004003), "0x80004003");
}

TEST(StoreUpdates, ProgressIsClampedAndSentAsItComes) {
  Store t;
  t.store.reports = {{1.7, ps::Downloading}, {-0.2, ps::Downloading}, {std::nan(""), ps::Downloading}, {0.5, ps::Deploying}};
  EXPECT_EQ(t.call("install_store_updates"), R"(ok "completed")");
  EXPECT_EQ(t.progress->messages,
            (std::vector<std::string>{R"({"progress":1.0,"installing":false})", R"({"progress":0.0,"installing":false})",
                                      R"({"progress":null,"installing":false})", R"({"progress":0.5,"installing":true})"}));
  // A missing channel is refused before anything runs.
  FakeApp app;
  FakeStore store;
  app.store = &store;
  EXPECT_EQ(core::json::parse(app.call("install_store_updates").json)->get<std::string>(),
            "invalid args `progress` for command `install_store_updates`: command install_store_updates missing "
            "required key progress");
  EXPECT_TRUE(store.log.empty());
}

TEST(StoreUpdates, TheProductPageOpensWithTheDesktopHandler) {
  FakeApp app;
  EXPECT_EQ(app.call("open_store_page").json, "null");
  EXPECT_EQ(app.opened, (std::vector<std::string>{"ms-windows-store://pdp/?productid=9NP3LDATR0VA"}));
  app.open_uri_error = "no handler for ms-windows-store";
  app::Reply r = app.call("open_store_page");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(core::json::parse(r.json)->get<std::string>(), "无法打开 Microsoft Store，请在商店中搜索 Pelda Trova");
}
