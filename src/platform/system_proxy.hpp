#pragma once
// Takes the desktop's system proxy over for the capture proxy and puts it back exactly.
//
// The takeover is crash-safe: the settings from before are written to the marker file
// `network-capture-proxy.json` in the local data folder before the first setting changes, and the
// file goes only once they are back. A restore writes the old values back only while the current
// settings are still exactly the ones the takeover wrote; otherwise somebody changed them since and
// they stay.
//
// The settings are addressed by the names the snapshot record uses (ProxyEnable, ProxyServer, ...);
// `ProxySettings` maps them onto the desktop's own settings store.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "records/capture.hpp"

namespace platform::system_proxy {

enum class RestoreOutcome { Restored, ChangedExternally, NotManaged };
std::string_view restore_outcome_name(RestoreOutcome outcome);  // "restored", ...

inline constexpr const char* kMarkerName = "network-capture-proxy.json";

enum class Key { Settings, Connections };
enum class Value {
  ProxyEnable,
  ProxyServer,
  ProxyOverride,
  AutoConfigURL,
  AutoDetect,
  DefaultConnectionSettings,
  SavedLegacySettings,
};
std::string_view value_name(Value value);

// The settings store. Every error is the system's own text, without a prefix. A value that does
// not exist reads as none; removing a value that does not exist succeeds.
class ProxySettings {
 public:
  virtual ~ProxySettings() = default;
  virtual core::Status open(Key key) = 0;
  virtual core::Result<std::optional<uint32_t>> read_number(Value value) = 0;
  virtual core::Result<std::optional<std::string>> read_string(Value value) = 0;
  virtual core::Result<std::optional<std::string>> read_bytes(Value value) = 0;
  virtual core::Status write_number(Value value, uint32_t number) = 0;
  virtual core::Status write_string(Value value, const std::string& text) = 0;
  virtual core::Status write_bytes(Value value, const std::string& bytes) = 0;
  virtual core::Status remove(Value value) = 0;
  // Hands the settings of a snapshot to the layer that applies them per connection.
  virtual core::Status apply_connection_options(const records::ProxySnapshot& snapshot) = 0;
  // Tells the programs that follow the settings that they changed.
  virtual core::Status refresh() = 0;
};

// GNOME's proxy settings (GSettings `org.gnome.system.proxy`) through the default backend.
std::shared_ptr<ProxySettings> gnome_settings();

// The operations, each under one process-wide lock. `local_dir` is the application's local data
// folder as resolved by the caller (its failure text is passed on alone); it is created when
// missing. Without `settings` the GNOME settings are used.
core::Status apply_system_proxy(const core::Result<std::filesystem::path>& local_dir, uint16_t port,
                                ProxySettings* settings = nullptr);
core::Result<RestoreOutcome> restore_system_proxy(const core::Result<std::filesystem::path>& local_dir,
                                                  ProxySettings* settings = nullptr);
core::Result<bool> system_proxy_status(uint16_t port, ProxySettings* settings = nullptr);

// Exposed for tests.
core::Result<records::ProxySnapshot> read_proxy_snapshot(ProxySettings& settings);
bool is_applied(const records::ProxySnapshot& snapshot, const std::string& server);

}  // namespace platform::system_proxy
