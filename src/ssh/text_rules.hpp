/*
 * Classifies code points and scans a UTF-8 string in one pass, reporting decoding failure, control
 * characters, and white space anywhere or at either end.
 */
#pragma once
// Character rules shared by the connection and host checks.
#include <string_view>

#include "core/text.hpp"

namespace ssh::text_rules {

// Unicode White_Space.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// Covers the C0 controls, DEL and the C1 range, that is, 127 through 159.
constexpr bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

struct Scan {
  bool valid_utf8 = true;
  bool any_control = false;
  bool any_white_space = false;
  bool white_space_at_ends = false;
};

// Stops at the first undecodable sequence, so the other flags then cover only the part before it.
// An empty string yields valid_utf8 true and every other flag false.
inline Scan scan(std::string_view s) {
  Scan out;
  size_t i = 0;
  bool first = true;
  bool last_white = false;
  while (i < s.size()) {
    char32_t cp;
    size_t n = core::text::decode_utf8(s.substr(i), cp);
    if (n == 0) {
      out.valid_utf8 = false;
      return out;
    }
    bool white = is_white_space(cp);
    if (white && first) out.white_space_at_ends = true;
    out.any_white_space |= white;
    out.any_control |= is_control(cp);
    last_white = white;
    first = false;
    i += n;
  }
  if (last_white) out.white_space_at_ends = true;
  return out;
}

}  // namespace ssh::text_rules
