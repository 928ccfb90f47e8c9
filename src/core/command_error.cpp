/*
 * Turns a CommandError into a JSON object of its code, context and details, which also serves as
 * the reply.
 */
#include "core/command_error.hpp"

namespace core {

json::Value serialize_command_error(const CommandError& e) {
  json::Value v = json::Value::object();
  v["code"] = e.code;
  v["context"] = e.context;
  v["details"] = e.details;
  return v;
}

json::Value command_error_to_reply(const CommandError& e) { return serialize_command_error(e); }

}  // namespace core
