#pragma once
// The record commands' bodies: tool records kept in the local store, each change marked for the
// next push.
#include <optional>
#include <string>
#include <string_view>

#include "account/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace account {

// The current UTC time as records stamp it: RFC 3339, "+00:00", a fraction of 3, 6 or 9 digits
// only where the time has one.
std::string change_time();
// 16 random bytes as 32 lowercase hex digits.
std::string new_record_id();

// The record id used. Markdown documents are files and are refused.
core::Result<std::string> save_record(State& state, std::string_view tool_id, std::optional<std::string> record_id,
                                      std::string_view data_json);
core::Status delete_record(State& state, std::string_view tool_id, std::string_view record_id);
// [{"record_id", "data" (null when not JSON), "updated_at"}] of the live records, as JSON text.
core::Result<std::string> list_records(State& state, std::string_view tool_id);

}  // namespace account
