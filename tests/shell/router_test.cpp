#include <gtest/gtest.h>

#include "support/files.hpp"

#include <fstream>
#include <thread>

#include "core/encoding.hpp"
#include "core/panic.hpp"
#include "shell_fixture.hpp"

namespace fs = std::filesystem;
using core::json::Value;
using testing_support::outcome;
using testing_support::ShellFixture;
using testing_support::TempDir;

namespace {
using testing_support::read_file;
}  // namespace

TEST(Router, MalformedMessagesAreRefusedAndChangeNothing) {
  ShellFixture f;
  auto page = f.page("main");
  const char* cases[][2] = {
      {R"([1,2])", "malformed IPC message: expected a JSON object"},
      {R"({"id":1,"cmd":"lock","args":{}})", "malformed IPC message: unknown message type"},
      {R"({"type":"reply","id":1,"cmd":"lock"})", "malformed IPC message: unknown message type"},
      {R"({"type":"invoke","id":0,"cmd":"lock"})", "malformed IPC message: `id` must be a positive integer"},
      {R"({"type":"invoke","id":-3,"cmd":"lock"})", "malformed IPC message: `id` must be a positive integer"},
      {R"({"type":"invoke","id":1.5,"cmd":"lock"})", "malformed IPC message: `id` must be a positive integer"},
      {R"({"type":"invoke","id":"1","cmd":"lock"})", "malformed IPC message: `id` must be a positive integer"},
      {R"({"type":"invoke","id":9007199254740992,"cmd":"lock"})",
       "malformed IPC message: `id` must be a positive integer"},
      {R"({"type":"invoke","id":1})", "malformed IPC message: `cmd` must be a command name"},
      {R"({"type":"invoke","id":1,"cmd":""})", "malformed IPC message: `cmd` must be a command name"},
      {R"({"type":"invoke","id":1,"cmd":7})", "malformed IPC message: `cmd` must be a command name"},
      {R"({"type":"invoke","id":1,"cmd":"lock","args":[]})", "malformed IPC message: `args` must be a JSON object"},
      {R"({"type":"invoke","id":1,"cmd":"lock","args":"x"})", "malformed IPC message: `args` must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto status = f.router.handle_text(page, c[0]);
    ASSERT_FALSE(status.ok()) << c[0];
    EXPECT_EQ(status.error(), c[1]) << c[0];
  }
  EXPECT_TRUE(f.router.handle_text(page, "{not json").error().rfind("malformed IPC message: not JSON", 0) == 0);
  EXPECT_EQ(page->count(), 0u);
  // `args` may be left out: it is then the empty object.
  EXPECT_TRUE(f.router.handle_text(page, R"({"type":"invoke","id":5,"cmd":"window_glass_mode"})").ok());
  ASSERT_TRUE(page->wait_for(1));
  EXPECT_EQ(core::json::to_text(page->messages()[0]), R"({"id":5,"ok":true,"type":"reply","value":"win10"})");
}

TEST(Router, CommandsAreRoutedOrRefusedWithTheShellTexts) {
  ShellFixture f;
  auto main = f.page("main");
  auto json_tool = f.page("tool-json");
  auto markdown = f.page("tool-markdown");
  auto stranger = f.page("settings");
  struct Case {
    std::shared_ptr<testing_support::RecordingEndpoint> page;
    const char* cmd;
    std::string expected;
  };
  const Case cases[] = {
      {main, "lockx", "Command lockx not found"},
      {main, "Lock", "Command Lock not found"},
      {main, "lock ", "Command lock  not found"},
      {main, "plugin:nothing|x", "Command plugin:nothing|x not found"},
      {main, "plugin:app", "Command plugin:app not found"},
      {main, "plugin:webview|print", "Command plugin:webview|print not allowed by ACL"},
      {json_tool, "plugin:webview|print", "Command plugin:webview|print not allowed by ACL"},
      {markdown, "plugin:webview|print", "<ok: null>"},
      {json_tool, "plugin:process|restart", "Command plugin:process|restart not allowed by ACL"},
      {json_tool, "plugin:updater|check", "Command plugin:updater|check not allowed by ACL"},
      {main, "plugin:updater|check", "Command plugin:updater|check is not implemented by this shell"},
      {main, "plugin:menu|new", "Command plugin:menu|new is not implemented by this shell"},
      {main, "plugin:window|minimize", "Command plugin:window|minimize not allowed by ACL"},
      {main, "plugin:window|start_dragging", "Command plugin:window|start_dragging not allowed by ACL"},
      {main, "plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL"},
      {main, "plugin:dialog|confirm", "Command plugin:dialog|confirm not allowed by ACL"},
      {main, "plugin:app|version", "<ok: \"0.4.10\">"},
      {main, "plugin:app|name", "<ok: \"pelda-trova\">"},
      {json_tool, "plugin:app|identifier", "<ok: \"com.peldatrova.app\">"},
      {json_tool, "plugin:window|title", "<ok: \"title of tool-json\">"},
      {json_tool, "plugin:window|internal_toggle_maximize", "<ok: null>"},
      {main, "plugin:resources|close", "invalid args `rid` for command `plugin:resources|close`: command plugin:resources|close missing required key rid"},
      // Program commands are outside the table: any window may call them.
      {stranger, "window_glass_mode", "<ok: \"win10\">"},
      {stranger, "plugin:app|version", "Command plugin:app|version not allowed by ACL"},
      {stranger, "plugin:event|listen", "Command plugin:event|listen not allowed by ACL"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(f.call(c.page, c.cmd)), c.expected) << c.page->label() << " " << c.cmd;
  EXPECT_EQ(f.host.calls, (std::vector<std::string>{"print tool-markdown", "maximize tool-json"}));
}

TEST(Router, EventsReachTheListeningPagesOnly) {
  ShellFixture f;
  auto main = f.page("main");
  auto tool = f.page("tool-json");
  auto quiet = f.page("tool-ssh");
  EXPECT_EQ(outcome(f.call(main, "plugin:event|listen", {{"event", "account-updated"}})), "<ok: null>");
  EXPECT_EQ(outcome(f.call(tool, "plugin:event|listen", {{"event", "account-updated"}})), "<ok: null>");
  EXPECT_EQ(outcome(f.call(tool, "plugin:event|listen", {{"event", "account-updated"}})), "<ok: null>");  // once is enough
  EXPECT_EQ(outcome(f.call(main, "plugin:event|listen", {{"event", "bad name!"}})), "invalid event name: bad name!");

  auto events = [](const std::shared_ptr<testing_support::RecordingEndpoint>& p) {
    std::vector<std::string> out;
    for (const auto& m : p->messages()) {
      if (m.value("type", "") == "event") out.push_back(core::json::to_text(m));
    }
    return out;
  };

  // From the back end (what AppHandle::emit does): every listening window, no source.
  f.router.events().emit("account-updated", R"({"signed_in":true})");
  EXPECT_EQ(events(main), (std::vector<std::string>{
                              R"({"event":"account-updated","payload":{"signed_in":true},"type":"event"})"}));
  EXPECT_EQ(events(tool).size(), 1u);
  EXPECT_TRUE(events(quiet).empty());

  // From a page: to all, or to one label; the source is the sender's label.
  EXPECT_EQ(outcome(f.call(quiet, "plugin:event|emit", {{"event", "account-updated"}, {"payload", 1}})), "<ok: null>");
  EXPECT_EQ(events(main).back(), R"({"event":"account-updated","payload":1,"source":"tool-ssh","type":"event"})");
  EXPECT_EQ(events(tool).size(), 2u);
  EXPECT_EQ(outcome(f.call(quiet, "plugin:event|emit_to",
                           {{"target", "tool-json"}, {"event", "account-updated"}, {"payload", nullptr}})),
            "<ok: null>");
  EXPECT_EQ(events(main).size(), 2u);
  EXPECT_EQ(events(tool).size(), 3u);

  // Unlisten, and a page that went away.
  EXPECT_EQ(outcome(f.call(tool, "plugin:event|unlisten", {{"event", "account-updated"}})), "<ok: null>");
  f.router.endpoint_gone(main);
  f.router.events().emit("account-updated", "null");
  EXPECT_EQ(events(main).size(), 2u);
  EXPECT_EQ(events(tool).size(), 3u);
  EXPECT_EQ(f.router.events().emit("account-updated", "null"), 0u);
}

TEST(Router, ChannelMessagesAreNumberedAndEndOnce) {
  ShellFixture f;
  auto page = f.page("main");
  auto channel = shell::Router::make_channel(page, 5);
  ASSERT_TRUE(channel);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&channel, t] {
      for (int i = 0; i < 250; ++i) channel->send("{\"t\":" + std::to_string(t) + "}");
    });
  }
  for (auto& s : senders) s.join();
  channel->close();
  channel->close();
  EXPECT_FALSE(channel->send("{}"));
  auto messages = page->messages();
  ASSERT_EQ(messages.size(), 1001u);
  for (size_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(messages[i]["channel"], 5);
    EXPECT_EQ(messages[i]["index"], i);  // delivered in index order from every thread
  }
  EXPECT_EQ(core::json::to_text(messages[1000]), R"({"channel":5,"end":true,"index":1000,"type":"channel"})");

  // A channel dropped without closing still ends; one of a page that went away sends nothing.
  { auto dropped = shell::Router::make_channel(page, 6); dropped->send("1"); }
  EXPECT_EQ(core::json::to_text(page->messages().back()), R"({"channel":6,"end":true,"index":1,"type":"channel"})");
  auto late = shell::Router::make_channel(page, 7);
  f.router.endpoint_gone(page);
  EXPECT_FALSE(late->send("1"));
  EXPECT_FALSE(shell::Router::make_channel(page, 8));
}

TEST(Router, FilesAreReachableOnlyAfterTheUserPickedThem) {
  ShellFixture f;
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path picked = root / "picked.json";
  const fs::path other = root / "other.txt";
  std::ofstream(picked) << R"({"a":1})";
  std::ofstream(other) << "keep me";
  std::ofstream(root / "latin1.txt") << "caf\xe9";
  auto page = f.page("tool-json");

  EXPECT_EQ(outcome(f.call(page, "plugin:fs|read_text_file", {{"path", picked.string()}})),
            "forbidden path: " + picked.string());
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|read_text_file", {{"path", "picked.json"}})),
            "path must be absolute: picked.json");

  // The user picks the file in the open dialog; the save dialog picks a new file.
  f.dialogs.push_answers(Value::array({picked.string(), nullptr, (root / "new.yaml").string(), nullptr}));
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|open", {{"options", {{"filters", {{{"name", "JSON"}, {"extensions", {"json"}}}}}}}})),
            "<ok: " + core::json::to_text(Value(picked.string())) + ">");
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|open", {{"options", {{"multiple", true}}}})), "<ok: null>");  // cancelled
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|save", Value::object())),
            "<ok: " + core::json::to_text(Value((root / "new.yaml").string())) + ">");
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|save", Value::object())), "<ok: null>");
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|open", {{"options", "all"}})),
            "invalid args `options` for command `plugin:dialog|open`: invalid type: string \"all\", expected an object");
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|open", {{"options", {{"multiple", "yes"}}}})),
            "invalid args `multiple` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(f.dialogs.log().size(), 4u);  // refused calls show no dialog
  EXPECT_EQ(f.dialogs.log()[0]["request"]["filters"][0]["extensions"][0], "json");

  EXPECT_EQ(outcome(f.call(page, "plugin:fs|read_text_file", {{"path", picked.string()}})), R"(<ok: "{\"a\":1}">)");
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|read_file", {{"path", picked.string()}})),
            "<ok: \"" + core::base64_encode(R"({"a":1})") + "\">");
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|write_text_file", {{"path", (root / "new.yaml").string()}, {"text", "a: 1\n"}})),
            "<ok: null>");
  EXPECT_EQ(read_file(root / "new.yaml"), "a: 1\n");
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|write_file", {{"path", picked.string()}, {"data", core::base64_encode("\x01\x02")}})),
            "<ok: null>");
  EXPECT_EQ(read_file(picked), "\x01\x02");

  // Nothing else on disk: the neighbour stays as it was.
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|write_text_file", {{"path", other.string()}, {"text", "gone"}})),
            "forbidden path: " + other.string());
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|write_text_file",
                           {{"path", (root / "sub" / ".." / "other.txt").string()}, {"text", "gone"}})),
            "forbidden path: " + (root / "sub" / ".." / "other.txt").string());
  EXPECT_EQ(read_file(other), "keep me");
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|write_file", {{"path", picked.string()}, {"data", "***"}})),
            "invalid args `data` for command `plugin:fs|write_file`: expected Base64 text");

  // Text reads refuse bytes that are not UTF-8.
  ASSERT_TRUE(f.scope.allow_file(root / "latin1.txt").ok());
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|read_text_file", {{"path", (root / "latin1.txt").string()}})),
            "stream did not contain valid UTF-8: " + (root / "latin1.txt").string());
  // A picked folder opens everything below it, and nothing that is not a file is read.
  f.dialogs.push_answers(Value(root.string()));
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|open", {{"options", {{"directory", true}}}})),
            "<ok: " + core::json::to_text(Value(root.string())) + ">");
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|read_text_file", {{"path", other.string()}})), "<ok: \"keep me\">");
  fs::create_directories(root / "folder");
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|read_text_file", {{"path", (root / "folder").string()}})),
            "not a regular file: " + (root / "folder").string());
}

TEST(Router, MessageBoxesAnswerWhetherTheFirstButtonWasChosen) {
  ShellFixture f;
  auto page = f.page("main");
  f.dialogs.push_answers(Value::array({true, false}));
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|message",
                           {{"message", "删除草稿？"}, {"kind", "warning"}, {"buttons", {{"ok", "删除草稿"}, {"cancel", "取消"}}}})),
            "<ok: true>");
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|message", {{"message", "x"}, {"buttons", "yes_no"}})), "<ok: false>");
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|message", {{"message", "x"}})), "<ok: false>");  // nothing scripted
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}})),
            "invalid args `kind` for command `plugin:dialog|message`: expected info, warning or error");
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|message", {{"message", "x"}, {"buttons", 3}})),
            "invalid args `buttons` for command `plugin:dialog|message`: expected ok, ok_cancel, yes_no or {ok, cancel}");
  auto log = f.dialogs.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["request"]["buttons"], "custom");
  EXPECT_EQ(log[0]["request"]["okLabel"], "删除草稿");
  EXPECT_EQ(log[1]["request"]["buttons"], "yes_no");
}

TEST(Router, ACallLeftUnansweredIsAnsweredWithAnError) {
  ShellFixture f;
  f.router.add_plugin({"probe", {{"drop", [](shell::PluginCall&) {}}}});
  f.context.authority.allow("plugin:probe|drop", shell::Grant{{"main"}});
  auto page = f.page("main");
  EXPECT_EQ(outcome(f.call(page, "plugin:probe|drop")), "command plugin:probe|drop ended without an answer");
}

TEST(Router, AFailingPluginCommandIsReportedAndAnswered) {
  ShellFixture f;
  f.router.add_plugin({"probe",
                       {{"throw", [](shell::PluginCall&) { throw std::runtime_error("handler failed"); }},
                        {"panic", [](shell::PluginCall&) { core::panic("broken invariant"); }}}});
  f.context.authority.allow("plugin:probe|throw", shell::Grant{{"main"}});
  f.context.authority.allow("plugin:probe|panic", shell::Grant{{"main"}});
  auto previous = core::take_panic_hook();
  std::vector<std::string> reported;
  core::set_panic_hook([&](const core::PanicInfo& i) { reported.push_back(i.message.value_or("")); });
  auto page = f.page("main");
  EXPECT_EQ(outcome(f.call(page, "plugin:probe|throw")), "command `plugin:probe|throw` failed unexpectedly");
  EXPECT_EQ(outcome(f.call(page, "plugin:probe|panic")), "command `plugin:probe|panic` failed unexpectedly");
  core::set_panic_hook(std::move(previous));
  EXPECT_EQ(reported, (std::vector<std::string>{"handler failed", "broken invariant"}));
  // The router goes on serving.
  EXPECT_EQ(outcome(f.call(page, "plugin:app|name")), "<ok: \"pelda-trova\">");
}
