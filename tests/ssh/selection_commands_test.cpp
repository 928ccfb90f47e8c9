// The selection commands through the dispatcher as the SSH window calls them; the native dialogs
// are answered by scripted dialogs.
#include <gtest/gtest.h>

#include <fstream>

#include "app/later_hooks.hpp"
#include "shell/dialogs.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/fake_app.hpp"
#include "support/run_task.hpp"

using namespace testing_support;
using core::json::Value;
using records::SshSessionState;
namespace fs = std::filesystem;

namespace {

class SelectionCommands : public ::testing::Test {
 protected:
  // Each test starts with a Connected session of the "tool-ssh" window and a temp folder holding
  // a.txt and sub.
  void SetUp() override {
    app.manage_state();
    owner = app.state()->owner_id_for_window("tool-ssh");
    session = session_in(SshSessionState::Connected);
    // The commands' dialog requests go to the scripted dialogs: a folder dialog picks one
    // directory and a file dialog allows several files.
    app.dialogs = [this](bool directory, auto done) {
      shell::OpenDialog request;
      request.multiple = !directory;
      request.directory = directory;
      dialogs.open("", request, std::move(done));
    };
    fs::create_directories(dir.path() / "sub");
    std::ofstream(dir.path() / "a.txt") << "a";
  }

  // Follows the same roads as the registry test helper and returns the id as text, the form the
  // commands receive.
  std::string session_in(SshSessionState state) {
    auto& reg = *app.state()->ssh_sessions;
    auto r = reg.register_session(owner);
    EXPECT_TRUE(r.ok());
    std::vector<SshSessionState> road;
    switch (state) {
      case SshSessionState::Connecting: break;
      case SshSessionState::AwaitingHostConfirmation: road = {state}; break;
      case SshSessionState::Authenticating: road = {state}; break;
      case SshSessionState::Connected: road = {SshSessionState::Authenticating, state}; break;
      case SshSessionState::Disconnecting: road = {state}; break;
      case SshSessionState::Closed: road = {SshSessionState::Authenticating, SshSessionState::Connected, state}; break;
      case SshSessionState::Failed: road = {state}; break;
    }
    for (auto s : road) EXPECT_TRUE(reg.set_session_state(owner, r->id, s).ok());
    return r->id.to_string();
  }

  // The fixture's session is added unless the arguments already name one; the window label
  // defaults to "tool-ssh".
  app::Reply call(const std::string& command, Value args, const std::string& window = "tool-ssh") {
    if (!args.contains("sessionId")) args["sessionId"] = session;
    return app.call(command, core::json::to_text(args), nullptr, window);
  }
  // The error's code and context, or "ok".
  static std::pair<std::string, std::string> error_of(const app::Reply& r) {
    // An ok reply is returned as "ok" with its JSON; a reply that is not a JSON object is returned
    // as "text".
    if (r.ok) return {"ok", r.json};
    auto v = core::json::parse(r.json).value();
    if (!v.is_object()) return {"text", r.json};
    // Every error object these commands return is expected to carry null details.
    EXPECT_TRUE(v["details"].is_null());
    return {v["code"].get<std::string>(), v["context"].get<std::string>()};
  }
  // A reply that is a selection id, as the page receives it.
  static std::optional<core::Uuid> id_of(const app::Reply& r) {
    auto v = core::json::parse(r.json);
    if (!r.ok || !v.ok() || !v->is_string()) return std::nullopt;
    std::string text = v->get<std::string>();
    auto id = core::Uuid::parse(text);
    if (!id.ok() || id->to_string() != text) return std::nullopt;
    return *id;
  }
  // take hands a selection out once, so checking an id through usable uses it up.
  bool usable(const core::Uuid& id) {
    return run(app.state()->transfers.selections->take(owner, core::Uuid::parse(session).value(), id)).ok();
  }

  FakeApp app;
  testing_support::ScriptedDialogs dialogs;
  app::WindowOwner owner;
  std::string session;
  TempDir dir;
};

TEST_F(SelectionCommands, FourCommandsRegisterSelectionsAsLowerCaseIds) {
  auto up = call("ssh_select_local_upload", {{"directory", dir.path().string()}, {"names", {"a.txt", "sub"}}});
  auto down = call("ssh_select_local_download_directory", {{"directory", (dir.path() / "sub").string()}});
  // Two scripted answers, taken in order: the file list for the file dialog, then the folder.
  dialogs.push_answers(Value::array({Value::array({"/x/one", "/x/two"}), (dir.path() / "sub").string()}));
  auto files = call("ssh_choose_upload_files", Value::object());
  auto folder = call("ssh_choose_download_directory", Value::object());
  for (const auto* r : {&up, &down, &files, &folder}) {
    auto id = id_of(*r);
    ASSERT_TRUE(id) << r->json;
    // 38 characters are the 36 of a UUID plus the two JSON quotes.
    EXPECT_EQ(r->json.size(), 38u);
  }
  auto taken = run(app.state()->transfers.selections->take(owner, core::Uuid::parse(session).value(), *id_of(files)));
  ASSERT_TRUE(taken.ok());
  // Chosen files are taken as the dialog gave them, unresolved.
  EXPECT_EQ(std::get<ssh::transfer::UploadPaths>(taken->kind).paths, (std::vector<fs::path>{"/x/one", "/x/two"}));
  auto folder_sel = run(app.state()->transfers.selections->take(owner, core::Uuid::parse(session).value(), *id_of(folder)));
  ASSERT_TRUE(folder_sel.ok());
  // A folder chosen in the dialog is stored in canonical form.
  EXPECT_EQ(std::get<ssh::transfer::DownloadDirectory>(folder_sel->kind).directory, fs::canonical(dir.path() / "sub"));
}

// The window is checked first, then the session id's form, its existence, its owner and its state.
TEST_F(SelectionCommands, OtherWindowsAndUnusableSessionsAreRefusedFirst) {
  const std::pair<std::string, std::string> window{"config", "SSH 命令只能从 SSH 工具窗口调用"};
  for (const char* command : {"ssh_select_local_upload", "ssh_select_local_download_directory",
                              "ssh_choose_upload_files", "ssh_choose_download_directory"}) {
    Value args = {{"directory", dir.path().string()}, {"names", {"a.txt"}}};
    EXPECT_EQ(error_of(call(command, args, "main")), window) << command;
    // "tool-sshx" is refused too, so the label must match exactly, not only as a prefix.
    EXPECT_EQ(error_of(call(command, args, "tool-sshx")), window) << command;
    args["sessionId"] = "not-a-uuid";
    EXPECT_EQ(error_of(call(command, args)), (std::pair<std::string, std::string>{"config", "无效的连接 ID"}));
    args["sessionId"] = core::Uuid::new_v4().to_string();
    EXPECT_EQ(error_of(call(command, args)), (std::pair<std::string, std::string>{"config", "SSH 会话不存在"}));
  }
  auto other = app.state()->owner_id_for_window("tool-ssh-other");
  // The session has the same label but another window's id, so it belongs to another window.
  auto foreign = app.state()->ssh_sessions->register_session({"tool-ssh", other.second});
  EXPECT_EQ(error_of(call("ssh_choose_upload_files", {{"sessionId", foreign->id.to_string()}})),
            (std::pair<std::string, std::string>{"config", "SSH 会话属于另一个窗口"}));
  // Every state other than Connected is refused with "wrong_session".
  for (auto state : {SshSessionState::Connecting, SshSessionState::AwaitingHostConfirmation,
                     SshSessionState::Authenticating, SshSessionState::Disconnecting, SshSessionState::Closed,
                     SshSessionState::Failed}) {
    auto id = session_in(state);
    EXPECT_EQ(error_of(call("ssh_select_local_download_directory", {{"sessionId", id}, {"directory", "/"}})),
              (std::pair<std::string, std::string>{"wrong_session", "传输任务属于另一个 SSH 会话"}))
        << records::ssh_session_state_name(state);
  }
  // No dialog was shown for a refused call.
  EXPECT_EQ(dialogs.log().size(), 0u);
}

TEST_F(SelectionCommands, LocalSideRefusals) {
  using E = std::pair<std::string, std::string>;
  EXPECT_EQ(error_of(call("ssh_select_local_download_directory", {{"directory", (dir.path() / "a.txt").string()}})),
            (E{"local_not_directory", "本地路径不是文件夹"}));
  EXPECT_EQ(error_of(call("ssh_select_local_download_directory", {{"directory", (dir.path() / "gone").string()}})),
            (E{"local_io", "无法读取本地目录"}));
  // An empty name list gets the same batch_limit error as one with more than 100 names.
  EXPECT_EQ(error_of(call("ssh_select_local_upload", {{"directory", dir.path().string()}, {"names", Value::array()}})),
            (E{"batch_limit", "单次最多传输 100 个文件"}));
  EXPECT_EQ(error_of(call("ssh_select_local_upload", {{"directory", dir.path().string()}, {"names", {"missing"}}})).first,
            "local_io");
  // The chosen folder disappeared before it was resolved.
  dialogs.push_answers((dir.path() / "gone").string());
  EXPECT_EQ(error_of(call("ssh_choose_download_directory", Value::object())), (E{"local_io", "无法读取本地目录"}));
  // An answer that is not a local path.
  dialogs.push_answers(Value::array({Value::array({"/x/ok", "relative/x"}), "smb://host/share"}));
  EXPECT_EQ(error_of(call("ssh_choose_upload_files", Value::object())), (E{"local_io", "本地文件操作失败"}));
  EXPECT_EQ(error_of(call("ssh_choose_download_directory", Value::object())), (E{"local_io", "本地文件操作失败"}));
}

TEST_F(SelectionCommands, DialogOutcomes) {
  using E = std::pair<std::string, std::string>;
  // Cancelled: null, nothing registered; an empty script cancels too.
  dialogs.push_answers(Value(nullptr));
  // A null answer is a cancel: the reply is ok and its value is null.
  auto cancelled = call("ssh_choose_upload_files", Value::object());
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "null");
  // With no scripted answers left, the folder dialog cancels as well.
  EXPECT_EQ(call("ssh_choose_download_directory", Value::object()).json, "null");
  // 100 files pass, 101 do not.
  Value hundred = Value::array(), hundred_one;
  for (int i = 0; i < 100; ++i) hundred.push_back("/x/f" + std::to_string(i));
  hundred_one = hundred;
  hundred_one.push_back("/x/last");
  // 100 paths are the most one selection may hold; the second list of 101 is refused.
  dialogs.push_answers(Value::array({hundred, hundred_one}));
  EXPECT_TRUE(id_of(call("ssh_choose_upload_files", Value::object())));
  EXPECT_EQ(error_of(call("ssh_choose_upload_files", Value::object())), (E{"batch_limit", "单次最多传输 100 个文件"}));
  // A dialog that ends without an answer.
  app.dialogs = [](bool, auto) {};
  EXPECT_EQ(error_of(call("ssh_choose_upload_files", Value::object())), (E{"invalid_selection", "文件选择已失效"}));
}

TEST_F(SelectionCommands, ClosingTheWindowDiscardsItsSelections) {
  auto a = id_of(call("ssh_select_local_download_directory", {{"directory", dir.path().string()}}));
  auto b = id_of(call("ssh_select_local_upload", {{"directory", dir.path().string()}, {"names", {"a.txt"}}}));
  ASSERT_TRUE(a && b);
  // The window's owner is looked up as an optional and must still be present here.
  auto closed = app.state()->owner_id_of_window("tool-ssh");
  ASSERT_TRUE(closed);
  // Closing the window's sessions also discards every selection that owner registered.
  run(app::later::close_ssh_window_sessions(*app.state(), *closed));
  EXPECT_FALSE(usable(*a));
  EXPECT_FALSE(usable(*b));
}

}  // namespace
