/*
 * Parses URLs in the manner of the URL Standard. parse cleans the input, then walks it with a
 * state machine, collecting text in a buffer and handing host and port text to parse_host.
 * parse_host chooses between an IPv6, opaque, IPv4 or domain host; domains go through libidn2,
 * with a local punycode fallback for labels made of symbols. Percent-encode sets decide which
 * bytes each component escapes, and Url::href writes the parts back out.
 */
#include "core/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>

#include "core/encoding.hpp"
#include "core/text.hpp"

namespace core::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_digit_value(c) >= 0; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The percent-encode sets, each a superset of the one before it.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// A byte below 0x20 or above 0x7E, which includes every byte of a multi-byte UTF-8 sequence, is
// encoded in every set; the switch adds each set's own characters. Example: '{' is encoded in Path
// but not in Query.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      return in_set(c, Set::Query) || c == '\'';
    case Set::Path:
      return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Encoding uses upper-case hex, so byte 0xC3 becomes "%C3".
void append_encoded(std::string& out, unsigned char c, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

void append_encoded(std::string& out, std::string_view s, Set set) {
  for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
}


bool forbidden_host_cp(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain also refuses the remaining C0 controls, '%' and DEL, on top of the host characters.
bool forbidden_domain_cp(unsigned char c) {
  return forbidden_host_cp(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// A part of an IPv4 address in decimal, octal (leading 0) or hex (0x); nullopt when it is none.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  // A bare "0x" or "0" is zero, "010" is octal 8, and "09" fails because 9 is not below radix 8.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      d = hex_digit_value(c);
    } else if (is_digit(c)) {
      d = c - '0';
      if (d >= radix) return std::nullopt;
    } else {
      return std::nullopt;
    }
    // In radix 16, a character for which hex_digit_value is negative ends the parse; is_hex uses
    // the same test.
    if (d < 0) return std::nullopt;
    // Anything above 2^32 fails below; saturate so long inputs cannot overflow.
    v = std::min<uint64_t>(v * radix + d, uint64_t{1} << 40);
  }
  return v;
}

// Empty parts are kept, so "a..b." gives "a", "", "b", "". An empty string gives one empty part,
// so callers can use back() on the result.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// One trailing dot is ignored, so "1.2.3.4." checks "4". The last label counts as a number when it
// is all decimal digits, or "0x" followed by hex digits, including nothing.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

Result<uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  // With n parts, each part except the last must be at most 255, and the last fills the remaining
  // bytes and must be below 2^(8 * (5 - n)). Example: "1.65536" has limit 2^24, and 65536 + (1 <<
  // 24) = 16842752, which is 1.1.0.0.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return err("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return err("invalid IPv4 address");
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return err("invalid IPv4 address");
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

std::string ipv4_text(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// ---- IPv6 ----

Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  // compress is the piece index where "::" stood; -1 means the address has none.
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  auto fail = [] { return err("invalid IPv6 address"); };
  // A leading colon must be doubled; ":1::" fails here.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_digit_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    // A dot means an embedded IPv4 address. The hex digits just read are re-read as decimal, and
    // two pieces must still be free, hence the check piece > 6.
    if (at(p) == '.') {
      if (length == 0) return fail();
      p -= length;
      if (piece > 6) return fail();
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return fail();
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int n = at(p) - '0';
          // A leading zero followed by more digits fails ("01"), and each part must stay at or
          // below 255.
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return fail();
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return fail();
          ++p;
        }
        // Octets are shifted into the current piece two at a time, and the piece advances after
        // the second and the fourth.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single colon, as in "1:", fails.
      if (at(p) == -1) return fail();
    } else if (at(p) != -1) {
      return fail();
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // The pieces written after the "::" are swapped to the end, leaving zeros between. Trace for
  // "1::2": address becomes {1, 0, 2, 0, ...} with compress 2 and piece 3, so one swap moves the 2
  // into slot 7, giving {1, 0, 0, 0, 0, 0, 0, 2}.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  return address;
}

std::string ipv6_text(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // At index 0 no colon has been written yet, so "::" is needed. Elsewhere the previous piece
      // already ended with ':', and one more completes the pair.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    uint16_t v = a[i];
    bool started = false;
    // Leading zero digits are dropped and hex is lower-case; a zero piece still prints one "0"
    // because of the shift == 0 case.
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains ----

// RFC 3492 punycode of one label's code points, without the "xn--" prefix.
namespace puny {
constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700, kBias = 72, kN = 128;

// first selects the stronger damping used after the first code point, and halving is used after
// that. The loop divides by 35 while delta is above 455, adding 36 each time.
uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// Values 0..25 map to 'a'..'z' and 26..35 to '0'..'9'.
char digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); }

// The basic (ASCII) code points are copied first, followed by '-' only if there were any. Each
// remaining code point is then added in increasing order as a variable-length number. Any
// arithmetic overflow gives nullopt.
std::optional<std::string> encode(const std::u32string& in) {
  std::string out;
  for (char32_t c : in)
    if (c < 0x80) out += static_cast<char>(c);
  uint32_t h = static_cast<uint32_t>(out.size()), b = h;
  if (b > 0) out += '-';
  uint32_t n = kN, delta = 0, bias = kBias;
  while (h < in.size()) {
    uint32_t m = UINT32_MAX;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    // This checks that (m - n) * (h + 1) still fits in delta before adding it.
    if ((m - n) > (UINT32_MAX - delta) / (h + 1)) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

// The last '-' separates the basic code points from the encoded part; with no '-', the whole input
// is encoded digits.
std::optional<std::u32string> decode(std::string_view in) {
  std::u32string out;
  size_t basic = in.rfind('-');
  if (basic == std::string_view::npos) basic = 0;
  for (size_t i = 0; i < basic; ++i) {
    if (static_cast<unsigned char>(in[i]) >= 0x80) return std::nullopt;
    out += static_cast<char32_t>(in[i]);
  }
  uint32_t n = kN, bias = kBias, i = 0;
  for (size_t p = basic > 0 ? basic + 1 : 0; p < in.size();) {
    uint32_t old = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (p >= in.size()) return std::nullopt;
      char c = lower(in[p++]);
      // Digits are case-insensitive; any other character maps to kBase and fails the check on the
      // next line.
      uint32_t d = c >= 'a' && c <= 'z' ? c - 'a' : c >= '0' && c <= '9' ? c - '0' + 26 : kBase;
      if (d >= kBase || d > (UINT32_MAX - i) / w) return std::nullopt;
      i += d * w;
      uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
      if (d < t) break;
      if (w > UINT32_MAX / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    uint32_t len = static_cast<uint32_t>(out.size()) + 1;
    bias = adapt(i - old, len, old == 0);
    // A decoded code point above U+10FFFF is refused.
    if (i / len > 0x10FFFF - n) return std::nullopt;
    n += i / len;
    i %= len;
    // i is the insertion position after the modulo; incrementing it lets the next delta count from
    // just past the inserted character.
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}
}  // namespace puny

// Symbols and pictographs, which the URL Standard's domain mapping keeps as they are while the
// library's stricter IDNA2008 tables refuse them ("💩.la"); lower-case ASCII may stand beside them.
bool symbol_label(const std::u32string& label) {
  // At least one character from the symbol ranges is needed, so a label of only lower-case ASCII
  // letters, digits and hyphens returns false; upper-case ASCII also returns false.
  bool any = false;
  for (char32_t c : label) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') continue;
    // (The enclosed letters and digits between these ranges map to ASCII, so they are left out.)
    bool symbol = (c >= 0x2190 && c <= 0x245F) || (c >= 0x2500 && c <= 0x2BFF) || (c >= 0x1F300 && c <= 0x1FAFF);
    if (!symbol) return false;
    any = true;
  }
  return any;
}

// The library's answer for each label on its own, with symbol labels written in punycode here.
Result<std::string> labels_to_ascii(const std::string& domain) {
  std::string out;
  for (auto label : split_dots(domain)) {
    std::string piece;
    bool ascii = std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::u32string points;
    if (ascii) {
      // An ASCII label is only lower-cased. A label that then starts with "xn--" must decode to a
      // symbol label, or the whole domain fails.
      for (char c : label) piece += lower(c);
      if (piece.rfind("xn--", 0) == 0) {
        auto decoded = puny::decode(std::string_view(piece).substr(4));
        if (!decoded || !symbol_label(*decoded)) return err("invalid domain: a label is not valid punycode");
      }
    } else {
      std::string text(label);
      char* mapped = nullptr;
      // A non-ASCII label goes to the library first. If the library refuses it, the label is
      // decoded with only A-Z lower-cased, and it is punycoded here only when it is a symbol
      // label.
      if (idn2_to_ascii_8z(text.c_str(), &mapped, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) == IDN2_OK) {
        piece = mapped;
        idn2_free(mapped);
      } else {
        for (size_t i = 0; i < label.size();) {
          char32_t cp;
          size_t len = text::decode_utf8(label.substr(i), cp);
          if (len == 0) return err("invalid domain");
          points += cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
          i += len;
        }
        auto encoded = symbol_label(points) ? puny::encode(points) : std::nullopt;
        if (!encoded) return err("invalid domain: string contains a disallowed character");
        piece = "xn--" + *encoded;
      }
    }
    out += piece;
    out += '.';
  }
  // split_dots always yields at least one part, so out ends with '.' and pop_back removes it. A
  // trailing dot gives an empty last label, and "a." comes out as "a.".
  out.pop_back();
  return out;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  // An ASCII domain is only lower-cased, unless one of its labels starts with "xn--", in which
  // case it goes through the library to be checked.
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  bool needs_idna = !ascii;
  if (ascii) {
    out.reserve(domain.size());
    for (char c : domain) out += lower(c);
    for (auto label : split_dots(out))
      if (label.size() >= 4 && label.substr(0, 4) == "xn--") needs_idna = true;
  }
  if (needs_idna) {
    // An embedded NUL would cut the C string passed to libidn2, so it is refused first.
    if (domain.find('\0') != std::string::npos) return err("invalid domain");
    char* mapped = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &mapped, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    // A disallowed code point sends the domain to the per-label path, which accepts symbol labels.
    // Any other library error is returned with the library's own text.
    if (rc == IDN2_DISALLOWED) {
      auto labels = labels_to_ascii(domain);
      if (!labels) return labels;
      out = std::move(*labels);
    } else if (rc != IDN2_OK) {
      return err(std::string("invalid domain: ") + idn2_strerror(rc));
    } else {
      out = mapped;
      idn2_free(mapped);
    }
    if (ascii && rc == IDN2_OK) {
      // An ASCII domain keeps its labels; the library only vouched for its A-labels.
      out.clear();
      for (char c : domain) out += lower(c);
    }
  }
  // The empty-host and forbidden-character checks run on every path, including the plain
  // lower-cased ASCII one.
  if (out.empty()) return err("empty host");
  for (char c : out)
    if (forbidden_domain_cp(static_cast<unsigned char>(c))) return err("forbidden code point in host");
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

Result<Host> parse_host(std::string_view input, bool special) {
  Host host;
  // Bracketed text is parsed as IPv6 between the brackets and stored with its compressed text
  // form.
  if (!input.empty() && input[0] == '[') {
    if (input.back() != ']' || input.size() < 2) return err("unclosed IPv6 address");
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return err(a.error());
    host.kind = Host::Kind::Ipv6;
    host.ipv6 = *a;
    host.text = ipv6_text(*a);
    return host;
  }
  // A host of a non-special scheme is opaque: forbidden characters fail, and otherwise only C0
  // controls and non-ASCII bytes are percent-encoded.
  if (!special) {
    for (char c : input)
      if (forbidden_host_cp(static_cast<unsigned char>(c))) return err("forbidden code point in host");
    host.kind = input.empty() ? Host::Kind::Empty : Host::Kind::Opaque;
    append_encoded(host.text, input, Set::C0);
    return host;
  }
  // A special host is percent-decoded first, and bytes that are not UTF-8 become U+FFFD before the
  // domain mapping.
  std::string domain = text::utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return err(ascii.error());
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return err(v4.error());
    host.kind = Host::Kind::Ipv4;
    host.ipv4 = *v4;
    host.text = ipv4_text(*v4);
    return host;
  }
  host.kind = Host::Kind::Domain;
  host.text = std::move(*ascii);
  return host;
}

namespace {

// In normalized form only ':' is accepted; otherwise '|' is accepted too, as in "C|".
bool is_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// A drive letter counts as the start only when the text ends after it or continues with '/', '\\',
// '?' or '#'; "C:x" does not count.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool single_dot(std::string_view s) {
  // The encoded dot "%2e" is matched case-insensitively, and double_dot accepts every mix of '.'
  // and "%2e".
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}

bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  // A file URL whose path is just a normalized drive letter keeps it, so ".." cannot climb above
  // "C:".
  if (url.scheme == "file" && url.path.size() == 1 && is_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
  File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// After a path: "?" starts the query and "#" the fragment; true when `c` was one of them.
bool begin_query_or_fragment(Url& url, int c, State& state) {
  if (c == '?') {
    url.query = "";
    state = State::Query;
  } else if (c == '#') {
    url.fragment = "";
    state = State::Fragment;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// p is signed so that a state can step back with --p, even to -1, and have the loop's ++p hand it
// the same character again. c is -1 once at the end of input. A state that steps back there sees
// the end again in its next state, and the loop stops only when a state leaves p at n or beyond.
Result<Url> parse(std::string_view raw, const Url* base) {
  auto fail = [](const char* why) { return err(std::string("invalid URL: ") + why); };
  // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  // Invalid UTF-8 is replaced with U+FFFD before parsing, so the states only see well-formed text.
  if (!text::is_valid_utf8(input)) input = text::utf8_lossy(input);

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const long n = static_cast<long>(input.size());
  // This tests the character after position p, not the one at p.
  auto remaining_starts = [&](long p, char c) { return p + 1 < n && input[p + 1] == c; };

  for (long p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : -1;  // -1: end of input
    const char ch = static_cast<char>(c);
    switch (state) {
      case State::SchemeStart:
        if (c != -1 && is_alpha(ch)) {
          buffer += lower(ch);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (c != -1 && (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.')) {
          buffer += lower(ch);
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Any other non-special scheme, such as "mailto:x", gets an opaque path.
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          url.scheme.clear();
          state = State::NoScheme;
          // Setting p to -1 restarts the walk at character 0 in NoScheme, so text without a valid
          // scheme, like "foo/bar", is re-read as relative to the base.
          p = -1;
        }
        break;
      case State::NoScheme:
        // Against an opaque-path base, only a bare fragment such as "#x" is accepted.
        if (!base || (base->opaque_path && c != '#')) return fail("missing scheme");
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (!begin_query_or_fragment(url, c, state) && c != -1) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        // One "//" is consumed if present; otherwise the character is re-read. The next state then
        // skips any further run of '/' and '\\'.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts(p, '/')) {
          ++p;
        } else {
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // Every '@' after the first belongs to the userinfo, so "a@b@host" gives username
          // "a%40b". The ':' split happens only once, so any later ':' is encoded into the
          // password.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b), Set::Userinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("missing host");
          // p is moved back by the buffer's length plus one, so that after ++p the Host state
          // re-reads the text after the last '@'.
          p -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += ch;
        }
        break;
      case State::Host:
        // A ':' inside brackets belongs to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host");
          auto h = parse_host(buffer, url.special());
          if (!h) return err("invalid URL: " + h.error());
          url.host = std::move(*h);
          buffer.clear();
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return fail("missing host");
          auto h = parse_host(buffer, url.special());
          if (!h) return err("invalid URL: " + h.error());
          url.host = std::move(*h);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += ch;
        }
        break;
      case State::Port:
        if (c != -1 && is_digit(ch)) {
          buffer += ch;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              if (port > 65535) return fail("port out of range");
            }
            auto def = default_port(url.scheme);
            if (def && *def == port) {
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail("invalid port");
        }
        break;
      case State::File:
        url.scheme = "file";
        // Setting an empty Host, rather than none, makes href write "//" for every file URL.
        url.host = Host{};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!begin_query_or_fragment(url, c, state) && c != -1) {
            url.query.reset();
            // Input that starts with a drive letter replaces the base path; any other input drops
            // the base's last segment.
            if (!starts_with_drive_letter(std::string_view(input).substr(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            // A "file:/x" against a base whose path starts with a drive letter keeps that letter
            // as its first segment.
            if (!starts_with_drive_letter(std::string_view(input).substr(p)) && !base->path.empty() &&
                is_drive_letter(base->path[0], true))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // The buffer is not cleared here, so the Path state keeps adding to it and pushes "C:"
          // or "C|" as the first segment.
          if (is_drive_letter(buffer, false)) {
            state = State::Path;  // the buffer becomes the first path segment
          } else if (buffer.empty()) {
            url.host = Host{};
            state = State::PathStart;
          } else {
            auto h = parse_host(buffer, true);
            if (!h) return err("invalid URL: " + h.error());
            // A host of "localhost" becomes the empty host.
            if (h->text == "localhost") h = Host{};
            url.host = std::move(*h);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += ch;
        }
        break;
      case State::PathStart:
        // A special URL consumes one leading '/' or '\\' here. A non-special one may start its
        // query or fragment directly, and at the end of input its path stays empty.
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!begin_query_or_fragment(url, c, state) && c != -1) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == -1 || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (url.special() && c == '\\');
          // ".." drops the last segment, and when it ends the path an empty segment keeps the
          // trailing slash: "/a/b/.." gives "/a/". A "." before a slash adds nothing, while a "."
          // at the end adds an empty segment.
          if (double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            // A first segment like "C|" in a file URL is normalized to "C:".
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer, false)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          begin_query_or_fragment(url, c, state);
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), Set::Path);
        }
        break;
      case State::OpaquePath:
        if (!begin_query_or_fragment(url, c, state) && c != -1) {
          // An opaque path is encoded with the C0 set only, so characters such as spaces stay as
          // they are.
          append_encoded(url.opaque, static_cast<unsigned char>(c), Set::C0);
        }
        break;
      case State::Query:
        if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          // A special query also encodes the apostrophe.
          append_encoded(*url.query, static_cast<unsigned char>(c), url.special() ? Set::SpecialQuery : Set::Query);
        }
        break;
      case State::Fragment:
        if (c != -1) append_encoded(*url.fragment, static_cast<unsigned char>(c), Set::Fragment);
        break;
    }
    if (p >= n) break;
  }
  return url;
}

// The segments are joined with a leading '/' each, so ["a", ""] gives "/a/" and an empty path
// gives "".
std::string Url::pathname() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::optional<uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

std::string Url::href(bool exclude_fragment) const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host->text;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment && !exclude_fragment) out += "#" + *fragment;
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a complete %XX is decoded; "%4" at the end or "%zz" is copied as is.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Space becomes '+'; letters, digits and "*-._" stay as they are; every other byte becomes
// upper-case %XX. Example: "a b&c" gives "a+b%26c".
void append_form_urlencoded(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (is_alpha(ch) || is_digit(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace core::url
