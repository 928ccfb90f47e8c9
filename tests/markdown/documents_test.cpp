// The open-file list, writes checked against the disk, moves with their asset folders, and folder
// listings, through the dispatcher in real temporary folders.
#include <sys/stat.h>

#include "markdown/documents.hpp"
#include "markdown/support.hpp"

namespace {

using namespace markdown_test;
using testing_support::read_file;
using testing_support::write_file;

// Serializes a string list the same way the commands write their list file, so expected replies
// and file contents can be compared as exact text.
std::string list_json(const std::vector<std::string>& paths) { return core::json::to_text(paths); }

class OpenFiles : public MarkdownFixture {};

TEST_F(OpenFiles, LegacyListIsTakenOverOnceWithinTheFirstHundred) {
  // Nothing to take over: no file is written, and a later call still imports.
  EXPECT_EQ(call("list_markdown_open_files", "{\"legacyPaths\":[]}"), "ok []");
  // Called with no arguments, the command behaves like an empty legacy list, and since nothing was
  // taken over no list file appears.
  EXPECT_EQ(call("list_markdown_open_files"), "ok []");
  EXPECT_FALSE(fs::exists(list_file()));

  fs::path a = document("a.md");
  // The first four entries each break or keep one rule: an existing path, a relative path, a path
  // without .md and a duplicate of the first. The 96 m-files bring the count to exactly 100, so
  // beyond-100.md is the 101st entry and is never looked at.
  std::vector<std::string> legacy = {a.string(), "relative.md", (docs / "n.txt").string(), a.string()};
  for (int i = 0; i < 96; ++i) legacy.push_back((docs / ("m" + std::to_string(i) + ".md")).string());
  legacy.push_back((docs / "beyond-100.md").string());
  // fake.call is used instead of call so the raw reply JSON can be parsed and compared with the
  // written file.
  auto r = fake.call("list_markdown_open_files", "{\"legacyPaths\":" + list_json(legacy) + "}");
  ASSERT_TRUE(r.ok) << r.json;
  auto listed = core::json::parse(r.json).value();
  ASSERT_EQ(listed.size(), 97u);  // 100 considered, three of them skipped
  EXPECT_EQ(listed[0], a.string());
  // The reply and the stored file are byte-identical, so the list file holds exactly what the page
  // was told.
  EXPECT_EQ(read_file(list_file()), r.json);
  // Only the existing file joined the scope.
  EXPECT_TRUE(fake.fs_scope().is_allowed(a));
  EXPECT_FALSE(fake.fs_scope().is_allowed(docs / "m0.md"));
  // A path of 4096 bytes is a document path like any other.
  std::string longest = "/" + std::string(4092, 'a') + ".md";
  legacy = {longest};
  // The list file must go, because once it exists the legacy paths are ignored, as the last
  // assertion shows.
  fs::remove(list_file());
  // 1 + 4092 + 3 = 4096 bytes is accepted; the damaged-list test shows that 4097 bytes is refused.
  EXPECT_EQ(call("list_markdown_open_files", "{\"legacyPaths\":" + list_json(legacy) + "}"), "ok " + list_json(legacy));
  // r keeps the list as now stored, the reference for the next call.
  r = fake.call("list_markdown_open_files");
  // Once written, the legacy list is ignored.
  EXPECT_EQ(call("list_markdown_open_files", "{\"legacyPaths\":[\"/x/other.md\"]}"), "ok " + r.json);
}

TEST_F(OpenFiles, RememberMovesToTheFrontAndKeepsAHundred) {
  std::vector<fs::path> files;
  for (int i = 0; i < 101; ++i) files.push_back(document("f" + std::to_string(i) + ".md"));
  for (int i = 0; i < 100; ++i) remember(files[i]);
  // After remembering files 0..99 the list runs 99, 98, 97, ... Remembering files[97] again moves
  // it rather than adding a second entry, giving 97, 99, 98, 96, ...
  remember(files[97]);  // third from the front
  auto list = core::json::parse(read_file(list_file())).value();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0], files[97].string());
  EXPECT_EQ(list[1], files[99].string());
  // A 101st distinct file goes to the front and the entry at the back is dropped, keeping the
  // count at 100.
  remember(files[100]);
  list = core::json::parse(read_file(list_file())).value();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0], files[100].string());
  EXPECT_EQ(list[99], files[1].string());  // the oldest, files[0], is gone
}

TEST_F(OpenFiles, RememberAndRevealRefuseWhatWasNotPicked) {
  fs::path a = document("a.md");
  fs::path outside = docs / "outside.md";
  write_file(outside, "x");
  fs::path text = document("a.txt");
  // Each path breaks one rule: written outside the scope, not a Markdown extension, not on disk,
  // and relative. All get the same refusal text.
  for (const fs::path& p : {outside, text, docs / "gone.md", fs::path("a.md")}) {
    EXPECT_EQ(failure("remember_markdown_open_file", "{\"path\":" + json_text(p.string()) + "}"),
              "请通过文件对话框选择 Markdown 文件") << p;
  }
  // In the scope but not on the list.
  EXPECT_EQ(failure("reveal_markdown_open_file", "{\"path\":" + json_text(a.string()) + "}"),
            "请通过文件对话框选择 Markdown 文件");
  // Once the path is on the list, reveal hands it to the host, recorded in fake.revealed, and
  // answers null.
  remember(a);
  EXPECT_EQ(call("reveal_markdown_open_file", "{\"path\":" + json_text(a.string()) + "}"), "ok null");
  EXPECT_EQ(fake.revealed, std::vector<std::string>{a.string()});
  // With the file deleted, reveal fails with a message different from the pick refusal, yet the
  // entry is not dropped from the list.
  fs::remove(a);
  EXPECT_EQ(failure("reveal_markdown_open_file", "{\"path\":" + json_text(a.string()) + "}"),
            "Markdown 文件不存在或无法访问");
  // Still listed, so the page can show it as unavailable.
  EXPECT_EQ(call("list_markdown_open_files"), "ok " + list_json({a.string()}));
}

TEST_F(OpenFiles, ForgetWritesTheListEvenWhenNothingWasRemoved) {
  // Forgetting a path that is not listed still succeeds and writes the list, here creating it as
  // an empty array.
  EXPECT_EQ(call("forget_markdown_open_file", "{\"path\":\"anything\"}"), "ok null");
  EXPECT_EQ(read_file(list_file()), "[]");
  fs::path a = document("a.md"), b = document("b.md");
  remember(a);
  remember(b);
  // Only the forgotten entry goes; b stays.
  EXPECT_EQ(call("forget_markdown_open_file", "{\"path\":" + json_text(a.string()) + "}"), "ok null");
  EXPECT_EQ(read_file(list_file()), list_json({b.string()}));
}

TEST_F(OpenFiles, ADamagedListStopsEveryCommandThatLoadsIt) {
  fs::path a = document("a.md"), b = document("b.md");
  // 101 copies of one path exceed the 100-entry limit. Each case below is a list content that must
  // be refused as a whole.
  std::vector<std::string> many(101, a.string());
  struct Case {
    std::string content;
    std::string text;
  } cases[] = {
      {list_json(many), "打开的 Markdown 文件列表格式无效"},
      {list_json({(docs / "a.txt").string()}), "打开的 Markdown 文件列表格式无效"},
      {list_json({"a.md"}), "打开的 Markdown 文件列表格式无效"},
      {list_json({"/" + std::string(4093, 'a') + ".md"}), "打开的 Markdown 文件列表格式无效"},  // 4097 bytes
      {"[1,2]", "打开的 Markdown 文件列表已损坏：invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  std::string p = json_text(a.string());
  // Every command that loads the list is tried against each damaged content. All fail with the
  // same text, including a type error passed through from the JSON reader.
  for (const auto& c : cases) {
    write_list(c.content);
    EXPECT_EQ(failure("list_markdown_open_files"), c.text);
    EXPECT_EQ(failure("remember_markdown_open_file", "{\"path\":" + p + "}"), c.text);
    EXPECT_EQ(failure("forget_markdown_open_file", "{\"path\":" + p + "}"), c.text);
    EXPECT_EQ(failure("markdown_move_file", "{\"sourcePath\":" + p + ",\"targetPath\":" + json_text(b.string()) +
                                                ",\"expected\":\"\"}"),
              c.text);
    EXPECT_EQ(failure("markdown_open_link", "{\"sourcePath\":" + p + ",\"href\":\"b.md\"}"), c.text);
    // No command rewrites the damaged file; it is left exactly as found.
    EXPECT_EQ(read_file(list_file()), c.content);
  }
}

TEST_F(OpenFiles, WhatStandsUnreadableAtTheListsPlaceIsKeptAside) {
  fs::path a = document("a.md");
  fs::create_directories(drafts());
  // A folder, a link to nowhere and a link loop: none is a list, none is lost.
  for (int kind = 0; kind < 3; ++kind) {
    fs::remove_all(drafts());
    fs::create_directories(drafts());
    // The comma expression turns the list path into a folder before a file is written inside it,
    // so the folder is not empty.
    if (kind == 0) write_file((fs::create_directories(list_file()), list_file() / "keep"), "x");
    if (kind == 1) fs::create_symlink(docs / "elsewhere.json", list_file());
    // A link pointing at itself makes any attempt to follow it fail with a loop.
    if (kind == 2) fs::create_symlink(list_file(), list_file());
    // remember must replace the unreadable entry with a regular file holding the new list.
    remember(a);
    EXPECT_EQ(read_file(list_file()), list_json({a.string()})) << kind;
    EXPECT_FALSE(fs::is_symlink(list_file()));
    // The old entry must be moved aside in the same folder under a damaged- name, exactly once per
    // kind.
    int aside = 0;
    for (const auto& e : fs::directory_iterator(drafts())) {
      if (e.path().filename().string().starts_with("open-files.json.damaged-")) ++aside;
    }
    EXPECT_EQ(aside, 1) << kind;
    EXPECT_FALSE(fs::exists(docs / "elsewhere.json"));  // never written through the link
  }
}

class WriteFile : public MarkdownFixture {
 protected:
  // Builds the markdown_write_file request. expected_json is inserted raw, so callers pass null or
  // an already quoted JSON string.
  std::string write(const fs::path& p, const char* expected_json, const std::string& body, bool overwrite) {
    return call("markdown_write_file", "{\"path\":" + json_text(p.string()) + ",\"expected\":" + expected_json +
                                           ",\"body\":" + json_text(body) + ",\"overwrite\":" +
                                           (overwrite ? "true" : "false") + "}");
  }
};

TEST_F(WriteFile, WritesOnlyWhenTheDiskHoldsWhatWasExpected) {
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;  // none: no file
    const char* expected;                // JSON
    bool overwrite;
    // written says whether the command should answer true and replace the content; otherwise the
    // disk must be left as it was.
    bool written;
  } cases[] = {
      {"new file", std::nullopt, "null", false, true},
      {"appeared meanwhile", "other", "null", false, false},
      {"unchanged", "old", "\"old\"", false, true},
      {"changed behind the editor", "changed", "\"old\"", false, false},
      {"changed, overwrite", "changed", "\"old\"", true, true},
      {"gone although expected", std::nullopt, "\"old\"", false, false},
      {"not UTF-8", std::string("\xff\xfe"), "\"\xef\xbf\xbd\xef\xbf\xbd\"", false, false},
      {"not UTF-8, overwrite", std::string("\xff\xfe"), "null", true, true},
  };
  // expected null means the file must not exist yet; a string must equal the disk text. overwrite
  // skips that comparison, which is why the changed and non-UTF-8 cases write only with it. Bytes
  // that are not UTF-8 never match an expected string.
  int n = 0;
  for (const auto& c : cases) {
    fs::path p = docs / ("case" + std::to_string(n++) + ".md");
    // Cases whose on_disk is nullopt write nothing, so the command sees a missing path.
    if (c.on_disk) write_file(p, *c.on_disk);
    // The path is put in scope so that the disk checks, not the scope check, decide each outcome.
    allow(p);
    // A refused write still answers ok, with false; only scope or argument problems come back as
    // errors.
    EXPECT_EQ(write(p, c.expected, "new body", c.overwrite), c.written ? "ok true" : "ok false") << c.name;
    if (c.written) EXPECT_EQ(read_file(p), "new body") << c.name;
    else if (c.on_disk) EXPECT_EQ(read_file(p), *c.on_disk) << c.name;
    else EXPECT_FALSE(fs::exists(p)) << c.name;
  }
}

TEST_F(WriteFile, ArgumentsAreCheckedBeforeTheCommandRuns) {
  fs::path p = document("a.md", "old");
  // Arguments are decoded before the command body runs. A missing overwrite key and an integer
  // where a boolean belongs are both rejected with the key named, and the file keeps its old text.
  EXPECT_EQ(failure("markdown_write_file", "{\"path\":" + json_text(p.string()) + ",\"expected\":null,\"body\":\"x\"}"),
            "invalid args `overwrite` for command `markdown_write_file`: command markdown_write_file missing required key "
            "overwrite");
  EXPECT_EQ(failure("markdown_write_file", "{\"path\":" + json_text(p.string()) + ",\"body\":\"x\",\"overwrite\":1}"),
            "invalid args `overwrite` for command `markdown_write_file`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(testing_support::read_file(p), "old");
}

TEST_F(WriteFile, KeepsTheModeWritesThroughALinkAndRefusesPathsOutsideTheScope) {
  fs::path p = document("a.md", "old");
  ::chmod(p.c_str(), 0640);
  // 0640 was set on purpose; the check below shows the file keeps that mode after its content is
  // replaced.
  EXPECT_EQ(write(p, "\"old\"", "new", false), "ok true");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  fs::path real = document("real.md", "x");
  fs::path link = docs / "link.md";
  fs::create_symlink(real, link);
  allow(link);
  // Writing through the link updates the file it points to and leaves the link itself a link
  // rather than replacing it with a regular file.
  EXPECT_EQ(write(link, "\"x\"", "through", false), "ok true");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "through");

  fs::path outside = docs / "outside.md";
  EXPECT_EQ(write(outside, "null", "x", true), "error \"请通过文件对话框选择 Markdown 文件\"");
  EXPECT_FALSE(fs::exists(outside));
  // Allowing a .txt path does not help: the extension rule is checked on its own.
  allow(docs / "a.txt");
  EXPECT_EQ(write(docs / "a.txt", "null", "x", true), "error \"请通过文件对话框选择 Markdown 文件\"");
}

class MoveFile : public MarkdownFixture {
 protected:
  // expected is the text the editor believes is on disk; the move goes ahead only if the disk
  // matches it.
  std::string move(const fs::path& from, const fs::path& to, const std::string& expected) {
    return call("markdown_move_file", "{\"sourcePath\":" + json_text(from.string()) + ",\"targetPath\":" +
                                          json_text(to.string()) + ",\"expected\":" + json_text(expected) + "}");
  }
};

// Three link forms: a plain a.assets link, the same with a ./ prefix, and a link into another
// asset folder.
constexpr const char* kLinked = "![x](a.assets/x.png) ![y](./a.assets/y.png) [b](b.assets/z.png)";

TEST_F(MoveFile, CarriesTheAssetFolderAndRewritesItsLinks) {
  fs::path a = document("a.md", kLinked);
  fs::create_directories(docs / "a.assets");
  write_file(docs / "a.assets/x.png", "png");
  remember(a);
  fs::path b = docs / "b.md";
  allow(b);
  // Only the plain a.assets/ link is rewritten to b.assets/; the ./ form and the b.assets link
  // stay as written. The reply carries the new text, and the folder moves with the file.
  EXPECT_EQ(move(a, b, kLinked), "ok " + json_text("![x](b.assets/x.png) ![y](./a.assets/y.png) [b](b.assets/z.png)"));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(docs / "a.assets"));
  EXPECT_EQ(read_file(docs / "b.assets/x.png"), "png");
  EXPECT_EQ(read_file(b), "![x](b.assets/x.png) ![y](./a.assets/y.png) [b](b.assets/z.png)");
  // The open list follows the move: the old path is replaced by the new one.
  EXPECT_EQ(read_file(list_file()), list_json({b.string()}));

  // Same stem in the same folder: the asset folder stays, no link changes.
  fs::path c = docs / "b.markdown";
  allow(c);
  // b.md and b.markdown share the stem b, so the asset folder name is the same and nothing else
  // moves or changes.
  EXPECT_EQ(move(b, c, read_file(b)), "ok " + json_text(read_file(b)));
  EXPECT_TRUE(fs::exists(docs / "b.assets/x.png"));
}

TEST_F(MoveFile, RefusesBeforeChangingAnything) {
  fs::path a = document("a.md", "text");
  fs::create_directories(docs / "a.assets");
  fs::path b = docs / "b.md", taken = document("taken.md", "mine");
  allow(b);
  // a is not on the open list yet, so the move is refused before the target is looked at.
  EXPECT_EQ(failure("markdown_move_file", "{\"sourcePath\":" + json_text(a.string()) + ",\"targetPath\":" +
                                              json_text(b.string()) + ",\"expected\":\"text\"}"),
            "请先打开源文件");
  remember(a);
  // The same path and an unpicked target both count as no new location chosen.
  EXPECT_EQ(move(a, a, "text"), "error \"请选择其他 Markdown 文件位置\"");
  EXPECT_EQ(move(a, docs / "unpicked.md", "text"), "error \"请选择其他 Markdown 文件位置\"");
  EXPECT_EQ(move(a, taken, "text"), "error \"源文件不存在或目标文件已存在\"");
  EXPECT_EQ(read_file(taken), "mine");
  // A mismatch with the disk text is not an error: the reply is null and nothing moves.
  EXPECT_EQ(move(a, b, "changed on disk"), "ok null");
  fs::create_directories(docs / "b.assets");
  // While a.assets exists, an existing b.assets blocks the move, since the folder could not be
  // carried over.
  EXPECT_EQ(move(a, b, "text"), "error \"目标资源目录已存在，请换一个文件名\"");
  EXPECT_EQ(read_file(a), "text");
  EXPECT_FALSE(fs::exists(b));
  // After all the refusals, the source, its folder and the list are as before.
  EXPECT_EQ(read_file(list_file()), list_json({a.string()}));
}

TEST_F(MoveFile, AFailedListSaveUndoesTheMove) {
  fs::path a = document("a.md", kLinked);
  fs::create_directories(docs / "a.assets");
  write_file(docs / "a.assets/x.png", "png");
  // The drafts folder lives inside the asset folder that moves, so the list's save fails.
  fs::remove_all(drafts());
  // With drafts() a link into a.assets, moving that folder leaves the link pointing at a missing
  // path, so the list save fails after the renames.
  fs::create_directory_symlink(docs / "a.assets", drafts());
  remember(a);
  fs::path b = docs / "b.md";
  allow(b);
  std::string r = move(a, b, kLinked);
  // The error reports the undo; the checks that follow show both renames reverted and the list
  // unchanged.
  EXPECT_TRUE(r.starts_with("error \"文件列表更新失败，移动已撤销：")) << r;
  EXPECT_EQ(read_file(a), kLinked);
  EXPECT_EQ(read_file(docs / "a.assets/x.png"), "png");
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(fs::exists(docs / "b.assets"));
  EXPECT_EQ(read_file(list_file()), list_json({a.string()}));
}

// The undo reverts exactly the renames done: a folder that was already at the target's asset name
// stays, and the text comes back as it was, links to that folder included.
TEST_F(MoveFile, UndoRevertsOnlyWhatTheMoveDid) {
  fs::path a = document("a.md", kLinked);
  fs::create_directories(docs / "b.assets");
  write_file(docs / "b.assets/z.png", "theirs");
  remember(a);
  fs::path b = docs / "b.md";
  allow(b);
  // SaveList lets the test replace the list save; this one always fails, forcing the undo.
  markdown::SaveList failing = [](markdown::OpenFiles&) -> core::Status { return core::err("disk full"); };
  FakeHost host(fake);
  // Called directly rather than through the dispatcher so the failing save can be passed in. There
  // is no a.assets, so only the document is renamed and the existing b.assets is left alone.
  auto r = markdown::markdown_move_file(host, a.string(), b.string(), kLinked, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "文件列表更新失败，移动已撤销：disk full");
  EXPECT_EQ(read_file(a), kLinked);
  // b.assets was not part of the move, so the undo leaves it where it is.
  EXPECT_EQ(read_file(docs / "b.assets/z.png"), "theirs");
  EXPECT_FALSE(fs::exists(docs / "a.assets"));

  // A file that appeared at the source meanwhile is never replaced by the undo.
  fs::create_directories(docs / "a.assets");
  // Puts a new file at the source between the rename and the failure, so undoing would have to
  // overwrite it.
  markdown::SaveList sabotaged = [&](markdown::OpenFiles&) -> core::Status {
    write_file(a, "someone else's");
    return core::err("disk full");
  };
  fs::remove_all(docs / "b.assets");
  r = markdown::markdown_move_file(host, a.string(), b.string(), kLinked, sabotaged);
  ASSERT_FALSE(r.ok());
  // Instead of undoing, the error names where the file now is and asks for manual recovery; the
  // new source file and b both remain.
  EXPECT_EQ(r.error(), "文件已移动到 " + b.string() + "，但文件列表更新失败：disk full；请手动找回文件");
  EXPECT_EQ(read_file(a), "someone else's");
  EXPECT_TRUE(fs::exists(b));
}

class ListFolder : public MarkdownFixture {};

TEST_F(ListFolder, ListsUpToFiveHundredDocumentsByNameBytes) {
  fs::path cur = document("a.md");
  remember(cur);
  write_file(docs / "B.md", "");
  write_file(docs / "a.md.md", "");
  write_file(docs / "notes.txt", "");
  fs::create_directories(docs / "sub.md");
  fs::create_symlink(docs / "missing.md", docs / "dangling.md");
  std::string listed = call("markdown_list_folder", "{\"sourcePath\":" + json_text(cur.string()) + "}");
  // Only regular .md files are listed: notes.txt, the sub.md folder and the dangling link are left
  // out. Names sort by bytes, so B (0x42) comes before a (0x61), and a.md before a.md.md.
  EXPECT_EQ(listed, "ok " + list_json({(docs / "B.md").string(), cur.string(), (docs / "a.md.md").string()}));
  // Listed files are added to the scope, so they can be opened next.
  EXPECT_TRUE(fake.fs_scope().is_allowed(docs / "B.md"));

  // n3..n499 add 497 files to the three already there, exactly 500, the most allowed.
  for (int i = 3; i < 500; ++i) write_file(docs / ("n" + std::to_string(i) + ".md"), "");
  auto r = fake.call("markdown_list_folder", "{\"sourcePath\":" + json_text(cur.string()) + "}");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(core::json::parse(r.json).value().size(), 500u);
  // A 501st document makes the whole listing fail rather than returning a cut list.
  write_file(docs / "n500.md", "");
  EXPECT_EQ(failure("markdown_list_folder", "{\"sourcePath\":" + json_text(cur.string()) + "}"),
            "当前文件夹的 Markdown 文件过多，请缩小范围");
  // B.md is in scope but not on the open list, so it cannot serve as the current file.
  EXPECT_EQ(failure("markdown_list_folder", "{\"sourcePath\":" + json_text((docs / "B.md").string()) + "}"),
            "请先打开当前文件");
}

}  // namespace
