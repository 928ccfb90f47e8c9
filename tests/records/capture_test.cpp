/*
 * Checks the capture records. Capture entries are rendered with capture_entry_to_json and compared
 * with the first three lines of capture.jsonl. Header text and body previews are checked as plain
 * functions. Proxy snapshots and markers are written against the last three lines and read back
 * through proxy_marker_from_json, whose refusals must match exact messages with positions. The
 * entry test and the snapshot test read the same file, which must hold exactly six lines.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "records/capture.hpp"
#include "records/golden.hpp"

using namespace records;
using core::json::to_text;
using records_test::json_of;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Every field is set. The binary settings include a zero byte and a byte above 0x7F, and
// saved_legacy_settings is present but empty. The snapshot serves both the written form and the
// round trip.
ProxySnapshot full_snapshot() {
  ProxySnapshot s;
  s.enabled = 1;
  s.server = "proxy.corp:8080";
  s.bypass = "<local>;*.corp";
  s.auto_config_url = "http://wpad/wpad.dat";
  s.auto_detect = 0;
  s.default_connection_settings = std::string("\x46\x00\x00\x00\xff", 5);
  s.saved_legacy_settings = "";
  return s;
}

}  // namespace

TEST(CaptureRecords, EntriesAreJsonValuesWithKeysInByteOrder) {
  CaptureEntry https;
  // Id bytes 0 to 15 in order.
  for (uint8_t i = 0; i < 16; ++i) https.id[i] = i;
  https.timestamp = {1709280000, 123'000'000};
  https.kind = CaptureKind::Https;
  https.method = "POST";
  https.url = "https://api.example.net/v1/items?x=1";
  https.status = 201;
  https.request_bytes = 13;
  https.response_bytes = 2;
  https.decrypted = true;
  https.request_headers = capture_header_text(Headers{{"host", "api.example.net"}, {"content-type", "application/json"}});
  // The x-bin value holds a byte above 0x7F, so its header text carries the placeholder seen in
  // HeaderText.
  https.response_headers = capture_header_text(Headers{{"content-type", "application/json"}, {"x-bin", "a\x80"}});
  // The text is 12 characters but 13 bytes, because é takes two.
  https.request_body_preview = body_preview(R"({"name":"é"})", 13).text;
  https.response_body_preview = body_preview("{}", 2).text;

  CaptureEntry tunnel;
  // This entry sets no headers or previews.
  tunnel.id[15] = 0x2a;
  tunnel.timestamp = {1709280000, 0};
  tunnel.kind = CaptureKind::Connect;
  tunnel.method = "CONNECT";
  tunnel.url = "https://example.org:443";
  tunnel.status = 200;
  tunnel.duration_ms = 1500;
  tunnel.request_bytes = 517;
  tunnel.response_bytes = 4096;
  tunnel.active = true;

  CaptureEntry pending;
  pending.id.fill(0xff);
  pending.timestamp = {0, 1000};
  pending.kind = CaptureKind::Https;
  pending.method = "GET";
  pending.url = "https://a.test/";
  pending.active = true;
  pending.decrypted = true;
  // No headers give empty header text, unlike the unset response headers.
  pending.request_headers = capture_header_text({});

  auto lines = records_test::golden_lines("capture.jsonl");
  // Guards the indexing below.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(to_text(capture_entry_to_json(https)), lines[0]);
  EXPECT_EQ(to_text(capture_entry_to_json(tunnel)), lines[1]);
  EXPECT_EQ(to_text(capture_entry_to_json(pending)), lines[2]);
}

TEST(CaptureRecords, HeaderText) {
  // Pairs are written as "name: value" and joined by "\n". A tab, spaces and visible ASCII are
  // kept. Any other byte, including valid UTF-8, 0x7F, CR or LF, replaces the whole value with the
  // placeholder while the name stays.
  const std::pair<Headers, std::string> cases[] = {
      {{}, ""},
      {{{"a", "1"}}, "a: 1"},
      {{{"a", "1"}, {"b", ""}, {"c", "x\ty ~"}}, "a: 1\nb: \nc: x\ty ~"},
      {{{"cookie", "caf\xc3\xa9"}}, "cookie: <二进制>"},
      {{{"x", "a\x7f"}, {"y", "line\r\n"}}, "x: <二进制>\ny: <二进制>"},
  };
  for (const auto& [headers, text] : cases) EXPECT_EQ(capture_header_text(headers), text);
}

TEST(CaptureRecords, BodyPreviewIsTheFirst64KiBDecodedWithReplacements) {
  // A three-byte character straddles the preview limit and becomes one replacement character.
  std::string body = std::string(kBodyPreviewLimit - 1, 'a') + "\xe4\xb8\xad" + std::string(70'000, 'b');
  body.resize(70'000);
  BodyPreview p = body_preview(body, body.size());
  ASSERT_TRUE(p.text.has_value());
  // The lone first byte of the cut character becomes a single U+FFFD.
  EXPECT_EQ(*p.text, std::string(kBodyPreviewLimit - 1, 'a') + "\xef\xbf\xbd");
  EXPECT_TRUE(p.truncated);

  // The capture may keep only the first 64 KiB; the whole length still decides the flag.
  BodyPreview kept = body_preview(std::string_view(body).substr(0, kBodyPreviewLimit), 1'000'000);
  EXPECT_EQ(kept.text, p.text);
  EXPECT_TRUE(kept.truncated);

  // A body of exactly the limit is whole.
  BodyPreview exact = body_preview(std::string(kBodyPreviewLimit, 'x'), kBodyPreviewLimit);
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.text->size(), kBodyPreviewLimit);

  BodyPreview empty = body_preview("", 0);
  // An empty body has no text at all, not an empty string.
  EXPECT_FALSE(empty.text.has_value());
  EXPECT_FALSE(empty.truncated);
}

TEST(CaptureRecords, SnapshotAndMarkerWrittenForms) {
  auto lines = records_test::golden_lines("capture.jsonl");
  ASSERT_EQ(lines.size(), 6u);
  // A default snapshot, the full one, and a marker around a default snapshot.
  EXPECT_EQ(serialize_proxy_snapshot({}), lines[3]);
  EXPECT_EQ(serialize_proxy_snapshot(full_snapshot()), lines[4]);
  EXPECT_EQ(serialize_proxy_marker({{}, "127.0.0.1:53127"}), lines[5]);
}

TEST(CaptureRecords, MarkerReadsBackAndKeepsEmptyBinaryValues) {
  ProxyMarker marker{full_snapshot(), "127.0.0.1:8888"};
  auto back = proxy_marker_from_json(serialize_proxy_marker(marker));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->previous, marker.previous);
  // An empty byte list reads back as present but empty, unlike null.
  ASSERT_TRUE(back->previous.saved_legacy_settings.has_value());  // empty, not absent
  EXPECT_EQ(back->applied_server, marker.applied_server);

  // A null enabled reads as unset and the unknown key x is ignored, so only server differs from
  // the default.
  auto partial = proxy_marker_from_json(R"({"previous":{"server":"p:1","enabled":null},"applied_server":"127.0.0.1:1","x":[]})");
  ASSERT_TRUE(partial.ok()) << partial.error();
  ProxySnapshot only_server;
  only_server.server = "p:1";
  EXPECT_EQ(partial->previous, only_server);
}

TEST(CaptureRecords, DamagedMarkers) {
  // Byte lists must be arrays of integers from 0 to 255, so a Base64 string is refused. enabled is
  // u32, so 2^32 fails. Duplicate and missing fields are refused. Array forms need 7 elements for
  // a snapshot and 2 for a marker. Empty text fails at column 0.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"previous":{"default_connection_settings":[70,256]},"applied_server":""})",
       "invalid value: integer `256`, expected u8 at line 1 column 50"},
      {R"({"previous":{"saved_legacy_settings":[1.5]},"applied_server":""})",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 41"},
      {R"({"previous":{"saved_legacy_settings":["F"]},"applied_server":""})",
       "invalid type: string \"F\", expected u8 at line 1 column 41"},
      {R"({"previous":{"saved_legacy_settings":"RgA="},"applied_server":""})",
       "invalid type: string \"RgA=\", expected a sequence at line 1 column 43"},
      {R"({"previous":{"enabled":4294967296},"applied_server":""})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"previous":{"server":"a","server":"b"},"applied_server":""})", "duplicate field `server` at line 1 column 34"},
      {R"({"applied_server":"127.0.0.1:1"})", "missing field `previous` at line 1 column 32"},
      {R"({"previous":{}})", "missing field `applied_server` at line 1 column 15"},
      {R"({"previous":[null,null,null,null,null,null],"applied_server":""})",
       "invalid length 6, expected struct ProxySnapshot with 7 elements at line 1 column 43"},
      {R"([{}])", "invalid length 1, expected struct ProxyMarker with 2 elements at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (auto [text, error] : cases) {
    auto r = proxy_marker_from_json(text);
    EXPECT_EQ(r.ok() ? "" : r.error(), error) << text;
  }
}

TEST(CaptureRecords, ValueReaders) {
  auto bytes = byte_list_from_json(json_of("[70,0]"));
  ASSERT_TRUE(bytes.ok());
  // Each integer becomes one byte, zero included.
  EXPECT_EQ(*bytes, std::string("F\0", 2));
  auto none = byte_list_from_json(json_of("null"));
  ASSERT_TRUE(none.ok());
  // null reads as no value rather than an error.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(byte_list_from_json(json_of("[-1]")).error(), "invalid value: integer `-1`, expected u8");

  // In array form, 1 in the fifth slot is auto_detect and [] in the sixth gives an empty
  // default_connection_settings. The nulls leave their fields unset, and an eighth element is
  // refused.
  auto snapshot = proxy_snapshot_from_json(json_of(R"([0,null,null,null,1,[],null])"));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(snapshot->auto_detect, 1u);
  EXPECT_EQ(snapshot->default_connection_settings, "");
  EXPECT_EQ(proxy_snapshot_from_json(json_of("[0,null,null,null,1,[],null,null]")).error(),
            "invalid length 8, expected fewer elements in array");
}
