/*
 * Exercises the SSH connection records from field checks up to the file on disk.
 * validate_connection checks one record and may fill in its name. validate_connection_list adds a
 * count limit and an id check across the list. upsert_connection and copy_with_new_id decide what
 * happens to the saved-credential flag. read_connections_file and write_connections_file own
 * connections.json: its mode bits, exact text, size limit, damaged copies and refusal of links.
 * load_connection and mark_credential_saved read and update single entries by id for the session
 * side.
 */
#include "ssh/connections.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "records/golden.hpp"
#include "ssh/support.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using records::SshAuth;
using records::SshConnection;
using ssh_test::valid_connection;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Starts from a record that passes, applies one change and runs the validator on it, so each case
// measures only what it changed. The result is "" when the validator accepts and its error text
// otherwise. For example, setting port to 0 yields the port message.
std::string validation_error(std::function<void(SshConnection&)> change) {
  SshConnection c = valid_connection();
  change(c);
  auto s = ssh::validate_connection(c);
  return s ? "" : s.error();
}

// Builds a string of n copies of one byte, used to sit exactly on or one past each length limit.
std::string repeat(size_t n, char ch = 'a') { return std::string(n, ch); }

}  // namespace

// Each row pairs one change with the first error the validator should report. The row that sets a
// nil id and an empty host expecting the id message shows the id is checked before the host.
TEST(SshConnections, ValidationChecksEachFieldInOrderAtItsLimits) {
  struct Case {
    const char* what;
    std::function<void(SshConnection&)> change;
    std::string error;  // empty: accepted
  };
  // The expected messages are shared by every row of their field, so a row changing one field must
  // produce exactly that field's text and no other.
  const std::string host = "无效的 SSH 主机", user = "无效的 SSH 用户名", name = "无效的 SSH 连接名称",
                    port = "SSH 端口必须在 1 到 65535 之间", timeout = "SSH 连接超时必须在 1 到 60 秒之间",
                    key = "无效的私钥路径", remote = "无效的初始远程目录";
  // Limits traced by the rows: host 255 bytes ok and 256 refused; username 128 and 129; name 256
  // and 257; timeout 1000 to 60000 ms. Key and remote paths are capped at 4096 bytes in total,
  // since "/" plus 4095 equals 4096. In the blank-name row, the filled name is 128 + 1 + 200 = 329
  // bytes, over the 256 limit, so the name error comes out.
  const Case cases[] = {
      {"nil id", [](auto& c) { c.id = core::Uuid{}; }, "无效的连接 ID"},
      {"nil id before a bad host", [](auto& c) { c.id = core::Uuid{}; c.host = ""; }, "无效的连接 ID"},
      {"host 255", [](auto& c) { c.host = repeat(255); }, ""},
      {"host 256", [](auto& c) { c.host = repeat(256); }, host},
      {"host empty", [](auto& c) { c.host = ""; }, host},
      {"host inner space", [](auto& c) { c.host = "a b"; }, host},
      {"host inner no-break space", [](auto& c) { c.host = "a\xc2\xa0" "b"; }, host},
      {"host control", [](auto& c) { c.host = "a\x7f"; }, host},
      {"host capitals are text here", [](auto& c) { c.host = "Build.Example"; }, ""},
      {"user 128", [](auto& c) { c.username = repeat(128); }, ""},
      {"user 129", [](auto& c) { c.username = repeat(129); }, user},
      {"user leading space", [](auto& c) { c.username = " deploy"; }, user},
      {"user inner space", [](auto& c) { c.username = "de ploy"; }, ""},
      {"name 256", [](auto& c) { c.name = repeat(256); }, ""},
      {"name 257", [](auto& c) { c.name = repeat(257); }, name},
      {"name trailing space", [](auto& c) { c.name = "box "; }, name},
      {"name ideographic space at the end", [](auto& c) { c.name = "box\xe3\x80\x80"; }, name},
      {"name with C1 control", [](auto& c) { c.name = "b\xc2\x85x"; }, name},
      {"blank name too long once filled",
       [](auto& c) { c.name = "  "; c.username = repeat(128); c.host = repeat(200, 'h'); }, name},
      {"port 0", [](auto& c) { c.port = 0; }, port},
      {"port 1", [](auto& c) { c.port = 1; }, ""},
      {"timeout 999", [](auto& c) { c.connect_timeout_ms = 999; }, timeout},
      {"timeout 1000", [](auto& c) { c.connect_timeout_ms = 1000; }, ""},
      {"timeout 60000", [](auto& c) { c.connect_timeout_ms = 60000; }, ""},
      {"timeout 60001", [](auto& c) { c.connect_timeout_ms = 60001; }, timeout},
      {"key auth without a path", [](auto& c) { c.auth = SshAuth::PrivateKey; }, "请选择私钥文件"},
      {"password with a path", [](auto& c) { c.private_key_path = "/k"; }, "密码认证不能指定私钥路径"},
      {"relative key path",
       [](auto& c) { c.auth = SshAuth::PrivateKey; c.private_key_path = "id_ed25519"; }, key},
      {"key path 4096",
       [](auto& c) { c.auth = SshAuth::PrivateKey; c.private_key_path = "/" + repeat(4095); }, ""},
      {"key path 4097",
       [](auto& c) { c.auth = SshAuth::PrivateKey; c.private_key_path = "/" + repeat(4096); }, key},
      {"remote ~", [](auto& c) { c.initial_remote_path = "~"; }, ""},
      {"remote ~/src", [](auto& c) { c.initial_remote_path = "~/src"; }, ""},
      {"remote /srv", [](auto& c) { c.initial_remote_path = "/srv"; }, ""},
      {"remote 4096", [](auto& c) { c.initial_remote_path = "/" + repeat(4095); }, ""},
      {"remote 4097", [](auto& c) { c.initial_remote_path = "/" + repeat(4096); }, remote},
      {"remote ~user", [](auto& c) { c.initial_remote_path = "~user"; }, remote},
      {"remote relative", [](auto& c) { c.initial_remote_path = "src"; }, remote},
      {"remote empty", [](auto& c) { c.initial_remote_path = ""; }, remote},
      {"remote control", [](auto& c) { c.initial_remote_path = "/a\tb"; }, remote},
  };
  // Streaming c.what names the failing row, because one loop runs the whole table.
  for (const auto& c : cases) EXPECT_EQ(validation_error(c.change), c.error) << c.what;
}

// validate_connection edits its argument: a name of only whitespace, tabs included, is replaced by
// username@host taken from the record itself.
TEST(SshConnections, ABlankNameBecomesUserAtHost) {
  SshConnection c = valid_connection();
  c.name = " \t ";
  ASSERT_TRUE(ssh::validate_connection(c).ok());
  EXPECT_EQ(c.name, "deploy@build.example.net");
}

// The count limit is 200. After that, the last block builds [default, nth 8, nth 9 with port 0,
// nth 8]. The port fault at index 2 comes out ahead of the duplicate at index 3, so entries are
// checked in list order.
TEST(SshConnections, ListRulesReportTheFirstFaultInOrder) {
  std::vector<SshConnection> list(200, valid_connection());
  // Distinct ids keep the duplicate check quiet, so the 200-entry list passes on count alone.
  for (size_t i = 0; i < list.size(); ++i) list[i].id = core::Uuid::parse(ssh_test::nth_id(i)).value();
  EXPECT_TRUE(ssh::validate_connection_list(list).ok());
  list.push_back(valid_connection());
  EXPECT_EQ(ssh::validate_connection_list(list).error(), "SSH 连接数量超过 200 个");

  std::vector<SshConnection> dup = {valid_connection(), valid_connection()};
  EXPECT_EQ(ssh::validate_connection_list(dup).error(), "SSH 连接 ID 重复");
  dup.push_back(valid_connection(ssh_test::nth_id(9)));
  dup.back().port = 0;
  dup[1].id = core::Uuid::parse(ssh_test::nth_id(8)).value();
  dup.push_back(valid_connection(ssh_test::nth_id(8)));
  EXPECT_EQ(ssh::validate_connection_list(dup).error(), "SSH 端口必须在 1 到 65535 之间");  // before the duplicate
}

// The saved flag is taken from the stored entry, never from the edit, and only when id and auth
// are unchanged. Switching auth to PrivateKey clears it even though the edit says true. A new id
// is appended with the flag false.
TEST(SshConnections, UpsertCarriesTheSavedFlagOnlyForTheSameIdAndAuth) {
  SshConnection stored = valid_connection();
  stored.credential_saved = true;
  SshConnection edit = stored;
  edit.name = "renamed";
  edit.credential_saved = false;  // the page's value is ignored
  auto same = ssh::upsert_connection({stored}, edit);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_TRUE(same->stored.credential_saved);
  ASSERT_EQ(same->list.size(), 1u);
  EXPECT_EQ(same->list[0].name, "renamed");

  edit.auth = SshAuth::PrivateKey;
  edit.private_key_path = "/home/dev/.ssh/id";
  edit.credential_saved = true;
  EXPECT_FALSE(ssh::upsert_connection({stored}, edit)->stored.credential_saved);

  SshConnection fresh = valid_connection(ssh_test::nth_id(1));
  fresh.credential_saved = true;
  auto added = ssh::upsert_connection({stored}, fresh);
  EXPECT_FALSE(added->stored.credential_saved);
  ASSERT_EQ(added->list.size(), 2u);
  EXPECT_EQ(added->list[1].id, fresh.id);  // appended

  // A copy gets a new id and loses the flag and last_used_at, because its secret and use history
  // belong to the source id. Other fields such as the name are kept.
  auto copy = ssh::copy_with_new_id(stored);
  EXPECT_NE(copy.id, stored.id);
  EXPECT_FALSE(copy.credential_saved);
  EXPECT_FALSE(copy.last_used_at.has_value());
  EXPECT_EQ(copy.name, stored.name);
}

class SshConnectionsFile : public ::testing::Test {
 protected:
  testing_support::TempDir dir;  // first: the path is made from it
  // The file sits two folders deep under the temporary folder, so a first write must create both
  // "app" and "ssh".
  fs::path path = dir.path() / "app" / "ssh" / "connections.json";
  void put(const std::string& text) {
    fs::create_directories(path.parent_path());
    write_file(path, text);
  }
  // Lists files in the file's folder whose names start with "connections.json.damaged-", which is
  // the prefix the writer uses for copies it keeps aside.
  std::vector<fs::path> aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
      if (e.path().filename().string().starts_with("connections.json.damaged-")) out.push_back(e.path());
    }
    return out;
  }
};

// A missing file reads as an empty list, not an error. The mask 0777 drops the file-type bits,
// leaving only the permission bits to compare: 0600 for the file and 0700 for its folder.
TEST_F(SshConnectionsFile, MissingIsEmptyAndTheFirstWriteCreatesAPrivateFolderAndFile) {
  auto none = ssh::read_connections_file(path);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(ssh::write_connections_file(path, {}).ok());
  EXPECT_EQ(read_file(path), records_test::golden("empty-connections.json"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Reading the golden file and writing it back must reproduce it byte for byte, ending at '}' with
// no newline. The old file is removed first, so there is nothing to keep aside.
TEST_F(SshConnectionsFile, WritesTheIndentedFormWithoutAFinalLineBreak) {
  put(records_test::golden("connections.json"));
  auto list = ssh::read_connections_file(path);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  fs::remove(path);
  ASSERT_TRUE(ssh::write_connections_file(path, *list).ok());
  std::string text = read_file(path);
  EXPECT_EQ(text, records_test::golden("connections.json"));
  EXPECT_EQ(text.back(), '}');
  EXPECT_TRUE(aside().empty());
}

// Entries are made with the compact record writer so the file layer, not the record format, is
// what fails. Errors are compared by prefix because parser detail follows the colon.
TEST_F(SshConnectionsFile, ReadRefusesEachFaultWithItsText) {
  const std::string one = R"({"version":1,"connections":[)";
  std::string entry;
  ASSERT_TRUE(records::write_ssh_connection_compact(entry, valid_connection()).ok());
  SshConnection blank = valid_connection();
  blank.name = "";
  std::string blank_entry;
  ASSERT_TRUE(records::write_ssh_connection_compact(blank_entry, blank).ok());
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "SSH 连接文件格式无效："},
      {R"({"version":2,"connections":[]})", "不支持的 SSH 连接文件版本"},
      {R"({"version":1,"connections":[],"extra":1})", "SSH 连接文件格式无效："},
      {one + entry + "," + entry + "]}", "SSH 连接 ID 重复"},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto r = ssh::read_connections_file(path);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // A blank name is filled on reading; the file keeps it until the next write.
  put(one + blank_entry + "]}");
  auto filled = ssh::read_connections_file(path);
  ASSERT_TRUE(filled.ok()) << filled.error();
  EXPECT_EQ((*filled)[0].name, "deploy@build.example.net");
  EXPECT_NE(read_file(path).find(R"("name":"")"), std::string::npos);
}

// Padding a valid document with spaces up to exactly kMaxConnectionFileBytes is still accepted,
// and one more byte is refused, so the limit is inclusive.
TEST_F(SshConnectionsFile, SizeLimitIsTwoMebibytesExactly) {
  std::string base = R"({"version":1,"connections":[]})";
  std::string exact = base + std::string(ssh::kMaxConnectionFileBytes - base.size(), ' ');
  put(exact);
  EXPECT_TRUE(ssh::read_connections_file(path).ok());
  put(exact + " ");
  EXPECT_EQ(ssh::read_connections_file(path).error(), "SSH 连接文件超过 2 MiB");

  // A list whose text is over the limit is not written (quotes and backslashes are escaped, so
  // each entry's text is about 17 KB).
  std::vector<SshConnection> big;
  // Each escaped quote or backslash becomes 2 bytes, so each path is about 8191 bytes. With a
  // 256-byte name, 255-byte host and 128-byte username, that is about 17,000 bytes per entry.
  // Times 200 this is roughly 3.4 MB, well over 2,097,152.
  for (size_t i = 0; i < 200; ++i) {
    big.push_back(valid_connection(ssh_test::nth_id(i)));
    big.back().initial_remote_path = "/" + repeat(4095, '"');
    big.back().name = repeat(256);
    big.back().host = repeat(255);
    big.back().username = repeat(128);
    big.back().auth = SshAuth::PrivateKey;
    big.back().private_key_path = "/" + repeat(4095, '\\');
  }
  fs::remove(path);
  EXPECT_EQ(ssh::write_connections_file(path, big).error(), "SSH 连接文件超过 2 MiB");
  // The size check runs before any file is created, so a refused write leaves nothing behind.
  EXPECT_FALSE(fs::exists(path));
}

// Each entry is validated before writing, with the same message the reader would give, and no file
// appears.
TEST_F(SshConnectionsFile, AWriteNeverProducesAFileTheReaderRefuses) {
  SshConnection bad = valid_connection();
  bad.port = 0;
  EXPECT_EQ(ssh::write_connections_file(path, {bad}).error(), "SSH 端口必须在 1 到 65535 之间");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SshConnectionsFile, WriteFailuresNameTheirStep) {
  // The folder cannot be made: a file stands where it should be.
  fs::create_directories(path.parent_path().parent_path());
  // A plain file named "ssh" takes the place of the data folder, so creating the folder fails. The
  // error is checked by its step prefix.
  write_file(path.parent_path(), "x");
  auto r = ssh::write_connections_file(path, {valid_connection()});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("无法创建 SSH 数据目录：")) << r.error();
  fs::remove(path.parent_path());

  // A bare relative file name is refused with the path message, not a folder or file error.
  EXPECT_EQ(ssh::write_connections_file("connections.json", {}).error(), "SSH 连接文件路径无效");
}

// Skipped for root, whose writes ignore permission bits and would succeed. Write access is
// restored before any ASSERT, so the temporary folder can still be removed if the test stops
// early. The old text staying equal to the empty golden file shows the new content goes to a
// temporary file first.
TEST_F(SshConnectionsFile, ATemporaryFileThatCannotBeMadeLeavesTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ASSERT_TRUE(ssh::write_connections_file(path, {}).ok());
  fs::permissions(path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto r = ssh::write_connections_file(path, {valid_connection()});
  fs::permissions(path.parent_path(), fs::perms::owner_all);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("无法创建 SSH 临时文件：")) << r.error();
  EXPECT_EQ(read_file(path), records_test::golden("empty-connections.json"));
}

// Content that does not parse is copied aside before being replaced, and exactly one such copy is
// made. The new file then reads back with its single entry.
TEST_F(SshConnectionsFile, ADamagedFileIsKeptAsideBeforeItIsReplaced) {
  put("{ damaged");
  ASSERT_TRUE(ssh::write_connections_file(path, {valid_connection()}).ok());
  auto kept = aside();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), "{ damaged");
  EXPECT_EQ(ssh::read_connections_file(path)->size(), 1u);
}

// The link points at a valid file, so the refusal comes from the link itself, reported as a read
// error.
TEST_F(SshConnectionsFile, ALinkInPlaceOfTheFileIsNotFollowed) {
  fs::path elsewhere = dir.path() / "elsewhere.json";
  write_file(elsewhere, R"({"version":1,"connections":[]})");
  fs::create_directories(path.parent_path());
  fs::create_symlink(elsewhere, path);
  EXPECT_TRUE(ssh::read_connections_file(path).error().starts_with("无法读取 SSH 连接文件："));
}

// load_connection finds an entry by id. A missing id gives code "config" with its own context.
// mark_credential_saved sets the flag in the file, and an unknown id still returns ok without
// changing anything.
TEST_F(SshConnectionsFile, SessionSideReadsByIdAndMarksTheSecretSaved) {
  SshConnection c = valid_connection();
  ASSERT_TRUE(ssh::write_connections_file(path, {c}).ok());
  auto got = ssh::load_connection(path, c.id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->host, c.host);
  auto missing = ssh::load_connection(path, core::Uuid::parse(ssh_test::nth_id(5)).value());
  EXPECT_EQ(missing.error().context, "SSH 连接不存在");
  EXPECT_EQ(missing.error().code, "config");

  ASSERT_TRUE(ssh::mark_credential_saved(path, c.id).ok());
  EXPECT_TRUE(ssh::read_connections_file(path)->at(0).credential_saved);
  EXPECT_TRUE(ssh::mark_credential_saved(path, core::Uuid::parse(ssh_test::nth_id(5)).value()).ok());  // skipped
}

// The braced, upper-case form is accepted. A truncated id yields the config error with null
// details.
TEST(SshConnectionIds, EveryUuidFormParsesAndAnythingElseIsTheConfigError) {
  EXPECT_TRUE(ssh::parse_connection_id("{67E55044-10B1-426F-9247-BB680E5FE0C8}").ok());
  auto bad = ssh::parse_connection_id("67e55044");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "config");
  EXPECT_EQ(bad.error().context, "无效的连接 ID");
  EXPECT_TRUE(bad.error().details.is_null());
}
