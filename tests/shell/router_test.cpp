/*
 * Drives the shell's IPC router through ShellFixture, whose recording pages stand for windows by
 * label, and checks the replies, errors and side effects of raw messages and of commands. Each
 * test builds a fresh fixture, opens pages, sends commands through f.call and reads each reply
 * with outcome, which gives "<ok: value>" on success and the error text otherwise. State that
 * calls leave behind, such as the file scope, scripted dialog answers, the dialog log, host calls
 * and event listeners, lives in the fixture and is checked after the calls that change it.
 * Together the tests cover message parsing, permission routing, events, channels, files granted by
 * dialogs, message boxes, failing plugin handlers, window getters and opened-file resources.
 */
#include <gtest/gtest.h>

#include "support/files.hpp"

#include <fstream>
#include <thread>

#include "core/encoding.hpp"
#include "core/version.hpp"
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
  // Each pair is a raw message and the exact error handle_text must return. 9007199254740992 is
  // 2^53, so ids at or above it are refused along with zero, negatives, fractions and strings.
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
    // A refused message comes back as a failed status from handle_text and does not reach any
    // command.
    auto status = f.router.handle_text(page, c[0]);
    ASSERT_FALSE(status.ok()) << c[0];
    EXPECT_EQ(status.error(), c[1]) << c[0];
  }
  // rfind at position 0 is a prefix test, because the rest of this error carries the JSON parser's
  // own detail.
  EXPECT_TRUE(f.router.handle_text(page, "{not json").error().rfind("malformed IPC message: not JSON", 0) == 0);
  // None of the refused messages posted anything to the page, not even an error reply.
  EXPECT_EQ(page->count(), 0u);
  // `args` may be left out: it is then the empty object.
  EXPECT_TRUE(f.router.handle_text(page, R"({"type":"invoke","id":5,"cmd":"window_glass_mode"})").ok());
  // The reply reaches the page as a posted message, so the test waits for it instead of reading
  // the page at once.
  ASSERT_TRUE(page->wait_for(1));
  // The reply carries the request id, ok, type and value; to_text writes the keys in sorted order,
  // which is what the expected text relies on.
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
  // Names that are unknown, differ only in letter case or trailing space, or lack a "|" after the
  // plugin part are "not found"; known commands the window has no grant for are "not allowed by
  // ACL"; menu commands are known but unimplemented. The name is quoted into the text as sent,
  // hence the double space after "lock ".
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
      {main, "plugin:menu|new", "Command plugin:menu|new is not implemented by this shell"},
      {main, "plugin:window|minimize", "Command plugin:window|minimize not allowed by ACL"},
      {main, "plugin:window|start_dragging", "Command plugin:window|start_dragging not allowed by ACL"},
      {main, "plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL"},
      {main, "plugin:dialog|confirm", "Command plugin:dialog|confirm not allowed by ACL"},
      {main, "plugin:app|version", "<ok: \"" + std::string(core::kAppVersion) + "\">"},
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
  // The page label and command are printed with any failure so the failing case can be found in
  // the table.
  for (const auto& c : cases) EXPECT_EQ(outcome(f.call(c.page, c.cmd)), c.expected) << c.page->label() << " " << c.cmd;
  // The host records only calls that reached it, in order: the print from tool-markdown and the
  // maximize from tool-json, while the refused prints from main and tool-json never got there.
  EXPECT_EQ(f.host.calls, (std::vector<std::string>{"print tool-markdown", "maximize tool-json"}));
}

TEST(Router, EventsReachTheListeningPagesOnly) {
  ShellFixture f;
  auto main = f.page("main");
  auto tool = f.page("tool-json");
  auto quiet = f.page("tool-ssh");
  // listen answers null and adds the page to the event's listeners.
  EXPECT_EQ(outcome(f.call(main, "plugin:event|listen", {{"event", "account-updated"}})), "<ok: null>");
  EXPECT_EQ(outcome(f.call(tool, "plugin:event|listen", {{"event", "account-updated"}})), "<ok: null>");
  // Listening again to the same event adds nothing, which is why tool receives one copy, not two,
  // when the event is emitted below.
  EXPECT_EQ(outcome(f.call(tool, "plugin:event|listen", {{"event", "account-updated"}})), "<ok: null>");  // once is enough
  // Event names are checked before anything is registered; a space or "!" makes the name invalid.
  EXPECT_EQ(outcome(f.call(main, "plugin:event|listen", {{"event", "bad name!"}})), "invalid event name: bad name!");

  // Replies and events land on the same page, so this helper keeps only the messages whose type is
  // "event", as text.
  auto events = [](const std::shared_ptr<testing_support::RecordingEndpoint>& p) {
    std::vector<std::string> out;
    for (const auto& m : p->messages()) {
      if (m.value("type", "") == "event") out.push_back(core::json::to_text(m));
    }
    return out;
  };

  // From the back end (what AppHandle::emit does): every listening window, no source.
  f.router.events().emit("account-updated", R"({"signed_in":true})");
  // An event from the back end has no source key, and its payload is the parsed JSON, not a
  // string.
  EXPECT_EQ(events(main), (std::vector<std::string>{
                              R"({"event":"account-updated","payload":{"signed_in":true},"type":"event"})"}));
  EXPECT_EQ(events(tool).size(), 1u);
  // tool-ssh never listened, so it receives nothing.
  EXPECT_TRUE(events(quiet).empty());

  // From a page: to all, or to one label; the source is the sender's label.
  for (const auto& page : {main, tool}) {
    EXPECT_EQ(outcome(f.call(page, "plugin:event|listen", {{"event", "draft-saved"}})), "<ok: null>");
  }
  // A page may emit an event it does not itself listen to; the listeners get it with the sender's
  // label as source.
  EXPECT_EQ(outcome(f.call(quiet, "plugin:event|emit", {{"event", "draft-saved"}, {"payload", 1}})), "<ok: null>");
  EXPECT_EQ(events(main).back(), R"({"event":"draft-saved","payload":1,"source":"tool-ssh","type":"event"})");
  // tool now holds its account-updated event and this draft-saved one.
  EXPECT_EQ(events(tool).size(), 2u);
  // emit_to delivers only to the target label: main stays at two events and tool rises to three.
  EXPECT_EQ(outcome(f.call(quiet, "plugin:event|emit_to",
                           {{"target", "tool-json"}, {"event", "draft-saved"}, {"payload", nullptr}})),
            "<ok: null>");
  EXPECT_EQ(events(main).size(), 2u);
  EXPECT_EQ(events(tool).size(), 3u);

  // The back end's own events come from the back end only: every window believes them.
  for (const char* own : {"account-updated", "messages-count", "messages-updated"}) {
    // These three names are kept for the back end; the same refusal comes from emit and from
    // emit_to.
    const std::string refused = std::string("the event ") + own + " is the application's own: pages cannot emit it";
    EXPECT_EQ(outcome(f.call(quiet, "plugin:event|emit", {{"event", own}, {"payload", {{"signed_in", false}}}})), refused);
    EXPECT_EQ(outcome(f.call(quiet, "plugin:event|emit_to", {{"target", "main"}, {"event", own}, {"payload", 1}})),
              refused);
  }
  // The refused emits delivered nothing, so both counts are unchanged.
  EXPECT_EQ(events(main).size(), 2u);
  EXPECT_EQ(events(tool).size(), 3u);

  // Unlisten, and a page that went away.
  EXPECT_EQ(outcome(f.call(tool, "plugin:event|unlisten", {{"event", "account-updated"}})), "<ok: null>");
  EXPECT_EQ(outcome(f.call(tool, "plugin:event|unlisten", {{"event", "draft-saved"}})), "<ok: null>");
  // endpoint_gone drops a page that went away, along with its listens.
  f.router.endpoint_gone(main);
  f.router.events().emit("account-updated", "null");
  // main went away and tool unlistened, so neither count moves.
  EXPECT_EQ(events(main).size(), 2u);
  EXPECT_EQ(events(tool).size(), 3u);
  // emit returns how many pages it reached; no page listens to account-updated any more, so the
  // count is 0.
  EXPECT_EQ(f.router.events().emit("account-updated", "null"), 0u);
}

TEST(Router, ChannelMessagesAreNumberedAndEndOnce) {
  ShellFixture f;
  auto page = f.page("main");
  // A channel is tied to its page and numbered 5; every message it sends carries the channel
  // number and a running index.
  auto channel = shell::Router::make_channel(page, 5);
  ASSERT_TRUE(channel);
  std::vector<std::thread> senders;
  // Four threads each send 250 messages, 1000 in all, to test that numbering and delivery stay in
  // step under contention.
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&channel, t] {
      for (int i = 0; i < 250; ++i) channel->send("{\"t\":" + std::to_string(t) + "}");
    });
  }
  for (auto& s : senders) s.join();
  // Closing sends one end message; the second close sends none, and a send after closing returns
  // false.
  channel->close();
  channel->close();
  EXPECT_FALSE(channel->send("{}"));
  auto messages = page->messages();
  // 1000 data messages plus the single end message make 1001.
  ASSERT_EQ(messages.size(), 1001u);
  for (size_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(messages[i]["channel"], 5);
    // Each message's index equals its position on the page, so indices are assigned and delivered
    // in the same order even though the threads interleave.
    EXPECT_EQ(messages[i]["index"], i);  // delivered in index order from every thread
  }
  // The end message takes the next index, 1000, after the last data message.
  EXPECT_EQ(core::json::to_text(messages[1000]), R"({"channel":5,"end":true,"index":1000,"type":"channel"})");

  // A channel dropped without closing still ends; one of a page that went away sends nothing.
  { auto dropped = shell::Router::make_channel(page, 6); dropped->send("1"); }
  EXPECT_EQ(core::json::to_text(page->messages().back()), R"({"channel":6,"end":true,"index":1,"type":"channel"})");
  auto late = shell::Router::make_channel(page, 7);
  // Once the page is gone, a channel made earlier refuses sends and make_channel yields no channel
  // for that page.
  f.router.endpoint_gone(page);
  EXPECT_FALSE(late->send("1"));
  EXPECT_FALSE(shell::Router::make_channel(page, 8));
}

TEST(Router, FilesAreReachableOnlyAfterTheUserPickedThem) {
  ShellFixture f;
  TempDir dir;
  // The root is canonical so the paths built from it contain no symbolic links and are sent in
  // resolved form.
  const fs::path root = fs::canonical(dir.path());
  const fs::path picked = root / "picked.json";
  const fs::path other = root / "other.txt";
  std::ofstream(picked) << R"({"a":1})";
  std::ofstream(other) << "keep me";
  // A lone 0xE9 byte is not valid UTF-8, which the text read further down must refuse.
  std::ofstream(root / "latin1.txt") << "caf\xe9";
  auto page = f.page("tool-json");

  // Before any pick the file is out of scope, and a relative path is refused with its own error.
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
  // options must be an object; a bad value is refused before any dialog shows, so it takes no
  // scripted answer.
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|open", {{"options", "all"}})),
            "invalid args `options` for command `plugin:dialog|open`: invalid type: string \"all\", expected an object");
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|open", {{"options", {{"multiple", "yes"}}}})),
            "invalid args `multiple` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean");
  // Only the four accepted calls are in the log; the two refused ones showed nothing.
  EXPECT_EQ(f.dialogs.log().size(), 4u);  // refused calls show no dialog
  // The log records the request each dialog got, with the filters passed on as given.
  EXPECT_EQ(f.dialogs.log()[0]["request"]["filters"][0]["extensions"][0], "json");

  // The picked file is now readable; read_file returns the bytes as Base64 text.
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|read_text_file", {{"path", picked.string()}})), R"(<ok: "{\"a\":1}">)");
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|read_file", {{"path", picked.string()}})),
            "<ok: \"" + core::base64_encode(R"({"a":1})") + "\">");
  // A path chosen in the save dialog may be written even though the file did not exist yet.
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|write_text_file", {{"path", (root / "new.yaml").string()}, {"text", "a: 1\n"}})),
            "<ok: null>");
  EXPECT_EQ(read_file(root / "new.yaml"), "a: 1\n");
  // write_file decodes the Base64 data and replaces the picked file's contents.
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|write_file", {{"path", picked.string()}, {"data", core::base64_encode("\x01\x02")}})),
            "<ok: null>");
  EXPECT_EQ(read_file(picked), "\x01\x02");

  // Nothing else on disk: the neighbour stays as it was.
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|write_text_file", {{"path", other.string()}, {"text", "gone"}})),
            "forbidden path: " + other.string());
  // A path that reaches other.txt through sub/.. is refused as well, and the error echoes the path
  // as it was sent.
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|write_text_file",
                           {{"path", (root / "sub" / ".." / "other.txt").string()}, {"text", "gone"}})),
            "forbidden path: " + (root / "sub" / ".." / "other.txt").string());
  EXPECT_EQ(read_file(other), "keep me");
  // Data that is not Base64 is an argument error, and nothing is written.
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|write_file", {{"path", picked.string()}, {"data", "***"}})),
            "invalid args `data` for command `plugin:fs|write_file`: expected Base64 text");

  // Text reads refuse bytes that are not UTF-8.
  ASSERT_TRUE(f.scope.allow_file(root / "latin1.txt").ok());
  // A granted file is still refused by the text read when its bytes are not UTF-8.
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|read_text_file", {{"path", (root / "latin1.txt").string()}})),
            "stream did not contain valid UTF-8: " + (root / "latin1.txt").string());
  // A picked folder opens everything below it, and nothing that is not a file is read.
  f.dialogs.push_answers(Value(root.string()));
  // The directory pick answers with the folder, and from then on files below it are in scope.
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|open", {{"options", {{"directory", true}}}})),
            "<ok: " + core::json::to_text(Value(root.string())) + ">");
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|read_text_file", {{"path", other.string()}})), "<ok: \"keep me\">");
  fs::create_directories(root / "folder");
  // A folder inside the scope is in scope but is not read, since only regular files are.
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|read_text_file", {{"path", (root / "folder").string()}})),
            "not a regular file: " + (root / "folder").string());
}

TEST(Router, MessageBoxesAnswerWhetherTheFirstButtonWasChosen) {
  ShellFixture f;
  auto page = f.page("main");
  // The two scripted answers go to the first two message boxes in turn.
  f.dialogs.push_answers(Value::array({true, false}));
  // Custom ok and cancel labels are passed on as a "custom" button set; the answer true means the
  // first button was chosen.
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|message",
                           {{"message", "删除草稿？"}, {"kind", "warning"}, {"buttons", {{"ok", "删除草稿"}, {"cancel", "取消"}}}})),
            "<ok: true>");
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|message", {{"message", "x"}, {"buttons", "yes_no"}})), "<ok: false>");
  // With no scripted answer left, the box answers false.
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|message", {{"message", "x"}})), "<ok: false>");  // nothing scripted
  // A kind other than info, warning or error, or a buttons value that is neither a known name nor
  // an object, is refused before any box is shown.
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}})),
            "invalid args `kind` for command `plugin:dialog|message`: expected info, warning or error");
  EXPECT_EQ(outcome(f.call(page, "plugin:dialog|message", {{"message", "x"}, {"buttons", 3}})),
            "invalid args `buttons` for command `plugin:dialog|message`: expected ok, ok_cancel, yes_no or {ok, cancel}");
  auto log = f.dialogs.log();
  // Three boxes were shown; the two refused calls add nothing to the log.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["request"]["buttons"], "custom");
  EXPECT_EQ(log[0]["request"]["okLabel"], "删除草稿");
  EXPECT_EQ(log[1]["request"]["buttons"], "yes_no");
}

TEST(Router, ACallLeftUnansweredIsAnsweredWithAnError) {
  ShellFixture f;
  // A handler that returns without answering: the router answers the call with an error itself.
  f.router.add_plugin({"probe", {{"drop", [](shell::PluginCall&) {}}}});
  // The new command needs its own grant for main; without it the call would be refused by the ACL
  // first.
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
  // The current panic hook is taken out so it can be put back once the reports are collected.
  auto previous = core::take_panic_hook();
  std::vector<std::string> reported;
  // The hook records each failure's message, or an empty string if it has none.
  core::set_panic_hook([&](const core::PanicInfo& i) { reported.push_back(i.message.value_or("")); });
  auto page = f.page("main");
  // A thrown exception and a panic both reach the page as the same generic error, while the
  // details go only to the panic hook.
  EXPECT_EQ(outcome(f.call(page, "plugin:probe|throw")), "command `plugin:probe|throw` failed unexpectedly");
  EXPECT_EQ(outcome(f.call(page, "plugin:probe|panic")), "command `plugin:probe|panic` failed unexpectedly");
  // The previous hook is restored before the results are checked, so later tests keep it.
  core::set_panic_hook(std::move(previous));
  // The hook got the two failures' own messages, in order.
  EXPECT_EQ(reported, (std::vector<std::string>{"handler failed", "broken invariant"}));
  // The router goes on serving.
  EXPECT_EQ(outcome(f.call(page, "plugin:app|name")), "<ok: \"pelda-trova\">");
}

TEST(Router, WindowAppAndWebviewGettersAnswerTheCallingWindowsFacts) {
  ShellFixture f;
  auto main = f.page("main");
  // Each getter answers about the calling page's window; the numbers come from the fixture's
  // windows and monitors.
  auto json_tool = f.page("tool-json");
  // The monitor descriptions as the getters must write them; the left one is named, the right one
  // has a null name and a scale factor of 2.0.
  const std::string left =
      R"({"name":"left","position":{"x":0,"y":0},"scaleFactor":1.0,"size":{"height":1080,"width":1920},)"
      R"("workArea":{"position":{"x":0,"y":0},"size":{"height":1040,"width":1920}}})";
  const std::string right =
      R"({"name":null,"position":{"x":1920,"y":0},"scaleFactor":2.0,"size":{"height":1440,"width":2560},)"
      R"("workArea":{"position":{"x":1920,"y":0},"size":{"height":1440,"width":2560}}})";
  struct Case {
    std::shared_ptr<testing_support::RecordingEndpoint> page;
    const char* cmd;
    Value args;
    std::string expected;
  };
  const Case cases[] = {
      {main, "plugin:app|shell_version", Value::object(), "<ok: \"0.4.10\">"},
      {main, "plugin:app|bundle_type", Value::object(), "<ok: null>"},
      {main, "plugin:app|supports_multiple_windows", Value::object(), "<ok: true>"},
      {main, "plugin:app|register_listener", {{"event", "resume"}, {"handler", {{"__channel", 3}}}}, "<ok: null>"},
      {main, "plugin:app|register_listener", {{"event", "bad name"}, {"handler", {{"__channel", 3}}}},
       "invalid event name: bad name"},
      {main, "plugin:app|remove_listener", {{"event", "resume"}, {"id", 3}}, "<ok: null>"},
      {main, "plugin:window|inner_size", Value::object(), R"(<ok: {"height":768,"width":1024}>)"},
      {main, "plugin:window|inner_position", Value::object(), R"(<ok: {"x":20,"y":98}>)"},
      {main, "plugin:window|outer_size", Value::object(), R"(<ok: {"height":846,"width":1044}>)"},
      {main, "plugin:window|outer_position", Value::object(), R"(<ok: {"x":10,"y":20}>)"},
      {main, "plugin:window|scale_factor", Value::object(), "<ok: 1.0>"},
      {main, "plugin:window|is_visible", Value::object(), "<ok: true>"},
      {main, "plugin:window|is_focused", Value::object(), "<ok: true>"},
      {main, "plugin:window|is_maximized", Value::object(), "<ok: false>"},
      {main, "plugin:window|is_minimized", Value::object(), "<ok: false>"},
      {main, "plugin:window|is_fullscreen", Value::object(), "<ok: false>"},
      {main, "plugin:window|is_always_on_top", Value::object(), "<ok: false>"},
      {main, "plugin:window|is_decorated", Value::object(), "<ok: true>"},
      {main, "plugin:window|is_resizable", Value::object(), "<ok: true>"},
      {main, "plugin:window|is_maximizable", Value::object(), "<ok: true>"},
      {main, "plugin:window|is_minimizable", Value::object(), "<ok: true>"},
      {main, "plugin:window|is_closable", Value::object(), "<ok: true>"},
      {main, "plugin:window|is_enabled", Value::object(), "<ok: true>"},
      {main, "plugin:window|theme", Value::object(), "<ok: \"light\">"},
      {json_tool, "plugin:window|theme", Value::object(), "<ok: \"dark\">"},
      {main, "plugin:window|current_monitor", Value::object(), "<ok: " + left + ">"},
      {main, "plugin:window|primary_monitor", Value::object(), "<ok: " + right + ">"},
      {main, "plugin:window|available_monitors", Value::object(), "<ok: [" + left + "," + right + "]>"},
      {main, "plugin:window|monitor_from_point", {{"x", 1920}, {"y", 10}}, "<ok: " + right + ">"},
      {main, "plugin:window|monitor_from_point", {{"x", -1}, {"y", 10}}, "<ok: null>"},
      {main, "plugin:window|monitor_from_point", {{"x", "a"}, {"y", 10}},
       "invalid args `x` for command `plugin:window|monitor_from_point`: invalid type: string \"a\", expected i64"},
      {main, "plugin:window|cursor_position", Value::object(), R"(<ok: {"x":5,"y":6}>)"},
      {main, "plugin:window|get_all_windows", Value::object(), R"(<ok: ["main","tool-json"]>)"},
      {main, "plugin:window|activity_name", Value::object(), "<ok: null>"},
      {main, "plugin:window|scene_identifier", Value::object(), "<ok: null>"},
      {json_tool, "plugin:webview|webview_size", Value::object(), R"(<ok: {"height":768,"width":1024}>)"},
      {json_tool, "plugin:webview|webview_position", Value::object(), R"(<ok: {"x":10,"y":78}>)"},
      {json_tool, "plugin:webview|get_all_webviews", Value::object(),
       R"(<ok: [{"label":"main","windowLabel":"main"},{"label":"tool-json","windowLabel":"tool-json"}]>)"},
      {json_tool, "plugin:webview|internal_toggle_devtools", Value::object(), "<ok: null>"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(f.call(c.page, c.cmd, c.args)), c.expected) << c.page->label() << " " << c.cmd;
}

TEST(Router, OpenedFilesAreWrittenThroughTheirResourceAndCloseOnce) {
  ShellFixture f;
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  auto page = f.page("tool-json");
  auto other_page = f.page("main");
  const std::string log = (root / "log.txt").string();
  // Opening a file for writing is refused until its folder is in scope.
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|open", {{"path", log}, {"options", {{"write", true}, {"create", true}}}})),
            "forbidden path: " + log);
  ASSERT_TRUE(f.scope.allow_directory(root, true).ok());
  fs::create_directories(root / "folder");

  // append with create makes the file and positions every write at its end.
  auto opened = f.call(page, "plugin:fs|open", {{"path", log}, {"options", {{"append", true}, {"create", true}}}});
  ASSERT_TRUE(opened.value("ok", false)) << core::json::to_text(opened);
  // On success the reply's value is the resource id that later calls use.
  const uint32_t rid = opened["value"].get<uint32_t>();
  for (const char* part : {"one ", "two"}) {
    // write answers the number of bytes written: 4 for "one " and 3 for "two".
    EXPECT_EQ(outcome(f.call(page, "plugin:fs|write", {{"rid", rid}, {"data", core::base64_encode(part)}})),
              "<ok: " + std::to_string(std::strlen(part)) + ">");
  }
  // The two appended writes joined in order give "one two".
  EXPECT_EQ(read_file(log), "one two");
  // Another page cannot use it; closing twice is refused the second time.
  EXPECT_EQ(outcome(f.call(other_page, "plugin:fs|write", {{"rid", rid}, {"data", core::base64_encode("x")}})),
            "unknown resource id " + std::to_string(rid));
  // close answers null once; after that the id is unknown to close and to write alike.
  EXPECT_EQ(outcome(f.call(page, "plugin:resources|close", {{"rid", rid}})), "<ok: null>");
  EXPECT_EQ(outcome(f.call(page, "plugin:resources|close", {{"rid", rid}})), "unknown resource id " + std::to_string(rid));
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|write", {{"rid", rid}, {"data", core::base64_encode("x")}})),
            "unknown resource id " + std::to_string(rid));

  struct Case {
    Value args;
    std::string expected;
  };
  const Case refused[] = {
      {{{"path", log}, {"options", {{"createNew", true}, {"write", true}}}}, "File exists (os error 17)"},
      {{{"path", log}, {"options", {{"truncate", true}}}}, "creating or truncating a file needs write or append: " + log},
      {{{"path", (root / "folder").string()}}, "not a regular file: " + (root / "folder").string()},
      {{{"path", log}, {"options", {{"mode", 070000}, {"write", true}}}},
       "invalid args `mode` for command `plugin:fs|open`: at most 0o7777"},
  };
  // The arguments are printed with any failure so the failing case can be found.
  for (const auto& c : refused) EXPECT_EQ(outcome(f.call(page, "plugin:fs|open", c.args)), c.expected) << c.args;
  // Reading is the default: a read-only file refuses writes.
  auto reading = f.call(page, "plugin:fs|open", {{"path", log}});
  ASSERT_TRUE(reading.value("ok", false));
  // Writing to the read-only resource fails with the system's error 9.
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|write", {{"rid", reading["value"]}, {"data", core::base64_encode("x")}})),
            "Bad file descriptor (os error 9)");

  // Folders: one level, or a whole chain below the scope; never above it.
  const fs::path deep = root / "a" / "b" / "c";
  // Without recursive, mkdir of a/b/c is refused as a forbidden path while its parents are
  // missing; with recursive the whole chain is created.
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|mkdir", {{"path", deep.string()}})), "forbidden path: " + deep.string());
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|mkdir", {{"path", deep.string()}, {"options", {{"recursive", true}}}})),
            "<ok: null>");
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|mkdir", {{"path", (root / "d").string()}})), "<ok: null>");
  // A second mkdir of the same folder fails with the system's error 17.
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|mkdir", {{"path", (root / "d").string()}})), "File exists (os error 17)");
  // This path goes two levels up from x and so resolves above the root; even with recursive it is
  // refused.
  const std::string above = (root / "x" / ".." / ".." / "escaped").string();
  EXPECT_EQ(outcome(f.call(page, "plugin:fs|mkdir", {{"path", above}, {"options", {{"recursive", true}}}})),
            "forbidden path: " + above);
  // Nothing was created outside the scope.
  EXPECT_FALSE(fs::exists(root.parent_path() / "escaped"));
}
