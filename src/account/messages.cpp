/*
 * Implements the mailbox and feedback commands against the cloud service. The two mailbox commands
 * hold the account lock for their whole run and refuse with "401" unless the signed-in user is the
 * requested owner. They copy the session out of its lock, run the request on the blocking pool
 * and, on success, notify windows through the emit callback. Feedback needs neither the lock nor a
 * signed-in user.
 */
#include "account/messages.hpp"

#include "account/account.hpp"
#include "core/async/runtime.hpp"
#include "core/text.hpp"

namespace account {

using core::json::Value;

namespace {

// Unicode White_Space, so that an ideographic space typed around a contact is trimmed too.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Strips White_Space code points from both ends, stopping at the first code point that is not a
// space or cannot be decoded, so invalid UTF-8 is never cut into.
std::string_view trim(std::string_view s) {
  for (;;) {
    char32_t cp;
    size_t n = core::text::decode_utf8(s, cp);
    if (n == 0 || !is_space(cp)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    // Walks back over continuation bytes to the last lead byte: for "a" followed by U+3000 (three
    // bytes), start lands on that space's first byte, the three bytes decode exactly to the end,
    // and the space is removed.
    size_t start = s.size();
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xc0) == 0x80) --start;
    // Start reaches 0 here only for an empty view or one made wholly of continuation bytes.
    if (start == 0) break;
    --start;
    char32_t cp;
    size_t n = core::text::decode_utf8(s.substr(start), cp);
    if (n == 0 || start + n != s.size() || !is_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}
}  // namespace

core::async::Task<core::Result<Value>> messages_list(State& state, Emit emit, int64_t owner, uint32_t offset) {
  auto held = co_await state.account_lock.lock();
  auto user = current_user_id(state);
  if (!user || *user != owner) co_return core::err("401");
  // The lock guard lives only to the end of this statement, so the request below runs on a copy
  // with no lock held.
  ApiSession session = state.cloud_session.lock()->clone();
  auto reply = co_await off_thread(
      [&] { return cloud_request(endpoints::messages_list, session, std::to_string(offset), std::nullopt); });
  if (!reply) co_return core::err(reply.error());
  // A reply without an "unread" member reports null.
  Value unread = reply->is_object() && reply->contains("unread") ? (*reply)["unread"] : Value();
  if (emit) emit("messages-count", core::json::to_text(Value{{"owner", owner}, {"unread", unread}}));
  co_return std::move(*reply);
}

core::async::Task<core::Status> messages_read(State& state, Emit emit, int64_t owner, std::optional<int64_t> message_id,
                                              std::optional<int64_t> through_id,
                                              std::optional<std::string> through_time) {
  auto held = co_await state.account_lock.lock();
  auto user = current_user_id(state);
  if (!user || *user != owner) co_return core::err("401");
  const Endpoint* ep = nullptr;
  std::string tail;
  std::optional<Value> body;
  // Accepted selections: a positive message id alone, or no message id with a non-negative through
  // id and a through time; an id of 0, or an id together with a through id, leaves ep null.
  if (message_id) {
    if (*message_id > 0 && !through_id) {
      ep = &endpoints::message_read;
      tail = std::to_string(*message_id) + "/read";
    }
  } else if (through_id && *through_id >= 0 && through_time) {
    ep = &endpoints::messages_read_all;
    body = Value{{"through_id", static_cast<uint64_t>(*through_id)}, {"through_time", *through_time}};
  }
  if (!ep) co_return core::err("invalid message selection");
  ApiSession session = state.cloud_session.lock()->clone();
  auto reply = co_await off_thread([&] { return cloud_request(*ep, session, tail, body); });
  if (!reply) co_return core::err(reply.error());
  if (emit) emit("messages-updated", core::json::to_text(Value(owner)));
  co_return core::Status{};
}

core::async::Task<core::Status> send_feedback(State& state, std::string message, std::string contact,
                                              Value diagnostics) {
  ApiSession session = state.cloud_session.lock()->clone();
  std::string body;
  core::json::Writer w(body);
  w.begin_object();
  w.key("message").string(message);
  w.key("contact");
  std::string_view trimmed = trim(contact);
  // A contact that is blank after trimming is sent as null rather than an empty string.
  if (trimmed.empty()) {
    w.null();
  } else {
    w.string(trimmed);
  }
  w.key("app_version").string(kClientVersion);
  w.key("diagnostics").value(diagnostics);
  w.end_object();
  auto reply = co_await off_thread([&] { return send_request(endpoints::feedback, session, "", std::move(body)); });
  if (!reply) co_return core::err(reply.error());
  if (!is_success(reply->status)) co_return core::err(status_failure(endpoints::feedback, reply->status));
  co_return core::Status{};
}

}  // namespace account
