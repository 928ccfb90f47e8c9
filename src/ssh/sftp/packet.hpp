#pragma once
// The SFTP version 3 wire form: packet types, status codes, a writer and a bounds-checked reader
// (every read of outside bytes goes through PacketReader, so that a short or lying packet can only
// fail the read, never read past its end).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ssh::sftp {

enum PacketType : uint8_t {
  kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7, kFstat = 8,
  kSetstat = 9, kFsetstat = 10, kOpendir = 11, kReaddir = 12, kRemove = 13, kMkdir = 14, kRmdir = 15,
  kRealpath = 16, kStat = 17, kRename = 18, kReadlink = 19, kSymlink = 20,
  kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105, kExtended = 200, kExtendedReply = 201,
};

enum StatusCode : uint32_t {
  kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4, kBadMessage = 5,
  kNoConnection = 6, kConnectionLost = 7, kOpUnsupported = 8,
};

enum OpenFlags : uint32_t { kFxfRead = 1, kFxfWrite = 2, kFxfAppend = 4, kFxfCreat = 8, kFxfTrunc = 16, kFxfExcl = 32 };

enum AttrFlags : uint32_t { kAttrSize = 1, kAttrUidGid = 2, kAttrPermissions = 4, kAttrAcModTime = 8, kAttrExtended = 0x80000000u };

// The largest packet we take from a server; anything longer breaks the stream.
inline constexpr uint32_t kMaxIncomingPacket = 256 * 1024;

struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid, gid;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> atime, mtime;

  bool is_dir() const { return permissions && (*permissions & 0170000) == 0040000; }
  bool is_regular() const { return permissions && (*permissions & 0170000) == 0100000; }
  bool is_link() const { return permissions && (*permissions & 0170000) == 0120000; }
};

struct NameEntry {
  std::string filename;
  std::string longname;
  Attrs attrs;
};

class PacketWriter {
 public:
  PacketWriter& u8(uint8_t v);
  PacketWriter& u32(uint32_t v);
  PacketWriter& u64(uint64_t v);
  PacketWriter& str(std::string_view s);
  PacketWriter& attrs(const Attrs& a);
  PacketWriter& reserve(size_t n) {
    out_.reserve(n);
    return *this;
  }
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class PacketReader {
 public:
  explicit PacketReader(std::string_view in) : in_(in) {}
  std::optional<uint8_t> u8();
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  std::optional<std::string_view> str();
  std::optional<Attrs> attrs();
  bool at_end() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// One received packet: its type, its request id (none for VERSION) and what follows the id.
struct Packet {
  uint8_t type = 0;
  std::optional<uint32_t> id;
  std::string body;
};

// Cuts a byte stream into packets. A length above the limit, or a packet too short for its type
// and id, makes the stream broken for good.
class FrameBuffer {
 public:
  void append(std::string_view bytes) { buf_.append(bytes); }
  // Nothing left over from before: the bytes are taken as they are, without a copy.
  void append(std::string&& bytes) {
    if (start_ < buf_.size()) return append(std::string_view(bytes));
    buf_ = std::move(bytes);
    start_ = 0;
  }
  // The next whole packet, if one is there; check broken() after none.
  std::optional<Packet> next();
  bool broken() const { return broken_; }

 private:
  std::string buf_;
  size_t start_ = 0;
  bool broken_ = false;
};

// Framing of one outgoing request: length, type, id, body.
std::string frame_request(uint8_t type, uint32_t id, std::string_view body);
// The length, type and id at the head of a request; a frame starts with this many bytes for them.
inline constexpr size_t kRequestHead = 9;

struct StatusReply {
  uint32_t code = 0;
  std::string message;
};
std::optional<StatusReply> parse_status(std::string_view body);
std::optional<std::vector<NameEntry>> parse_names(std::string_view body);

struct VersionReply {
  uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};
// The body of a VERSION packet (after its type byte).
std::optional<VersionReply> parse_version(std::string_view body);

}  // namespace ssh::sftp
