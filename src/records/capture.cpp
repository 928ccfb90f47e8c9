/*
 * Turns recorded traffic captures into JSON for the page, and reads and writes the saved system
 * proxy state. capture_entry_to_json builds a json::Value object key by key, writing null where
 * status, headers or body previews are absent. capture_header_text and body_preview prepare the
 * header text and previews those entries carry. The proxy snapshot and marker use the field-table
 * reader and object writer, with both byte-list members going through read_optional_byte_list and
 * write_optional_byte_list. The remaining functions wrap json::to_text, from_text and from_value.
 */
#include "records/capture.hpp"

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "records/fields.hpp"

namespace records {

using json::field;
using json::Presence;

namespace {

// Indexed by the numeric value of CaptureKind, so the order here must match the enumerators'
// values 0 to 2.
constexpr std::array<std::string_view, 3> kCaptureKinds{"http", "connect", "https"};

// Tab and printable ASCII 0x20 to 0x7E pass, as does an empty value.
bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Absent texts become null, so the page always sees the key.
json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

}  // namespace

std::string_view capture_kind_name(CaptureKind kind) { return kCaptureKinds[static_cast<size_t>(kind)]; }

json::Value capture_entry_to_json(const CaptureEntry& e) {
  json::Value v = json::Value::object();
  // The id's bytes are viewed as chars and written as lowercase hex, two characters per byte.
  v["id"] = core::hex_lower(std::string_view(reinterpret_cast<const char*>(e.id.data()), e.id.size()));
  v["timestamp"] = core::format_rfc3339(e.timestamp, core::UtcSuffix::Numeric);
  v["kind"] = std::string(capture_kind_name(e.kind));
  v["method"] = e.method;
  v["url"] = e.url;
  // No status gives null; a present one is widened to the unsigned number type.
  v["status"] = e.status ? json::Value(static_cast<uint64_t>(*e.status)) : json::Value(nullptr);
  v["duration_ms"] = e.duration_ms;
  v["request_bytes"] = e.request_bytes;
  v["response_bytes"] = e.response_bytes;
  v["active"] = e.active;
  v["decrypted"] = e.decrypted;
  v["request_headers"] = optional_text(e.request_headers);
  v["response_headers"] = optional_text(e.response_headers);
  v["request_body_preview"] = optional_text(e.request_body_preview);
  v["response_body_preview"] = optional_text(e.response_body_preview);
  v["request_body_truncated"] = e.request_body_truncated;
  v["response_body_truncated"] = e.response_body_truncated;
  return v;
}

std::string capture_header_text(std::span<const std::pair<std::string, std::string>> headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    // Lines are joined with a newline between them and none at the end; an empty span gives "".
    if (!out.empty()) out += '\n';
    out += name;
    out += ": ";
    // A value with any control or non-ASCII byte is replaced whole by the fixed placeholder text,
    // while names are written exactly as given.
    out += is_visible_ascii(value) ? std::string_view(value) : std::string_view("<二进制>");
  }
  return out;
}

// truncated compares the full body length with the limit, not the recorded size, so a short
// recording of a long body still reports truncation. The text is cut at the limit before lossy
// decoding, so a multibyte character split by the cut becomes a replacement. An empty recording
// leaves text at its default.
BodyPreview body_preview(std::string_view recorded, uint64_t length) {
  BodyPreview p;
  p.truncated = length > kBodyPreviewLimit;
  if (!recorded.empty()) p.text = core::text::utf8_lossy(recorded.substr(0, kBodyPreviewLimit));
  return p;
}

// ---- system proxy ----

void deserialize(json::De& de, ProxySnapshot& out) {
  // Every key is Optional, so any subset of the seven keys is read.
  static constexpr std::array<json::Field<ProxySnapshot>, 7> fields{
      field<&ProxySnapshot::enabled>("enabled", Presence::Optional),
      field<&ProxySnapshot::server>("server", Presence::Optional),
      field<&ProxySnapshot::bypass>("bypass", Presence::Optional),
      field<&ProxySnapshot::auto_config_url>("auto_config_url", Presence::Optional),
      field<&ProxySnapshot::auto_detect>("auto_detect", Presence::Optional),
      custom<&ProxySnapshot::default_connection_settings, read_optional_byte_list>("default_connection_settings",
                                                                                  Presence::Optional),
      custom<&ProxySnapshot::saved_legacy_settings, read_optional_byte_list>("saved_legacy_settings",
                                                                            Presence::Optional),
  };
  read_record(de, {"ProxySnapshot"}, fields, out);
}

void deserialize(json::De& de, ProxyMarker& out) {
  static constexpr std::array<json::Field<ProxyMarker>, 2> fields{
      field<&ProxyMarker::previous>("previous"),
      field<&ProxyMarker::applied_server>("applied_server"),
  };
  read_record(de, {"ProxyMarker"}, fields, out);
}

void serialize(json::Writer& w, const ProxySnapshot& v) {
  w.begin_object();
  w.key("enabled");
  json::serialize(w, v.enabled);
  w.key("server");
  json::serialize(w, v.server);
  w.key("bypass");
  json::serialize(w, v.bypass);
  w.key("auto_config_url");
  json::serialize(w, v.auto_config_url);
  w.key("auto_detect");
  json::serialize(w, v.auto_detect);
  w.key("default_connection_settings");
  write_optional_byte_list(w, v.default_connection_settings);
  w.key("saved_legacy_settings");
  write_optional_byte_list(w, v.saved_legacy_settings);
  w.end_object();
}

void serialize(json::Writer& w, const ProxyMarker& v) {
  w.begin_object();
  w.key("previous");
  serialize(w, v.previous);
  w.key("applied_server").string(v.applied_server);
  w.end_object();
}

std::string serialize_proxy_snapshot(const ProxySnapshot& snapshot) { return json::to_text(snapshot); }
std::string serialize_proxy_marker(const ProxyMarker& marker) { return json::to_text(marker); }

// The marker is parsed from text, while the snapshot is read from an already parsed Value.
core::Result<ProxyMarker> proxy_marker_from_json(std::string_view text) { return json::from_text<ProxyMarker>(text); }

core::Result<ProxySnapshot> proxy_snapshot_from_json(const json::Value& value) {
  return json::from_value<ProxySnapshot>(value);
}

// Reads a single byte list outside any record, using the same reader as the snapshot's byte-list
// fields.
core::Result<std::optional<std::string>> byte_list_from_json(const json::Value& value) {
  return read_value_with<std::optional<std::string>>(value, read_optional_byte_list);
}

}  // namespace records
