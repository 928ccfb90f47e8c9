#pragma once
// The transfer side's error kinds and their fixed codes and texts.
#include <string>

#include "core/command_error.hpp"

namespace ssh::transfer {

struct TransferError {
  enum class Kind {
    InvalidName, BatchLimit, SelectionGone, SelectionWrongOwner, SelectionWrongSession, SelectionLimit, Conflict,
    InvalidTargetType, LocalIo, RemoteIo, UnsupportedCommit, UnsupportedOverwrite, SourceChanged, Cancelled,
    ResidualTemp, UnknownFinalization, QueueLimit, TreeLimit, UnsupportedLocalType, UnsupportedRemoteType,
    InvalidDirectoryTarget, InvalidLocalDirectoryTarget, UnknownTask, TaskWrongSession, TaskClosed,
  };
  Kind kind;
  std::string temp_name;  // ResidualTemp: the temporary file left behind

  static TransferError of(Kind k) { return {k, {}}; }
  static TransferError residual(std::string name) { return {Kind::ResidualTemp, std::move(name)}; }
  std::string code() const;
  std::string message() const;
};

core::CommandError command_error_from_transfer_error(const TransferError& e);

}  // namespace ssh::transfer
