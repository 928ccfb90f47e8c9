#pragma once
// Saved SSH connections, known host keys, and the messages of a terminal session's channel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace records {

enum class SshAuth { Password, PrivateKey };

// "password" or "private_key", exactly.
core::Result<SshAuth> ssh_auth_from_name(std::string_view name);
std::string_view ssh_auth_name(SshAuth auth);

// One saved connection; the same eleven keys toward the page and in the connections file.
// Unknown keys are refused.
struct SshConnection {
  core::Uuid id;
  std::string name;
  std::string host;
  uint16_t port = 0;
  std::string username;
  SshAuth auth = SshAuth::Password;
  std::optional<std::string> private_key_path;
  bool credential_saved = false;
  std::optional<std::string> initial_remote_path;
  uint32_t connect_timeout_ms = 0;
  std::optional<core::DateTime> last_used_at;
};

// The content of ssh/connections.json.
struct ConnectionFile {
  uint32_t version = 0;
  std::vector<SshConnection> connections;
};

// One trusted host key.
struct StoredHost {
  std::string host;
  uint16_t port = 0;
  std::string algorithm;
  std::string key_base64;
};

// The content of ssh/known-hosts.json.
struct KnownHostsFile {
  uint32_t version = 0;
  std::vector<StoredHost> hosts;
};

void deserialize(core::json::De& de, SshAuth& out);
void deserialize(core::json::De& de, SshConnection& out);
void deserialize(core::json::De& de, ConnectionFile& out);
void deserialize(core::json::De& de, StoredHost& out);
void deserialize(core::json::De& de, KnownHostsFile& out);

// The `connection` argument of ssh_save_connection: an object or an array of eleven values.
core::Result<SshConnection> ssh_connection_from_json(const core::json::Value& value);
core::Result<ConnectionFile> parse_connection_file(std::string_view text);
core::Result<KnownHostsFile> parse_known_hosts_file(std::string_view text);

// Append one record; fail only when `private_key_path` is not UTF-8 text. `depth` is the
// nesting level the record starts at (2 inside a file's list).
core::Status write_ssh_connection_compact(std::string& out, const SshConnection& c);
core::Status write_ssh_connection_indented(std::string& out, const SshConnection& c, int depth);
// The result of ssh_list_connections: the compact records in an array.
core::Status write_ssh_connection_list(std::string& out, const std::vector<SshConnection>& list);
void write_stored_host_indented(std::string& out, const StoredHost& h, int depth);

// True at the first byte that is not an ASCII letter, digit, '-', '.' or '_'.
bool host_has_invalid_char(std::string_view text);
// True when a character is below U+0020 or in U+007F..U+009F; bytes that are not UTF-8 count as
// control characters too.
bool has_control_char(std::string_view text);

// ---- session channel ----

enum class SshSessionState {
  Connecting,
  AwaitingHostConfirmation,
  Authenticating,
  Connected,
  Disconnecting,
  Closed,
  Failed,
};

std::string_view ssh_session_state_name(SshSessionState state);

// A question to the user about a server's host key.
struct HostKeyChallenge {
  core::Uuid challenge_id;
  core::Uuid session_id;
  std::string host;
  uint16_t port = 0;
  std::string algorithm;
  std::string fingerprint_sha256;  // "SHA256:" and 43 base64 characters
};

// One message on a session's channel (written only).
struct SshSessionEvent {
  struct State {
    SshSessionState state;
  };
  struct HostChallenge {
    HostKeyChallenge challenge;
  };
  struct Output {
    std::string bytes;  // raw terminal bytes, written as numbers
  };
  struct Failure {
    std::string code;
    std::string context;
  };

  core::Uuid session_id;
  uint64_t sequence = 0;
  std::variant<State, HostChallenge, Output, Failure> payload;
};

// The compact text of one message; fails when a text of it is not UTF-8, since the channel
// would then carry a broken JSON text.
core::Result<std::string> serialize_session_event(const SshSessionEvent& event);
// Appends the state's name as a JSON string (also the result of ssh_session_status).
void write_session_state(std::string& out, SshSessionState state);
void write_host_key_challenge(std::string& out, const HostKeyChallenge& challenge);

void serialize(core::json::Writer& w, SshAuth v);
void serialize(core::json::Writer& w, SshSessionState v);
void serialize(core::json::Writer& w, const HostKeyChallenge& v);
void serialize(core::json::Writer& w, const StoredHost& v);

}  // namespace records
