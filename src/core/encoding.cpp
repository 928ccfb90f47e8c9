/*
 * Converts byte strings to and from lowercase hex and Base64 text. Encoders never fail. Decoders
 * answer nullopt on a bad length, on a character outside the alphabet or, for Base64, on a padding
 * or leftover-bit fault, so any text they accept is in its one canonical form. Base64 decoding
 * maps characters through b64_digit instead of searching kB64.
 */
#include "core/encoding.hpp"

namespace core {

namespace {
const char kHex[] = "0123456789abcdef";
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a Base64 character to its 6-bit value by ranges of the standard alphabet, or -1 for
// anything else, '=' included.
int b64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Each byte gives its high nibble and then its low nibble, so 0xAB gives indices 10 and 11 and
  // the text ab.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(std::string_view bytes, bool padding) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // After the last full group, one leftover byte (8 bits) needs two digits and "==", and two bytes
  // (16 bits) need three digits and one '='. The unused low bits of the last digit are zero. Five
  // bytes thus give four digits, then three digits and one '='.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    if (padding) out += "==";
  } else if (rest == 2) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    if (padding) out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, bool padding) {
  size_t pad = 0;
  if (padding) {
    // Padded text comes in whole groups of four. At most two trailing '=' are removed, and any
    // other '=' later fails as a non-digit.
    if (text.size() % 4) return std::nullopt;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int d = b64_digit(c);
    if (d < 0) return std::nullopt;
    // Only the low bits not yet used matter. Fewer than 8 remain after each byte is taken, so high
    // bits shifted out of the 32-bit accumulator are never read.
    acc = acc << 6 | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (padding && (text.size() % 4 == 1)) return std::nullopt;
  return out;
}

}  // namespace core
