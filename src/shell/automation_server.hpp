#pragma once
// The loopback server under the automation transport: pages over HTTP and the IPC socket over
// WebSocket, on 127.0.0.1 only, with every request's Host (and the socket's Origin) checked.
// The networking library stays inside its one source file.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace shell {

// One open, authenticated socket. Thread-safe.
class AutomationConnection {
 public:
  virtual ~AutomationConnection() = default;
  virtual const std::string& label() const = 0;
  // Queues one text frame; frames go out in call order.
  virtual void send(std::string text) = 0;
  // One message handed to `message` has been answered. The server stops reading from a page
  // while many of its messages wait for this.
  virtual void answered() = 0;
  // Closes with a policy-violation status and the reason.
  virtual void close(std::string reason) = 0;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Called on the server's own thread.
struct AutomationHandlers {
  // GET or HEAD of a page path (query included).
  std::function<HttpAnswer(std::string_view target)> serve_page;
  // A request under /automation/ with the control header's value and the body.
  std::function<HttpAnswer(std::string_view method, std::string_view target, std::string_view control_token,
                           std::string_view body)>
      control;
  // The first text frame of a socket: the window label it authenticates, or none (the socket closes).
  std::function<std::optional<std::string>(std::string_view first_frame)> authenticate;
  std::function<void(const std::shared_ptr<AutomationConnection>&)> opened;
  std::function<void(const std::shared_ptr<AutomationConnection>&, std::string text)> message;
  std::function<void(const std::shared_ptr<AutomationConnection>&)> closed;
};

class AutomationServer {
 public:
  virtual ~AutomationServer() = default;
  virtual uint16_t port() const = 0;
  // Closes every connection and stops the server thread.
  virtual void stop() = 0;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  static core::Result<std::unique_ptr<AutomationServer>> start(AutomationHandlers handlers);
};

}  // namespace shell
