/*
 * Tests the JSON reader and writer in core::json. Records are read through deserialize overloads
 * that hand read_struct a static field table; from_text reads straight from text and reports line
 * and column, while from_value first parses into a Value tree and reports without position, and
 * many tests compare both paths for the same input. The writer's float forms, escaping, indented
 * layout and handling of invalid UTF-8 are checked, and its fast string and tree writing is held
 * byte for byte to plain reference writers here (escaped_slowly, written_slowly) on generated
 * inputs. The last test checks that the Value node pool stops growing when trees cross threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/json.hpp"

using namespace core::json;

namespace {

struct Port {
  // A u16 field, so values outside 0..65535 are refused.
  uint16_t port = 0;
};
// An overload taking De& and a record is how from_text and from_value read Port.
void deserialize(De& de, Port& out) {
  // Static and constexpr, so the table is built once; its order is also the order of the array
  // form.
  static constexpr std::array<Field<Port>, 1> fields{field<&Port::port>("port")};
  read_struct(de, {"Port"}, fields, out);
}

struct Strict {
  std::string a;
  std::optional<std::string> b;
  bool c = false;
};
// a is required, b may be absent (left as nullopt), and c, when absent, is set by its function to
// true.
void deserialize(De& de, Strict& out) {
  static constexpr std::array<Field<Strict>, 3> fields{
      field<&Strict::a>("a"),
      field<&Strict::b>("b", Presence::Optional),
      field<&Strict::c>("c", Presence::Defaulted, [](Strict& s) { s.c = true; }),
  };
  // The second flag makes the record refuse unknown keys, which Port, without it, skips.
  read_struct(de, {"Strict", true}, fields, out);
}

// Defaulted fields between required ones, as in the API request record.
struct Gappy {
  std::string a;
  uint32_t b = 0;
  bool c = false;
  bool d = false;
  std::string e;
};
void deserialize(De& de, Gappy& out) {
  // Order matters: in the array form the required e comes after the defaulted c and d.
  static constexpr std::array<Field<Gappy>, 5> fields{
      field<&Gappy::a>("a"),
      field<&Gappy::b>("b"),
      field<&Gappy::c>("c", Presence::Defaulted),
      field<&Gappy::d>("d", Presence::Defaulted),
      field<&Gappy::e>("e"),
  };
  read_struct(de, {"Gappy"}, fields, out);
}

struct Auth {
  std::string name;
};
void deserialize(De& de, Auth& out) {
  static constexpr std::array<std::string_view, 2> names{"password", "private_key"};
  // Accepts a bare string or a one-key object whose value is null, and returns the matched name.
  out.name = de.read_unit_variant(names);
}

template <class T>
std::string text_error(std::string_view text) {
  // Returns "<ok>" or the error text, so tables can list either.
  auto r = from_text<T>(text);
  return r.ok() ? "<ok>" : r.error();
}

template <class T>
std::string value_error(std::string_view text) {
  auto v = parse(text);
  // Parse errors are wrapped in "<parse: …>" to tell them from conversion errors.
  if (!v.ok()) return "<parse: " + v.error() + ">";
  auto r = from_value<T>(*v);
  return r.ok() ? "<ok>" : r.error();
}

struct Case {
  std::string text;
  // In the error table this is the expected error; in the normalisation table it is the expected
  // output text.
  std::string error;
};

}  // namespace

TEST(JsonSyntax, ErrorTextsAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12zz")", "invalid escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      // Not UTF-8 before or after an escape, or a sequence cut by one.
      {"\"\xc3\\n\"", "invalid unicode code point at line 1 column 5"},
      {"\"\\n\xff\"", "invalid unicode code point at line 1 column 5"},
      {"[\"ok\",{\"\xe2\x82\":1}]", "invalid unicode code point at line 1 column 11"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"+1", "expected value at line 1 column 1"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
  };
  for (const auto& c : cases) {
    // The generic Value reader and parse must give the same text for each input.
    EXPECT_EQ(text_error<Value>(c.text), c.error) << "input: " << c.text;
    auto parsed = parse(c.text);
    EXPECT_EQ(parsed.ok() ? "<ok>" : parsed.error(), c.error) << "parse: " << c.text;
  }
}

TEST(JsonSyntax, AcceptsAndNormalisesValues) {
  // Integers above the u64 maximum become floats, "-0" becomes the float -0.0, and an underflowing
  // exponent becomes 0.0.
  const Case cases[] = {
      {" {\"b\" : [1, -2, 3.5e0, true, false, null], \"a\":\"x\\n\\u00e9\\ud83d\\ude00\\/\"}\r\n",
       "{\"a\":\"x\\n\xc3\xa9\xf0\x9f\x98\x80/\",\"b\":[1,-2,3.5,true,false,null]}"},
      {R"({"k":1,"k":2})", R"({"k":2})"},  // a parsed value keeps the last of repeated keys
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-0", "-0.0"},
      {"1e-400", "0.0"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    // Here `error` holds the expected compact text.
    EXPECT_EQ(to_text(*v), c.error) << c.text;
  }
}

TEST(JsonSyntax, NestingLimitIs127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  // The 128th '[' is where the limit trips, at column 128.
  EXPECT_EQ(text_error<Value>(deep), "recursion limit exceeded at line 1 column 128");
  // Values skipped under unknown keys count too (the record itself is the first level), and a
  // very deep one is refused without a deep walk.
  auto skipped = [](size_t depth) {
    // The record's brace is one level, so 126 nested arrays make 127 levels and pass while 127
    // fail; the prefix is 14 characters, so the 127th '[' sits at column 141.
    return R"({"port":1,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(text_error<Port>(skipped(126)), "<ok>");
  EXPECT_EQ(text_error<Port>(skipped(127)), "recursion limit exceeded at line 1 column 141");
  // The same column for 100000 levels shows the reader stops at the limit instead of walking the
  // deep value first.
  EXPECT_EQ(text_error<Port>(skipped(100000)), "recursion limit exceeded at line 1 column 141");
  std::string objects = R"({"port":1,"x":)";
  for (int i = 0; i < 127; ++i) objects += R"({"a":)";
  // Each `{"a":` is 5 characters: 14 + 126 × 5 + 1 = 645 is where the 127th opening brace stands.
  EXPECT_EQ(text_error<Port>(objects + "1" + std::string(128, '}')), "recursion limit exceeded at line 1 column 645");
}

TEST(JsonRecords, FieldErrorsFromTextAndValue) {
  struct RecordCase {
    std::string text;
    std::string from_text;
    std::string from_value;
  };
  // The -0 row differs because the text path reads the integer -0, while parse turns it into the
  // float -0.0; duplicate keys are refused from text, but parse keeps the last, so the value path
  // succeeds.
  const RecordCase cases[] = {
      {R"({"port": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 14",
       "invalid value: integer `70000`, expected u16"},
      {R"({"port": 22.0})", "invalid type: floating point `22.0`, expected u16 at line 1 column 13",
       "invalid type: floating point `22.0`, expected u16"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 11",
       "invalid value: integer `-1`, expected u16"},
      // -0 is an integer in range; a parsed value holds it as the float -0.0 (pages never send it).
      {R"({"port": -0})", "<ok>", "invalid type: floating point `-0.0`, expected u16"},
      {R"({"port": -0.0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 13",
       "invalid type: floating point `-0.0`, expected u16"},
      {R"({"port": "22"})", "invalid type: string \"22\", expected u16 at line 1 column 13",
       "invalid type: string \"22\", expected u16"},
      {R"({"port": null})", "invalid type: null, expected u16 at line 1 column 13",
       "invalid type: null, expected u16"},
      {R"({"port": [1]})", "invalid type: sequence, expected u16 at line 1 column 10",
       "invalid type: sequence, expected u16"},
      {R"({"port": {}})", "invalid type: map, expected u16 at line 1 column 10", "invalid type: map, expected u16"},
      {"{\"x\":\"\x01\",\"port\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7",
       "<parse: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7>"},
      {R"({"port":1,"port":2})", "duplicate field `port` at line 1 column 16", "<ok>"},
      {R"({"x":[1,{"y":2}],"port":5})", "<ok>", "<ok>"},
      {"{}", "missing field `port` at line 1 column 2", "missing field `port`"},
      {"[]", "invalid length 0, expected struct Port with 1 elements at line 1 column 2",
       "invalid length 0, expected struct Port with 1 elements"},
      {"[1,2]", "trailing characters at line 1 column 4", "invalid length 2, expected fewer elements in array"},
      {"[8080]", "<ok>", "<ok>"},
      {R"("x")", "invalid type: string \"x\", expected struct Port at line 1 column 3",
       "invalid type: string \"x\", expected struct Port"},
      {"true", "invalid type: boolean `true`, expected struct Port at line 1 column 4",
       "invalid type: boolean `true`, expected struct Port"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Port>(c.text), c.from_text) << c.text;
    EXPECT_EQ(value_error<Port>(c.text), c.from_value) << c.text;
  }
}

TEST(JsonRecords, RefusingRecordsAndPresenceRules) {
  // Strict refuses unknown keys and lists the known ones.
  EXPECT_EQ(text_error<Strict>(R"({"a":"x","z":1})"),
            "unknown field `z`, expected one of `a`, `b`, `c` at line 1 column 12");
  EXPECT_EQ(value_error<Strict>(R"({"a":"x","z":1})"), "unknown field `z`, expected one of `a`, `b`, `c`");
  // A missing required field is found at the closing brace, column 10.
  EXPECT_EQ(text_error<Strict>(R"({"b":null})"), "missing field `a` at line 1 column 10");

  auto s = from_text<Strict>(R"({"a":"x"})");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->b.has_value());
  EXPECT_TRUE(s->c);  // default applies

  // Array form: optional fields must be present; defaulted trailing ones may be left out.
  EXPECT_EQ(text_error<Strict>(R"(["x"])"), "invalid length 1, expected struct Strict with 3 elements at line 1 column 5");
  auto a = from_text<Strict>(R"(["x",null])");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a->c);
  // The length named is the array's own, also when defaulted fields come before the missing one.
  EXPECT_EQ(text_error<Gappy>(R"(["x",1])"), "invalid length 2, expected struct Gappy with 5 elements at line 1 column 7");
  EXPECT_EQ(text_error<Gappy>(R"(["x",1,true])"),
            "invalid length 3, expected struct Gappy with 5 elements at line 1 column 12");
  EXPECT_EQ(value_error<Gappy>(R"(["x",1,true,false])"), "invalid length 4, expected struct Gappy with 5 elements");
  EXPECT_EQ(text_error<Gappy>(R"(["x",1,true,false,"e"])"), "<ok>");
  EXPECT_EQ(text_error<Strict>(R"({"a":5})"), "invalid type: integer `5`, expected a string at line 1 column 6");
  EXPECT_EQ(text_error<Strict>(R"({"a":"x","b":7})"), "invalid type: integer `7`, expected a string at line 1 column 14");
}

TEST(JsonRecords, UnitVariants) {
  EXPECT_EQ(text_error<Auth>(R"("password")"), "<ok>");
  EXPECT_EQ(text_error<Auth>(R"({"private_key":null})"), "<ok>");
  EXPECT_EQ(value_error<Auth>(R"({"private_key":null})"), "<ok>");
  EXPECT_EQ(text_error<Auth>(R"("Password")"),
            "unknown variant `Password`, expected `password` or `private_key` at line 1 column 10");
  EXPECT_EQ(value_error<Auth>(R"("Password")"), "unknown variant `Password`, expected `password` or `private_key`");
  // The text path refuses a number before converting, unlike the value path's type error.
  EXPECT_EQ(text_error<Auth>("5"), "expected value at line 1 column 1");
  EXPECT_EQ(value_error<Auth>("5"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(value_error<Auth>(R"({"password":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(value_error<Auth>(R"({"password":null,"x":null})"),
            "invalid value: map, expected map with a single key");
}

TEST(JsonStrings, FoundTextEscapesLikeADebugString) {
  EXPECT_EQ(value_error<Port>(R"({"port":"a\"b\\c\n\u0001\u00e9"})"),
            "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\xc3\xa9\", expected u16");
}

TEST(JsonWriter, FloatForms) {
  // Integral values keep ".0"; exponent form begins at 1e16 and at 1e-6; NaN and infinity become
  // null; digits are the shortest that read back to the same double.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},           {0.1, "0.1"},
      {-2.5, "-2.5"},         {1e100, "1e100"},
      {1.5e-7, "1.5e-7"},     {123456789012345680000.0, "1.2345678901234568e20"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {0.00001, "0.00001"},   {1e-6, "1e-6"},
      {-0.0, "-0.0"},         {0.0, "0.0"},
      {NAN, "null"},          {INFINITY, "null"},
      {5e-324, "5e-324"},     {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(format_double(v), text) << v;
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  write_string(out, std::string("q\"b\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");
}

TEST(JsonWriter, IndentedLayout) {
  auto v = parse(R"({"a":[1,{"x":null}],"b":{},"c":[]})");
  ASSERT_TRUE(v.ok());
  // Two-space indent, ": " after keys, and empty containers stay on one line.
  EXPECT_EQ(to_indented(*v),
            "{\n  \"a\": [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

TEST(JsonWriter, ReadWriteReadIsStable) {
  const char* texts[] = {
      R"({"z":[1.25,-0.0,1e-7,18446744073709551615,-9223372036854775808],"a":{"\u0000":"\ud83d\ude00"}})",
      R"([[[]],{},"",0,-1,2.5e300])",
  };
  for (const char* t : texts) {
    auto v1 = parse(t);
    ASSERT_TRUE(v1.ok()) << v1.error();
    std::string w1 = to_text(*v1);
    auto v2 = parse(w1);
    ASSERT_TRUE(v2.ok()) << v2.error();
    // After one round the text is stable, and both trees compare equal, including -0.0 and the
    // extreme integers.
    EXPECT_EQ(to_text(*v2), w1);
    EXPECT_EQ(*v1, *v2);
  }
}

TEST(JsonWriter, TextThatIsNotUtf8BecomesReplacementCharacters) {
  std::string out;
  Writer w(out);
  w.string("a\xff" "b\xe2\x82");
  // Each invalid byte and the cut sequence at the end each become one replacement character's
  // three bytes.
  EXPECT_EQ(out, "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"");
  EXPECT_TRUE(parse(out).ok());

  // Keys too: the reader must accept the writer's own output.
  std::string obj;
  Writer k(obj);
  // The key path replaces invalid bytes the same way.
  k.begin_object().key("k\xff").number(uint64_t{1}).end_object();
  EXPECT_EQ(obj, "{\"k\xef\xbf\xbd\":1}");
  EXPECT_TRUE(parse(obj).ok());
  Value v = Value::object();
  // A key built in a tree with a cut sequence must also come out parseable.
  v["n\xc3"] = 2;
  EXPECT_TRUE(parse(to_text(v)).ok()) << to_text(v);
}

namespace {

// The writer's escaping, one byte at a time, to hold the fast writer to.
std::string escaped_slowly(std::string_view s) {
  // Bytes from 0x20 up, including DEL and non-ASCII, pass unchanged, so only valid UTF-8 can be
  // compared with the writer, which replaces invalid sequences.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char u[7];
          // Six characters plus the terminating NUL fit in seven bytes.
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// The writer looks at eight bytes at a time: a byte that needs care must be found wherever it
// stands in such a run, and a bad sequence after good text must still turn the whole string lossy.
TEST(JsonWriter, StringsWithSpecialBytesAtEveryPlace) {
  // Escaped characters plus valid two-, three- and four-byte sequences, which must be copied
  // whole.
  const std::string specials[] = {"\"", "\\", "\x01", "\n", "\x1f", "\xc3\xa9", "\xe2\x9c\x93", "\xf0\x9f\x98\x80"};
  // Short strings too: their tails are looked at in overlapping words rather than byte by byte.
  for (const auto& special : specials) {
    for (size_t len = 0; len < 20; ++len) {
      // Every length up to 19 and every position, so the special byte lands at each offset within
      // and across 8-byte words.
      for (size_t at = 0; at <= len; ++at) {
        std::string s = std::string(at, 'a') + special + std::string(len - at, 'b');
        Value v = s;
        const std::string w = to_text(v);
        EXPECT_EQ(w, escaped_slowly(s)) << at << " of " << len;
        auto back = parse(w);
        ASSERT_TRUE(back.ok()) << back.error();
        // Reading the written text back must return the original bytes.
        EXPECT_EQ(back->get<std::string>(), s);
      }
    }
  }
  for (size_t at = 0; at < 19; ++at) {
    // A valid sequence followed by a bad byte, 22 bytes in all: only the bad byte is replaced and
    // the valid sequence before it is kept.
    std::string s = std::string(at, 'a') + "\xc3\xa9\xff" + std::string(19 - at, 'b');
    Value v = s;
    EXPECT_EQ(to_text(v), "\"" + std::string(at, 'a') + "\xc3\xa9\xef\xbf\xbd" + std::string(19 - at, 'b') + "\"") << at;
  }
}

// Escapes grow the text six-fold; in a string far larger than what was set aside for it.
TEST(JsonWriter, LongStringsOfEscapes) {
  std::string s(100000, '\x02');
  s += std::string(100000, 'x');
  s += std::string(50000, '"');
  // The output already holds "[", so the writer must append rather than overwrite.
  std::string out = "[";
  Writer w(out);
  w.string(s);
  EXPECT_EQ(out, "[" + escaped_slowly(s));
  Value v = Value::array({s, s});
  EXPECT_EQ(to_text(v), "[" + escaped_slowly(s) + "," + escaped_slowly(s) + "]");
}

// A tree's numbers go through the writer's own shortest digits where they fit; its text must be
// format_double's, bit pattern for bit pattern.
TEST(JsonWriter, DoublesInTreesAreFormatDoublesText) {
  std::vector<double> values = {
      1e-5, 9.999999999999999e-6, 1.0000000000000002e-5, 0.1, 0.2, 0.30000000000000004, 2.5, 1.0 / 3,
      123456.789, 4503599627370495.5, 4503599627370496.0, 9007199254740991.0, 9007199254740992.0, 1e15, 1e16,
      0.5, 2.2250738585072014e-308, 5e-324, 1e300, 1e22, 1e23};
  // Powers of ten run from 1e-11 to 1e13 (e / 3 - 5 with integer division), beside powers of two
  // from 2^-20 to 2^54.
  for (int e = -20; e <= 54; ++e) {
    // Powers of two have the closer neighbour below; powers of ten sit on digit-count edges.
    const double two = std::ldexp(1.0, e), ten = std::pow(10.0, e / 3 - 5);
    for (double v : {two, ten}) values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, 1e308)});
  }
  std::mt19937_64 rng(3);
  for (int i = 0; i < 100000; ++i) {
    // A random 52-bit mantissa with a biased exponent of 1003 to 1078, so magnitudes span roughly
    // 2^-20 to 2^56, across the 1e-5 and 1e16 edges of the plain form.
    uint64_t bits = (rng() & ((uint64_t{1} << 52) - 1)) | (uint64_t{1003} + rng() % 76) << 52;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
    // Short decimals with at most three fraction digits.
    values.push_back(static_cast<double>(rng() % 100000) / 1000);
  }
  Value arr = Value::array();
  std::string expected = "[";
  for (double v : values) {
    for (double x : {v, -v}) {
      if (!arr.empty()) expected += ',';
      // The expected text comes from format_double alone, for both signs of each value.
      expected += format_double(x);
      arr.push_back(x);
    }
  }
  EXPECT_EQ(to_text(arr), expected + "]");
}

namespace {

// The whole compact text, written the plain way to hold the writer to.
std::string written_slowly(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: {
      std::string out = "{";
      // out.size() > 1 means an entry follows the opening brace, so a comma is needed.
      for (const auto& [k, e] : v.items()) out += (out.size() > 1 ? "," : "") + escaped_slowly(k) + ":" + written_slowly(e);
      return out + "}";
    }
    case Value::value_t::array: {
      std::string out = "[";
      for (const auto& e : v) out += (out.size() > 1 ? "," : "") + written_slowly(e);
      return out + "]";
    }
    case Value::value_t::string: return escaped_slowly(v.get_ref<const std::string&>());
    case Value::value_t::number_float: return format_double(v.get<double>());
    // Integers, booleans and null use the tree's own dump.
    default: return v.dump();
  }
}

}  // namespace

// The writer walks the maps' nodes itself and fetches the elements of long arrays ahead: maps of
// every size (and so every tree shape) and arrays around the length where fetching ahead starts,
// nested in each other.
TEST(JsonWriter, TreesOfEverySizeAreWrittenInKeyOrder) {
  std::mt19937_64 rng(9);
  auto map_of = [&](size_t n) {
    Value m = Value::object();
    // Keys are drawn from 1000 names, so repeats collapse and a map holds at most n entries.
    for (size_t i = 0; i < n; ++i) m["k" + std::to_string(rng() % 1000)] = static_cast<int64_t>(i);
    return m;
  };
  Value tree = Value::array();
  for (size_t n = 0; n < 40; ++n) tree.push_back(map_of(n));
  // Array lengths around 16, where the writer starts fetching ahead.
  for (size_t n : {0, 1, 9, 15, 16, 17, 40}) {
    Value arr = Value::array();
    for (size_t i = 0; i < n; ++i) {
      // Each element mixes a growing string with a quote and a multi-byte sequence, a small map,
      // an array and a float.
      arr.push_back({{"s", std::string(i * 3, 'x') + "\"\xc3\xa9"}, {"m", map_of(i % 7)}, {"a", Value::array({i, "t", nullptr})},
                     {"f", 0.1 * static_cast<double>(i)}});
    }
    tree.push_back(Value::object({{"n", n}, {"arr", arr}}));
    tree.push_back(Value::array({arr}));
  }
  EXPECT_EQ(to_text(tree), written_slowly(tree));
  // The indented form must parse back to an equal tree.
  auto back = parse(to_indented(tree));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, tree);
}

TEST(JsonReader, NestedArraysKeepTheirElements) {
  const char* texts[] = {
      "[1,[2,[3,4],5],6]",
      "[[],[[]],[[],[1]],[]]",
      R"([{"a":[1,2]},[{"b":[3]},4],"c"])",
  };
  for (const char* t : texts) {
    auto v = parse(t);
    ASSERT_TRUE(v.ok()) << v.error();
    // Compact input must come back unchanged.
    EXPECT_EQ(to_text(*v), t);
  }
}

// Values cross threads in this program: trees made on one thread and freed on another, by
// threads that come and go, must neither break the pool nor make it take ever more memory.
TEST(JsonValuePool, TreesFreedOnOtherThreadsAreReused) {
  auto make_tree = [] {
    Value tree = Value::array();
    // 3000 objects per tree, each with a string long enough to need its own storage.
    for (int i = 0; i < 3000; ++i) tree.push_back({{"id", i}, {"name", "some text longer than a short string"}, {"tags", {"a", "b"}}});
    return tree;
  };
  size_t reserved_after_warm_up = 0;
  // New producer and consumer threads each round: trees are built on one thread, which exits, and
  // freed on another.
  for (int round = 0; round < 12; ++round) {
    std::vector<Value> made(4);
    std::thread producer([&] {
      for (auto& t : made) t = make_tree();
    });
    producer.join();
    std::thread consumer([&] {
      for (auto& t : made) {
        EXPECT_EQ(t.size(), 3000u);
        // Assigning null frees the tree on the consumer thread.
        t = nullptr;
      }
    });
    consumer.join();
    // Measured after three rounds of warm-up; later rounds must reuse the reserved memory rather
    // than reserve more.
    if (round == 2) reserved_after_warm_up = detail::node_pool_reserved_bytes();
  }
  EXPECT_EQ(detail::node_pool_reserved_bytes(), reserved_after_warm_up);
}
