#pragma once
// API tool requests and responses, and the Markdown tool's draft and image-link results.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"

namespace records {

// A key/value row: query parameter, header or cookie of a request, header of a response.
struct ApiEntry {
  std::string key;
  std::string value;
  bool enabled = false;
};

// A form row (read only). `value` is a local file path when `value_type` is "file".
struct ApiFormEntry {
  std::string key;
  std::string value;
  bool enabled = false;
  std::string value_type = "text";
};

// One request of the API tool, the `input` argument of send_api_request. The texts are taken as
// given here and checked when the request is sent.
struct ApiRequestInput {
  std::string method;
  std::string url;
  std::vector<ApiEntry> query;
  std::vector<ApiEntry> headers;
  std::vector<ApiEntry> cookies;
  std::string proxy_mode;
  std::string proxy_url;
  std::string auth_type;
  std::string auth_token;
  std::string auth_username;
  std::string auth_password;
  std::string body_type;
  std::string body;
  std::vector<ApiFormEntry> form;
  uint64_t timeout_seconds = 0;
};

// At most this many body bytes of a response are kept.
inline constexpr uint64_t kApiBodyLimit = 5'242'880;

enum class BodyEncoding { Text, Base64 };

struct ApiResponse {
  uint16_t status = 0;
  std::string status_text;
  uint64_t duration_ms = 0;
  uint64_t size_bytes = 0;
  std::vector<ApiEntry> headers;
  std::string body;
  BodyEncoding body_encoding = BodyEncoding::Text;
  bool truncated = false;
};

// The reason phrase of a status code, or "" for a code without one.
std::string_view http_reason_phrase(uint16_t status);

struct EncodedBody {
  std::string body;
  BodyEncoding encoding = BodyEncoding::Text;
};

// The `body` and `body_encoding` of kept body bytes, from the response's content type (none when
// the header is missing).
EncodedBody encode_response_body(std::optional<std::string_view> content_type, std::string_view kept);

// The `headers` of a response: names in lower case, values decoded as UTF-8 with replacements,
// grouped by name in the order of each name's first occurrence.
std::vector<ApiEntry> response_header_entries(std::span<const std::pair<std::string, std::string>> headers);

struct MarkdownDraftData {
  std::string title;
  std::string body;
};

struct MarkdownDraftEntry {
  std::string record_id;
  MarkdownDraftData data;
  std::optional<core::DateTime> updated_at;  // written as "" when the time is unknown
};

struct PathPair {
  std::string source;
  std::string target;
};

void deserialize(core::json::De& de, ApiEntry& out);
void deserialize(core::json::De& de, ApiFormEntry& out);
void deserialize(core::json::De& de, ApiRequestInput& out);
void deserialize(core::json::De& de, MarkdownDraftData& out);

void serialize(core::json::Writer& w, const ApiEntry& v);
void serialize(core::json::Writer& w, const ApiResponse& v);
void serialize(core::json::Writer& w, const MarkdownDraftData& v);
void serialize(core::json::Writer& w, const MarkdownDraftEntry& v);
void serialize(core::json::Writer& w, const PathPair& v);

}  // namespace records
