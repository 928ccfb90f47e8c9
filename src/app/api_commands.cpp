// Wrappers of the API request tool's commands.
#include "api/requests.hpp"
#include "api/store.hpp"
#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "core/secret.hpp"

namespace app::cmd {

namespace {

using core::async::Task;

// A successful status replies with JSON null.
Reply status_reply(const core::Status& r) { return r ? Reply::null() : Reply::error_text(r.error()); }

// The folder is resolved again for each command, and a failure becomes that command's reply.
core::Result<std::filesystem::path> app_folder(Inputs& in) { return in.app().app_local_data_dir(); }

}  // namespace

Task<Reply> send_api_request(Inputs& in) {
  auto input = in.record<records::ApiRequestInput>("input");
  std::string request_id = in.text("requestId");
  // The api:: qualifier is needed because this wrapper's own name hides the api function inside
  // app::cmd. The state's single registry lets a later cancel or send under the same id find this
  // request.
  auto r = co_await api::send_api_request(core::async::shared_runtime(), in.state().api_requests, std::move(input),
                                          std::move(request_id));
  co_return r ? Reply::success(core::json::to_text(*r)) : Reply::error_text(r.error());
}

Task<Reply> cancel_api_request(Inputs& in) {
  std::string request_id = in.text("requestId");
  co_await api::cancel_api_request(in.state().api_requests, std::move(request_id));
  co_return Reply::null();
}

Reply get_api_secret(Inputs& in) {
  std::string key = in.text("key");
  auto r = api::get_api_secret(in.app().credential_store(), key);
  if (!r) return Reply::error_text(r.error());
  // A secret that is not stored replies null, not an error.
  return *r ? Reply::success_value(**r) : Reply::null();
}

Reply set_api_secret(Inputs& in) {
  std::string key = in.text("key");
  std::string value = in.text("value");
  auto r = api::set_api_secret(in.app().credential_store(), key, value);
  // The plain copy of the secret is wiped once the store call returns, whether it succeeded or
  // failed.
  core::wipe(value);
  return status_reply(r);
}

Reply delete_api_secret(Inputs& in) {
  std::string key = in.text("key");
  return status_reply(api::delete_api_secret(in.app().credential_store(), key));
}

Reply load_api_workspace(Inputs& in) {
  auto folder = app_folder(in);
  if (!folder) return Reply::error_text(folder.error());
  auto r = api::load_api_workspace(*folder);
  if (!r) return Reply::error_text(r.error());
  // No workspace file replies null.
  return *r ? Reply::success_value(**r) : Reply::null();
}

Reply save_api_workspace(Inputs& in) {
  // The workspace input is read before the folder is resolved, so a folder error is reported only
  // after the inputs were taken.
  core::json::Value workspace = in.any("workspace");
  auto folder = app_folder(in);
  if (!folder) return Reply::error_text(folder.error());
  return status_reply(api::save_api_workspace(*folder, workspace));
}

}  // namespace app::cmd
