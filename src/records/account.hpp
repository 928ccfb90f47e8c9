#pragma once
// Account settings, the account snapshot for the page, and the cloud service's sign-in and sync
// wire records.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace records {

// Editor flags of the Markdown tool. Unknown keys are refused; missing ones are false.
struct Preferences {
  bool markdown_focus_mode = false;
  bool markdown_typewriter_mode = false;
  bool operator==(const Preferences&) const = default;
};

// The per-user tool list and preferences. Unknown keys are refused; missing ones come from the
// default Config, which a value-initialised Config already is.
struct Config {
  std::vector<std::string> installed_tools{"markdown", "api"};
  Preferences preferences;
  bool operator==(const Config&) const = default;
};

// The default Config: tools "markdown" then "api", both flags false.
Config default_installed_tools();

// What the local store keeps for one account: the Config and the preference changes the cloud
// service has not accepted yet (written in key order).
struct Cache {
  Config config;
  std::map<std::string, core::json::Value> pending;
};

// The account state sent to the page (written only).
struct AccountSnapshot {
  std::string status;  // "guest", "syncing", "authenticated", "offline", "expired", "signed_out_offline"
  Config config;
  bool pending = false;
  std::optional<int64_t> user_id;
  bool packaged = false;
};

// Reply of sign-up and the sign-in requests.
struct AuthResp {
  std::string token;
  int64_t user_id = 0;
};

// Reply of a request for a phone code; also the result of `send_code`.
struct SendCodeResp {
  bool sent = false;
  uint64_t retry_after = 0;
};

// One sealed record of a push (written only).
struct PushRecord {
  std::string tool_id;
  std::string record_id;
  std::string ciphertext;  // lowercase hex of the sealed bytes after the nonce
  std::string nonce;       // lowercase hex of the first 24 sealed bytes
  std::string client_updated_at;
};

struct PushReq {
  std::vector<PushRecord> records;
};

struct PushResultItem {
  std::string record_id;
  std::string updated_at;
  std::string status;
};

struct PushResp {
  std::string server_time;
  std::vector<PushResultItem> results;
};

// Body of a pull: the stored `last_sync` text, or null.
struct PullReq {
  std::optional<std::string> since;
};

struct PullRecord {
  std::string tool_id;
  std::string record_id;
  std::string ciphertext;  // hex, either case
  std::string nonce;       // hex, either case
  std::string updated_at;
  std::optional<std::string> deleted_at;  // any text, the empty one included, marks a deletion
};

struct PullResp {
  std::string server_time;
  std::vector<PullRecord> records;
};

void deserialize(core::json::De& de, Preferences& out);
void deserialize(core::json::De& de, Config& out);
void deserialize(core::json::De& de, Cache& out);
void deserialize(core::json::De& de, AuthResp& out);
void deserialize(core::json::De& de, SendCodeResp& out);
void deserialize(core::json::De& de, PushResultItem& out);
void deserialize(core::json::De& de, PushResp& out);
void deserialize(core::json::De& de, PullRecord& out);
void deserialize(core::json::De& de, PullResp& out);

void serialize(core::json::Writer& w, const Preferences& v);
void serialize(core::json::Writer& w, const Config& v);
void serialize(core::json::Writer& w, const Cache& v);
void serialize(core::json::Writer& w, const AccountSnapshot& v);
void serialize(core::json::Writer& w, const SendCodeResp& v);
void serialize(core::json::Writer& w, const PushRecord& v);
void serialize(core::json::Writer& w, const PushReq& v);
void serialize(core::json::Writer& w, const PullReq& v);

}  // namespace records
