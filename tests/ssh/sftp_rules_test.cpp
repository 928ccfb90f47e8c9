// The remote name and path rules, the error table and the SFTP wire codec.
#include <gtest/gtest.h>

#include "ssh/sftp/errors.hpp"
#include "ssh/sftp/packet.hpp"
#include "ssh/sftp/paths.hpp"

using namespace ssh::sftp;

namespace {

// The limit counts bytes, not characters: 255 ASCII bytes pass and 256 fail, and since 中 takes
// three bytes in UTF-8, 85 of them (255 bytes) pass while 86 (258 bytes) fail. Control characters
// (tab, DEL, the C1 control U+0085), a NUL inside the name, a slash and malformed UTF-8 are
// refused, while a backslash, a space and three dots are ordinary names.
TEST(RemoteNames, Rules) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {[] { std::string s; for (int i = 0; i < 85; ++i) s += "中"; return s; }(), true},
      {[] { std::string s; for (int i = 0; i < 86; ++i) s += "中"; return s; }(), false},
      {"...", true},
      {" ", true},
      {"a\\b", true},
      {"文件", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085
      {std::string("a\0b", 3), false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_remote_name(c.name).ok(), c.ok) << c.name;
  }
}

// Normalizing collapses repeated slashes, drops '.' and trailing slashes, and lets '..' stop at
// the root. The 4097-byte run of slashes is refused even though it would shorten to '/a', so the
// limit applies to the input before it is normalized, and 4096 bytes is the longest accepted.
TEST(RemotePaths, NormalForms) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  } cases[] = {
      {"/", "/"},
      {"//a/./b/", "/a/b"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/a/./b/../c", "/a/c"},
      {"", ""},
      {"a/b", ""},
      {"~", ""},
      {"/a\nb", ""},
      {"/" + std::string(4095, 'a'), "/" + std::string(4095, 'a')},
      {"/" + std::string(4094, '/') + "a", "/a"},
      {"/" + std::string(4095, '/') + "a", ""},  // 4097 bytes, though it would shorten
  };
  for (const auto& c : cases) {
    auto r = normalize_remote_path(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(r.ok()) << c.in.substr(0, 40);
    } else {
      ASSERT_TRUE(r.ok()) << c.in.substr(0, 40);
      EXPECT_EQ(*r, c.out);
    }
  }
}

// The parent is normalized before the name is appended, so '/x/../' yields '/a'. With a relative
// parent and the name '..', the name's error is the one reported, so the name is validated before
// the parent.
TEST(RemotePaths, JoinChecksTheNameFirst) {
  EXPECT_EQ(*join_remote_path("/", "a"), "/a");
  EXPECT_EQ(*join_remote_path("/x/../", "a"), "/a");
  EXPECT_EQ(*join_remote_path("/x//", "a"), "/x/a");
  EXPECT_EQ(join_remote_path("relative", "..").error(), SftpError::InvalidName);
  EXPECT_EQ(join_remote_path("relative", "a").error(), SftpError::InvalidPath);
}

// Path and name errors share the code invalid_path and differ only in their text, and no mapping
// carries details.
TEST(SftpErrors, CodesAndTexts) {
  struct Case {
    SftpError e;
    const char* code;
    const char* text;
  } cases[] = {
      {SftpError::InvalidPath, "invalid_path", "无效的远程路径"},
      {SftpError::InvalidName, "invalid_path", "无效的远程文件名"},
      {SftpError::NotReady, "sftp_not_ready", "SFTP 会话尚未就绪"},
      {SftpError::Conflict, "conflict", "远程目标已存在"},
      {SftpError::OperationFailed, "sftp_operation", "远程文件操作失败"},
      {SftpError::DeleteChanged, "delete_changed", "远程目录在删除期间发生变化，请刷新后重试"},
  };
  for (const auto& c : cases) {
    auto e = command_error_from_sftp_error(c.e);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.context, c.text);
    EXPECT_TRUE(e.details.is_null());
  }
}

std::string framed(uint8_t type, uint32_t id, const std::string& body) { return frame_request(type, id, body); }

// Every split point from 0 to the whole length is tried, including an empty first or second half,
// so a packet must come out only once its last byte has arrived, and never twice.
TEST(SftpFrames, PacketsCutAnywhereComeOutWhole) {
  PacketWriter status;
  status.u32(kNoSuchFile).str("no such file").str("en");
  std::string stream = framed(kStatus, 7, status.bytes()) + framed(kHandle, 8, "\0\0\0\x01h");
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameBuffer f;
    std::vector<Packet> got;
    f.append(std::string_view(stream).substr(0, cut));
    while (auto p = f.next()) got.push_back(*p);
    f.append(std::string_view(stream).substr(cut));
    while (auto p = f.next()) got.push_back(*p);
    ASSERT_EQ(got.size(), 2u) << cut;
    EXPECT_EQ(*got[0].id, 7u);
    EXPECT_EQ(parse_status(got[0].body)->code, kNoSuchFile);
    EXPECT_EQ(parse_status(got[0].body)->message, "no such file");
    EXPECT_EQ(*got[1].id, 8u);
    EXPECT_FALSE(f.broken());
  }
}

// Frames that can never become valid: a length near 2^31, a zero length with no room for a type,
// and a STATUS claiming two bytes, too few for its request id. The buffer must mark itself broken
// at once rather than wait for more bytes.
TEST(SftpFrames, LyingLengthsBreakTheStream) {
  for (std::string bad : {std::string("\x7f\xff\xff\xff", 4), std::string("\0\0\0\0", 4),
                          std::string("\0\0\0\x02\x65\x00", 6)}) {
    FrameBuffer f;
    f.append(bad);
    EXPECT_FALSE(f.next());
    EXPECT_TRUE(f.broken());
  }
}

TEST(SftpBodies, ShortOrLyingBodiesAreRefused) {
  // A NAME reply claiming a million entries in a few bytes.
  PacketWriter names;
  names.u32(1000000).str("a").str("b").u32(0);
  EXPECT_FALSE(parse_names(names.bytes()));
  // A string longer than what is left.
  PacketWriter version;
  version.u32(3).str("posix-rename@openssh.com");
  std::string cut = version.bytes();
  cut.pop_back();
  cut += std::string("\0\0\0\x09", 4);
  EXPECT_FALSE(parse_version(cut));
  // Attributes whose flags promise more than there is.
  PacketWriter attrs;
  // Both flags are set but only the 64-bit size follows, so reading the permissions runs past the
  // end.
  attrs.u32(kAttrSize | kAttrPermissions).u64(5);
  PacketReader r(attrs.bytes());
  EXPECT_FALSE(r.attrs());
}

// 0100640 carries the regular-file type bits with mode 0640, which is what is_regular reads; uid
// stays unset because its flag is never written, and at_end shows the reader consumed exactly what
// the writer wrote.
TEST(SftpBodies, AttributesRoundTrip) {
  Attrs a;
  a.size = 1ull << 40;
  a.permissions = 0100640;
  a.atime = 10;
  a.mtime = 20;
  PacketWriter w;
  w.attrs(a);
  PacketReader r(w.bytes());
  auto b = r.attrs();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size, a.size);
  EXPECT_EQ(b->permissions, a.permissions);
  EXPECT_EQ(b->mtime, 20u);
  EXPECT_FALSE(b->uid);
  EXPECT_TRUE(b->is_regular());
  EXPECT_TRUE(r.at_end());
}

}  // namespace
