#pragma once
// The automation transport for browser tests: off unless the application is started with
// `--automation <file>`. Pages come over HTTP from 127.0.0.1 and speak the IPC messages over a
// WebSocket; each socket authenticates with one of this run's random tokens, and the token alone
// decides its window label. Dialogs are answered by a script the test hands over, where the build
// has a scriptable provider.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace app {
class AppHandle;
}

namespace shell {

class AutomationServer;
class AutomationConnection;
class Endpoint;
class EmbeddedAssetTable;
class Router;
class ScriptableDialogs;

class AutomationTransport {
 public:
  ~AutomationTransport();

  // Listens, then writes {"port":P,"tokens":{label: token},"control":token} to `file`, a new file
  // with mode 0600; a path where something already exists is refused. Without `dialogs` the
  // control endpoint has no dialog queue.
  static core::Result<std::unique_ptr<AutomationTransport>> start(const std::filesystem::path& file,
                                                                  const std::vector<std::string>& labels,
                                                                  app::AppHandle& app, Router& router,
                                                                  const EmbeddedAssetTable& assets,
                                                                  ScriptableDialogs* dialogs);
  uint16_t port() const;
  void stop();

 private:
  AutomationTransport() = default;
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<AutomationServer> server_;
};

// Compares two secrets in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace shell
