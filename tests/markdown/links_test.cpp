// Links clicked in a document: web and mail addresses to the desktop, relative links to documents
// in the document's own folder, everything else refused.
#include "markdown/support.hpp"

namespace {

using namespace markdown_test;
using testing_support::write_file;

class Links : public MarkdownFixture {
 protected:
  // sourcePath is sent as JSON null when no source is given; the answer comes from call, so it
  // reads "ok <json>" or "error <json>".
  std::string open(const std::optional<fs::path>& source, const std::string& href) {
    return call("markdown_open_link", "{\"sourcePath\":" + (source ? json_text(source->string()) : "null") +
                                          ",\"href\":" + json_text(href) + "}");
  }
};

// Each href is trimmed, its scheme and host are lowercased, a default port and dot segments are
// removed, and spaces are percent-encoded; fake.opened is cleared for each case, so exactly one
// URI must reach the desktop.
TEST_F(Links, WebAndMailLinksGoToTheDesktopAsTheParserSerialisesThem) {
  struct Case {
    const char* href;
    const char* opened;
  } cases[] = {
      {"  https://example.com/a b  ", "https://example.com/a%20b"},
      {"HTTP://EXAMPLE.com:80/x/../y?q=a b#top", "http://example.com/y?q=a%20b#top"},
      {"https://user@Example.com:8443", "https://user@example.com:8443/"},
      {"mailto:someone@example.com?subject=Hi", "mailto:someone@example.com?subject=Hi"},
  };
  for (const auto& c : cases) {
    fake.opened.clear();
    EXPECT_EQ(open(std::nullopt, c.href), "ok null") << c.href;
    EXPECT_EQ(fake.opened, std::vector<std::string>{c.opened}) << c.href;
  }
  // A failure to open on the desktop comes back as the error, with its text unchanged.
  fake.open_uri_error = "no handler";
  EXPECT_EQ(open(std::nullopt, "https://example.com"), "error \"no handler\"");
}

TEST_F(Links, OtherSchemesAndOddLinksAreRefused) {
  struct Case {
    std::string href;
    const char* text;
  } cases[] = {
      {"ftp://example.com/a.md", "不支持此链接类型"},
      {"file:///etc/passwd.md", "不支持此链接类型"},
      {"C:\\notes\\a.md", "不支持此链接类型"},
      {"javascript:alert(1)", "不支持此链接类型"},
      {"", "文档链接无效"},
      {" \xe3\x80\x80 ", "文档链接无效"},
      {std::string(4097, 'a'), "文档链接无效"},
      {"https://", "文档链接无效"},
      {"b.md", "请先保存文档，再打开相对文档链接"},
  };
  // Every case is called without a source, so the last one fails for that reason alone; none of
  // them may reach the desktop.
  for (const auto& c : cases) EXPECT_EQ(failure("markdown_open_link", "{\"sourcePath\":null,\"href\":" + json_text(c.href) + "}"), c.text) << c.href;
  EXPECT_TRUE(fake.opened.empty());
}

TEST_F(Links, RelativeLinksReachOnlyDocumentsInTheFolder) {
  fs::path a = document("a.md");
  write_file(docs / "b.md", "");
  write_file(docs / "b c.md", "");
  write_file(docs / "b.txt", "");
  fs::create_directories(docs / "sub/deeper");
  write_file(docs / "sub/b.md", "");
  write_file(docs / "sub/deeper/d.md", "");
  write_file(docs.parent_path() / "up.md", "");
  // A folder with a document extension, so that the dir.md case below shows a folder is refused.
  fs::create_directories(docs / "dir.md");
  // A link inside the folder to a document outside it.
  fs::create_symlink(docs.parent_path() / "up.md", docs / "escape.md");
  // A source document in scope is not enough: until remember registers it as an open file,
  // relative links from it are refused.
  EXPECT_EQ(open(a, "b.md"), "error \"请先通过 Markdown 工具打开源文档\"");
  remember(a);
  // Backslashes act as separators, a fragment is dropped, percent escapes are decoded and dot
  // segments are resolved; a result outside the folder, a symlink to outside, a query or a
  // non-document is refused, while an absolute path or a //localhost path inside the folder is
  // accepted.
  struct Case {
    std::string href;
    std::string answer;
  } cases[] = {
      {"b.md", "ok " + json_text((docs / "b.md").string())},
      {"./sub/b.md", "ok " + json_text((docs / "sub/b.md").string())},
      {"sub\\deeper\\d.md#part", "ok " + json_text((docs / "sub/deeper/d.md").string())},
      {"b%20c.md", "ok " + json_text((docs / "b c.md").string())},
      {"#intro", "ok " + json_text(a.string())},
      {"sub/../b.md", "ok " + json_text((docs / "b.md").string())},
      {"../up.md", "error \"只支持当前目录中的 Markdown 文档链接\""},
      {"escape.md", "error \"只支持当前目录中的 Markdown 文档链接\""},
      {"b.md?x=1", "error \"只支持当前目录中的 Markdown 文档链接\""},
      {"b.txt", "error \"只支持当前目录中的 Markdown 文档链接\""},
      {"dir.md", "error \"只支持当前目录中的 Markdown 文档链接\""},
      {"c.md", "error \"链接指向的文档不存在\""},
      {"%00.md", "error \"文档链接无效\""},
      {(docs / "b.md").string(), "ok " + json_text((docs / "b.md").string())},
      {"/etc/hostname.md", "error \"链接指向的文档不存在\""},
      {"//localhost" + (docs / "b.md").string(), "ok " + json_text((docs / "b.md").string())},
  };
  for (const auto& c : cases) EXPECT_EQ(open(a, c.href), c.answer) << c.href;
  // Opening a linked document adds it to the file scope; a refused one is never added.
  EXPECT_TRUE(fake.fs_scope().is_allowed(docs / "sub/deeper/d.md"));
  EXPECT_FALSE(fake.fs_scope().is_allowed(docs.parent_path() / "up.md"));
}

// A host in a file reference is refused before anything is looked up, even the source document.
TEST_F(Links, AFileReferenceToAnotherHostIsRefusedFirst) {
  for (const char* href : {"//server/share/a.md", "\\\\server\\share\\a.md", "//EVIL.example/x.md"}) {
    EXPECT_EQ(open(std::nullopt, href), "error \"文档链接无效\"") << href;
    // A source that does not exist gives the same answer.
    EXPECT_EQ(open(docs / "never-opened.md", href), "error \"文档链接无效\"") << href;
  }
  // Neither call creates the drafts folder.
  EXPECT_FALSE(fs::exists(drafts()));
}

}  // namespace
