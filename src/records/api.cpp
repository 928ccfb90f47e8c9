/*
 * Builds the API tool's response record from a raw HTTP exchange and reads and writes the tool's
 * JSON records. The reason phrase comes from a fixed table of status codes. The body is kept as
 * text when the content type names a textual format or the bytes are valid UTF-8, and is base64
 * encoded otherwise. Response headers are lowercased and regrouped by name. The deserialize and
 * serialize overloads use the same static field tables and object writers as the account records.
 */
#include "records/api.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "records/fields.hpp"

namespace records {

using json::field;
using json::Presence;

namespace {

struct Reason {
  uint16_t code;
  std::string_view text;
};

// Rows are in ascending code order, but the lookup scans them all and does not depend on that
// order; codes absent here, such as 306, have no phrase.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
// Pins the row count, so adding or removing a row fails the build until this number is updated.
static_assert(std::size(kReasons) == 62);

// Accepts tab and the printable range 0x20 to 0x7E; an empty text passes.
bool is_visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Lowercases only A to Z and leaves every other byte, UTF-8 sequences included, unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Expects an already lowercased type and matches substrings anywhere. For example,
// "application/problem+json; charset=utf-8" matches "json" and "image/svg+xml" matches "xml",
// while an empty type matches nothing.
bool is_text_type(std::string_view type) {
  if (type.starts_with("text/")) return true;
  for (std::string_view part : {"json", "xml", "javascript", "x-www-form-urlencoded", "graphql"}) {
    if (type.find(part) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view http_reason_phrase(uint16_t status) {
  for (const auto& r : kReasons) {
    if (r.code == status) return r.text;
  }
  return {};
}

EncodedBody encode_response_body(std::optional<std::string_view> content_type, std::string_view kept) {
  // A missing header, or one with control or non-ASCII bytes, becomes the empty type, which leaves
  // the choice to the UTF-8 check.
  std::string type = content_type && is_visible_ascii(*content_type) ? ascii_lower(*content_type) : std::string();
  // A declared text type is decoded lossily, so invalid bytes become replacements instead of
  // switching the body to base64.
  if (is_text_type(type)) return {core::text::utf8_lossy(kept), BodyEncoding::Text};
  // Bodies of other types still go as text when the kept bytes are valid UTF-8; for example, an
  // image/png body of pure ASCII is returned as Text.
  if (core::text::is_valid_utf8(kept)) return {std::string(kept), BodyEncoding::Text};
  return {core::base64_encode(kept), BodyEncoding::Base64};
}

// Runs two passes. The first collects distinct lowercased names in first-seen order; the second
// emits, for each name, every header with that name in its original order. For
// [("B","1"),("a","2"),("b","3")] the result is b:1, b:3, a:2. Each pass relowercases names, so
// the cost grows with the square of the header count.
std::vector<ApiEntry> response_header_entries(std::span<const std::pair<std::string, std::string>> headers) {
  std::vector<ApiEntry> out;
  std::vector<std::string> names;
  for (const auto& h : headers) {
    std::string name = ascii_lower(h.first);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    for (const auto& h : headers) {
      // Every emitted entry is enabled; values are decoded lossily, and names are only lowercased.
      if (ascii_lower(h.first) == name) out.push_back({name, core::text::utf8_lossy(h.second), true});
    }
  }
  return out;
}

void deserialize(json::De& de, ApiEntry& out) {
  static constexpr std::array<json::Field<ApiEntry>, 3> fields{
      field<&ApiEntry::key>("key"),
      field<&ApiEntry::value>("value"),
      field<&ApiEntry::enabled>("enabled"),
  };
  read_record(de, {"ApiEntry"}, fields, out);
}

void deserialize(json::De& de, ApiFormEntry& out) {
  // value_type is Defaulted, so a form row without it keeps "text" and is never taken as a file
  // path.
  static constexpr std::array<json::Field<ApiFormEntry>, 4> fields{
      field<&ApiFormEntry::key>("key"),
      field<&ApiFormEntry::value>("value"),
      field<&ApiFormEntry::enabled>("enabled"),
      field<&ApiFormEntry::value_type>("value_type", Presence::Defaulted),
  };
  read_record(de, {"ApiFormEntry"}, fields, out);
}

void deserialize(json::De& de, ApiRequestInput& out) {
  // Only cookies, proxy_mode and proxy_url are Defaulted; the other twelve keys carry no presence
  // mark.
  static constexpr std::array<json::Field<ApiRequestInput>, 15> fields{
      field<&ApiRequestInput::method>("method"),
      field<&ApiRequestInput::url>("url"),
      field<&ApiRequestInput::query>("query"),
      field<&ApiRequestInput::headers>("headers"),
      field<&ApiRequestInput::cookies>("cookies", Presence::Defaulted),
      field<&ApiRequestInput::proxy_mode>("proxy_mode", Presence::Defaulted),
      field<&ApiRequestInput::proxy_url>("proxy_url", Presence::Defaulted),
      field<&ApiRequestInput::auth_type>("auth_type"),
      field<&ApiRequestInput::auth_token>("auth_token"),
      field<&ApiRequestInput::auth_username>("auth_username"),
      field<&ApiRequestInput::auth_password>("auth_password"),
      field<&ApiRequestInput::body_type>("body_type"),
      field<&ApiRequestInput::body>("body"),
      field<&ApiRequestInput::form>("form"),
      field<&ApiRequestInput::timeout_seconds>("timeout_seconds"),
  };
  read_record(de, {"ApiRequestInput"}, fields, out);
}

void deserialize(json::De& de, MarkdownDraftData& out) {
  static constexpr std::array<json::Field<MarkdownDraftData>, 2> fields{
      field<&MarkdownDraftData::title>("title", Presence::Defaulted),
      field<&MarkdownDraftData::body>("body", Presence::Defaulted),
  };
  read_record(de, {"MarkdownDraftData"}, fields, out);
}

void serialize(json::Writer& w, const ApiEntry& v) {
  w.begin_object();
  w.key("key").string(v.key);
  w.key("value").string(v.value);
  w.key("enabled").boolean(v.enabled);
  w.end_object();
}

void serialize(json::Writer& w, const ApiResponse& v) {
  w.begin_object();
  // Widened from uint16_t because the writer's number takes uint64_t.
  w.key("status").number(static_cast<uint64_t>(v.status));
  w.key("status_text").string(v.status_text);
  w.key("duration_ms").number(v.duration_ms);
  w.key("size_bytes").number(v.size_bytes);
  w.key("headers");
  json::serialize(w, v.headers);
  w.key("body").string(v.body);
  // The two enumerators map to the texts "text" and "base64".
  w.key("body_encoding").string(v.body_encoding == BodyEncoding::Text ? "text" : "base64");
  w.key("truncated").boolean(v.truncated);
  w.end_object();
}

void serialize(json::Writer& w, const MarkdownDraftData& v) {
  w.begin_object();
  w.key("title").string(v.title);
  w.key("body").string(v.body);
  w.end_object();
}

void serialize(json::Writer& w, const MarkdownDraftEntry& v) {
  w.begin_object();
  w.key("record_id").string(v.record_id);
  w.key("data");
  serialize(w, v.data);
  // Known times go through format_rfc3339 with UtcSuffix::Numeric, the same form capture
  // timestamps use.
  w.key("updated_at").string(v.updated_at ? core::format_rfc3339(*v.updated_at, core::UtcSuffix::Numeric) : "");
  w.end_object();
}

void serialize(json::Writer& w, const PathPair& v) {
  w.begin_object();
  w.key("source").string(v.source);
  w.key("target").string(v.target);
  w.end_object();
}

}  // namespace records
