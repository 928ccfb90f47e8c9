/*
 * Checks how the account records are read from JSON and written back: Config and Cache as stored
 * locally, the service's auth, send-code, push and pull replies, and the written forms against a
 * file of expected lines. Each reader is driven from text, where errors carry a line and column,
 * and for Config also from an already parsed value, where errors carry none. Config refuses
 * unknown keys while Cache and the replies skip them, and the types tested with arrays read them
 * as their fields in order.
 */
#include <gtest/gtest.h>

#include "records/account.hpp"
#include "records/golden.hpp"

using namespace records;
using core::json::from_text;
using core::json::from_value;
using core::json::parse;
using core::json::to_text;
using records_test::without_position;

namespace {

// What a reader gives for a text: the record written back compactly, or the error text.
template <class T>
std::string read_text(std::string_view text) {
  // Success is shown as the compact written form, so one expected text covers both reading and
  // writing.
  auto r = from_text<T>(text);
  return r.ok() ? to_text(*r) : r.error();
}

template <class T>
std::string read_value(std::string_view text) {
  auto v = parse(text);
  // A parse failure is marked apart so that it can never equal a reader's error.
  if (!v.ok()) return "<parse: " + v.error() + ">";
  auto r = from_value<T>(*v);
  return r.ok() ? to_text(*r) : r.error();
}

struct Case {
  std::string input;
  std::string result;  // written form, or the reader's error from the text
};

// The written form of Config{}, which default_installed_tools also gives.
const std::string kDefaultConfig =
    R"({"installed_tools":["markdown","api"],"preferences":{"markdown_focus_mode":false,"markdown_typewriter_mode":false}})";

}  // namespace

// Config is read both from the stored cache text and from the service's parsed reply; the two
// paths must agree (a parsed value has no positions and no repeated keys).
TEST(AccountRecords, ConfigFillsFromTheDefaultAndRefusesUnknownKeys) {
  // Missing keys take the default, and an array fills installed_tools and then preferences. Error
  // positions point at the last character of the offending token: in the theme case, column 32 is
  // the closing quote of the unknown key, and in the null case column 23 is the final l.
  const Case cases[] = {
      {"{}", kDefaultConfig},
      {"[]", kDefaultConfig},
      {R"({"installed_tools":[]})",
       R"({"installed_tools":[],"preferences":{"markdown_focus_mode":false,"markdown_typewriter_mode":false}})"},
      {R"({"preferences":{"markdown_focus_mode":true}})",
       R"({"installed_tools":["markdown","api"],"preferences":{"markdown_focus_mode":true,"markdown_typewriter_mode":false}})"},
      {R"([["json"]])",
       R"({"installed_tools":["json"],"preferences":{"markdown_focus_mode":false,"markdown_typewriter_mode":false}})"},
      {R"({"preferences":[false,true]})",
       R"({"installed_tools":["markdown","api"],"preferences":{"markdown_focus_mode":false,"markdown_typewriter_mode":true}})"},
      {R"({"installed_tools":["a"],"theme":"dark"})",
       "unknown field `theme`, expected `installed_tools` or `preferences` at line 1 column 32"},
      {R"({"preferences":{"markdown_focus_mode":true,"font":1}})",
       "unknown field `font`, expected `markdown_focus_mode` or `markdown_typewriter_mode` at line 1 column 49"},
      {R"({"installed_tools":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"installed_tools":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"preferences":null})", "invalid type: null, expected struct Preferences at line 1 column 19"},
      {R"({"preferences":{"markdown_focus_mode":null}})",
       "invalid type: null, expected a boolean at line 1 column 42"},
      {R"({"preferences":{"markdown_typewriter_mode":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 44"},
      {R"("markdown")", "invalid type: string \"markdown\", expected struct Config at line 1 column 10"},
      {R"([[],{},[]])", "trailing characters at line 1 column 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text<Config>(c.input), c.result) << c.input;
    // Successful cases must give the same form from a parsed value, and failing ones the same
    // message without its position.
    if (c.result.starts_with("{")) {
      EXPECT_EQ(read_value<Config>(c.input), c.result) << c.input;
    } else if (!c.result.starts_with("trailing")) {
      EXPECT_EQ(read_value<Config>(c.input), without_position(c.result)) << c.input;
    }
  }
  // In [[],{},[]] the text reader stops at column 8, where the third element begins, while the
  // parsed value holds all three.
  EXPECT_EQ(read_value<Config>(R"([[],{},[]])"), "invalid length 3, expected fewer elements in array");
  // Only the text path sees repeated keys; column 39 is the closing quote of the second
  // installed_tools.
  EXPECT_EQ(read_text<Config>(R"({"installed_tools":[],"installed_tools":[]})"),
            "duplicate field `installed_tools` at line 1 column 39");
  EXPECT_EQ(default_installed_tools(), Config{});
  EXPECT_EQ(to_text(default_installed_tools()), kDefaultConfig);
}

TEST(AccountRecords, CacheNeedsBothKeysAndKeepsPendingValuesWhole) {
  // Both keys are required, while other keys such as later are skipped; pending holds any JSON and
  // is written in key order. A missing key is reported at the closing brace, which is column 13 in
  // {"config":{}}.
  const Case cases[] = {
      {R"({"config":{},"pending":{}})", R"({"config":)" + kDefaultConfig + R"(,"pending":{}})"},
      {R"({"pending":{"b":[1,{"x":null}],"a":2.5,"c":"t"},"config":{},"later":{"any":[1,2]}})",
       R"({"config":)" + kDefaultConfig + R"(,"pending":{"a":2.5,"b":[1,{"x":null}],"c":"t"}})"},
      {R"([{},{"markdown_focus_mode":true}])",
       R"({"config":)" + kDefaultConfig + R"(,"pending":{"markdown_focus_mode":true}})"},
      {R"({"config":{}})", "missing field `pending` at line 1 column 13"},
      {R"({"pending":{}})", "missing field `config` at line 1 column 14"},
      {R"({"other":1})", "missing field `config` at line 1 column 11"},
      {R"({"config":{},"pending":null})", "invalid type: null, expected a map at line 1 column 27"},
      {R"({"config":null,"pending":{}})", "invalid type: null, expected struct Config at line 1 column 14"},
      {R"({"config":{"x":1},"pending":{}})",
       "unknown field `x`, expected `installed_tools` or `preferences` at line 1 column 14"},
      {R"([{}])", "invalid length 1, expected struct Cache with 2 elements at line 1 column 4"},
      {R"({"config":{},"pending":{}} {})", "trailing characters at line 1 column 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<Cache>(c.input), c.result) << c.input;
}

TEST(AccountRecords, CloudRepliesSkipUnknownKeysAndRefuseWhatDoesNotFit) {
  struct ReplyCase {
    std::string text;
    std::string error;  // empty: read
  };
  // Keys the reply type does not know are skipped, nested or not. user_id must be an integer
  // within i64: 9223372036854775807 is the largest accepted, one more is an invalid value, and
  // 42.0 or 4e1 counts as a float, the latter shown as 40.0.
  const ReplyCase auth[] = {
      {R"({"token":"t","user_id":-42,"extra":{"a":[1,{"b":null}]}})", ""},
      {R"(["t",9223372036854775807])", ""},
      {R"({"token":"t","user_id":42.0})", "invalid type: floating point `42.0`, expected i64 at line 1 column 27"},
      {R"({"token":"t","user_id":4e1})", "invalid type: floating point `40.0`, expected i64 at line 1 column 26"},
      {R"({"token":"t","user_id":"42"})", "invalid type: string \"42\", expected i64 at line 1 column 27"},
      {R"({"token":"t","user_id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 42"},
      {R"({"token":null,"user_id":1})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"user_id":1})", "missing field `token` at line 1 column 13"},
      {R"(["t"])", "invalid length 1, expected struct AuthResp with 2 elements at line 1 column 5"},
  };
  for (const auto& c : auth) {
    auto r = from_text<AuthResp>(c.text);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.text;
  }
  // The first auth reply, despite its unknown extra key, keeps its negative user_id.
  auto a = from_text<AuthResp>(auth[0].text);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->token, "t");
  EXPECT_EQ(a->user_id, -42);

  // retry_after must be an unsigned integer, so -1 and 1.5 are refused.
  const ReplyCase send_code[] = {
      {R"({"sent":true,"retry_after":0,"note":"x"})", ""},
      {R"({"sent":true,"retry_after":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {R"({"sent":true,"retry_after":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 30"},
      {R"({"sent":1,"retry_after":0})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"sent":true})", "missing field `retry_after` at line 1 column 13"},
  };
  for (const auto& c : send_code) {
    auto r = from_text<SendCodeResp>(c.text);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.text;
  }

  // In the array form, each result is an array of record_id, updated_at and status, in that order.
  const ReplyCase push[] = {
      {R"({"server_time":"s","results":[{"record_id":"r","updated_at":"u","status":"updated","why":[]}],"x":1})", ""},
      {R"(["s",[["r","u","Updated"]]])", ""},
      {R"({"server_time":"s","results":null})", "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"server_time":"s","results":[{"record_id":"r","status":"updated"}]})",
       "missing field `updated_at` at line 1 column 66"},
      {R"({"results":[]})", "missing field `server_time` at line 1 column 14"},
  };
  for (const auto& c : push) {
    auto r = from_text<PushResp>(c.text);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.text;
  }
  auto p = from_text<PushResp>(push[1].text);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->results.size(), 1u);
  EXPECT_EQ(p->results[0].status, "Updated");  // kept as sent: only the sync code compares it
}

TEST(AccountRecords, PulledRecordsAreLiveUnlessDeletedAtHoldsAnyText) {
  const std::string live = R"({"tool_id":"api","record_id":"r","ciphertext":"AB","nonce":"cd","updated_at":"u")";
  struct PullCase {
    std::string text;
    std::string error;
    bool deleted = false;
  };
  // An absent or null deleted_at leaves a record live, and any string, even an empty one, marks it
  // deleted; the array form needs all six items, the null included.
  const PullCase cases[] = {
      {live + "}", ""},
      {live + R"(,"deleted_at":null})", ""},
      {live + R"(,"deleted_at":""})", "", true},
      {live + R"(,"deleted_at":"2024-01-01"})", "", true},
      {live + R"(,"deleted_at":1})", "invalid type: integer `1`, expected a string at line 1 column 95"},
      {R"(["api","r","AB","cd","u",null])", ""},
      {R"(["api","r","AB","cd","u"])", "invalid length 5, expected struct PullRecord with 6 elements at line 1 column 25"},
      {R"({"nonce":"cd","updated_at":"u"})", "missing field `tool_id` at line 1 column 31"},
      {R"({"tool_id":"api","record_id":"r","ciphertext":null,"nonce":"cd","updated_at":"u"})",
       "invalid type: null, expected a string at line 1 column 50"},
  };
  for (const auto& c : cases) {
    auto r = from_text<PullRecord>(c.text);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.text;
    if (r.ok()) {
      EXPECT_EQ(r->deleted_at.has_value(), c.deleted) << c.text;
    }
  }
  // The same rule holds inside a pull reply, and an empty deleted_at stays an empty string rather
  // than becoming absent.
  auto reply = from_text<PullResp>(R"({"server_time":"t","records":[)" + live + R"(,"deleted_at":""}],"more":true})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ(reply->records.size(), 1u);
  EXPECT_EQ(reply->records[0].nonce, "cd");
  EXPECT_EQ(reply->records[0].deleted_at, "");
  // records has no default, so a reply without it is refused.
  EXPECT_EQ(from_text<PullResp>(R"({"server_time":"t"})").error(), "missing field `records` at line 1 column 19");
}

TEST(AccountRecords, WrittenFormsKeepTheirKeyOrder) {
  Cache cache;
  cache.config.installed_tools = {"markdown", "api", "database"};
  cache.config.preferences.markdown_typewriter_mode = true;
  cache.pending["markdown_typewriter_mode"] = true;
  cache.pending["markdown_focus_mode"] = false;

  AccountSnapshot signed_in{"syncing", cache.config, true, 42, false};
  AccountSnapshot guest{"guest", Config{}, false, std::nullopt, true};

  PushReq push;
  push.records.push_back({"api", "r1", "00ff", std::string(48, 'a'), "2024-03-01T10:00:00.250+00:00"});
  push.records.push_back({"database", "r2", "", std::string(48, '0'), "2024-03-01T10:00:01+00:00"});

  // Each written form is one line of account.jsonl, compared in this order, so a change to a key
  // order or a default shows up there.
  records_test::expect_lines("account.jsonl", {
                                                  to_text(Cache{}),
                                                  to_text(cache),
                                                  to_text(signed_in),
                                                  to_text(guest),
                                                  to_text(push),
                                                  to_text(PushReq{}),
                                                  to_text(PullReq{}),
                                                  to_text(PullReq{"2024-03-01T10:00:00Z"}),
                                                  to_text(SendCodeResp{true, 60}),
                                              });

  // The stored cache reads back as it was written.
  auto back = from_text<Cache>(to_text(cache));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->config, cache.config);
  EXPECT_EQ(back->pending, cache.pending);
}
