/*
 * UTF-8 helpers built around decode_utf8, which checks one sequence against the well-formed byte
 * ranges. is_valid_utf8, utf8_lossy and debug_quote walk a string through it, and each handles an
 * invalid sequence differently: stopping, replacing it with U+FFFD, or escaping a byte.
 * append_utf8 encodes in the opposite direction, and os_error formats an errno value.
 */
#include "core/text.hpp"

#include <charconv>
#include <cstring>

namespace core::text {

size_t decode_utf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t v;
  // lo and hi narrow the range of the second byte only. After E0 it must be A0..BF (no overlong
  // three-byte form), after ED 80..9F (no surrogates), after F0 90..BF (no overlong four-byte
  // form) and after F4 80..8F (at most U+10FFFF). Leads C0, C1 and F5..FF fall through to return
  // 0. Example: ED A0 80, which would be U+D800, fails on its second byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input returns 0, the same as an invalid one.
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char x = b(i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    // Example: E2 82 AC gives v = 2, then (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    v = (v << 6) | (x & 0x3F);
  }
  cp = v;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = decode_utf8(s.substr(i), cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The byte count follows the code point's size. Example: 0x20AC lies in 0x800..0xFFFF, so it
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view s) {
  // Protocol heads and most texts are ASCII: copy that run whole before decoding the rest.
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, i));
  while (i < s.size()) {
    char32_t cp;
    size_t n = decode_utf8(s.substr(i), cp);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Skip the longest prefix that could still have started a valid sequence.
    size_t skip = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t need = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
    for (size_t k = 1; k < need && i + k < s.size(); ++k) {
      unsigned char x = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (x < lo || x > hi) break;
      skip = k + 1;
    }
    out += "\xEF\xBF\xBD";
    i += skip;
  }
  return out;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\0': out += "\\0"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      default: break;
    }
    char32_t cp = 0;
    size_t len = decode_utf8(s.substr(i), cp);
    // Only bytes of 0x80 or more reach this point, because every byte below 0x80 decodes. For
    // example, a lone FF byte is written as \xff.
    if (len == 0) {
      // Bytes that are not UTF-8 are shown as escapes of their value.
      char buf[8];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
      out += "\\x";
      if (r.ptr - buf == 1) out += '0';
      out.append(buf, r.ptr);
      ++i;
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(cp), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string os_error(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace core::text
