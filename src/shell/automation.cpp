/*
 * Wires the automation server's handlers to the application. Pages are served from the embedded
 * assets, a control endpoint feeds the dialog script, and each authenticated WebSocket becomes a
 * SocketEndpoint that the router handles like a window. All handler lambdas share one State
 * through a shared_ptr. The server calls them on its own thread, while message handling and
 * endpoint removal are posted to the main thread. start listens first and only then publishes the
 * port and tokens.
 */
#include "shell/automation.hpp"

#include "app/app_handle.hpp"
#include "core/atomic_write.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "shell/assets.hpp"
#include "shell/automation_server.hpp"
#include "shell/dialogs.hpp"
#include "shell/router.hpp"

namespace shell {

using core::json::Value;

bool same_secret(std::string_view a, std::string_view b) {
  // An empty secret never matches, not even another empty one. The loop has no early exit; only
  // the lengths are compared before it.
  if (a.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

class SocketEndpoint final : public Endpoint {
 public:
  SocketEndpoint(std::string label, std::weak_ptr<AutomationConnection> conn)
      : Endpoint(std::move(label)), conn_(std::move(conn)) {}

 protected:
  // The endpoint holds the connection weakly, so a message for a socket that is gone is dropped.
  void send_to_page(std::string message) override {
    auto c = conn_.lock();
    if (!c) return;
    // A reply releases one of the connection's pending calls through answered(), which lets a
    // paused reader go on. If reply_message wrote another prefix, replies would go uncounted and
    // reading would stop at 64 outstanding calls.
    const bool reply = message.rfind("{\"type\":\"reply\"", 0) == 0;  // as reply_message writes it
    c->send(std::move(message));
    if (reply) c->answered();
  }

 private:
  std::weak_ptr<AutomationConnection> conn_;
};

HttpAnswer json_answer(int status, const Value& v) { return {status, "application/json", core::json::to_text(v)}; }

}  // namespace

struct AutomationTransport::State {
  app::AppHandle* app = nullptr;
  Router* router = nullptr;
  const EmbeddedAssetTable* assets = nullptr;
  ScriptableDialogs* dialogs = nullptr;  // none: the endpoint has no dialog queue
  std::vector<std::pair<std::string, std::string>> tokens;  // label, token
  std::string control_token;

  std::mutex mu;
  std::map<const AutomationConnection*, std::shared_ptr<SocketEndpoint>> endpoints;

  // Returns a shared copy, so the endpoint outlives its removal by the closed handler.
  std::shared_ptr<SocketEndpoint> endpoint_of(const AutomationConnection* c) {
    std::lock_guard lock(mu);
    auto it = endpoints.find(c);
    return it == endpoints.end() ? nullptr : it->second;
  }
};

AutomationTransport::~AutomationTransport() { stop(); }

uint16_t AutomationTransport::port() const { return server_ ? server_->port() : 0; }

void AutomationTransport::stop() {
  if (server_) server_->stop();
}

core::Result<std::unique_ptr<AutomationTransport>> AutomationTransport::start(
    const std::filesystem::path& file, const std::vector<std::string>& labels, app::AppHandle& app, Router& router,
    const EmbeddedAssetTable& assets, ScriptableDialogs* dialogs) {
  auto state = std::make_shared<State>();
  state->app = &app;
  state->router = &router;
  state->assets = &assets;
  state->dialogs = dialogs;
  for (const auto& label : labels) state->tokens.emplace_back(label, core::random_hex(32));
  state->control_token = core::random_hex(32);

  AutomationHandlers h;
  h.serve_page = [state](std::string_view target) -> HttpAnswer {
    auto served = serve_asset(*state->assets, target);
    // Any failure, a decompression error included, is answered with 404. The empty content type
    // becomes text/plain in the server's answer.
    if (!served) return {404, "", "not found"};
    return {200, served->mime, std::move(served->body)};
  };
  h.control = [state](std::string_view method, std::string_view target, std::string_view token,
                      std::string_view body) -> HttpAnswer {
    // The token is checked first, so without it every path gives 403. Only GET and POST on
    // /automation/dialogs are routed.
    if (!same_secret(token, state->control_token)) return {403, "", "forbidden"};
    if (!state->dialogs) return {404, "", "not found"};
    if (method == "POST" && target == "/automation/dialogs") {
      auto answers = core::json::parse(body);
      if (!answers) return {400, "", "the dialog answers are not JSON: " + answers.error()};
      state->dialogs->push_answers(*answers);
      return json_answer(200, Value::object());
    }
    if (method == "GET" && target == "/automation/dialogs") return json_answer(200, state->dialogs->log());
    return {404, "", "not found"};
  };
  h.authenticate = [state](std::string_view frame) -> std::optional<std::string> {
    auto v = core::json::parse(frame);
    if (!v || !v->is_object() || v->value("type", Value()) != "auth") return std::nullopt;
    auto token = v->find("token");
    if (token == v->end() || !token->is_string()) return std::nullopt;
    std::optional<std::string> label;
    // Every token is compared, with no break on a match. A frame that is not an object with type
    // "auth" and a string token gets no label.
    for (const auto& [l, t] : state->tokens) {
      if (same_secret(token->get_ref<const std::string&>(), t)) label = l;
    }
    return label;
  };
  h.opened = [state](const std::shared_ptr<AutomationConnection>& conn) {
    // The hello goes out before the endpoint is registered; the server reads no messages until
    // opened returns.
    conn->send(hello_message(conn->label()));
    auto endpoint = std::make_shared<SocketEndpoint>(conn->label(), conn);
    std::lock_guard lock(state->mu);
    state->endpoints[conn.get()] = endpoint;
  };
  h.message = [state](const std::shared_ptr<AutomationConnection>& conn, std::string text) {
    auto endpoint = state->endpoint_of(conn.get());
    if (!endpoint) return;
    std::weak_ptr<AutomationConnection> weak = conn;
    // The posted task holds the endpoint strongly and the connection weakly. gone() drops messages
    // queued before the socket closed.
    state->app->main_thread().post([state, endpoint, weak, text = std::move(text)] {
      if (endpoint->gone()) return;
      auto parsed = core::json::parse(text);
      core::Status status = parsed ? state->router->handle_message(endpoint, *parsed)
                                   : core::Status(core::err("malformed IPC message: not JSON: " + parsed.error()));
      if (status) return;
      // A refused message is answered when it names a usable call id; otherwise the socket closes.
      const Value* id = parsed && parsed->is_object() && parsed->contains("id") ? &(*parsed)["id"] : nullptr;
      // For example, a refused call with id 7 gets an error reply for 7. An id of 0, a negative or
      // fractional id, or text that is not JSON closes the socket, with at most 120 bytes of the
      // error as the reason.
      if (id && id->is_number_unsigned() && id->get<uint64_t>() > 0) {
        endpoint->deliver(reply_message(id->get<uint64_t>(), app::Reply::error_text(status.error())));
      } else if (auto c = weak.lock()) {
        c->close(status.error().substr(0, 120));
      }
    });
  };
  h.closed = [state](const std::shared_ptr<AutomationConnection>& conn) {
    std::shared_ptr<SocketEndpoint> endpoint;
    {
      std::lock_guard lock(state->mu);
      auto it = state->endpoints.find(conn.get());
      if (it == state->endpoints.end()) return;
      endpoint = it->second;
      state->endpoints.erase(it);
    }
    // The endpoint is marked gone before the router hears of it, so tasks that message already
    // posted return without being handled.
    endpoint->mark_gone();
    state->app->main_thread().post([state, endpoint] { state->router->endpoint_gone(endpoint); });
  };

  auto server = AutomationServer::start(std::move(h));
  if (!server) return core::err(server.error());

  Value tokens = Value::object();
  for (const auto& [label, token] : state->tokens) tokens[label] = token;
  Value doc = {{"port", (*server)->port()}, {"tokens", tokens}, {"control", state->control_token}};
  // A new file, 0600 from the start: in a shared folder such as /tmp, a file or link that someone
  // else put there must neither receive the tokens nor be overwritten.
  if (auto s = core::create_new_file(file, core::json::to_text(doc), 0600); !s) {
    (*server)->stop();
    // The server was stopped just above, so a failed write leaves no listener running.
    return core::err("cannot write the automation file " + file.string() + ": " + s.error());
  }
  std::unique_ptr<AutomationTransport> t(new AutomationTransport());
  t->state_ = std::move(state);
  t->server_ = std::move(*server);
  return t;
}

}  // namespace shell
