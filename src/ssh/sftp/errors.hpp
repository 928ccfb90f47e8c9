#pragma once
// The SFTP side's error kinds and their fixed codes and texts.
#include "core/command_error.hpp"

namespace ssh::sftp {

enum class SftpError {
  InvalidPath, InvalidName, NotReady, StaleCursor, ReadFailed, OperationFailed, Conflict, UnsupportedType,
  WrongOwner, DeletePermission, DirectoryNotEmpty, DeleteLimit, DeleteChanged,
};

core::CommandError command_error_from_sftp_error(SftpError e);

}  // namespace ssh::sftp
