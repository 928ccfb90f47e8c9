#pragma once
// The structured error of the SSH, SFTP and transfer commands.
#include <string>

#include "core/json.hpp"

namespace core {

struct CommandError {
  std::string code;     // snake_case machine code
  std::string context;  // the message for the user
  json::Value details;  // null unless the code carries data

  static CommandError make(std::string code, std::string context) {
    return {std::move(code), std::move(context), nullptr};
  }
};

// The error as a JSON value (keys in byte order: code, context, details).
json::Value serialize_command_error(const CommandError& e);
// The command's error value; building it cannot fail for these three kinds of value.
json::Value command_error_to_reply(const CommandError& e);

}  // namespace core
