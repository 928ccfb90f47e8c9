// Drafts with the move of old store records, and images stored beside documents and drafts.
#include <fcntl.h>
#include <sys/stat.h>

#include <regex>

#include "account/store.hpp"
#include "app/state.hpp"
#include "markdown/images.hpp"
#include "markdown/support.hpp"

namespace {

using namespace markdown_test;
using testing_support::read_file;
using testing_support::write_file;

// 32 hex digits, the shape a draft id must have; kOther is a second valid id.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr const char* kOther = "fedcba9876543210fedcba9876543210";

class Drafts : public MarkdownFixture {
 protected:
  void SetUp() override {
    MarkdownFixture::SetUp();
    // fake.state() and its account store must exist before the store helpers below are used.
    fake.manage_state();
  }
  std::string save(const char* id_json, const std::string& title, const std::string& body) {
    return call("save_markdown_draft",
                std::string("{\"draftId\":") + id_json + ",\"title\":" + json_text(title) + ",\"body\":" + json_text(body) + "}");
  }
  // Writes a markdown record straight into the local store, bypassing the commands, so the listing
  // has records to move; deleted marks a removed record.
  void put_record(const std::string& id, const std::string& data, bool deleted = false) {
    auto store = fake.state()->account.local_store.lock();
    ASSERT_TRUE(account::upsert_record(*store, {"markdown", id, data, "2024-01-01T00:00:00Z", false, deleted}).ok());
  }
  // Counts the markdown records still in the store, showing whether the move removed them.
  size_t record_count() {
    auto store = fake.state()->account.local_store.lock();
    return account::records_of_tool(*store, "markdown").value().size();
  }
  // Listing drafts also runs the move of store records, so calling it here triggers both.
  core::json::Value listed() {
    auto r = fake.call("list_markdown_drafts");
    EXPECT_TRUE(r.ok) << r.json;
    return core::json::parse(r.json).value();
  }
  // Sets both the access and modification time of the draft body, which fixes the list order and
  // the updated_at text.
  void set_mtime(const std::string& id, int64_t seconds, long nanos) {
    timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (drafts() / (id + ".md")).c_str(), times, 0), 0);
  }
};

TEST_F(Drafts, SaveListAndDelete) {
  std::string r = save("null", "T", "body");
  ASSERT_TRUE(std::regex_match(r, std::regex("ok \"[0-9a-f]{32}\""))) << r;
  // Skips the four characters of ok, the space and the opening quote.
  std::string id = r.substr(4, 32);
  // Saving under an existing id replaces both files and returns the same reply.
  EXPECT_EQ(save(json_text(id).c_str(), "T2", "body2"), r);
  EXPECT_EQ(read_file(drafts() / (id + ".title")), "T2");
  EXPECT_EQ(read_file(drafts() / (id + ".md")), "body2");

  std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // Upper-case hex is valid and kept as given, file name included.
  EXPECT_EQ(save(json_text(upper).c_str(), "U", "u"), "ok " + json_text(upper));
  EXPECT_TRUE(fs::exists(drafts() / (upper + ".md")));
  // Each id is refused by both save and delete: one digit short, one too many, a non-hex
  // character, and a path climbing out of the folder.
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", std::string("../") + std::string(29, 'a')}) {
    EXPECT_EQ(save(json_text(bad).c_str(), "x", "x"), "error \"invalid markdown draft id\"") << bad;
    EXPECT_EQ(failure("delete_markdown_draft", "{\"draftId\":" + json_text(bad) + "}"), "invalid markdown draft id");
  }

  // A body without a title, another file and a file named like a draft in upper case are listed
  // or skipped as such.
  write_file(drafts() / (std::string(kId) + ".md"), "lonely");
  write_file(drafts() / "notes.md", "not a draft");
  write_file(drafts() / (std::string(kOther) + ".MD"), "ignored");
  // The times share the second and differ in the fraction: id .5 s, kId .123 s, upper 0. The list
  // comes newest first.
  set_mtime(id, 1700000000, 500000000);
  set_mtime(upper, 1700000000, 0);
  set_mtime(kId, 1700000000, 123000000);
  auto list = listed();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["record_id"], id);
  // 500000000 ns prints as .500, while in list[2] a zero fraction is left out.
  EXPECT_EQ(list[0]["updated_at"], "2023-11-14T22:13:20.500+00:00");
  EXPECT_EQ(list[1]["record_id"], kId);
  // A body with no title file gets the default title.
  EXPECT_EQ(list[1]["data"]["title"], "未命名草稿");
  EXPECT_EQ(list[1]["data"]["body"], "lonely");
  EXPECT_EQ(list[2]["updated_at"], "2023-11-14T22:13:20+00:00");

  // Deleting succeeds when the title file is missing and when the draft does not exist.
  EXPECT_EQ(call("delete_markdown_draft", "{\"draftId\":" + json_text(kId) + "}"), "ok null");  // no title file
  EXPECT_EQ(call("delete_markdown_draft", "{\"draftId\":" + json_text(kOther) + "}"), "ok null");  // unknown
  EXPECT_FALSE(fs::exists(drafts() / (std::string(kId) + ".md")));
  EXPECT_EQ(listed().size(), 2u);
}

TEST_F(Drafts, ADraftFileThatIsNotUtf8StopsTheListing) {
  fs::create_directories(drafts());
  write_file(drafts() / (std::string(kId) + ".md"), "\xff");
  // One bad file fails the whole listing with the reader's UTF-8 error instead of being skipped.
  EXPECT_EQ(failure("list_markdown_drafts"), "stream did not contain valid UTF-8");
}

TEST_F(Drafts, OldStoreRecordsMoveIntoDraftFiles) {
  fs::create_directories(drafts());
  // kOther already has files on disk with the same body as its record.
  write_file(drafts() / (std::string(kOther) + ".md"), "same body");
  write_file(drafts() / (std::string(kOther) + ".title"), "old title");
  put_record(kId, R"({"title":"From store","body":"stored"})");
  put_record(kOther, R"({"title":"Fresh title","body":"same body"})");
  // A deleted record produces no draft files.
  put_record("11111111111111111111111111111111", R"({"title":"gone","body":"gone"})", true);
  auto list = listed();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(read_file(drafts() / (std::string(kId) + ".md")), "stored");
  EXPECT_EQ(read_file(drafts() / (std::string(kId) + ".title")), "From store");
  // Where the bodies match, the record's title replaces the one on disk.
  EXPECT_EQ(read_file(drafts() / (std::string(kOther) + ".title")), "Fresh title");
  EXPECT_FALSE(fs::exists(drafts() / "11111111111111111111111111111111.md"));
  // Once moved, every markdown record is removed from the store.
  EXPECT_EQ(record_count(), 0u);
}

TEST_F(Drafts, AMigrationThatCannotFinishKeepsTheRecords) {
  fs::create_directories(drafts());
  write_file(drafts() / (std::string(kId) + ".md"), "on disk");
  struct Case {
    std::string id, data, text;
  } cases[] = {
      {kId, R"({"title":"t","body":"in store"})", "旧文档与同名草稿内容不同，已保留两份数据"},
      {"not-an-id", R"({"title":"t"})", "invalid markdown draft id"},
      {kOther, R"({"title":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
  };
  // Each case fails the listing with its own message. The record stays, the draft on disk is
  // untouched, and the store is emptied before the next case.
  for (const auto& c : cases) {
    put_record(c.id, c.data);
    EXPECT_EQ(failure("list_markdown_drafts"), c.text) << c.id;
    EXPECT_EQ(record_count(), 1u);
    EXPECT_EQ(read_file(drafts() / (std::string(kId) + ".md")), "on disk");
    auto store = fake.state()->account.local_store.lock();
    ASSERT_TRUE(account::delete_tool_records(*store, "markdown").ok());
  }
}

class Images : public MarkdownFixture {
 protected:
  // bytes_json is raw JSON, an array of byte values or null; source_json names a file to copy
  // instead.
  std::string save(const std::string& document_json, const std::string& name, const std::string& bytes_json,
                   const std::string& source_json = "null") {
    return call("save_markdown_image", "{\"documentPath\":" + document_json + ",\"fileName\":" + json_text(name) +
                                           ",\"bytes\":" + bytes_json + ",\"sourcePath\":" + source_json + "}");
  }
  // The reply lists a source and target pair for each image copied next to targetPath.
  std::string prepare(const std::string& source_json, const fs::path& target, const std::vector<std::string>& hrefs) {
    return call("markdown_prepare_images", "{\"sourcePath\":" + source_json + ",\"targetPath\":" +
                                               json_text(target.string()) + ",\"hrefs\":" + core::json::to_text(hrefs) + "}");
  }
};

TEST_F(Images, StoredBesideTheDocumentOrInTheDraftsFolder) {
  fs::path notes = document("notes.md");
  std::string r = save(json_text(notes.string()), "Screen Shot.PNG", "[1,2,3]");
  std::smatch m;
  // The space becomes a hyphen and a 13-digit millisecond stamp goes before the extension, whose
  // case is kept. The reply is relative to the document.
  ASSERT_TRUE(std::regex_match(r, m, std::regex("ok \"notes\\.assets/(Screen-Shot-[0-9]{13}\\.PNG)\""))) << r;
  EXPECT_EQ(read_file(docs / "notes.assets" / m[1].str()), "\x01\x02\x03");

  // Without a document the image goes to the drafts assets folder and the reply is an absolute
  // path. A name without an extension gets .png, and an empty array is a valid empty image.
  r = save("null", "photo", "[]");
  std::string folder = (drafts() / "assets").string();
  ASSERT_TRUE(std::regex_match(r, m, std::regex("ok \"(" + folder + "/photo-[0-9]{13}\\.png)\""))) << r;
  EXPECT_EQ(fs::file_size(m[1].str()), 0u);

  fs::path picked = document("picked.jpg", "jpeg");
  // With bytes null, the picked file's content is copied.
  r = save(json_text(notes.string()), "picked.jpg", "null", json_text(picked.string()));
  ASSERT_TRUE(std::regex_match(r, m, std::regex("ok \"notes\\.assets/(picked-[0-9]{13}\\.jpg)\""))) << r;
  EXPECT_EQ(read_file(docs / "notes.assets" / m[1].str()), "jpeg");
}

TEST_F(Images, RefusedRequestsWriteNothing) {
  fs::path notes = document("notes.md");
  fs::path unpicked = docs / "unpicked.md", outside_image = docs / "secret.png";
  write_file(outside_image, "s");
  // Refused: an unpicked document, a source outside the scope, and null bytes with no source.
  EXPECT_EQ(save(json_text(unpicked.string()), "a.png", "[1]"), "error \"图片资源请求无效\"");
  EXPECT_EQ(save(json_text(notes.string()), "a.png", "null", json_text(outside_image.string())), "error \"图片资源请求无效\"");
  EXPECT_EQ(save(json_text(notes.string()), "a.png", "null"), "error \"图片内容为空\"");
  EXPECT_FALSE(fs::exists(docs / "unpicked.assets"));
  // The folder may exist, but it holds no file.
  EXPECT_TRUE(!fs::exists(docs / "notes.assets") || fs::is_empty(docs / "notes.assets"));
}

// Two images of one name in the same millisecond both stay.
TEST_F(Images, NamesNeverCollide) {
  // The millisecond value is passed in, so both calls build the same base name and the second gets
  // -1.
  auto first = markdown::store_image(docs, "shot.png", "one", 1000);
  auto second = markdown::store_image(docs, "shot.png", "two", 1000);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, "shot-1000.png");
  EXPECT_EQ(*second, "shot-1000-1.png");
  EXPECT_EQ(read_file(docs / "shot-1000.png"), "one");
  EXPECT_EQ(read_file(docs / "shot-1000-1.png"), "two");
  // A link planted at the next name is not followed.
  fs::create_symlink(docs / "elsewhere", docs / "shot-1000-2.png");
  // The link at -2 is skipped, not written through, so the third image becomes -3.
  EXPECT_EQ(*markdown::store_image(docs, "shot.png", "three", 1000), "shot-1000-3.png");
  EXPECT_FALSE(fs::exists(docs / "elsewhere"));
}

TEST_F(Images, PreparedForANewPlaceByCopying) {
  // A draft's images and a web image, saved as a new document.
  fs::create_directories(drafts() / "assets");
  write_file(drafts() / "assets/one.png", "1");
  write_file(drafts() / "assets/two.png", "2");
  std::string base = (drafts() / "assets").string();
  fs::path fresh = docs / "fresh.md";
  allow(fresh);
  // Draft images given as absolute paths are copied into fresh.assets under their own names; the
  // web address is left out of the reply.
  EXPECT_EQ(prepare("null", fresh, {base + "/one.png", "https://example.com/x.png", base + "/two.png"}),
            "ok [{\"source\":" + json_text(base + "/one.png") + ",\"target\":\"fresh.assets/one.png\"},{\"source\":" +
                json_text(base + "/two.png") + ",\"target\":\"fresh.assets/two.png\"}]");
  EXPECT_EQ(read_file(docs / "fresh.assets/two.png"), "2");

  // A document's images, to another folder: copied, not moved; sub-folders skipped.
  fs::path a = document("a.md");
  fs::create_directories(docs / "a.assets/sub");
  write_file(docs / "a.assets/x.png", "x");
  remember(a);
  fs::path b = document("other/b.md");
  // Both separators resolve to a.assets/x.png, so two entries share one target; the sub-folder
  // path and the path outside a.assets are skipped.
  EXPECT_EQ(prepare(json_text(a.string()), b, {"a.assets/x.png", "a.assets\\x.png", "a.assets/sub/y.png", "b.png"}),
            "ok [{\"source\":\"a.assets/x.png\",\"target\":\"b.assets/x.png\"},"
            "{\"source\":\"a.assets\\\\x.png\",\"target\":\"b.assets/x.png\"}]");
  EXPECT_EQ(read_file(docs / "other/b.assets/x.png"), "x");
  // Copying leaves the source image in place.
  EXPECT_TRUE(fs::exists(docs / "a.assets/x.png"));

  EXPECT_EQ(prepare(json_text(a.string()), b, {"a.assets/gone.png"}), "error \"图片不存在：a.assets/gone.png\"");
  write_file(docs / "a.assets/x.png", "changed");
  // A target already holding other bytes is refused, while the earlier identical copy was
  // accepted.
  EXPECT_EQ(prepare(json_text(a.string()), b, {"a.assets/x.png"}),
            "error " + json_text("目标图片已存在且内容不同：" + (docs / "other/b.assets/x.png").string()));
  // b is not on the open list, so it cannot be a source.
  EXPECT_EQ(prepare(json_text(b.string()), a, {}), "error \"请先打开源文件\"");
}

TEST_F(Images, AtMostTwoHundredHrefs) {
  fs::path target = document("t.md");
  // 200 hrefs are allowed even when none is copied; 201 are refused as invalid.
  EXPECT_EQ(prepare("null", target, std::vector<std::string>(200, "https://example.com/x.png")), "ok []");
  EXPECT_EQ(prepare("null", target, std::vector<std::string>(201, "https://example.com/x.png")),
            "error \"图片资源请求无效\"");
  // The target must be in scope as well.
  EXPECT_EQ(prepare("null", docs / "unpicked.md", {}), "error \"图片资源请求无效\"");
}

}  // namespace
