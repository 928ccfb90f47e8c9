/*
 * Checks the text helpers that turn captured bytes into displayed entries, and the CaptureStore
 * that holds them. The helpers mask sensitive header values, mark binary values, and cut body
 * previews at 65536 bytes while keeping the UTF-8 valid. The store keeps the newest 500 entries in
 * insertion order and finds entries by id for record, update, attach_exchange_text and complete.
 * Calls with an unknown id leave the stored entries unchanged. write_events must write the same
 * JSON text as serialising each entry's value form into an array.
 */
#include "capture/store.hpp"

#include <gtest/gtest.h>

#include "capture/text.hpp"

namespace {

using capture::CaptureStore;
using capture::RecordedMessage;
using records::CaptureKind;

TEST(CaptureText, HeaderLines) {
  struct Case {
    std::string name, value, line;
  };
  // Masking matches whole header names regardless of case: cookie2 and x-api-key-id are shown as
  // sent. A byte at or above 0x80, or DEL, turns the value into the binary marker, while a tab is
  // kept.
  const Case cases[] = {
      {"authorization", "Bearer abc", "authorization: [已遮罩]"},
      {"X-API-Key", "k", "X-API-Key: [已遮罩]"},
      {"Set-Cookie", "a=b", "Set-Cookie: [已遮罩]"},
      {"Proxy-Authorization", "Basic x", "Proxy-Authorization: [已遮罩]"},
      {"cookie2", "a", "cookie2: a"},
      {"x-api-key-id", "7", "x-api-key-id: 7"},
      {"x-bin", "a\x80", "x-bin: <二进制>"},
      {"x-del", "a\x7f", "x-del: <二进制>"},
      {"x-tab", "a\tb", "x-tab: a\tb"},
      {"x-empty", "", "x-empty: "},
  };
  for (const Case& c : cases) EXPECT_EQ(capture::header_display_line(c.name, c.value), c.line) << c.name;
  // Repeated names keep their order. Lines are joined with a bare newline and no trailing one, and
  // an empty list gives empty text.
  std::vector<std::pair<std::string, std::string>> map{{"accept", "a"}, {"accept", "b"}, {"host", "h"}};
  EXPECT_EQ(capture::format_header_text(map), "accept: a\naccept: b\nhost: h");
  EXPECT_EQ(capture::format_header_text({}), "");
}

TEST(CaptureText, HeadText) {
  // Only header lines are masked, so "cookie:" inside the request target stays. A value with no
  // space after its colon gains one, and the final blank line is dropped.
  EXPECT_EQ(capture::head_text("GET /cookie: x HTTP/1.1\r\nCookie: a=b\r\nHost: h\r\nX-Api-Key:k\r\n\r\n"),
            "GET /cookie: x HTTP/1.1\r\nCookie: [已遮罩]\r\nHost: h\r\nX-Api-Key: [已遮罩]");
  // The invalid byte 0xff is replaced by the UTF-8 replacement character, EF BF BD.
  EXPECT_EQ(capture::head_text("HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n"), "HTTP/1.1 200 OK\r\nX: \xEF\xBF\xBD");
}

TEST(CaptureText, BodyPreviewCutsAtTheLimit) {
  std::string exact(65536, 'a');
  auto p = capture::body_preview(exact, exact.size());
  EXPECT_EQ(p.text, exact);
  EXPECT_FALSE(p.truncated);
  // The three-byte character spans bytes 65534 to 65536. A cut at 65536 keeps only two of its
  // bytes, and those become one replacement character.
  std::string longer = std::string(65534, 'a') + "\xE4\xB8\xAD" + "zz";
  p = capture::body_preview(longer, longer.size());
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.text, std::string(65534, 'a') + "\xEF\xBF\xBD");
}

records::CaptureEntry entry(int n) {
  records::CaptureEntry e;
  e.id = capture::new_entry_id();
  e.url = std::to_string(n);
  return e;
}

TEST(CaptureStore, KeepsTheNewest500InOrder) {
  CaptureStore store;
  // 501 pushes drop the oldest entry, "0", leaving 1 to 500 in insertion order.
  for (int i = 0; i < 501; ++i) store.push(entry(i));
  auto all = store.read().value();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().url, "1");
  EXPECT_EQ(all.back().url, "500");
  ASSERT_TRUE(store.clear());
  EXPECT_TRUE(store.read().value().empty());
}

TEST(CaptureStore, RecordsAndUpdatesTunnelsAndExchanges) {
  CaptureStore store;
  auto started = capture::Clock::now() - std::chrono::milliseconds(40);
  // Both entries started 40 ms ago, so their durations are at least 40.
  auto http = store.record(CaptureKind::Http, "GET", "http://h/", 200, started, 10, 20);
  auto tunnel = store.record(CaptureKind::Connect, "CONNECT", "https://h:443", 200, started, 0, 0);
  store.update(tunnel, started, true, 1, 2);
  // The later update's values stand: the tunnel ends inactive with 30 request and 40 response
  // bytes. An update for an unknown id adds nothing, so only two entries remain.
  store.update(tunnel, started, false, 30, 40);
  store.update(capture::new_entry_id(), started, true, 9, 9);
  auto all = store.read().value();
  ASSERT_EQ(all.size(), 2u);
  // The id's text form is 32 characters, and the id that record returned finds the same entry.
  EXPECT_EQ(capture::entry_id_text(all[0].id).size(), 32u);
  EXPECT_TRUE(all[0].decrypted);
  EXPECT_FALSE(all[1].decrypted);
  EXPECT_GE(all[0].duration_ms, 40u);
  EXPECT_FALSE(all[1].active);
  EXPECT_EQ(all[1].request_bytes, 30u);
  EXPECT_EQ(all[1].response_bytes, 40u);
  EXPECT_EQ(capture::entry_id_text(http), capture::entry_id_text(all[0].id));
  auto json = records::capture_entry_to_json(all[0]);
  // Timestamps are written with a UTC offset.
  EXPECT_TRUE(json["timestamp"].get<std::string>().ends_with("+00:00"));
}

TEST(CaptureStore, AttachedTexts) {
  struct Case {
    const char* name;
    RecordedMessage request, response;
    std::optional<std::string> request_headers, request_preview, response_headers, response_preview;
    bool request_truncated = false;
  };
  std::string big(70000, 'x');
  // Each RecordedMessage pairs the captured text with the total byte count. A request without its
  // blank line attaches no text at all, not even the response's. A response without a head
  // attaches nothing for the response side. An empty request body gives no preview, while an empty
  // response body gives an empty one.
  const Case cases[] = {
      {"no request head", {"GET / HTTP/1.1\r\n", 16}, {"HTTP/1.1 200 OK\r\n\r\nhi", 21}, {}, {}, {}, {}},
      {"empty bodies", {"GET / HTTP/1.1\r\n\r\n", 18}, {"HTTP/1.1 204 No Content\r\n\r\n", 27},
       "GET / HTTP/1.1", {}, "HTTP/1.1 204 No Content", ""},
      {"response without head", {"POST / HTTP/1.1\r\n\r\nab", 21}, {"garbage", 7}, "POST / HTTP/1.1", "ab", {}, {}},
      {"capped upload", {"PUT / HTTP/1.1\r\n\r\n" + big.substr(0, 65536), 18 + 50'000'000},
       {"HTTP/1.1 201 Created\r\n\r\n", 24}, "PUT / HTTP/1.1", std::string(65536, 'x'), "HTTP/1.1 201 Created", "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStore store;
    auto id = store.record(CaptureKind::Http, "GET", "http://h/", 200, capture::Clock::now(), 0, 0);
    store.attach_exchange_text(id, c.request, c.response);
    // Attaching to an unknown id must not touch the entry recorded above.
    store.attach_exchange_text(capture::new_entry_id(), c.request, c.response);
    auto e = store.read().value().at(0);
    EXPECT_EQ(e.request_headers, c.request_headers);
    EXPECT_EQ(e.request_body_preview, c.request_preview);
    EXPECT_EQ(e.response_headers, c.response_headers);
    EXPECT_EQ(e.response_body_preview, c.response_preview);
    EXPECT_EQ(e.request_body_truncated, c.request_truncated);
  }
}

TEST(CaptureStore, CompletesADecryptedEntry) {
  CaptureStore store;
  auto e = entry(0);
  e.kind = CaptureKind::Https;
  e.active = true;
  store.push(e);
  // The arguments give status, header text, body, body byte count and duration. Completing clears
  // active, and an empty body leaves the preview null with 0 bytes.
  store.complete(e.id, 204, "date: x", "", 0, 12);
  auto got = store.read().value().at(0);
  EXPECT_EQ(got.status, 204);
  EXPECT_FALSE(got.active);
  EXPECT_EQ(got.response_body_preview, std::nullopt);
  EXPECT_EQ(got.response_bytes, 0u);
  EXPECT_EQ(got.duration_ms, 12u);
  EXPECT_EQ(got.response_headers, "date: x");
}

}  // namespace

namespace {

// The status reply's events must be the very text the entries' value form is written as.
TEST(CaptureStore, EventsTextMatchesTheEntriesValueForm) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += char(i);
  std::string cut = std::string(65534, 'a') + "\xE4\xB8\xAD" + "zz";
  struct Case {
    const char* name;
    RecordedMessage request, response;
  };
  const Case cases[] = {
      {"binary body", {"POST /b HTTP/1.1\r\nContent-Type: application/octet-stream\r\n\r\n" + binary, 316},
       {"HTTP/1.1 200 OK\r\n\r\n" + binary, 275}},
      {"text body", {"PUT /t HTTP/1.1\r\n\r\n{\"k\": \"v\\\\\"}\n\t中文", 38},
       {"HTTP/1.1 200 OK\r\n\r\n<img src=x onerror=alert(1)>\r\n", 49}},
      {"truncated body", {"PUT / HTTP/1.1\r\n\r\n" + cut, 18 + 50'000'000},
       {"HTTP/1.1 201 Created\r\n\r\n" + cut, 24 + cut.size()}},
      {"odd header bytes", {"GET /\x01 HTTP/1.1\r\nCookie: a=\"b\"\r\nX-Odd: \x80\x7f\x1b\"\\\r\n\r\n", 54},
       {"HTTP/1.1 200 \xff\r\nSet-Cookie: s\r\nX: \xC3\r\n\r\n", 40}},
      {"no response head", {"GET / HTTP/1.1\r\n\r\n", 18}, {"garbage", 7}},
  };
  CaptureStore store;
  for (const Case& c : cases) {
    auto id = store.record(CaptureKind::Http, c.name, std::string("http://h/") + c.name, 200, capture::Clock::now(),
                           c.request.total, c.response.total);
    store.attach_exchange_text(id, c.request, c.response);
  }
  auto https = entry(0);
  https.kind = CaptureKind::Https;
  // Method and url hold invalid UTF-8 and a quote, so the escaping of invalid bytes is compared
  // too.
  https.method = "G\xC3T";
  https.url = "https://h/\xff\"";
  store.push(https);
  std::vector<std::pair<std::string, std::string>> headers{{"x-del", "a\x7f"}, {"cookie", "c"}, {"\x80name", "v"}};
  store.complete(https.id, 204, capture::format_header_text(headers), binary, 70000, 3);
  // Entries with no status, and a CONNECT recorded without one, check how missing fields are
  // written.
  store.push(entry(1));  // no status, no texts
  store.record(CaptureKind::Connect, "CONNECT", "https://h:443", std::nullopt, capture::Clock::now(), 0, 0);

  core::json::Value expected = core::json::Value::array();
  auto entries = store.read().value();
  for (const auto& e : entries) expected.push_back(records::capture_entry_to_json(e));
  std::string got;
  core::json::Writer w(got);
  ASSERT_TRUE(store.write_events(w));
  // The streamed events must equal, byte for byte, the text of the array built from each entry's
  // value form.
  EXPECT_EQ(got, core::json::to_text(expected));
  EXPECT_EQ(core::json::parse(got).value().size(), entries.size());

  std::string empty;
  core::json::Writer ew(empty);
  // A fresh store writes an empty array.
  ASSERT_TRUE(CaptureStore().write_events(ew));
  EXPECT_EQ(empty, "[]");
}

}  // namespace
