/*
 * Checks how the records layer reads and writes the API tool's JSON. ApiRequestInput and
 * MarkdownDraftData are read through from_value or from_text, and each refusal is compared with
 * its exact error text. Reason phrases, response-body encoding and header grouping are called as
 * plain functions. The last test builds responses, drafts and path pairs and compares their
 * written text line by line with api.jsonl through expect_lines. Every table-driven loop starts
 * each case from a fresh base value, so no case sees another's edits.
 */
#include <gtest/gtest.h>

#include "records/api.hpp"
#include "records/golden.hpp"

using namespace records;
using core::json::from_text;
using core::json::from_value;
using core::json::to_text;
using core::json::Value;
using records_test::json_of;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as the page sends it, without the three keys that have defaults.
Value request() {
  // The url keeps its spaces and the method is lowercase, which shows the reader stores text as
  // given. The form entry has no value_type, which must then read as "text".
  return json_of(R"({"method":"get","url":" https://a.test/x ","query":[{"key":"q","value":"1","enabled":true}],)"
                 R"("headers":[],"auth_type":"","auth_token":"","auth_username":"","auth_password":"",)"
                 R"("body_type":"form","body":"","form":[{"key":"f","value":"/tmp/a","enabled":true}],)"
                 R"("timeout_seconds":30})");
}

}  // namespace

TEST(ApiRecords, RequestInputDefaultsAndRefusals) {
  auto r = from_value<ApiRequestInput>(request());
  ASSERT_TRUE(r.ok()) << r.error();
  // The three keys that request() leaves out read as an empty cookie list and two empty strings.
  EXPECT_TRUE(r->cookies.empty());
  EXPECT_EQ(r->proxy_mode, "");
  EXPECT_EQ(r->proxy_url, "");
  EXPECT_EQ(r->method, "get");  // texts are checked when sent, not here
  EXPECT_EQ(r->url, " https://a.test/x ");
  ASSERT_EQ(r->form.size(), 1u);
  EXPECT_EQ(r->form[0].value_type, "text");

  struct Change {
    std::string key;
    // The edit to make: replace the key with this JSON text, or erase the key when there is none.
    std::optional<std::string> json;  // none: removed
    std::string error;                // empty: read
  };
  // cookies and proxy_mode may be absent but not null. timeout_seconds is required and reads as
  // u64, from 0 up to 18446744073709551615 (2^64 - 1). Any floating-point form is refused, even
  // 10.0, and 1e1 is reported as `10.0`. Entries read from objects or from positional arrays, and
  // a three-element form array is accepted even though the message asks for 4. Unknown keys are
  // ignored.
  const Change cases[] = {
      {"cookies", "null", "invalid type: null, expected a sequence"},
      {"cookies", R"([{"key":"c","value":"v","enabled":false,"path":"/"}])", ""},
      {"proxy_mode", "null", "invalid type: null, expected a string"},
      {"timeout_seconds", std::nullopt, "missing field `timeout_seconds`"},
      {"timeout_seconds", "0", ""},
      {"timeout_seconds", "18446744073709551615", ""},
      {"timeout_seconds", "2.5", "invalid type: floating point `2.5`, expected u64"},
      {"timeout_seconds", "10.0", "invalid type: floating point `10.0`, expected u64"},
      {"timeout_seconds", "1e1", "invalid type: floating point `10.0`, expected u64"},
      {"timeout_seconds", "-1", "invalid value: integer `-1`, expected u64"},
      {"auth_token", std::nullopt, "missing field `auth_token`"},
      {"query", R"([{"key":"q","value":"1"}])", "missing field `enabled`"},
      {"query", R"([["q","1",true]])", ""},
      {"query", R"([["q","1"]])", "invalid length 2, expected struct ApiEntry with 3 elements"},
      {"headers", R"([{"key":"h","value":"v","enabled":"yes"}])", "invalid type: string \"yes\", expected a boolean"},
      {"form", R"([["f","v",true]])", ""},
      {"form", R"([["f","v",true,"file"]])", ""},
      {"form", R"([{"key":"f","value":"v","enabled":true,"value_type":null}])", "invalid type: null, expected a string"},
      {"form", R"([["f","v"]])", "invalid length 2, expected struct ApiFormEntry with 4 elements"},
      {"extraKey", R"({"anything":[1]})", ""},
  };
  for (const auto& c : cases) {
    // A fresh request per case keeps earlier edits from leaking into later cases.
    Value v = request();
    if (c.json) {
      v[c.key] = json_of(*c.json);
    } else {
      v.erase(c.key);
    }
    auto read = from_value<ApiRequestInput>(v);
    // Mapping success to "" lets a single expectation check both acceptance and the exact refusal
    // message.
    EXPECT_EQ(read.ok() ? "" : read.error(), c.error) << c.key << " = " << c.json.value_or("<absent>");
  }

  Value v = request();
  // With both url and form removed, the error names url alone.
  v.erase("url");
  v.erase("form");
  EXPECT_EQ(from_value<ApiRequestInput>(v).error(), "missing field `url`");
  // A JSON string where an object is expected is refused with the struct's name.
  EXPECT_EQ(from_value<ApiRequestInput>(json_of(R"("GET")")).error(),
            "invalid type: string \"GET\", expected struct ApiRequestInput");
}

TEST(ApiRecords, RequestInputArrayForm) {
  // head holds four positional values, and the full array adds three (cookies, proxy_mode,
  // proxy_url) and the eight in tail, giving 4 + 3 + 8 = 15.
  const std::string head = R"(["GET","https://a.test",[],[])";
  const std::string tail = R"("none","","","","none","",[],5])";
  auto full = from_value<ApiRequestInput>(json_of(head + R"(,[["c","1",true]],"custom","http://p:1",)" + tail));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->proxy_url, "http://p:1");
  ASSERT_EQ(full->cookies.size(), 1u);
  EXPECT_EQ(full->timeout_seconds, 5u);
  // The defaulted values sit in the middle, so every later value is still needed; the length
  // named is the array's own.
  EXPECT_EQ(from_value<ApiRequestInput>(json_of(head + "]")).error(),
            "invalid length 4, expected struct ApiRequestInput with 15 elements");
  // from_text adds a position. In head + ",[]]" the closing bracket is the 33rd character, so the
  // error reports column 33.
  EXPECT_EQ(from_text<ApiRequestInput>(head + ",[]]").error(),
            "invalid length 5, expected struct ApiRequestInput with 15 elements at line 1 column 33");
  // Fourteen elements, with only the last one left out, still fail, so the array form always needs
  // all 15.
  EXPECT_EQ(from_value<ApiRequestInput>(json_of(head + R"(,[],"","",)" + R"("none","","","","none","",[]])")).error(),
            "invalid length 14, expected struct ApiRequestInput with 15 elements");
}

TEST(ApiRecords, DraftDataFromStoredText) {
  // Surrounding spaces are allowed. The array form is title then an optional body, and an unknown
  // id key is ignored. Trailing text, a third array element, a repeated key or a null body are
  // refused with a position. For ["t","b","c"] the position is column 10, where the third element
  // starts.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", ""},
      {R"( {"title":"t"} )", ""},
      {R"(["t"])", ""},
      {R"(["t","b"])", ""},
      {R"({"title":"t","id":5})", ""},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {R"(["t","b","c"])", "trailing characters at line 1 column 10"},
      {R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column 20"},
      {R"({"body":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"("text")", "invalid type: string \"text\", expected struct MarkdownDraftData at line 1 column 6"},
  };
  for (auto [text, error] : cases) {
    auto r = from_text<MarkdownDraftData>(text);
    EXPECT_EQ(r.ok() ? "" : r.error(), error) << text;
  }
  // A title-only object leaves body at its empty default.
  auto title_only = from_text<MarkdownDraftData>(R"({"title":"t"})");
  EXPECT_EQ(title_only->title, "t");
  EXPECT_EQ(title_only->body, "");
}

TEST(ApiRecords, ReasonPhrases) {
  int known = 0;
  // Walks every uint16_t code and counts those with a non-empty phrase.
  for (int code = 0; code <= 65535; ++code) known += !http_reason_phrase(static_cast<uint16_t>(code)).empty();
  EXPECT_EQ(known, 62);
  // Phrases are matched exactly, including spelling. 306 and 599 yield empty text.
  EXPECT_EQ(http_reason_phrase(203), "Non Authoritative Information");
  EXPECT_EQ(http_reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(http_reason_phrase(505), "HTTP Version Not Supported");
  EXPECT_EQ(http_reason_phrase(306), "");
  EXPECT_EQ(http_reason_phrase(599), "");
}

TEST(ApiRecords, BodyEncodingFollowsTheContentType) {
  // "ok" followed by two bytes that are not valid UTF-8.
  const std::string invalid("ok\xff\xfe", 4);
  struct Case {
    std::optional<std::string> type;
    std::string bytes;
    std::string body;
    BodyEncoding encoding;
  };
  const Case cases[] = {
      {"application/octet-stream", invalid, "b2v//g==", BodyEncoding::Base64},
      {"text/plain", invalid, "ok\xef\xbf\xbd\xef\xbf\xbd", BodyEncoding::Text},
      {"TEXT/HTML; charset=latin1", invalid, "ok\xef\xbf\xbd\xef\xbf\xbd", BodyEncoding::Text},
      {"application/problem+json", invalid, "ok\xef\xbf\xbd\xef\xbf\xbd", BodyEncoding::Text},
      {"application/x-www-form-urlencoded", "a=1", "a=1", BodyEncoding::Text},
      {"image/png", "\xc3\xa9", "\xc3\xa9", BodyEncoding::Text},  // valid UTF-8 stays text
      {std::nullopt, invalid, "b2v//g==", BodyEncoding::Base64},
      {"text/plain\x80", invalid, "b2v//g==", BodyEncoding::Base64},  // a type that is not visible ASCII counts as none
      {"application/octet-stream", "", "", BodyEncoding::Text},
      {std::nullopt, "", "", BodyEncoding::Text},
  };
  for (const auto& c : cases) {
    auto e = encode_response_body(c.type, c.bytes);
    EXPECT_EQ(e.body, c.body) << c.type.value_or("<none>");
    EXPECT_EQ(e.encoding, c.encoding) << c.type.value_or("<none>");
  }
}

TEST(ApiRecords, ResponseHeadersAreGroupedByName) {
  // Names are lowercased and same-name entries are grouped in order of first appearance. Both
  // set-cookie values come before content-type, although content-type sat between them. The
  // Latin-1 byte in X-Name becomes U+FFFD.
  auto entries = response_header_entries(
      Headers{{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"}, {"X-Name", "caf\xe9"}});
  std::vector<std::string> seen;
  for (const auto& e : entries) {
    EXPECT_TRUE(e.enabled);
    seen.push_back(e.key + "=" + e.value);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"set-cookie=a=1", "set-cookie=b=2", "content-type=text/plain",
                                            "x-name=caf\xef\xbf\xbd"}));
  // No headers give no entries.
  EXPECT_TRUE(response_header_entries({}).empty());
}

TEST(ApiRecords, WrittenForms) {
  // Aggregate initialisation follows the member order of ApiResponse.
  ApiResponse ok{200, std::string(http_reason_phrase(200)), 35, 2, {}, "{}", BodyEncoding::Text, false};
  ok.headers = response_header_entries(Headers{{"Set-Cookie", "a=1"}, {"Content-Type", "application/json"},
                                               {"Set-Cookie", "b=2"}});
  // Three raw bytes including 0x00 and 0xFF, so with octet-stream the body is Base64.
  auto body = encode_response_body("application/octet-stream", std::string("\xff\x00\x01", 3));
  ApiResponse cut{299, std::string(http_reason_phrase(299)), 0, 3, {}, body.body, body.encoding, true};

  // One draft with data and a time, one with defaulted data and no time, so both written forms are
  // pinned.
  std::vector<MarkdownDraftEntry> drafts{
      {"0123456789abcdef0123456789abcdef", {"周报", "# 标题\n"}, core::DateTime{1709280000, 250'000'000}},
      {"fedcba9876543210fedcba9876543210", {}, std::nullopt},
  };
  // The backslash must appear escaped in the written JSON.
  std::vector<PathPair> pairs{{"img\\a.png", "notes.assets/a.png"}};

  // Each to_text result is one line of api.jsonl, in this order. The empty vectors pin the written
  // form of an empty list.
  records_test::expect_lines("api.jsonl", {
                                              to_text(ok),
                                              to_text(cut),
                                              to_text(drafts),
                                              to_text(std::vector<MarkdownDraftEntry>{}),
                                              to_text(pairs),
                                              to_text(std::vector<PathPair>{}),
                                          });
}
