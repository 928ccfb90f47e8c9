// Wrappers of the network-capture tool's commands.
#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "capture/lifecycle.hpp"

namespace app::cmd {

namespace {

using core::async::Task;

// A successful JSON value becomes the reply itself; any error becomes the reply's error text.
Reply value_reply(const core::Result<core::json::Value>& r) {
  return r ? Reply::success_value(*r) : Reply::error_text(r.error());
}

}  // namespace

Task<Reply> start_network_capture(Inputs& in) {
  // Both flags are required and are read in this order before the state is touched.
  bool auto_proxy = in.flag("autoProxy");
  bool decrypt = in.flag("decryptHttps");
  auto& state = in.state();
  // The data-folder result is passed on as it is, error included, for the capture layer to handle.
  co_return value_reply(
      co_await capture::start_network_capture(state.capture, in.app().app_local_data_dir(), auto_proxy, decrypt));
}

Task<Reply> stop_network_capture(Inputs& in) {
  auto& state = in.state();
  auto r = co_await capture::stop_capture(state.capture, in.app().app_local_data_dir());
  if (!r) co_return Reply::error_text(r.error());
  core::json::Value v = core::json::Value::object();
  // Replies with an object whose proxy_restore field holds the name of the restore outcome.
  v["proxy_restore"] = std::string(platform::system_proxy::restore_outcome_name(*r));
  co_return Reply::success_value(v);
}

Task<Reply> network_capture_status(Inputs& in) {
  auto r = co_await capture::network_capture_status(in.state().capture);
  // The status text becomes the reply body unchanged.
  co_return r ? Reply::success(std::move(*r)) : Reply::error_text(r.error());
}

Task<Reply> clear_network_capture(Inputs& in) {
  auto r = co_await capture::clear_network_capture(in.state().capture);
  // Only success matters here: the returned value is dropped and the reply is null.
  co_return r ? Reply::null() : Reply::error_text(r.error());
}

Task<Reply> export_network_capture_ca(Inputs& in) {
  std::string destination = in.text("destination");
  auto r = co_await capture::export_network_capture_ca(in.app().app_local_data_dir(), std::move(destination));
  // The returned value is wrapped as a JSON value before replying.
  co_return r ? Reply::success_value(core::json::Value(*r)) : Reply::error_text(r.error());
}

}  // namespace app::cmd
