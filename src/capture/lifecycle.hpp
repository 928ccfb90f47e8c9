#pragma once
// The one running capture and the commands of the network-capture tool: start, stop, status,
// clear and the export of the authority's certificate.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture/store.hpp"
#include "core/async/async_mutex.hpp"
#include "core/async/task.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "platform/system_proxy.hpp"

namespace capture {

class PlainProxy;

// Set when the proxy ends on its own while the capture still counts as running.
struct CaptureHealth {
  core::Mutex<std::optional<std::string>> failure;
};

struct CaptureRuntime {
  std::unique_ptr<PlainProxy> proxy;  // stopping it is the stop signal
  std::optional<std::filesystem::path> ca_cert_path;
  std::shared_ptr<CaptureStore> store;
  uint16_t port = 0;
  bool proxy_managed = false;
  bool decrypted = false;
  std::shared_ptr<CaptureHealth> health;

  CaptureRuntime();
  CaptureRuntime(CaptureRuntime&&) noexcept;
  CaptureRuntime& operator=(CaptureRuntime&&) noexcept;
  ~CaptureRuntime();
};

class CaptureState {
 public:
  // `local_dir`: the application's local data folder, for the stop of a closed window.
  explicit CaptureState(std::filesystem::path local_dir) : local_dir_(std::move(local_dir)) {}
  const std::filesystem::path& local_dir() const { return local_dir_; }

  core::async::AsyncMutex lock;
  std::optional<CaptureRuntime> running;  // under `lock`

 private:
  std::filesystem::path local_dir_;
};

using platform::system_proxy::RestoreOutcome;
using LocalDir = core::Result<std::filesystem::path>;

core::async::Task<core::Result<core::json::Value>> start_network_capture(CaptureState& state, LocalDir local_dir,
                                                                        bool auto_proxy, bool decrypt_https);
core::async::Task<core::Result<RestoreOutcome>> stop_capture(CaptureState& state, LocalDir local_dir);
// The status reply as JSON text.
core::async::Task<core::Result<std::string>> network_capture_status(CaptureState& state);
core::async::Task<core::Status> clear_network_capture(CaptureState& state);
core::async::Task<core::Result<std::string>> export_network_capture_ca(LocalDir local_dir, std::string destination);

inline constexpr std::string_view kProxyWarningChanged =
    "系统代理已关闭或被其他软件修改，Chrome 请求可能未经过本工具。请停止后重新开始抓包。";

}  // namespace capture
