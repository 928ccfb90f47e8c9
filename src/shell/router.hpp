#pragma once
// One dispatcher for both transports (the desktop web views and the automation socket): takes
// each message a page sends, checks it, hands program commands to the command dispatcher and
// plugin commands to the shell's plugins, and sends replies, channel messages and events back.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/invocation.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace app {
class AppHandle;
}

namespace shell {

class PermissionTable;
struct ShellServices;

// One page load connected to the back end: a window's web view (a new endpoint per load) or one
// automation socket. Its label is the window label the shell knows it by, never one the page
// claims.
class Endpoint {
 public:
  explicit Endpoint(std::string label);
  virtual ~Endpoint() = default;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const std::string& label() const { return label_; }
  uint64_t id() const { return id_; }
  // Queues one message for the page; any thread; messages reach the page in call order.
  void deliver(std::string message);
  // The page has gone (closed, reloaded, disconnected): nothing more is delivered.
  void mark_gone() { gone_.store(true); }
  bool gone() const { return gone_.load(); }

 protected:
  virtual void send_to_page(std::string message) = 0;

 private:
  std::string label_;
  uint64_t id_;
  std::atomic<bool> gone_{false};
};

// Which pages listen to which event names.
class EventHub {
 public:
  void listen(const std::shared_ptr<Endpoint>& endpoint, const std::string& event);
  void unlisten(uint64_t endpoint_id, const std::string& event);
  void drop(uint64_t endpoint_id);
  // Sends the event to every listening page, or only to pages of the window `target`; `source`
  // names the window that emitted it. Returns how many pages it reached.
  size_t emit(const std::string& event, std::string_view payload_json, const std::string* source = nullptr,
              const std::string* target = nullptr);
  // To one page, if it listens.
  bool emit_to_endpoint(uint64_t endpoint_id, const std::string& event, std::string_view payload_json);

 private:
  struct Listener {
    std::weak_ptr<Endpoint> endpoint;
    std::set<std::string> events;
  };
  std::mutex mu_;
  std::map<uint64_t, Listener> listeners_;
};

// Event names: letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);
// Whether a page may emit `event`: a valid name that is not one of the back end's own events
// ("account-updated", "messages-count", "messages-updated"), which every window trusts.
core::Status check_page_event(std::string_view event);

// The page's messages.
std::string reply_message(uint64_t id, const app::Reply& reply);
std::string event_message(std::string_view event, std::string_view payload_json, const std::string* source);
std::string hello_message(std::string_view label);

// Answers a call exactly once; a responder dropped unanswered answers with an error.
class Responder {
 public:
  Responder(std::shared_ptr<Endpoint> endpoint, uint64_t id, std::string command);
  void operator()(app::Reply reply) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A plugin command's call.
struct PluginCall {
  std::shared_ptr<Endpoint> endpoint;
  std::string command;  // "plugin:dialog|open"
  core::json::Value args;
  Responder respond;
  ShellServices& shell;
  // Reads the arguments with the dispatcher's argument kinds and texts.
  app::Invocation invocation() const;
};
using PluginCommand = std::function<void(PluginCall&)>;

struct Plugin {
  std::string name;
  // The commands the plugin has; a granted command missing here is answered as not built.
  std::map<std::string, PluginCommand> commands;
};

class Router {
 public:
  Router(app::AppHandle& app, const PermissionTable& permissions, std::function<bool(app::Invocation)> invoke_handler);

  void set_services(ShellServices* services) { services_ = services; }
  void add_plugin(Plugin plugin);
  EventHub& events() { return events_; }
  const PermissionTable& permissions() const { return permissions_; }

  struct InvokeMessage {
    uint64_t id = 0;
    std::string command;
    core::json::Value args;
  };
  // Checks one message from a page: an invoke, or the refusal text.
  static core::Result<InvokeMessage> parse_invoke(const core::json::Value& message);

  // Main thread. One message from a page. A message refused outright (not an invoke, malformed)
  // gives the refusal text and changes nothing; an accepted one gets its reply later.
  core::Status handle_message(const std::shared_ptr<Endpoint>& endpoint, const core::json::Value& message);
  core::Status handle_text(const std::shared_ptr<Endpoint>& endpoint, std::string_view text);
  // A page has gone: its listeners go, its channels stop.
  void endpoint_gone(const std::shared_ptr<Endpoint>& endpoint);

  void invoke(const std::shared_ptr<Endpoint>& endpoint, uint64_t id, std::string command, core::json::Value args);

  // The per-call channel `channel_id` of the page.
  static std::shared_ptr<app::Channel> make_channel(const std::shared_ptr<Endpoint>& endpoint, uint32_t channel_id);

 private:
  void invoke_plugin(const std::shared_ptr<Endpoint>& endpoint, uint64_t id, std::string command,
                     core::json::Value args);

  app::AppHandle& app_;
  const PermissionTable& permissions_;
  std::function<bool(app::Invocation)> invoke_handler_;
  ShellServices* services_ = nullptr;
  std::map<std::string, Plugin, std::less<>> plugins_;
  EventHub events_;
};

// Refusal texts.
std::string not_allowed_text(std::string_view command);
std::string not_built_text(std::string_view command);

}  // namespace shell
