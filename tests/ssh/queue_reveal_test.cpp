// Showing a finished download in the file manager: which tasks qualify, and what the local file
// must still be.
#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_app.hpp"

using namespace testing_support;
using core::json::Value;
using records::TransferDirection;
using records::TransferStatus;
namespace fs = std::filesystem;

namespace {

// Each test starts with a file, a folder and a symlink to that file in a temp folder. It also gets
// the owner id that the app assigns to the "tool-ssh" window.
class RevealDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage_state();
    owner = app.state()->owner_id_for_window("tool-ssh");
    std::ofstream(dir.path() / "got.bin") << "x";
    fs::create_directories(dir.path() / "folder");
    fs::create_symlink(dir.path() / "got.bin", dir.path() / "link");
  }

  // A task put straight into the table, as a finished run leaves it.
  std::string add(TransferStatus status, TransferDirection direction, std::optional<fs::path> local,
                  core::Uuid session_id, std::optional<app::WindowOwner> who = std::nullopt) {
    // The record bypasses queuing. Direction is set on both the task and the queue item, and
    // reveal reads the local path from the queue item, so a missing path is testable.
    ssh::transfer::TransferRecord r;
    const auto& o = who ? *who : owner;
    r.owner_label = o.first;
    r.owner_id = o.second;
    r.task.id = core::Uuid::new_v4();
    r.task.session_id = session_id;
    r.task.status = status;
    r.task.direction = direction;
    r.queue_item.direction = direction;
    r.queue_item.local_path = std::move(local);
    auto& st = *app.state()->transfers.state;
    st.value.tasks.emplace(r.task.id, r);
    return r.task.id.to_string();
  }

  // Success yields the raw reply JSON. A refusal becomes "code context", so a single string
  // comparison covers both outcomes.
  std::string reveal(const std::string& task, const std::string& sess) {
    Value args = {{"sessionId", sess}, {"taskId", task}};
    auto r = app.call("ssh_reveal_download", core::json::to_text(args), nullptr, "tool-ssh");
    if (r.ok) return r.json;
    auto v = core::json::parse(r.json).value();
    return v["code"].get<std::string>() + " " + v["context"].get<std::string>();
  }

  FakeApp app;
  app::WindowOwner owner;
  TempDir dir;
  core::Uuid session = core::Uuid::new_v4();
};

TEST_F(RevealDownload, ACompletedDownloadOfAFileIsShown) {
  auto id = add(TransferStatus::Completed, TransferDirection::Download, dir.path() / "got.bin", session);
  // A successful reveal replies with JSON null and hands the file's path to the app's reveal hook.
  EXPECT_EQ(reveal(id, session.to_string()), "null");
  EXPECT_EQ(app.revealed, (std::vector<std::string>{(dir.path() / "got.bin").string()}));
}

// Each case differs from the success case in one respect only. An upload, a failed task and a
// running task all give task_closed. A folder or a symlink gives invalid_target_type. A deleted or
// absent local path gives local_io. The same session but another owner gives wrong_owner, and
// malformed ids give config.
TEST_F(RevealDownload, RefusalsInTheirOrder) {
  const auto d = TransferDirection::Download;
  const std::string s = session.to_string();
  const app::WindowOwner other{"tool-ssh", core::Uuid::new_v4()};
  struct Case {
    std::string task;
    std::string session;
    std::string want;
  } cases[] = {
      {add(TransferStatus::Completed, TransferDirection::Upload, dir.path() / "got.bin", session), s,
       "task_closed 传输任务已经取消或完成"},
      {add(TransferStatus::Failed, d, dir.path() / "got.bin", session), s, "task_closed 传输任务已经取消或完成"},
      {add(TransferStatus::Running, d, dir.path() / "got.bin", session), s, "task_closed 传输任务已经取消或完成"},
      {add(TransferStatus::Completed, d, dir.path() / "folder", session), s, "invalid_target_type 覆盖目标不再是普通文件"},
      {add(TransferStatus::Completed, d, dir.path() / "link", session), s, "invalid_target_type 覆盖目标不再是普通文件"},
      {add(TransferStatus::Completed, d, dir.path() / "deleted", session), s, "local_io 本地文件操作失败"},
      {add(TransferStatus::Completed, d, std::nullopt, session), s, "local_io 本地文件操作失败"},
      {add(TransferStatus::Completed, d, dir.path() / "got.bin", core::Uuid::new_v4()), s,
       "wrong_session 传输任务属于另一个 SSH 会话"},
      {add(TransferStatus::Completed, d, dir.path() / "got.bin", session, other), s, "wrong_owner 文件选择属于另一个窗口"},
      {core::Uuid::new_v4().to_string(), s, "unknown_task 传输任务不存在"},
      {"not-a-uuid", s, "config 无效的连接 ID"},
      {core::Uuid::new_v4().to_string(), "not-a-uuid", "config 无效的连接 ID"},
  };
  for (const auto& c : cases) EXPECT_EQ(reveal(c.task, c.session), c.want);
  // No refused case reaches the reveal hook.
  EXPECT_TRUE(app.revealed.empty());
  // The same command is refused when it comes from the "main" window rather than the SSH tool
  // window.
  auto main = app.call("ssh_reveal_download", core::json::to_text(Value{{"sessionId", s}, {"taskId", s}}), nullptr, "main");
  EXPECT_NE(main.json.find("SSH 命令只能从 SSH 工具窗口调用"), std::string::npos);
}

}  // namespace
