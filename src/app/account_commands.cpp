// Wrappers of the local store, account, sync, message and feedback commands.
#include "account/account.hpp"
#include "account/messages.hpp"
#include "account/records.hpp"
#include "account/signin.hpp"
#include "account/sync.hpp"
#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"

namespace app::cmd {

namespace {

using core::async::Task;

// Captures the AppHandle by pointer rather than the Inputs, so the callback depends only on the
// handle still existing when an event is sent. Each event is forwarded with its payload moved.
account::Emit emitter(Inputs& in) {
  AppHandle* app = &in.app();
  return [app](std::string_view event, std::string payload) { app->emit(event, std::move(payload)); };
}

// On success the whole snapshot is serialised to JSON text; any error becomes the reply's error
// text.
Reply snapshot_reply(const core::Result<records::AccountSnapshot>& r) {
  return r ? Reply::success(core::json::to_text(*r)) : Reply::error_text(r.error());
}

// A successful status replies with JSON null.
Reply status_reply(const core::Status& r) { return r ? Reply::null() : Reply::error_text(r.error()); }

// Builds a one-field object; for example, user id 42 replies {"user_id":42}.
Reply user_id_reply(const core::Result<int64_t>& r) {
  if (!r) return Reply::error_text(r.error());
  std::string out;
  core::json::Writer w(out);
  w.begin_object().key("user_id").number(*r).end_object();
  return Reply::success(std::move(out));
}


}  // namespace

// The account layer already returns text, and it becomes the reply body unchanged.
Reply list_records(Inputs& in) {
  auto& state = in.state();
  std::string tool_id = in.text("toolId");
  auto r = account::list_records(state.account, tool_id);
  return r ? Reply::success(std::move(*r)) : Reply::error_text(r.error());
}

// Cannot fail: it always replies null, unlike unlock, which is a coroutine with an error path.
Reply lock(Inputs& in) {
  account::lock_sync_key(in.state().account);
  return Reply::null();
}

Task<Reply> save_record(Inputs& in) {
  auto& state = in.state();
  std::string tool_id = in.text("toolId");
  // The record id may be absent; it is passed on as an empty optional.
  std::optional<std::string> record_id = in.optional_text("recordId");
  std::string data_json = in.text("dataJson");
  auto r = account::save_record(state.account, tool_id, std::move(record_id), data_json);
  // success_value turns the returned value into the JSON reply.
  co_return r ? Reply::success_value(*r) : Reply::error_text(r.error());
}

Task<Reply> delete_record(Inputs& in) {
  auto& state = in.state();
  std::string tool_id = in.text("toolId");
  std::string record_id = in.text("recordId");
  co_return status_reply(account::delete_record(state.account, tool_id, record_id));
}

// Replies with both counts; for example, 3 pushed and 1 pulled gives {"pushed":3,"pulled":1}.
Task<Reply> sync_now(Inputs& in) {
  auto& state = in.state();
  auto r = co_await account::sync_now(state.account);
  if (!r) co_return Reply::error_text(r.error());
  std::string out;
  core::json::Writer w(out);
  w.begin_object().key("pushed").number(r->pushed).key("pulled").number(r->pulled).end_object();
  co_return Reply::success(std::move(out));
}

Task<Reply> account_snapshot(Inputs& in) {
  auto emit = emitter(in);
  auto& state = in.state();
  // Omitting force means false; any other input here is required.
  bool force = in.optional_flag("force").value_or(false);
  co_return snapshot_reply(co_await account::account_snapshot(state.account, emit, force));
}

Task<Reply> set_preference(Inputs& in) {
  auto emit = emitter(in);
  auto& state = in.state();
  std::string key = in.text("key");
  // Unlike force, the value flag has no default and must be present.
  bool value = in.flag("value");
  co_return snapshot_reply(co_await account::set_preference(state.account, emit, std::move(key), value));
}

Task<Reply> logout(Inputs& in) {
  auto emit = emitter(in);
  auto& state = in.state();
  co_return snapshot_reply(co_await account::logout(state.account, emit));
}

Task<Reply> unlock(Inputs& in) {
  auto& state = in.state();
  std::string email = in.text("email");
  // The password is read as a core::Secret and moved into the account call, so this wrapper keeps
  // no copy of it.
  core::Secret password = in.secret("password");
  (void)in.text("serverUrl");  // required, but every request goes to the configured service
  auto r = co_await account::unlock(state.account, std::move(email), std::move(password));
  // The boolean result becomes the JSON literal true or false.
  co_return r ? Reply::success(*r ? "true" : "false") : Reply::error_text(r.error());
}

Task<Reply> signup(Inputs& in) {
  auto& state = in.state();
  std::string email = in.text("email");
  core::Secret password = in.secret("password");
  (void)in.text("serverUrl");  // required, but every request goes to the configured service
  co_return user_id_reply(co_await account::signup(state.account, std::move(email), std::move(password)));
}

Task<Reply> review_login(Inputs& in) {
  auto& state = in.state();
  std::string email = in.text("email");
  core::Secret password = in.secret("password");
  // Unlike unlock and signup, review_login reads no serverUrl input.
  co_return user_id_reply(co_await account::review_login(state.account, std::move(email), std::move(password)));
}

Task<Reply> send_code(Inputs& in) {
  auto& state = in.state();
  std::string phone = in.text("phone");
  auto r = co_await account::send_code(state.account, std::move(phone));
  // The code-sending result is serialised as it is returned.
  co_return r ? Reply::success(core::json::to_text(*r)) : Reply::error_text(r.error());
}

Task<Reply> verify_code(Inputs& in) {
  auto& state = in.state();
  std::string phone = in.text("phone");
  core::Secret code = in.secret("code");
  co_return user_id_reply(co_await account::verify_code(state.account, std::move(phone), std::move(code)));
}

Task<Reply> messages_list(Inputs& in) {
  auto emit = emitter(in);
  auto& state = in.state();
  int64_t owner = in.i64("owner");
  // The owner is read as a 64-bit integer and the offset as an unsigned 32-bit one; both are
  // required.
  uint32_t offset = in.u32("offset");
  auto r = co_await account::messages_list(state.account, emit, owner, offset);
  co_return r ? Reply::success_value(*r) : Reply::error_text(r.error());
}

Task<Reply> messages_read(Inputs& in) {
  auto emit = emitter(in);
  auto& state = in.state();
  int64_t owner = in.i64("owner");
  // Each of the three read markers is optional and passed through as given; how they combine is
  // left to the account layer.
  auto message_id = in.optional_i64("messageId");
  auto through_id = in.optional_i64("throughId");
  auto through_time = in.optional_text("throughTime");
  co_return status_reply(
      co_await account::messages_read(state.account, emit, owner, message_id, through_id, std::move(through_time)));
}

Task<Reply> send_feedback(Inputs& in) {
  auto& state = in.state();
  std::string message = in.text("message");
  std::string contact = in.text("contact");
  // The diagnostics input may be any JSON value and is moved on without being inspected.
  core::json::Value diagnostics = in.any("diagnostics");
  co_return status_reply(
      co_await account::send_feedback(state.account, std::move(message), std::move(contact), std::move(diagnostics)));
}

}  // namespace app::cmd
