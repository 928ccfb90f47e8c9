/*
 * Implements the SFTP byte layout. PacketWriter appends big-endian integers, length-prefixed
 * strings and attribute blocks. PacketReader consumes the same forms from a view and returns none
 * rather than reading past its end. FrameBuffer gathers stream bytes and cuts them into Packets by
 * their length prefix. parse_status, parse_names and parse_version decode reply bodies on top of
 * PacketReader.
 */
#include "ssh/sftp/packet.hpp"

namespace ssh::sftp {

PacketWriter& PacketWriter::u8(uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

PacketWriter& PacketWriter::u32(uint32_t v) {
  // The most significant byte goes first: 0x01020304 is written as 01 02 03 04.
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<char>((v >> s) & 0xff));
  return *this;
}

PacketWriter& PacketWriter::u64(uint64_t v) {
  // The high word goes first, then the low word, which keeps the whole 64-bit value big-endian.
  u32(static_cast<uint32_t>(v >> 32));
  return u32(static_cast<uint32_t>(v));
}

PacketWriter& PacketWriter::str(std::string_view s) {
  // A string is a u32 length followed by the raw bytes, with no terminator.
  u32(static_cast<uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

PacketWriter& PacketWriter::attrs(const Attrs& a) {
  uint32_t flags = 0;
  // Each field is written only when its flag is set, and the uid/gid and atime/mtime fields go
  // only as pairs, so a pair with one side missing is left out entirely. The order of the writes
  // matches the order that PacketReader::attrs reads them in.
  if (a.size) flags |= kAttrSize;
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  u32(flags);
  if (a.size) u64(*a.size);
  if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
  if (a.permissions) u32(*a.permissions);
  if (flags & kAttrAcModTime) u32(*a.atime).u32(*a.mtime);
  return *this;
}

std::optional<uint8_t> PacketReader::u8() {
  // A failed read does not advance the view.
  if (in_.empty()) return std::nullopt;
  uint8_t v = static_cast<uint8_t>(in_[0]);
  in_.remove_prefix(1);
  return v;
}

std::optional<uint32_t> PacketReader::u32() {
  if (in_.size() < 4) return std::nullopt;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(in_[i]);
  in_.remove_prefix(4);
  return v;
}

std::optional<uint64_t> PacketReader::u64() {
  // If the low half fails, the high half has already been consumed, so callers stop at the first
  // none.
  auto hi = u32();
  if (!hi) return std::nullopt;
  auto lo = u32();
  if (!lo) return std::nullopt;
  return (static_cast<uint64_t>(*hi) << 32) | *lo;
}

std::optional<std::string_view> PacketReader::str() {
  auto n = u32();
  // The length is checked against the bytes left, so a claimed length past the packet fails. The
  // returned view points into the reader's input and is valid only while that buffer lives.
  if (!n || *n > in_.size()) return std::nullopt;
  auto v = in_.substr(0, *n);
  in_.remove_prefix(*n);
  return v;
}

std::optional<Attrs> PacketReader::attrs() {
  auto flags = u32();
  if (!flags) return std::nullopt;
  Attrs a;
  if (*flags & kAttrSize) {
    if (!(a.size = u64())) return std::nullopt;
  }
  if (*flags & kAttrUidGid) {
    if (!(a.uid = u32()) || !(a.gid = u32())) return std::nullopt;
  }
  if (*flags & kAttrPermissions) {
    if (!(a.permissions = u32())) return std::nullopt;
  }
  if (*flags & kAttrAcModTime) {
    if (!(a.atime = u32()) || !(a.mtime = u32())) return std::nullopt;
  }
  // Extended pairs are read and thrown away. Each pair needs at least 8 bytes, so a huge count
  // fails once the input runs out.
  if (*flags & kAttrExtended) {
    auto count = u32();
    if (!count) return std::nullopt;
    for (uint32_t i = 0; i < *count; ++i) {
      if (!str() || !str()) return std::nullopt;
    }
  }
  return a;
}

std::optional<Packet> FrameBuffer::next() {
  // Once the stream is broken, every later call returns none.
  if (broken_) return std::nullopt;
  std::string_view rest(buf_);
  rest.remove_prefix(start_);
  PacketReader head(rest);
  auto len = head.u32();
  // With fewer than 4 bytes buffered, there is no length yet, so the call waits for more bytes.
  if (!len) return std::nullopt;
  // A length of zero leaves no room for the type byte.
  if (*len > kMaxIncomingPacket || *len < 1) {
    broken_ = true;
    return std::nullopt;
  }
  // For an incomplete packet, start_ stays where it is and the same head is parsed again after the
  // next append.
  if (rest.size() < 4 + static_cast<size_t>(*len)) return std::nullopt;
  PacketReader r(rest.substr(4, *len));
  Packet p;
  // The type byte is read without a check because the length is at least 1.
  p.type = *r.u8();
  // The offsets count from the frame start: 4 length bytes plus 1 type byte is 5, and adding the
  // 4-byte id gives 9. For example, len = 13 with an id gives a body of 4 + 13 − 9 = 8 bytes.
  size_t body_at = 5;
  if (p.type != kVersion) {
    p.id = r.u32();
    if (!p.id) {
      broken_ = true;
      return std::nullopt;
    }
    body_at = 9;
  }
  p.body.assign(rest.substr(body_at, 4 + *len - body_at));
  start_ += 4 + *len;
  // Keep the buffer from growing with what was already handed out.
  if (start_ > 65536 && start_ * 2 > buf_.size()) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  return p;
}

std::string frame_request(uint8_t type, uint32_t id, std::string_view body) {
  PacketWriter w;
  // The length counts the type byte, the id and the body, but not the length field itself.
  w.u32(static_cast<uint32_t>(1 + 4 + body.size())).u8(type).u32(id);
  std::string out = w.take();
  out.append(body);
  return out;
}

std::optional<StatusReply> parse_status(std::string_view body) {
  PacketReader r(body);
  auto code = r.u32();
  if (!code) return std::nullopt;
  StatusReply s{*code, {}};
  // The message and language tag are optional in practice (some servers leave them out).
  if (auto m = r.str()) s.message.assign(*m);
  return s;
}

std::optional<std::vector<NameEntry>> parse_names(std::string_view body) {
  PacketReader r(body);
  auto count = r.u32();
  if (!count) return std::nullopt;
  std::vector<NameEntry> out;
  // Every entry takes at least 12 bytes, so a lying count cannot make us reserve much.
  if (*count > body.size() / 12) return std::nullopt;
  out.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    auto name = r.str();
    if (!name) return std::nullopt;
    auto longname = r.str();
    if (!longname) return std::nullopt;
    auto attrs = r.attrs();
    if (!attrs) return std::nullopt;
    out.push_back({std::string(*name), std::string(*longname), *attrs});
  }
  return out;
}

std::optional<VersionReply> parse_version(std::string_view body) {
  PacketReader r(body);
  auto v = r.u32();
  if (!v) return std::nullopt;
  VersionReply out{*v, {}};
  // Extension pairs are read until the body ends, and a trailing partial pair fails the whole
  // reply.
  while (!r.at_end()) {
    auto name = r.str();
    if (!name) return std::nullopt;
    auto data = r.str();
    if (!data) return std::nullopt;
    out.extensions.emplace_back(std::string(*name), std::string(*data));
  }
  return out;
}

}  // namespace ssh::sftp
