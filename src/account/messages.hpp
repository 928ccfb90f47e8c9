#pragma once
// The service's mailbox of the signed-in user, and feedback reports.
#include <cstdint>
#include <optional>
#include <string>

#include "account/state.hpp"
#include "core/async/task.hpp"
#include "core/json.hpp"

namespace account {

// One page of 25 from `offset`, passed through as it came; emits "messages-count".
core::async::Task<core::Result<core::json::Value>> messages_list(State& state, Emit emit, int64_t owner,
                                                                 uint32_t offset);
// Marks one message, or every message through an id and time, read; emits "messages-updated".
core::async::Task<core::Status> messages_read(State& state, Emit emit, int64_t owner, std::optional<int64_t> message_id,
                                              std::optional<int64_t> through_id,
                                              std::optional<std::string> through_time);
// Posts a report; works signed in or not.
core::async::Task<core::Status> send_feedback(State& state, std::string message, std::string contact,
                                              core::json::Value diagnostics);

}  // namespace account
