/*
 * Maps each SftpError kind to the command error shown to the user, which is a stable code string
 * plus a fixed message text.
 */
#include "ssh/sftp/errors.hpp"

namespace ssh::sftp {

core::CommandError command_error_from_sftp_error(SftpError e) {
  using E = SftpError;
  switch (e) {
    case E::InvalidPath: return core::CommandError::make("invalid_path", "无效的远程路径");
    // InvalidName reports the same "invalid_path" code as InvalidPath, so only the message text
    // tells a bad name from a bad path.
    case E::InvalidName: return core::CommandError::make("invalid_path", "无效的远程文件名");
    case E::NotReady: return core::CommandError::make("sftp_not_ready", "SFTP 会话尚未就绪");
    case E::StaleCursor: return core::CommandError::make("stale_cursor", "目录游标已过期");
    case E::ReadFailed: return core::CommandError::make("sftp_read", "远程目录读取失败");
    case E::OperationFailed: return core::CommandError::make("sftp_operation", "远程文件操作失败");
    case E::Conflict: return core::CommandError::make("conflict", "远程目标已存在");
    case E::UnsupportedType: return core::CommandError::make("invalid_type", "远程文件类型不支持此操作");
    case E::WrongOwner: return core::CommandError::make("wrong_owner", "SSH 会话属于另一个窗口");
    case E::DeletePermission: return core::CommandError::make("delete_permission", "没有权限删除远程文件或目录");
    case E::DirectoryNotEmpty: return core::CommandError::make("directory_not_empty", "文件夹非空，需要确认删除全部内容");
    // The limits in this text are 10000 items and 64 levels, the same as kDeleteMaxItems and
    // kDeleteMaxDepth; changing those constants leaves this message stale.
    case E::DeleteLimit: return core::CommandError::make("delete_limit", "递归删除最多 10000 项，目录深度最多 64 层");
    case E::DeleteChanged: return core::CommandError::make("delete_changed", "远程目录在删除期间发生变化，请刷新后重试");
  }
  // This is reached only when e holds a value that is not one of the enumerators, for example one
  // cast from an integer, and it falls back to the generic failure.
  return core::CommandError::make("sftp_operation", "远程文件操作失败");
}

}  // namespace ssh::sftp
