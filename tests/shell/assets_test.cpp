/*
 * Tests shell::serve_asset and shell::mime_type against an in-memory table of compressed files:
 * which entry a request path resolves to, the MIME type it gets, that bodies come back unchanged,
 * and the built-in table. fixture holds pages, scripts, a font, images and files whose names and
 * contents disagree.
 */
#include <gtest/gtest.h>

#include <random>

#include "shell/assets.hpp"
#include "shell/pack/asset_pack.hpp"
#include "support/memory_asset_table.hpp"

using testing_support::MemoryTable;
using shell::pack::PackedFile;

namespace {

// Compresses at level 9 and records the uncompressed size as the third field.
PackedFile file(std::string path, std::string bytes) {
  PackedFile f{std::move(path), shell::pack::compress(bytes, 9), bytes.size()};
  return f;
}

// The fixed seed 7 yields the same bytes on every call, so a test can rebuild the expected body;
// random bytes hardly compress.
std::string noise(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The eight-byte PNG signature followed by text; it is stored under a .txt name in fixture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
// "wOF2" followed by twenty 0x01 bytes.
const std::string kWoff2 = "wOF2" + std::string(20, '\1');

MemoryTable fixture() {
  return MemoryTable({
      file("/index.html", "<!doctype html><title>page</title>"),
      file("/assets/index-abc.js", "export const x = 1;"),
      file("/assets/index-abc.css", "body{}"),
      file("/assets/font.woff2", kWoff2),
      file("/about.html", "about"),
      file("/guide/index.html", "guide"),
      file("/a b.txt", "spaced"),
      file("/ocean.jpg", std::string("\xFF\xD8\xFF", 3) + noise(200000)),
      file("/logo.svg", "<svg/>"),
      file("/picture-named-wrong.txt", kPng),
      file("/blob.bin", "\x01\x02"),
  });
}

}  // namespace

TEST(Assets, RequestPathsFollowTheFallbackRules) {
  MemoryTable t = fixture();
  struct Case {
    const char* request;
    const char* entry;
    const char* mime;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/?tool=json", "/index.html", "text/html"},  // the query plays no part
      {"/index.html", "/index.html", "text/html"},
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
      {"/assets/index-abc.css?v=1", "/assets/index-abc.css", "text/css"},
      {"/assets/missing-123.js", "/index.html", "text/html"},  // unknown script: the page, not an error
      {"/about", "/about.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},  // one trailing slash dropped
      {"/a%20b.txt", "/a b.txt", "text/plain"},       // percent-decoded
      {"/%zz", "/index.html", "text/html"},            // a bad escape stays as written
      {"/assets/font.woff2", "/assets/font.woff2", "font/woff2"},
      {"/logo.svg", "/logo.svg", "image/svg+xml"},
      {"/picture-named-wrong.txt", "/picture-named-wrong.txt", "text/plain"},  // text names decide
      {"/blob.bin", "/blob.bin", "application/octet-stream"},
      {"/INDEX.HTML", "/index.html", "text/html"},  // exact match only: falls back to the page
  };
  // Each request must be served, from the listed entry and with the listed type.
  for (const auto& c : cases) {
    auto served = shell::serve_asset(t.table(), c.request);
    ASSERT_TRUE(served.ok()) << c.request;
    EXPECT_EQ(served->path, c.entry) << c.request;
    EXPECT_EQ(served->mime, c.mime) << c.request;
  }
}

TEST(Assets, ContentComesBackByteForByteAlsoWhenItDoesNotCompress) {
  MemoryTable t = fixture();
  // Built the same way as in fixture, so it equals the stored body byte for byte.
  const std::string jpeg = std::string("\xFF\xD8\xFF", 3) + noise(200000);
  auto served = shell::serve_asset(t.table(), "/ocean.jpg");
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served->body, jpeg);
  EXPECT_EQ(served->mime, "image/jpeg");
}

// For images and fonts the leading bytes decide, whatever the extension; "/x" has no extension at
// all. Other files go by extension, and an unknown one is application/octet-stream.
TEST(Assets, SignaturesDecideForPicturesAndFonts) {
  EXPECT_EQ(shell::mime_type("/x.bin", kPng), "image/png");
  EXPECT_EQ(shell::mime_type("/x", "GIF89a..."), "image/gif");
  EXPECT_EQ(shell::mime_type("/x.woff", "wOFF...."), "font/woff");
  EXPECT_EQ(shell::mime_type("/x.ttf", std::string("\0\1\0\0", 4)), "font/ttf");
  EXPECT_EQ(shell::mime_type("/x.ico", std::string("\0\0\1\0", 4)), "image/vnd.microsoft.icon");
  EXPECT_EQ(shell::mime_type("/x.webp", "RIFF\x10\0\0\0WEBPVP8 "), "image/webp");
  EXPECT_EQ(shell::mime_type("/x.json", "{}"), "application/json");
  EXPECT_EQ(shell::mime_type("/x.unknown", "plain"), "application/octet-stream");
}

// Without /index.html there is nothing to fall back to, so unknown paths fail while an exact entry
// is still served.
TEST(Assets, WithoutThePageTheRequestFails) {
  MemoryTable t({file("/assets/a.js", "1")});
  EXPECT_FALSE(shell::serve_asset(t.table(), "/").ok());
  EXPECT_FALSE(shell::serve_asset(t.table(), "/missing").ok());
  EXPECT_TRUE(shell::serve_asset(t.table(), "/assets/a.js").ok());
}

TEST(Assets, TheBuiltInTableHoldsThePage) {
  const auto& table = shell::embedded_assets();
  ASSERT_TRUE(table.contains("/index.html"));
  auto page = table.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<html"), std::string::npos);
  // Strictly ascending paths, which also rules out duplicate entries.
  for (size_t i = 1; i < table.entries().size(); ++i) {
    EXPECT_LT(table.entries()[i - 1].path, table.entries()[i].path);  // sorted for exact lookup
  }
  // The built-in table carries no script hashes for a content security policy.
  EXPECT_TRUE(table.script_csp_hashes().empty());
}
