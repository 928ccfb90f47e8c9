#pragma once
// The local side's error kinds and their fixed codes and texts.
#include "core/command_error.hpp"

namespace ssh::local {

enum class LocalFileError { Io, NotDirectory, InvalidName, NotRegular, BatchLimit, StaleCursor };

core::CommandError local_error_to_command_error(LocalFileError e);

}  // namespace ssh::local
