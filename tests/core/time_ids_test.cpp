/*
 * Checks the RFC 3339 time formatter and parser, UUID parsing and generation, and the base64 and
 * hex codecs against tables of inputs and expected outputs. Parsing is verified by formatting its
 * result back in the Z form, and every refusal is compared by its exact error text, so changing
 * any message breaks these tests.
 */
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

using core::DateTime;
using core::UtcSuffix;

// The fraction is written in groups of three digits, as short as the nanoseconds allow: 500000000
// gives ".500", 123456000 gives ".123456", 1 gives ".000000001", and zero gives none.
TEST(Rfc3339, WritesFractionOnlyWhereTheTimeHasOne) {
  const std::tuple<DateTime, const char*, const char*> cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {{1700000000, 500000000}, "2023-11-14T22:13:20.500Z", "2023-11-14T22:13:20.500+00:00"},
      {{1700000000, 123456000}, "2023-11-14T22:13:20.123456Z", "2023-11-14T22:13:20.123456+00:00"},
      {{1700000000, 1}, "2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:20.000000001+00:00"},
      {{-1, 0}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59+00:00"},
      {{951782400, 0}, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00"},
      {{-62135596800, 0}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
  };
  for (const auto& [t, z, numeric] : cases) {
    EXPECT_EQ(core::format_rfc3339(t, UtcSuffix::Z), z);
    EXPECT_EQ(core::format_rfc3339(t, UtcSuffix::Numeric), numeric);
  }
}

// A time with an offset is moved to UTC by subtracting it: 10:00 at +02:00 becomes 08:00Z, and
// 00:30 at -01:00 becomes 01:30Z.
TEST(Rfc3339, ReadsAnyOffsetIntoUtc) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-01T10:00:00+02:00", "2024-03-01T08:00:00Z"},
      {"2024-03-01T00:30:00-01:00", "2024-03-01T01:30:00Z"},
      {"2024-03-01t10:00:00.25z", "2024-03-01T10:00:00.250Z"},
      {"2024-03-01T10:00:00.1234567891+00:00", "2024-03-01T10:00:00.123456789Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
  };
  for (auto [in, out] : cases) {
    auto t = core::parse_rfc3339(in);
    ASSERT_TRUE(t.ok()) << in << ": " << t.error();
    EXPECT_EQ(core::format_rfc3339(*t, UtcSuffix::Z), out);
  }
}

// A missing offset counts as premature end rather than invalid characters, text after a complete
// value is trailing input, and a field outside its range differs from a calendar date that cannot
// exist, such as 29 February 2023 or 31 April.
TEST(Rfc3339, RefusesWithTheDateReaderTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "premature end of input"},
      {"2024-03-01", "premature end of input"},
      {"2024-03-01T10:00:00", "premature end of input"},
      {"2024-03-01X10:00:00Z", "input contains invalid characters"},
      {"yesterday", "input contains invalid characters"},
      {"2024-03-01T10:00:00Zjunk", "trailing input"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"2024-03-01T24:00:00Z", "input is out of range"},
      {"2024-03-01T10:00:00+24:00", "input is out of range"},
      {"2023-02-29T10:00:00Z", "no possible date and time matching input"},
      {"2024-04-31T10:00:00Z", "no possible date and time matching input"},
  };
  for (auto [in, error] : cases) {
    auto t = core::parse_rfc3339(in);
    ASSERT_FALSE(t.ok()) << in;
    EXPECT_EQ(t.error(), error) << in;
  }
}

// Hyphenated, upper-case, unhyphenated, braced and "urn:uuid:" forms all parse, and to_string
// always writes the lower-case hyphenated form.
TEST(Uuid, ReadsUsualFormsAndWritesOneForm) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) {
    auto u = core::Uuid::parse(f);
    ASSERT_TRUE(u.ok()) << f << ": " << u.error();
    EXPECT_EQ(u->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
}

// Wrappers are removed before the groups are counted, so a short last group reports as group 4
// whether the text is bare, braced or prefixed. The character position counts from one: the "z" is
// the 36th character.
TEST(Uuid, ExplainsWhyATextIsNotOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"abc", "invalid length: expected length 32 for simple format, found 3"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c}", "invalid group length in group 4: expected 12, found 11"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cz",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` at 36"},
  };
  for (auto [in, error] : cases) {
    auto u = core::Uuid::parse(in);
    ASSERT_FALSE(u.ok()) << in;
    EXPECT_EQ(u.error(), error) << in;
  }
}

TEST(Uuid, NewOnesAreVersion4AndDistinct) {
  auto a = core::Uuid::new_v4(), b = core::Uuid::new_v4();
  EXPECT_NE(a, b);
  // The high nibble of byte 6 is the version, 4, and the top two bits of byte 8 are binary 10, the
  // RFC 4122 variant.
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  EXPECT_EQ(a.bytes[8] >> 6, 2);
  // Index 14 is the first digit of the third group (8 digits, hyphen, 4 digits, hyphen), which
  // shows the high nibble of byte 6.
  EXPECT_EQ(a.to_string()[14], '4');
}

TEST(Encoding, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, b64] : vectors) {
    EXPECT_EQ(core::base64_encode(plain), b64);
    auto back = core::base64_decode(b64);
    ASSERT_TRUE(back.has_value()) << b64;
    EXPECT_EQ(*back, plain);
  }
  // With padding off, "fo" is written without its trailing "=".
  EXPECT_EQ(core::base64_encode("fo", false), "Zm8");
  // "Zh==" differs from the valid "Zg==" only in bits a single byte leaves unused, so rejecting it
  // shows that those bits must be zero; the other inputs fail on length, an invalid character or
  // misplaced padding.
  for (const char* bad : {"Zm9", "Zm9v!", "Zg=", "Zh==", "====", "Z==="}) {
    EXPECT_FALSE(core::base64_decode(bad).has_value()) << bad;
  }
}

TEST(Encoding, HexEitherCaseAndStrictLength) {
  EXPECT_EQ(core::hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(core::hex_decode("00FFaB").value(), std::string("\x00\xff\xab", 3));
  // An odd number of digits fails even when every character is a hex digit.
  EXPECT_FALSE(core::hex_decode("abc").has_value());
  EXPECT_FALSE(core::hex_decode("zz").has_value());
}
