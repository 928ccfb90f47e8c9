/*
 * Maps each transfer error kind to a fixed pair of a machine code and a user-facing text, and
 * builds the command layer's error from that pair. code() and message() read the same switch, so a
 * kind's code and text stay together in one table.
 */
#include "ssh/transfer/errors.hpp"

#include <utility>

namespace ssh::transfer {

namespace {

std::pair<const char*, const char*> entry(TransferError::Kind k) {
  using K = TransferError::Kind;
  switch (k) {
    case K::InvalidName: return {"invalid_name", "无效的下载文件名"};
    case K::BatchLimit: return {"batch_limit", "单次最多传输 100 个文件"};
    case K::SelectionGone: return {"invalid_selection", "文件选择已失效"};
    case K::SelectionWrongOwner: return {"wrong_owner", "文件选择属于另一个窗口"};
    // SelectionWrongSession and TaskWrongSession share the code "wrong_session"; only their texts
    // tell them apart.
    case K::SelectionWrongSession: return {"wrong_session", "文件选择属于另一个 SSH 会话"};
    case K::SelectionLimit: return {"selection_limit", "待使用的文件选择已达到上限"};
    case K::Conflict: return {"conflict", "目标文件已存在"};
    case K::InvalidTargetType: return {"invalid_target_type", "覆盖目标不再是普通文件"};
    case K::LocalIo: return {"local_io", "本地文件操作失败"};
    case K::RemoteIo: return {"remote_io", "远程文件传输失败"};
    case K::UnsupportedCommit: return {"unsupported_commit", "服务器不支持安全的无覆盖上传提交"};
    case K::UnsupportedOverwrite: return {"unsupported_overwrite", "服务器不支持原子覆盖上传"};
    case K::SourceChanged: return {"source_changed", "传输源文件在传输期间发生变化"};
    case K::Cancelled: return {"cancelled", "传输已取消"};
    // The text is empty here because message() builds the ResidualTemp text from the leftover
    // file's name; only the code is read from this entry.
    case K::ResidualTemp: return {"residual_temp", ""};
    case K::UnknownFinalization: return {"unknown_finalization", "目标已提交，但临时文件清理结果未知"};
    case K::QueueLimit: return {"queue_limit", "待处理传输已达到 10000 个上限"};
    case K::TreeLimit: return {"tree_limit", "文件夹传输最多 10000 项，目录深度最多 64 层"};
    case K::UnsupportedLocalType: return {"unsupported_local_type", "文件夹上传不支持符号链接或特殊文件"};
    case K::UnsupportedRemoteType: return {"unsupported_remote_type", "文件夹下载不支持符号链接或特殊文件"};
    case K::InvalidDirectoryTarget: return {"invalid_directory_target", "远程目录位置已被文件或符号链接占用"};
    case K::InvalidLocalDirectoryTarget: return {"invalid_local_directory_target", "本地目录位置已被文件或符号链接占用"};
    case K::UnknownTask: return {"unknown_task", "传输任务不存在"};
    case K::TaskWrongSession: return {"wrong_session", "传输任务属于另一个 SSH 会话"};
    case K::TaskClosed: return {"task_closed", "传输任务已经取消或完成"};
  }
  // Every enumerator returns inside the switch, so this is reached only for a value outside the
  // enumeration, which is then reported as a local I/O failure.
  return {"local_io", "本地文件操作失败"};
}

}  // namespace

std::string TransferError::code() const { return entry(kind).first; }

std::string TransferError::message() const {
  // The one text formatted with a value: the name of the temporary file left behind.
  if (kind == Kind::ResidualTemp) return "临时文件清理失败：" + temp_name;
  return entry(kind).second;
}

core::CommandError command_error_from_transfer_error(const TransferError& e) {
  // Code and message come from the same error, so a ResidualTemp error carries its temporary file
  // name into the command error's text.
  return core::CommandError::make(e.code(), e.message());
}

}  // namespace ssh::transfer
