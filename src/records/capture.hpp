#pragma once
// Captured exchanges as the capture page sees them, the saved system-proxy settings and the
// marker file of a system-proxy takeover.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time.hpp"

namespace records {

enum class CaptureKind { Http, Connect, Https };

std::string_view capture_kind_name(CaptureKind kind);

// The recorded copy of a body is cut at this many bytes.
inline constexpr size_t kBodyPreviewLimit = 65'536;

struct CaptureEntry {
  std::array<uint8_t, 16> id{};  // a random 128-bit number, written as 32 lower-case hex digits
  core::DateTime timestamp;
  CaptureKind kind = CaptureKind::Http;
  std::string method;
  std::string url;
  std::optional<uint16_t> status;
  uint64_t duration_ms = 0;
  uint64_t request_bytes = 0;
  uint64_t response_bytes = 0;
  bool active = false;
  bool decrypted = false;
  std::optional<std::string> request_headers;
  std::optional<std::string> response_headers;
  std::optional<std::string> request_body_preview;
  std::optional<std::string> response_body_preview;
  bool request_body_truncated = false;
  bool response_body_truncated = false;
};

// The entry as a JSON object value (its keys therefore come out in byte order).
core::json::Value capture_entry_to_json(const CaptureEntry& entry);

// "name: value" lines joined by line feeds; a value that is not visible ASCII (tab or
// 0x20..0x7E) becomes "<二进制>".
std::string capture_header_text(std::span<const std::pair<std::string, std::string>> headers);

struct BodyPreview {
  std::optional<std::string> text;  // none for an empty body
  bool truncated = false;
};

// `recorded` is the body, or at least its first kBodyPreviewLimit bytes; `length` the whole
// body's length. The preview is those bytes as UTF-8 with each invalid sequence replaced.
BodyPreview body_preview(std::string_view recorded, uint64_t length);

// The current user's proxy settings before a takeover; none marks a value that does not exist.
// The two binary values are raw bytes, carried as arrays of numbers.
struct ProxySnapshot {
  std::optional<uint32_t> enabled;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  std::optional<std::string> auto_config_url;
  std::optional<uint32_t> auto_detect;
  std::optional<std::string> default_connection_settings;
  std::optional<std::string> saved_legacy_settings;
  bool operator==(const ProxySnapshot&) const = default;
};

// The content of the takeover marker file.
struct ProxyMarker {
  ProxySnapshot previous;
  std::string applied_server;  // "127.0.0.1:" and the capture's port
};

void deserialize(core::json::De& de, ProxySnapshot& out);
void deserialize(core::json::De& de, ProxyMarker& out);

std::string serialize_proxy_snapshot(const ProxySnapshot& snapshot);
// The marker file's text: compact, nothing after the closing brace.
std::string serialize_proxy_marker(const ProxyMarker& marker);
core::Result<ProxyMarker> proxy_marker_from_json(std::string_view text);
core::Result<ProxySnapshot> proxy_snapshot_from_json(const core::json::Value& value);
// One binary value: an array of numbers 0..255, or null.
core::Result<std::optional<std::string>> byte_list_from_json(const core::json::Value& value);

void serialize(core::json::Writer& w, const ProxySnapshot& v);
void serialize(core::json::Writer& w, const ProxyMarker& v);

}  // namespace records
