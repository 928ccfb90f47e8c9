/*
 * Builds the display text of captured headers while hiding credentials. Names in a fixed list,
 * matched without regard to ASCII case, get kMaskedValue in place of their value.
 * header_display_line also swaps any value that is not printable ASCII for kBinaryValue. head_text
 * works on a raw head instead: it keeps the CRLF line breaks and the first line, and masks only
 * the later lines.
 */
#include "capture/text.hpp"

#include <array>
#include <cctype>

#include "core/text.hpp"

namespace capture {

namespace {

constexpr std::array<std::string_view, 5> kMaskedNames{"authorization", "proxy-authorization", "cookie", "set-cookie",
                                                       "x-api-key"};

bool visible(std::string_view s) {
  for (unsigned char c : s) {
    // Tab is the only control byte allowed, and any byte of 0x7F or above makes the whole value
    // binary, so every byte of non-ASCII UTF-8 text counts; an empty value counts as visible.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Unicode white space as UTF-8, at the end of `s`: its length in bytes, or 0.
size_t trailing_space(std::string_view s) {
  static constexpr std::array<std::string_view, 19> multi{
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  char c = s.back();
  // Space plus tab through CR includes LF and CR, so repeated calls strip a trailing CRLF one byte
  // at a time.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view m : multi) {
    if (s.ends_with(m)) return m.size();
  }
  return 0;
}

}  // namespace

bool is_masked_header(std::string_view name) {
  for (std::string_view m : kMaskedNames) {
    // Names must match a list entry exactly apart from ASCII case; spaces around the name are not
    // trimmed, so "Cookie " is not masked.
    if (name.size() != m.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < m.size(); ++i) same = std::tolower(static_cast<unsigned char>(name[i])) == m[i];
    if (same) return true;
  }
  return false;
}

std::string header_display_line(std::string_view name, std::string_view value) {
  std::string line(name);
  line += ": ";
  if (is_masked_header(name)) {
    line += kMaskedValue;
  } else if (visible(value)) {
    line += value;
  } else {
    line += kBinaryValue;
  }
  return line;
}

std::string format_header_text(std::span<const std::pair<std::string, std::string>> headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out += '\n';
    out += header_display_line(name, value);
  }
  return out;
}

std::string head_text(std::string_view head) {
  // Trimming all trailing white space removes the blank line that ends a head, so the split below
  // yields no empty last line. Example: "GET / HTTP/1.1\r\nCookie: a=b\r\n\r\n" is trimmed to "GET
  // / HTTP/1.1\r\nCookie: a=b", and the result is "GET / HTTP/1.1\r\nCookie: " followed by
  // kMaskedValue.
  std::string text = core::text::utf8_lossy(head);
  while (size_t n = trailing_space(text)) text.resize(text.size() - n);
  std::string out;
  size_t start = 0;
  bool first = true;
  // An empty head still runs the loop once and gives an empty result; the loop always ends through
  // the npos break after the last line.
  while (start <= text.size()) {
    size_t end = text.find("\r\n", start);
    std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t colon = line.find(':');
    // The first line is the request or status line, and it is copied as is even when it holds a
    // colon, as a URL with a port does.
    if (!first && colon != std::string_view::npos && is_masked_header(line.substr(0, colon))) {
      out += line.substr(0, colon);
      out += ": ";
      out += kMaskedValue;
    } else {
      out += line;
    }
    first = false;
    if (end == std::string::npos) break;
    out += "\r\n";
    start = end + 2;
  }
  return out;
}

}  // namespace capture
