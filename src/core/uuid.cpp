/*
 * Creates random version-4 identifiers, writes them as 36-character lower-case hyphenated text,
 * and parses four text forms. Uuid::parse picks a form by input length alone and passes the digits
 * to parse_hyphenated or parse_simple. Only when that fails does explain rescan the input to build
 * the error message.
 */
#include "core/uuid.hpp"

#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace core {

Uuid Uuid::new_v4() {
  Uuid u;
  random_bytes(u.bytes.data(), u.bytes.size());
  // The high nibble of byte 6 becomes 4, the version; its low four bits stay random.
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  // The top two bits of byte 8 become 10, the variant; the other six bits stay random.
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b) return false;
  }
  return true;
}

std::string Uuid::to_string() const {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

namespace {

// Reads two hex digits per byte, the first as the high nibble. s must hold at least 32 characters,
// and each caller checks this first; out may be partly written when this fails.
bool parse_simple(std::string_view s, Uuid& out) {
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_digit_value(s[2 * i]), lo = hex_digit_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool parse_hyphenated(std::string_view s, Uuid& out) {
  // After the fixed hyphens are checked, all hyphens are stripped, and exactly 32 characters must
  // remain, so a hyphen in any other place makes this fail.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string simple;
  for (char c : s) {
    if (c != '-') simple += c;
  }
  return simple.size() == 32 && parse_simple(simple, out);
}

// Explains why `input` is not a UUID, in the words of the usual parser.
std::string explain(std::string_view input) {
  if (!text::is_valid_utf8(input)) return "non-UTF8 input";
  std::string_view body = input;
  // offset turns positions in the stripped body back into 1-based positions in input.
  size_t offset = 0;
  bool simple = true;
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
    simple = false;
  } else if (body.substr(0, 9) == "urn:uuid:") {
    body = body.substr(9);
    offset = 9;
    simple = false;
  }
  size_t hyphens = 0;
  size_t bounds[4] = {0, 0, 0, 0};
  size_t i = 0;
  while (i < body.size()) {
    char32_t cp;
    size_t n = text::decode_utf8(body.substr(i), cp);
    if (n > 1) {
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
             std::string(body.substr(i, n)) + "` at " + std::to_string(i + offset + 1);
    }
    char c = body[i];
    if (c == '-') {
      // Only the first four hyphen positions are kept, but extra hyphens still count toward the
      // group count.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_digit_value(c) < 0) {
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
             std::string(1, c) + "` at " + std::to_string(i + offset + 1);
    }
    i += n;
  }
  // For example, "abc" has no hyphens and no wrapper, so the message says found 3, which is the
  // length of the whole input.
  if (hyphens == 0 && simple) {
    return "invalid length: expected length 32 for simple format, found " + std::to_string(input.size());
  }
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  static const size_t starts[5] = {0, 9, 14, 19, 24};
  static const size_t expected[5] = {8, 4, 4, 4, 12};
  for (size_t g = 0; g < 4; ++g) {
    // Each hyphen must sit just before the next group's expected start, so the first belongs at
    // body index 8.
    if (bounds[g] != starts[g + 1] - 1) {
      return "invalid group length in group " + std::to_string(g) + ": expected " + std::to_string(expected[g]) +
             ", found " + std::to_string(bounds[g] - starts[g]);
    }
  }
  // All four hyphens are in place here, so only the last group, everything from index 24 on, can
  // have the wrong length.
  return "invalid group length in group 4: expected 12, found " + std::to_string(body.size() - starts[4]);
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view s) {
  Uuid out;
  bool ok = false;
  if (s.size() == 32) {
    ok = parse_simple(s, out);
  } else if (s.size() == 36) {
    ok = parse_hyphenated(s, out);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    ok = parse_hyphenated(s.substr(1, 36), out);
  } else if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    ok = parse_hyphenated(s.substr(9), out);
  }
  if (ok) return out;
  return err(explain(s));
}

}  // namespace core
