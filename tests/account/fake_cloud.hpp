#pragma once
// A stand-in for the cloud service on 127.0.0.1: every endpoint the client uses, answered from
// scripted replies when a test queued one for that method and path, otherwise from a small
// stateful service (accounts, tokens, synced rows, messages, configurations). Every request is
// recorded.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/fake_http_server.hpp"
#include "core/json.hpp"

namespace fake {

struct StoredRow {
  std::string ciphertext, nonce, updated_at, client_updated_at;
  std::optional<std::string> deleted_at;
};

struct Message {
  int64_t id = 0;  // 0: the next free id
  std::string title;
  bool read = false;
  std::string kind = "notice";
  std::string body;
  std::string published_at = "2026-12-01T00:00:00+00:00";
};

class FakeCloud {
 public:
  // With `tls` the service speaks HTTPS only, with that certificate.
  explicit FakeCloud(std::optional<TlsIdentity> tls = std::nullopt);
  ~FakeCloud();

  std::string base_url() const;  // "http://127.0.0.1:<port>", or https

  // Queues a reply for the next request of `method` and `path` (without the query).
  void script(const std::string& method, const std::string& path, HttpReply reply);
  void script_json(const std::string& method, const std::string& path, int status, const std::string& body) {
    script(method, path, HttpReply{status, body});
  }
  // Answers every request of `method` and `path` whose JSON body object holds all of `fields`
  // with `reply`, before the queued replies and the stateful service; the first matching rule wins.
  void answer_when(const std::string& method, const std::string& path, core::json::Value fields, HttpReply reply);

  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requests_to(const std::string& method, const std::string& path) const;
  size_t count(const std::string& method, const std::string& path) const { return requests_to(method, path).size(); }
  void clear_requests();

  // Stateful service.
  int64_t add_user(const std::string& email, const std::string& password);
  std::string issue_token(int64_t user_id);
  // Makes a fixed token stand for the user, as if the service had issued it.
  void accept_token(const std::string& token, int64_t user_id);
  void add_message(int64_t user_id, const std::string& title);
  void add_message(int64_t user_id, Message message);
  std::map<std::string, StoredRow> rows_of(int64_t user_id) const;  // key "tool/record"
  // Marks a stored row deleted, as another device's deletion would.
  void delete_row(int64_t user_id, const std::string& key);
  // Stores a row as if a device had pushed it.
  void put_row(int64_t user_id, const std::string& key, StoredRow row);
  // The id the next new user gets (ids are the service's: any 64-bit value).
  void set_next_user_id(int64_t id);
  core::json::Value config_of(int64_t user_id) const;
  void set_config(int64_t user_id, core::json::Value config);
  std::string next_time();

 private:
  HttpReply handle(const HttpRequest& req);
  HttpReply serve(const HttpRequest& req);
  std::optional<int64_t> bearer_user(const HttpRequest& req) const;
  std::string login_token(int64_t user_id);

  struct User {
    int64_t id = 0;
    std::string email, password, salt_hex, auth_key, phone;
  };

  struct Rule {
    std::string route;
    core::json::Value fields;
    HttpReply reply;
  };

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::map<std::string, std::deque<HttpReply>> scripts_;
  std::vector<HttpRequest> log_;
  std::map<int64_t, User> users_;
  std::map<std::string, int64_t> tokens_;
  std::map<int64_t, std::map<std::string, StoredRow>> rows_;
  std::map<int64_t, std::vector<Message>> messages_;
  std::map<int64_t, core::json::Value> configs_;
  std::map<std::string, std::string> codes_;  // phone -> code
  int64_t next_user_ = 100;
  int64_t next_message_ = 1;
  int64_t clock_ = 0;
  bool https_ = false;
  std::unique_ptr<HttpServer> server_;  // last: stops before the state goes
};

}  // namespace fake
