/*
 * Reads SSH connection records, the connection file and the known-hosts file from JSON, and writes
 * connections, stored host keys and session-channel events back as JSON. The two name tables map
 * the auth and session-state enums to text by position. Each writer of connections first checks
 * the private key paths for valid UTF-8 and only then creates its writer, so a failed check leaves
 * the output string as it was. host_has_invalid_char and has_control_char are standalone checks on
 * texts.
 */
#include "records/ssh.hpp"

#include "core/text.hpp"
#include "records/fields.hpp"

namespace records {

using json::field;
using json::Presence;

namespace {

// ssh_auth_name indexes this table by the SshAuth value, so the order must follow the enum. Index
// 0 is also the name that the readers below map to Password.
constexpr std::array<std::string_view, 2> kAuthNames{"password", "private_key"};

// ssh_session_state_name indexes this table by the SshSessionState value, so the seven names must
// stay in the enum's order.
constexpr std::array<std::string_view, 7> kStateNames{
    "connecting", "awaiting_host_confirmation", "authenticating", "connected", "disconnecting", "closed", "failed",
};

// Keys come out in this fixed order: the id as UUID text, and the port and timeout widened to
// unsigned numbers.
void write_connection(json::Writer& w, const SshConnection& c) {
  w.begin_object();
  w.key("id").string(c.id.to_string());
  w.key("name").string(c.name);
  w.key("host").string(c.host);
  w.key("port").number(static_cast<uint64_t>(c.port));
  w.key("username").string(c.username);
  w.key("auth");
  serialize(w, c.auth);
  w.key("private_key_path");
  json::serialize(w, c.private_key_path);
  w.key("credential_saved").boolean(c.credential_saved);
  w.key("initial_remote_path");
  json::serialize(w, c.initial_remote_path);
  w.key("connect_timeout_ms").number(static_cast<uint64_t>(c.connect_timeout_ms));
  w.key("last_used_at");
  // The value becomes RFC 3339 text with a Z suffix, or null when there is none.
  if (c.last_used_at) {
    w.string(core::format_rfc3339(*c.last_used_at, core::UtcSuffix::Z));
  } else {
    w.null();
  }
  w.end_object();
}

core::Status check_writable(const SshConnection& c) {
  // Only the optional private key path is checked, and a missing path passes.
  if (c.private_key_path && !core::text::is_valid_utf8(*c.private_key_path)) {
    return core::err("path contains invalid UTF-8 characters");
  }
  return {};
}

}  // namespace

core::Result<SshAuth> ssh_auth_from_name(std::string_view name) {
  if (name == kAuthNames[0]) return SshAuth::Password;
  if (name == kAuthNames[1]) return SshAuth::PrivateKey;
  // An unknown name fails with the same message a JSON read of an unknown variant gives, which
  // lists both names.
  return core::err(json::unknown_variant(name, kAuthNames).message());
}

std::string_view ssh_auth_name(SshAuth auth) { return kAuthNames[static_cast<size_t>(auth)]; }

std::string_view ssh_session_state_name(SshSessionState state) { return kStateNames[static_cast<size_t>(state)]; }

void deserialize(json::De& de, SshAuth& out) {
  // Only the first name maps to Password, and any other name returned is taken as PrivateKey.
  out = de.read_unit_variant(kAuthNames) == kAuthNames[0] ? SshAuth::Password : SshAuth::PrivateKey;
}

void deserialize(json::De& de, SshConnection& out) {
  // The id goes through read_uuid and last_used_at through read_optional_date_time. The two paths
  // and last_used_at are optional, and every other key is required.
  static constexpr std::array<json::Field<SshConnection>, 11> fields{
      custom<&SshConnection::id, read_uuid>("id"),
      field<&SshConnection::name>("name"),
      field<&SshConnection::host>("host"),
      field<&SshConnection::port>("port"),
      field<&SshConnection::username>("username"),
      field<&SshConnection::auth>("auth"),
      field<&SshConnection::private_key_path>("private_key_path", Presence::Optional),
      field<&SshConnection::credential_saved>("credential_saved"),
      field<&SshConnection::initial_remote_path>("initial_remote_path", Presence::Optional),
      field<&SshConnection::connect_timeout_ms>("connect_timeout_ms"),
      custom<&SshConnection::last_used_at, read_optional_date_time>("last_used_at", Presence::Optional),
  };
  read_record(de, {"SshConnection", true}, fields, out);
}

void deserialize(json::De& de, ConnectionFile& out) {
  static constexpr std::array<json::Field<ConnectionFile>, 2> fields{
      field<&ConnectionFile::version>("version"),
      field<&ConnectionFile::connections>("connections"),
  };
  read_record(de, {"ConnectionFile", true}, fields, out);
}

void deserialize(json::De& de, StoredHost& out) {
  static constexpr std::array<json::Field<StoredHost>, 4> fields{
      field<&StoredHost::host>("host"),
      field<&StoredHost::port>("port"),
      field<&StoredHost::algorithm>("algorithm"),
      field<&StoredHost::key_base64>("key_base64"),
  };
  read_record(de, {"StoredHost", true}, fields, out);
}

void deserialize(json::De& de, KnownHostsFile& out) {
  static constexpr std::array<json::Field<KnownHostsFile>, 2> fields{
      field<&KnownHostsFile::version>("version"),
      field<&KnownHostsFile::hosts>("hosts"),
  };
  read_record(de, {"KnownHostsFile", true}, fields, out);
}

core::Result<SshConnection> ssh_connection_from_json(const json::Value& value) {
  return json::from_value<SshConnection>(value);
}

core::Result<ConnectionFile> parse_connection_file(std::string_view text) {
  return json::from_text<ConnectionFile>(text);
}

core::Result<KnownHostsFile> parse_known_hosts_file(std::string_view text) {
  return json::from_text<KnownHostsFile>(text);
}

core::Status write_ssh_connection_compact(std::string& out, const SshConnection& c) {
  // The check runs before the writer exists, so a failure appends nothing to out.
  if (auto ok = check_writable(c); !ok) return ok;
  json::Writer w(out);
  write_connection(w, c);
  return {};
}

core::Status write_ssh_connection_indented(std::string& out, const SshConnection& c, int depth) {
  if (auto ok = check_writable(c); !ok) return ok;
  json::Writer w(out, json::Layout::Indented, depth);
  write_connection(w, c);
  return {};
}

core::Status write_ssh_connection_list(std::string& out, const std::vector<SshConnection>& list) {
  // Every connection is checked before any is written. One bad path therefore fails the whole list
  // and leaves out untouched.
  for (const auto& c : list) {
    if (auto ok = check_writable(c); !ok) return ok;
  }
  json::Writer w(out);
  w.begin_array();
  for (const auto& c : list) write_connection(w, c);
  w.end_array();
  return {};
}

void write_stored_host_indented(std::string& out, const StoredHost& h, int depth) {
  json::Writer w(out, json::Layout::Indented, depth);
  serialize(w, h);
}

// True as soon as one byte falls outside ASCII letters, digits, '-', '.' and '_'. An empty text
// gives false. For example, "host:22" is true because of ':', and any non-ASCII byte counts.
bool host_has_invalid_char(std::string_view text) {
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return true;
  }
  return false;
}

bool has_control_char(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    size_t n = core::text::decode_utf8(text.substr(i), cp);
    // A sequence that does not decode counts as a control character, so invalid UTF-8 is flagged
    // too.
    if (n == 0) return true;
    // Covers the C0 controls, tab and line feed included, then DEL (127) and the C1 range
    // 128..159.
    if (cp < 32 || (cp >= 127 && cp <= 159)) return true;
    i += n;
  }
  return false;
}

// ---- session channel ----

void serialize(json::Writer& w, SshAuth v) { w.string(ssh_auth_name(v)); }

void serialize(json::Writer& w, SshSessionState v) { w.string(ssh_session_state_name(v)); }

void serialize(json::Writer& w, const HostKeyChallenge& v) {
  w.begin_object();
  w.key("challenge_id").string(v.challenge_id.to_string());
  w.key("session_id").string(v.session_id.to_string());
  w.key("host").string(v.host);
  w.key("port").number(static_cast<uint64_t>(v.port));
  w.key("algorithm").string(v.algorithm);
  w.key("fingerprint_sha256").string(v.fingerprint_sha256);
  w.end_object();
}

void serialize(json::Writer& w, const StoredHost& v) {
  w.begin_object();
  w.key("host").string(v.host);
  w.key("port").number(static_cast<uint64_t>(v.port));
  w.key("algorithm").string(v.algorithm);
  w.key("key_base64").string(v.key_base64);
  w.end_object();
}

core::Result<std::string> serialize_session_event(const SshSessionEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("session_id").string(event.session_id.to_string());
  w.key("sequence").number(event.sequence);
  // Each event becomes one object: session_id and sequence first, then kind and the keys of its
  // payload.
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, SshSessionEvent::State>) {
          w.key("kind").string("state");
          w.key("state");
          serialize(w, p.state);
        } else if constexpr (std::is_same_v<P, SshSessionEvent::HostChallenge>) {
          w.key("kind").string("host_challenge");
          w.key("challenge");
          serialize(w, p.challenge);
        } else if constexpr (std::is_same_v<P, SshSessionEvent::Output>) {
          w.key("kind").string("output");
          w.key("bytes");
          // Output is written as an array of numbers rather than a string, so every byte value
          // comes through unchanged.
          write_byte_list(w, p.bytes);
        } else {
          // This last branch covers any payload type not matched above and writes it as a failure
          // with code and context.
          w.key("kind").string("failure");
          w.key("code").string(p.code);
          w.key("context").string(p.context);
        }
      },
      event.payload);
  w.end_object();
  return out;
}

// Appends the state as a JSON string, such as "connected".
void write_session_state(std::string& out, SshSessionState state) {
  json::Writer w(out);
  serialize(w, state);
}

void write_host_key_challenge(std::string& out, const HostKeyChallenge& challenge) {
  json::Writer w(out);
  serialize(w, challenge);
}

}  // namespace records
