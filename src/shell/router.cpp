/*
 * Turns each text a page sends into a checked invoke, dispatches it, and frames every message
 * going back to the page as JSON text. handle_text parses the text, parse_invoke validates it, and
 * invoke sends commands starting with "plugin:" to invoke_plugin, which does plugin lookup, the
 * ACL check, command lookup and a guarded run; all other commands go to the invoke handler. Every
 * call gets a Responder whose shared state lets only the first answer through and sends an error
 * if none came. EventHub holds weak references to listening endpoints and prunes dead ones while
 * emitting.
 */
#include "shell/router.hpp"

#include <limits>

#include "app/app_handle.hpp"
#include "core/panic.hpp"
#include "shell/permissions.hpp"

namespace shell {

using core::json::Value;

namespace {

// Starts at 1, so no endpoint gets id 0; fetch_add hands out distinct ids across threads.
std::atomic<uint64_t> g_next_endpoint{1};

std::string refusal(std::string_view why) { return "malformed IPC message: " + std::string(why); }

// A channel of one page: numbered messages, then one end marker.
class PageChannel final : public app::Channel {
 public:
  // Holds the endpoint by shared_ptr, but once the page is gone send refuses and deliver drops
  // everything.
  PageChannel(std::shared_ptr<Endpoint> endpoint, uint32_t id) : endpoint_(std::move(endpoint)), id_(id) {}
  // A channel destroyed without an explicit close still sends its end marker.
  ~PageChannel() override { close(); }

  // json_text is spliced in unescaped, so it must already be one JSON value. Indexes count from 0
  // per channel: three sends carry 0, 1 and 2. Returns false after close or once the page is gone.
  bool send(std::string json_text) override {
    std::lock_guard lock(mu_);
    if (ended_ || endpoint_->gone()) return false;
    std::string m = "{\"type\":\"channel\",\"channel\":" + std::to_string(id_) +
                    ",\"index\":" + std::to_string(next_++) + ",\"message\":" + json_text + "}";
    endpoint_->deliver(std::move(m));
    return true;
  }

  // Closing a second time does nothing. The end marker carries next_, the number of messages sent,
  // so after three sends it has index 3.
  void close() override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    endpoint_->deliver("{\"type\":\"channel\",\"channel\":" + std::to_string(id_) +
                       ",\"index\":" + std::to_string(next_) + ",\"end\":true}");
  }

 private:
  std::shared_ptr<Endpoint> endpoint_;
  uint32_t id_;
  std::mutex mu_;  // keeps numbering and delivery in one order across threads
  uint64_t next_ = 0;
  bool ended_ = false;
};

}  // namespace

Endpoint::Endpoint(std::string label) : label_(std::move(label)), id_(g_next_endpoint.fetch_add(1)) {}

// A message for a page marked gone is dropped silently rather than reported.
void Endpoint::deliver(std::string message) {
  if (gone()) return;
  send_to_page(std::move(message));
}

// ---- messages ----

std::string reply_message(uint64_t id, const app::Reply& reply) {
  // reply.json is inserted raw. For example, id 5 with ok and json 42 gives
  // {"type":"reply","id":5,"ok":true,"value":42}; a failure puts the text under "error" instead.
  return "{\"type\":\"reply\",\"id\":" + std::to_string(id) + (reply.ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") +
         reply.json + "}";
}

// The event and source names are escaped, but the payload is inserted raw. A null source leaves
// out the "source" field.
std::string event_message(std::string_view event, std::string_view payload_json, const std::string* source) {
  std::string out = "{\"type\":\"event\",\"event\":";
  core::json::write_string(out, event);
  out += ",\"payload\":";
  out += payload_json;
  if (source) {
    out += ",\"source\":";
    core::json::write_string(out, *source);
  }
  out += "}";
  return out;
}

std::string hello_message(std::string_view label) {
  std::string out = "{\"type\":\"hello\",\"label\":";
  core::json::write_string(out, label);
  return out + "}";
}

std::string not_allowed_text(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }
std::string not_built_text(std::string_view command) {
  return "Command " + std::string(command) + " is not implemented by this shell";
}

// Only ASCII letters and digits plus the four marks are allowed. "my-app:ready" passes, while "a
// b" and the empty name fail.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

core::Status check_page_event(std::string_view event) {
  if (!is_valid_event_name(event)) return core::err("invalid event name: " + std::string(event));
  // The comparison is exact and case-sensitive, so "Account-Updated" is not refused here.
  for (std::string_view own : {"account-updated", "messages-count", "messages-updated"}) {
    if (event == own) {
      return core::err("the event " + std::string(event) + " is the application's own: pages cannot emit it");
    }
  }
  return {};
}

// ---- events ----

void EventHub::listen(const std::shared_ptr<Endpoint>& endpoint, const std::string& event) {
  // The first listen creates the entry. A repeated event name is absorbed by the set, and the weak
  // reference is refreshed each time.
  std::lock_guard lock(mu_);
  auto& l = listeners_[endpoint->id()];
  l.endpoint = endpoint;
  l.events.insert(event);
}

void EventHub::unlisten(uint64_t endpoint_id, const std::string& event) {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(endpoint_id);
  if (it == listeners_.end()) return;
  it->second.events.erase(event);
  // A page with no events left loses its entry, so later lookups by its id find nothing.
  if (it->second.events.empty()) listeners_.erase(it);
}

void EventHub::drop(uint64_t endpoint_id) {
  std::lock_guard lock(mu_);
  listeners_.erase(endpoint_id);
}

// Receivers are gathered under mu_, and expired or gone entries are erased on the way. Delivery
// happens after the lock is released, with one message text built for all receivers. The returned
// count covers every page gathered, even one that goes away before its delivery.
size_t EventHub::emit(const std::string& event, std::string_view payload_json, const std::string* source,
                      const std::string* target) {
  std::vector<std::shared_ptr<Endpoint>> reached;
  {
    std::lock_guard lock(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      auto endpoint = it->second.endpoint.lock();
      if (!endpoint || endpoint->gone()) {
        it = listeners_.erase(it);
        continue;
      }
      if (it->second.events.count(event) && (!target || endpoint->label() == *target)) reached.push_back(endpoint);
      ++it;
    }
  }
  const std::string message = event_message(event, payload_json, source);
  for (const auto& endpoint : reached) endpoint->deliver(message);
  return reached.size();
}

// Prunes nothing. It is false if the page does not listen to this event, has expired, or is gone.
bool EventHub::emit_to_endpoint(uint64_t endpoint_id, const std::string& event, std::string_view payload_json) {
  std::shared_ptr<Endpoint> endpoint;
  {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(endpoint_id);
    if (it == listeners_.end() || !it->second.events.count(event)) return false;
    endpoint = it->second.endpoint.lock();
  }
  if (!endpoint || endpoint->gone()) return false;
  endpoint->deliver(event_message(event, payload_json, nullptr));
  return true;
}

// ---- responder ----

struct Responder::State {
  std::shared_ptr<Endpoint> endpoint;
  uint64_t id;
  std::string command;
  std::atomic<bool> answered{false};

  // Runs when the last copy of the Responder goes away, including copies captured in callbacks. An
  // unanswered call then still gets an error reply naming the command.
  ~State() {
    if (!answered.load()) {
      endpoint->deliver(reply_message(id, app::Reply::error_text("command " + command + " ended without an answer")));
    }
  }
};

Responder::Responder(std::shared_ptr<Endpoint> endpoint, uint64_t id, std::string command)
    : state_(std::make_shared<State>()) {
  state_->endpoint = std::move(endpoint);
  state_->id = id;
  state_->command = std::move(command);
}

void Responder::operator()(app::Reply reply) const {
  // exchange lets exactly one caller through, even across threads; later answers are ignored.
  if (state_->answered.exchange(true)) return;
  state_->endpoint->deliver(reply_message(state_->id, reply));
}

// Sets no app pointer and no respond callback. The channel factory keeps its own copy of the
// endpoint.
app::Invocation PluginCall::invocation() const {
  app::Invocation inv;
  inv.command = command;
  inv.payload = args;
  auto ep = endpoint;
  inv.make_channel = [ep](uint32_t id) { return Router::make_channel(ep, id); };
  inv.window = app::CallingWindow{endpoint->label()};
  return inv;
}

// ---- router ----

Router::Router(app::AppHandle& app, const PermissionTable& permissions, std::function<bool(app::Invocation)> invoke_handler)
    : app_(app), permissions_(permissions), invoke_handler_(std::move(invoke_handler)) {}

// A later plugin with the same name replaces the earlier one.
void Router::add_plugin(Plugin plugin) {
  std::string name = plugin.name;
  plugins_.insert_or_assign(std::move(name), std::move(plugin));
}

std::shared_ptr<app::Channel> Router::make_channel(const std::shared_ptr<Endpoint>& endpoint, uint32_t channel_id) {
  if (!endpoint || endpoint->gone()) return nullptr;
  return std::make_shared<PageChannel>(endpoint, channel_id);
}

core::Status Router::handle_text(const std::shared_ptr<Endpoint>& endpoint, std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed) return core::err(refusal("not JSON: " + parsed.error()));
  return handle_message(endpoint, *parsed);
}

// The id must be an unsigned integer from 1 to 9007199254740991 (2^53 - 1). Both 0 and
// 9007199254740992 are refused. A missing args becomes an empty object; args that are present but
// not an object are refused.
core::Result<Router::InvokeMessage> Router::parse_invoke(const Value& message) {
  if (!message.is_object()) return core::err(refusal("expected a JSON object"));
  auto type = message.find("type");
  if (type == message.end() || !type->is_string() || *type != "invoke") return core::err(refusal("unknown message type"));
  auto id = message.find("id");
  // Positive, and exact in a page's numbers (at most 2^53 - 1).
  if (id == message.end() || !id->is_number_unsigned() || id->get<uint64_t>() == 0 ||
      id->get<uint64_t>() > (uint64_t{1} << 53) - 1) {
    return core::err(refusal("`id` must be a positive integer"));
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return core::err(refusal("`cmd` must be a command name"));
  }
  InvokeMessage out;
  out.id = id->get<uint64_t>();
  out.command = cmd->get<std::string>();
  out.args = Value::object();
  auto args = message.find("args");
  if (args != message.end()) {
    if (!args->is_object()) return core::err(refusal("`args` must be a JSON object"));
    out.args = *args;
  }
  return out;
}

core::Status Router::handle_message(const std::shared_ptr<Endpoint>& endpoint, const Value& message) {
  auto parsed = parse_invoke(message);
  if (!parsed) return core::err(parsed.error());
  invoke(endpoint, parsed->id, std::move(parsed->command), std::move(parsed->args));
  return {};
}

// The prefix must start at position 0. The Responder exists before the handler runs. If the
// handler returns false, the answer is "not found". If the handler keeps the call but never
// answers, State's destructor answers.
void Router::invoke(const std::shared_ptr<Endpoint>& endpoint, uint64_t id, std::string command, Value args) {
  if (command.rfind("plugin:", 0) == 0) {
    invoke_plugin(endpoint, id, std::move(command), std::move(args));
    return;
  }
  Responder respond(endpoint, id, command);
  app::Invocation inv;
  inv.command = command;
  inv.payload = std::move(args);
  inv.app = &app_;
  inv.window = app::CallingWindow{endpoint->label()};
  auto ep = endpoint;
  inv.make_channel = [ep](uint32_t channel_id) { return make_channel(ep, channel_id); };
  inv.respond = [respond](app::Reply r) { respond(std::move(r)); };
  if (!invoke_handler_(std::move(inv))) respond(app::Reply::error_text(app::command_not_found_text(command)));
}

void Router::invoke_plugin(const std::shared_ptr<Endpoint>& endpoint, uint64_t id, std::string command, Value args) {
  Responder respond(endpoint, id, command);
  // substr(7) drops "plugin:". For "plugin:dialog|open", rest is "dialog|open", bar is 6, the
  // plugin is "dialog" and the command is "open". A name without "|" counts as not found.
  std::string_view rest = std::string_view(command).substr(7);
  size_t bar = rest.find('|');
  auto plugin = bar == std::string_view::npos ? plugins_.end() : plugins_.find(rest.substr(0, bar));
  if (plugin == plugins_.end()) {
    respond(app::Reply::error_text(app::command_not_found_text(command)));
    return;
  }
  // The ACL is checked against the full command and the shell's label for the endpoint, before the
  // command lookup. A denied command therefore gets the ACL text even when it is not built.
  if (!permissions_.allowed(command, endpoint->label())) {
    respond(app::Reply::error_text(not_allowed_text(command)));
    return;
  }
  auto handler = plugin->second.commands.find(std::string(rest.substr(bar + 1)));
  // When no services are set, every plugin command is answered as not built.
  if (handler == plugin->second.commands.end() || !services_) {
    respond(app::Reply::error_text(not_built_text(command)));
    return;
  }
  // A true result from run_guarded is answered with the failure text. If the command had already
  // answered, the Responder drops this one.
  PluginCall call{endpoint, command, std::move(args), respond, *services_};
  // The dispatcher's task boundary: a failing plugin command is reported and answered.
  if (core::run_guarded([&] { handler->second(call); })) respond(app::Reply::error_text(app::command_failed_text(command)));
}

// Marks the endpoint gone first, so any delivery already under way stops; then its listeners are
// removed.
void Router::endpoint_gone(const std::shared_ptr<Endpoint>& endpoint) {
  endpoint->mark_gone();
  events_.drop(endpoint->id());
}

}  // namespace shell
