/*
 * Runs a local HTTP or HTTPS server for the account client in tests. It keeps users, tokens,
 * one-time codes, stored rows, configs and messages in memory behind one mutex. Each request is
 * logged, then answered by the first matching field rule, else by the next queued reply for its
 * method and path, else by serve, which emulates the account, sync, feedback and message routes.
 * Tests seed state with add_user, put_row, add_message and set_config. They read it back with
 * requests, rows_of and config_of.
 */
#include "account/fake_cloud.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/random.hpp"
#include "core/time.hpp"

namespace fake {

using core::json::Value;

namespace {

// Error replies carry "{}" so that a client parsing the body still gets a JSON object.
HttpReply json_reply(int status, const Value& v) { return HttpReply{status, core::json::to_text(v)}; }
HttpReply status_only(int status) { return HttpReply{status, "{}"}; }

// For example, ("api", "r1") becomes "api/r1". Pull splits the key again at its first slash.
std::string row_key(const std::string& tool, const std::string& record) { return tool + "/" + record; }

}  // namespace

// The overwrite flag 0 leaves any no_proxy the environment already sets. HTTPS is used exactly
// when a TLS identity is given.
FakeCloud::FakeCloud(std::optional<TlsIdentity> tls) : https_(tls.has_value()) {
  // The client honours proxy variables; the fake is reached directly.
  ::setenv("no_proxy", "127.0.0.1,localhost", 0);
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return handle(r); }, std::move(tls));
}

// The body runs before any member is destroyed, so the server goes before the maps its handler
// reads.
FakeCloud::~FakeCloud() { server_.reset(); }

std::string FakeCloud::base_url() const {
  return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server_->port());
}

// Replies queue first-in first-out per "METHOD path", and handle uses one per request. Two scripts
// for "POST /sync/push" answer the first two pushes; later pushes fall through to serve.
void FakeCloud::script(const std::string& method, const std::string& path, HttpReply reply) {
  std::lock_guard g(mu_);
  scripts_[method + " " + path].push_back(std::move(reply));
}

// Rules are never used up and are checked before scripts. A rule matches when every key in fields
// is in the JSON body with an equal value; other keys are ignored, and the earliest added rule
// wins.
void FakeCloud::answer_when(const std::string& method, const std::string& path, Value fields, HttpReply reply) {
  std::lock_guard g(mu_);
  rules_.push_back(Rule{method + " " + path, std::move(fields), std::move(reply)});
}

// Returns a copy taken under the lock, so tests can inspect it while the server thread keeps
// appending.
std::vector<HttpRequest> FakeCloud::requests() const {
  std::lock_guard g(mu_);
  return log_;
}

std::vector<HttpRequest> FakeCloud::requests_to(const std::string& method, const std::string& path) const {
  std::lock_guard g(mu_);
  std::vector<HttpRequest> out;
  for (const auto& r : log_) {
    if (r.method == method && r.path() == path) out.push_back(r);
  }
  return out;
}

void FakeCloud::clear_requests() {
  std::lock_guard g(mu_);
  log_.clear();
}

// An empty updated_at takes the shared clock, so seeded rows order correctly against pushed ones
// in pull.
void FakeCloud::put_row(int64_t user_id, const std::string& key, StoredRow row) {
  std::lock_guard g(mu_);
  if (row.updated_at.empty()) row.updated_at = next_time();
  rows_[user_id][key] = std::move(row);
}

void FakeCloud::set_next_user_id(int64_t id) {
  std::lock_guard g(mu_);
  next_user_ = id;
}

// Only the password is stored, with no salt or auth key. Such a user passes review-login, but the
// salt route answers 404 and login answers 401.
int64_t FakeCloud::add_user(const std::string& email, const std::string& password) {
  std::lock_guard g(mu_);
  User u;
  u.id = next_user_++;
  u.email = email;
  u.password = password;
  users_[u.id] = u;
  return u.id;
}

// Takes no lock: serve calls it while handle holds mu_, and issue_token locks around it.
std::string FakeCloud::login_token(int64_t user_id) {
  std::string token = "tok-" + core::random_hex(16);
  tokens_[token] = user_id;
  return token;
}

std::string FakeCloud::issue_token(int64_t user_id) {
  std::lock_guard g(mu_);
  return login_token(user_id);
}

void FakeCloud::accept_token(const std::string& token, int64_t user_id) {
  std::lock_guard g(mu_);
  tokens_[token] = user_id;
}

void FakeCloud::add_message(int64_t user_id, const std::string& title) {
  Message m;
  m.title = title;
  add_message(user_id, std::move(m));
}

// An id of 0 takes the next free id, and the counter stays above every id seen. After an explicit
// id 10, the next id-0 message gets 11.
void FakeCloud::add_message(int64_t user_id, Message message) {
  std::lock_guard g(mu_);
  if (message.id == 0) message.id = next_message_;
  next_message_ = std::max(next_message_, message.id + 1);
  messages_[user_id].push_back(std::move(message));
}

std::map<std::string, StoredRow> FakeCloud::rows_of(int64_t user_id) const {
  std::lock_guard g(mu_);
  auto it = rows_.find(user_id);
  return it == rows_.end() ? std::map<std::string, StoredRow>{} : it->second;
}

// operator[] creates the row if the key is absent. Pull then reports its deleted_at.
void FakeCloud::delete_row(int64_t user_id, const std::string& key) {
  std::lock_guard g(mu_);
  auto& row = rows_[user_id][key];
  row.deleted_at = "deleted";
  row.updated_at = core::format_rfc3339(core::DateTime::now(), core::UtcSuffix::Numeric);
}

// Returns null when nothing was set, whereas GET /accounts/config falls back to a default config.
Value FakeCloud::config_of(int64_t user_id) const {
  std::lock_guard g(mu_);
  auto it = configs_.find(user_id);
  return it == configs_.end() ? Value() : it->second;
}

void FakeCloud::set_config(int64_t user_id, Value config) {
  std::lock_guard g(mu_);
  configs_[user_id] = std::move(config);
}

// Two calls in the same microsecond get clock_+1. The microsecond clock is turned back into
// seconds and nanoseconds for formatting.
std::string FakeCloud::next_time() {
  // Strictly increasing, so that every stored change is newer than the one before.
  auto now = core::DateTime::now();
  int64_t us = now.seconds * 1'000'000 + now.nanos / 1000;
  clock_ = std::max(clock_ + 1, us);
  return core::format_rfc3339({clock_ / 1'000'000, static_cast<uint32_t>(clock_ % 1'000'000) * 1000},
                              core::UtcSuffix::Numeric);
}

// The prefix must be exactly "Bearer ", which is 7 characters; the rest must be a token issued or
// accepted earlier.
std::optional<int64_t> FakeCloud::bearer_user(const HttpRequest& req) const {
  std::string auth = req.header("authorization");
  if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
  auto it = tokens_.find(auth.substr(7));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

// The whole dispatch, serve included, runs under mu_, so serve and its helpers take no lock of
// their own. An empty body parses as null, and a non-object body never matches a rule.
HttpReply FakeCloud::handle(const HttpRequest& req) {
  std::lock_guard g(mu_);
  log_.push_back(req);
  const std::string route = req.method + " " + req.path();
  if (!rules_.empty()) {
    auto body = core::json::parse(req.body.empty() ? "null" : req.body);
    for (const auto& rule : rules_) {
      if (rule.route != route || !body || !body->is_object()) continue;
      bool all = true;
      for (const auto& [k, v] : rule.fields.items()) all = all && body->contains(k) && (*body)[k] == v;
      if (all) return rule.reply;
    }
  }
  auto it = scripts_.find(route);
  if (it != scripts_.end() && !it->second.empty()) {
    HttpReply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  return serve(req);
}

// text returns an empty string for a missing or non-string field, so absent fields compare as "".
HttpReply FakeCloud::serve(const HttpRequest& req) {
  auto body = core::json::parse(req.body.empty() ? "null" : req.body);
  Value in = body ? *body : Value();
  auto text = [&](const char* k) { return in.is_object() && in.contains(k) && in[k].is_string() ? in[k].get<std::string>() : std::string(); };
  const std::string path = req.path();
  const std::string route = req.method + " " + path;

  // The first user with this email and a non-empty salt wins. Users from add_user have no salt, so
  // they get 404.
  if (route == "POST /accounts/salt") {
    for (auto& [id, u] : users_) {
      if (u.email == text("email") && !u.salt_hex.empty()) return json_reply(200, {{"salt", u.salt_hex}});
    }
    return status_only(404);
  }
  // The salt and auth key are stored as sent. The password stays empty, so review-login never
  // accepts a user made here.
  if (route == "POST /accounts/signup") {
    for (auto& [id, u] : users_) {
      if (u.email == text("email")) return status_only(409);
    }
    User u;
    u.id = next_user_++;
    u.email = text("email");
    u.salt_hex = text("salt");
    u.auth_key = text("auth_key");
    users_[u.id] = u;
    return json_reply(200, {{"token", login_token(u.id)}, {"user_id", u.id}});
  }
  if (route == "POST /accounts/login") {
    for (auto& [id, u] : users_) {
      // An empty stored auth key never matches, even when the request sends an empty one.
      if (u.email == text("email") && !u.auth_key.empty() && u.auth_key == text("auth_key")) {
        return json_reply(200, {{"token", login_token(u.id)}, {"user_id", u.id}});
      }
    }
    return status_only(401);
  }
  if (route == "POST /accounts/review-login") {
    for (auto& [id, u] : users_) {
      if (u.email == text("email") && !u.password.empty() && u.password == text("password")) {
        return json_reply(200, {{"token", login_token(u.id)}, {"user_id", u.id}});
      }
    }
    return status_only(401);
  }
  // Every phone gets the same code, replacing any earlier one.
  if (route == "POST /accounts/send_code") {
    codes_[text("phone")] = "123456";
    return json_reply(200, {{"sent", true}, {"retry_after", 60}, {"request_id", "r1"}});
  }
  // A matched code is not removed, so it can be verified again. An unknown phone becomes a new
  // user.
  if (route == "POST /accounts/verify") {
    auto c = codes_.find(text("phone"));
    if (c == codes_.end() || c->second != text("code")) return status_only(401);
    for (auto& [id, u] : users_) {
      if (u.phone == text("phone")) return json_reply(200, {{"token", login_token(u.id)}, {"user_id", u.id}});
    }
    User u;
    u.id = next_user_++;
    u.phone = text("phone");
    users_[u.id] = u;
    return json_reply(200, {{"token", login_token(u.id)}, {"user_id", u.id}});
  }

  // Feedback is accepted without a token, since it is checked before the bearer check.
  if (route == "POST /feedback") return status_only(200);

  // Everything below needs a known bearer token.
  auto user = bearer_user(req);
  if (!user) return status_only(401);
  const int64_t uid = *user;

  // operator[] makes an empty user for a token mapped to an unknown id, so the email comes back
  // empty.
  if (route == "GET /accounts/me") return json_reply(200, {{"user_id", uid}, {"email", users_[uid].email}});
  if (route == "GET /accounts/config") {
    auto it = configs_.find(uid);
    Value config = it != configs_.end() ? it->second
                                        : Value{{"installed_tools", {"markdown", "api"}},
                                                {"preferences", {{"markdown_focus_mode", false},
                                                                 {"markdown_typewriter_mode", false}}}};
    return json_reply(200, {{"config", config}});
  }
  // The whole request body becomes the stored config, unchecked.
  if (route == "PUT /accounts/config") {
    configs_[uid] = in;
    return status_only(200);
  }
  if (route == "POST /accounts/logout") {
    // Erasing the token makes every later call with it return 401.
    tokens_.erase(req.header("authorization").substr(7));
    return status_only(200);
  }
  // Each pushed record replaces any earlier row under its key, including a deleted one, and gets a
  // fresh updated_at. server_time is taken last, so it is later than every row in this reply.
  if (route == "POST /sync/push") {
    Value results = Value::array();
    if (in.is_object() && in.contains("records")) {
      for (const auto& r : in["records"]) {
        StoredRow row{r.value("ciphertext", ""), r.value("nonce", ""), next_time(), r.value("client_updated_at", ""),
                      std::nullopt};
        rows_[uid][row_key(r.value("tool_id", ""), r.value("record_id", ""))] = row;
        results.push_back({{"record_id", r.value("record_id", "")}, {"updated_at", row.updated_at}, {"status", "updated"}});
      }
    }
    return json_reply(200, {{"server_time", next_time()}, {"results", results}});
  }
  // since is compared as text and must be strictly earlier. This works because every stored time
  // has the same format and numeric offset. An empty or missing since returns every row.
  if (route == "POST /sync/pull") {
    std::string since = in.is_object() && in.contains("since") && in["since"].is_string() ? in["since"].get<std::string>() : "";
    Value records = Value::array();
    for (const auto& [key, row] : rows_[uid]) {
      if (!since.empty() && !(row.updated_at > since)) continue;
      auto slash = key.find('/');
      Value r{{"tool_id", key.substr(0, slash)}, {"record_id", key.substr(slash + 1)}, {"ciphertext", row.ciphertext},
              {"nonce", row.nonce}, {"updated_at", row.updated_at}};
      r["deleted_at"] = row.deleted_at ? Value(*row.deleted_at) : Value();
      records.push_back(r);
    }
    return json_reply(200, {{"server_time", next_time()}, {"records", records}});
  }
  if (route == "GET /messages") {
    size_t offset = 0;
    auto q = req.target.find("offset=");
    // The offset is the number after "offset=" in the target.
    if (q != std::string::npos) offset = std::stoull(req.target.substr(q + 7));
    // Newest first, as the service lists them.
    std::vector<Message> list = messages_[uid];
    std::sort(list.begin(), list.end(), [](const Message& a, const Message& b) { return a.id > b.id; });
    Value items = Value::array();
    int64_t unread = 0, latest = 0;
    // unread and latest_id count every message, but items holds only the 25 from offset on. With
    // 30 messages and offset 25, items has 5 and total is 30.
    for (size_t i = 0; i < list.size(); ++i) {
      unread += list[i].read ? 0 : 1;
      latest = std::max(latest, list[i].id);
      if (i >= offset && i < offset + 25) {
        items.push_back({{"id", list[i].id}, {"kind", list[i].kind}, {"title", list[i].title}, {"body", list[i].body},
                         {"published_at", list[i].published_at}, {"read", list[i].read}});
      }
    }
    return json_reply(200, {{"items", items}, {"total", list.size()}, {"unread", unread}, {"latest_id", latest},
                            {"snapshot_at", "2026-12-15T00:00:00+00:00"}});
  }
  if (route == "POST /messages/read-all") {
    // A missing through_id reads as 0.
    int64_t through = in.is_object() ? in.value("through_id", int64_t{0}) : 0;
    for (auto& m : messages_[uid]) {
      if (m.id <= through) m.read = true;
    }
    return status_only(200);
  }
  // "/messages/" is 10 characters and "/read" is 5, so size above 15 leaves at least one character
  // of id. For "/messages/7/read", substr(10, 1) is "7".
  if (req.method == "POST" && path.rfind("/messages/", 0) == 0 && path.size() > 15 &&
      path.substr(path.size() - 5) == "/read") {
    int64_t id = std::stoll(path.substr(10, path.size() - 15));
    for (auto& m : messages_[uid]) {
      if (m.id == id) m.read = true;
    }
    return status_only(200);
  }
  return status_only(404);
}

}  // namespace fake
