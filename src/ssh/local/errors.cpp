/*
 * Maps each local file error kind to a fixed command error code and Chinese message.
 */
#include "ssh/local/errors.hpp"

namespace ssh::local {

core::CommandError local_error_to_command_error(LocalFileError e) {
  using E = LocalFileError;
  switch (e) {
    case E::Io: return core::CommandError::make("local_io", "无法读取本地目录");
    case E::NotDirectory: return core::CommandError::make("local_not_directory", "本地路径不是文件夹");
    case E::InvalidName: return core::CommandError::make("invalid_name", "无效的本地文件名");
    case E::NotRegular: return core::CommandError::make("local_not_regular", "所选项目不是普通文件");
    case E::BatchLimit: return core::CommandError::make("batch_limit", "单次最多传输 100 个文件");
    case E::StaleCursor: return core::CommandError::make("stale_cursor", "本地目录已变化，请刷新");
  }
  // Reached only for a value outside the enumerators; it falls back to the Io code and text.
  return core::CommandError::make("local_io", "无法读取本地目录");
}

}  // namespace ssh::local
