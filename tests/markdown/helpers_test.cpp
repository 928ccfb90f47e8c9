// The shared rules: which paths are documents, names and link texts.
#include <gtest/gtest.h>

#include "markdown/helpers.hpp"
#include "markdown/images.hpp"

namespace {

using namespace markdown;

TEST(MarkdownHelpers, MarkdownPathRule) {
  // One slash, kMaxPathBytes - 4 letters and ".md" add up to exactly kMaxPathBytes bytes, which
  // the assertion pins at 4096; the "/a" case below is two bytes longer and must be refused.
  std::string at_limit = "/" + std::string(kMaxPathBytes - 4, 'a') + ".md";
  ASSERT_EQ(at_limit.size(), 4096u);
  // Only absolute paths with a non-empty stem and an md, mdown or markdown extension, in any
  // letter case, count; relative paths, other extensions, a trailing suffix and bytes that are not
  // UTF-8 do not.
  struct Case {
    std::string path;
    bool markdown;
  } cases[] = {
      {"/docs/a.md", true},          {"/docs/README.MD", true},     {"/docs/x.Markdown", true},
      {"/docs/x.mdown", true},       {"docs/a.md", false},          {"./a.md", false},
      {"/docs/notes.mkd", false},    {"/docs/.md", false},          {"/docs/a.", false},
      {"/docs/a.md.txt", false},     {"/docs/", false},             {"/docs/a.m\xff", false},
      {at_limit, true},              {"/a" + at_limit, false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_markdown_path(c.path), c.markdown) << c.path;
}

TEST(MarkdownHelpers, LinkTextsAndSlugs) {
  EXPECT_EQ(join_with_slash("a.assets", "b.png"), "a.assets/b.png");
  // An empty side still gets the separator, and backslashes are kept as they are.
  EXPECT_EQ(join_with_slash("", "b.png"), "/b.png");
  EXPECT_EQ(join_with_slash("a.assets", ""), "a.assets/");
  EXPECT_EQ(join_with_slash("图 a\\b", "c d.png"), "图 a\\b/c d.png");
  EXPECT_EQ(to_forward_slashes("/data/markdown-drafts/assets", "b.png"), "/data/markdown-drafts/assets/b.png");
  EXPECT_EQ(to_forward_slashes("/data/assets/", "b.png"), "/data/assets/b.png");
  // Backslashes turn into forward slashes and the byte that is not UTF-8 becomes the three-byte
  // replacement character.
  EXPECT_EQ(to_forward_slashes("/da\\ta/\xff", "b.png"), "/da/ta/\xef\xbf\xbd/b.png");
  EXPECT_EQ(untitled_draft_title(), "未命名草稿");
  // Two CJK characters, a space and a digit; the no-break and ideographic spaces are white space.
  EXPECT_EQ(slug_file_stem("截图 1"), "__-1");
  EXPECT_EQ(slug_file_stem("a\xc2\xa0" "b\xe3\x80\x80" "c.d_e-f"), "a-b-c_d_e-f");
  EXPECT_EQ(trim_unicode_space("\xe3\x80\x80 a b\t\xc2\xa0"), "a b");
}

// The stem is slugged and gets the given number appended; the extension keeps its case, a missing
// or unusable one becomes png, an empty stem becomes image, and directory parts are dropped.
TEST(MarkdownHelpers, ImageFileNames) {
  struct Case {
    const char* given;
    const char* name;
  } cases[] = {
      {"Screen Shot.PNG", "Screen-Shot-1712345678901.PNG"},
      {".png", "image-1712345678901.png"},
      {"photo", "photo-1712345678901.png"},
      {"截图 1.png", "__-1-1712345678901.png"},
      {"../../etc/x.jpg", "x-1712345678901.jpg"},
      {"a.\xff", "a-1712345678901.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_file_name(c.given, 1712345678901), c.name) << c.given;
  // A third argument goes after the number, as in a-5-2.png.
  EXPECT_EQ(image_file_name("a.png", 5, 2), "a-5-2.png");
}

}  // namespace
