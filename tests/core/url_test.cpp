// The URL parser against what node's URL makes of the same inputs (tests/golden/url/cases.jsonl,
// written by url_cases.mjs), and the host parser on its own.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/json.hpp"
#include "core/url.hpp"

namespace {

// Each line of the golden file is one JSON row with an input, an optional base URL, and either a
// failure marker or the expected href. The base is parsed first and passed by pointer, or as
// nullptr when the row has none.
TEST(UrlParser, MatchesTheReferenceOnEveryCase) {
  std::ifstream in(std::string(PELDA_SOURCE_DIR) + "/tests/golden/url/cases.jsonl");
  ASSERT_TRUE(in.good());
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    auto row = core::json::parse(line);
    ASSERT_TRUE(row.ok()) << line;
    std::string input = (*row)["input"];
    std::optional<core::url::Url> base;
    if (row->contains("base")) {
      auto b = core::url::parse((*row)["base"].get<std::string>());
      ASSERT_TRUE(b.ok()) << line;
      base = *b;
    }
    // This counter also counts rows expected to fail, so the final check guards against a missing
    // or truncated file rather than against failures.
    auto url = core::url::parse(input, base ? &*base : nullptr);
    ++cases;
    if (row->contains("failure")) {
      EXPECT_FALSE(url.ok()) << line << " gave " << (url.ok() ? url->href() : "");
      continue;
    }
    if (!url.ok()) {
      ADD_FAILURE() << line << " failed: " << url.error();
      continue;
    }
    std::string href = (*row)["href"];
    EXPECT_EQ(url->href(), href) << line;
    // What the parser writes reads back as itself.
    auto again = core::url::parse(url->href());
    ASSERT_TRUE(again.ok()) << line;
    EXPECT_EQ(again->href(), href) << line;
  }
  // A readable but truncated golden file would otherwise pass with few or no rows checked.
  EXPECT_GT(cases, 200);
}

TEST(UrlParser, SplitsComponents) {
  // The scheme is lower-cased and the dot segments in "/a/../b" collapse to "/b"; href(true) drops
  // the fragment.
  auto url = core::url::parse("HTTPS://u:p@[::1]:8443/a/../b?x=1#frag");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host->kind, core::url::Host::Kind::Ipv6);
  EXPECT_EQ(url->host->text, "[::1]");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->pathname(), "/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->href(true), "https://u:p@[::1]:8443/b?x=1");
  // With no port in the URL, port_or_default supplies 80 for http.
  EXPECT_EQ(core::url::parse("http://h/")->port_or_default(), 80);
}

TEST(HostParser, KindsAndFailures) {
  using Kind = core::url::Host::Kind;
  struct Case {
    const char* input;
    bool special;
    bool ok;
    Kind kind;
    const char* text;
  };
  // The special flag decides the parse: special hosts become domains or IPv4 addresses,
  // non-special ones stay opaque even when numeric like "127.1", and an empty host is accepted
  // only when not special.
  const Case cases[] = {
      {"Example.COM", true, true, Kind::Domain, "example.com"},
      {"0x7f.1", true, true, Kind::Ipv4, "127.0.0.1"},
      {"[0:0::1]", true, true, Kind::Ipv6, "[::1]"},
      {"db.internal", false, true, Kind::Opaque, "db.internal"},
      {"127.1", false, true, Kind::Opaque, "127.1"},
      {"", false, true, Kind::Empty, ""},
      {"", true, false, Kind::Empty, ""},
      {"a b", true, false, Kind::Empty, ""},
      {"a%2Fb", true, false, Kind::Empty, ""},
      {"1.2.3.256", true, false, Kind::Empty, ""},
      {"[::1", true, false, Kind::Empty, ""},
      {"a<b", false, false, Kind::Empty, ""},
  };
  for (const auto& c : cases) {
    auto host = core::url::parse_host(c.input, c.special);
    ASSERT_EQ(host.ok(), c.ok) << c.input;
    if (!c.ok) continue;
    EXPECT_EQ(host->kind, c.kind) << c.input;
    EXPECT_EQ(host->text, c.text) << c.input;
  }
  EXPECT_EQ(core::url::parse_host("10.0.0.1")->ipv4, 0x0A000001u);
}

TEST(FormUrlencoded, KeepsOnlyTheUnreservedBytes) {
  std::string out;
  core::url::append_form_urlencoded(out, "a b*-._~!'()é=&+");
  // Space becomes "+", letters, digits and "*-._" pass through, and every other byte is escaped,
  // including "~", "!'()", "=", "&", "+" and both UTF-8 bytes of "é".
  EXPECT_EQ(out, "a+b*-._%7E%21%27%28%29%C3%A9%3D%26%2B");
}

}  // namespace
