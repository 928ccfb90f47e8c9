// The text reader: strict JSON with positions in its errors, read straight into records or values.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <iterator>
#include <vector>

#include "core/encoding.hpp"
#include "core/json_internal.hpp"
#include "core/text.hpp"

namespace core::json {

using namespace detail;

namespace {

// ---------------------------------------------------------------- text reader

enum class Code {
  // Each code picks one message from code_text; the reader's errors carry that text plus a line
  // and column.
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// Maps a code to its message; the final return is reached only by a value outside the listed
// codes.
const char* code_text(Code c) {
  switch (c) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

// Takes an int so the -1 end marker from peek and next_char tests false, as does the 0 from
// peek_or_null.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end a run of plain string text: the quote, the backslash and control characters.
constexpr auto kStringStop = [] {
  // Bytes from 0x80 up do not stop the scan, so UTF-8 sequences pass through whole and are checked
  // later, run by run.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

void push_code_point(std::string& out, uint32_t cp) { text::append_utf8(out, static_cast<char32_t>(cp)); }

class TextDe;

// Hands the elements of one array to a visitor: each next() checks the separator and returns the
// reader placed at the element, or nullptr once ']' is seen, which it leaves for end_seq to eat.
class TextSeqAccess final : public SeqAccess {
 public:
  explicit TextSeqAccess(TextDe& de) : de_(de) {}
  De* next() override;

 private:
  TextDe& de_;
  bool first_ = true;
};

// Walks one object for a visitor: the caller calls next_key, then value() before reading each
// value, because value() is what eats the colon.
class TextMapAccess final : public MapAccess {
 public:
  explicit TextMapAccess(TextDe& de) : de_(de) {}
  bool next_key(std::string& key) override;
  De& value() override;

 private:
  TextDe& de_;
  bool first_ = true;
};

// Reads one buffer through idx_, a byte offset that only moves forward; each reader method starts
// at idx_ and leaves it just past what it consumed, so errors can report where reading stopped.
class TextDe final : public De {
 public:
  explicit TextDe(std::string_view s) : s_(s) {}

  bool from_text() const override { return true; }

  // -- low level --
  int peek() const { return idx_ < s_.size() ? static_cast<unsigned char>(s_[idx_]) : -1; }
  // Like peek but 0 at the end, which matches no digit, '.', 'e' or 'E', so the number loops stop
  // there without a separate end test.
  int peek_or_null() const { return idx_ < s_.size() ? static_cast<unsigned char>(s_[idx_]) : 0; }
  void eat() { ++idx_; }
  int next_char() { return idx_ < s_.size() ? static_cast<unsigned char>(s_[idx_++]) : -1; }
  // Skips the four JSON whitespace bytes and returns the next byte without eating it, or -1 at the
  // end.
  int parse_whitespace() {
    while (idx_ < s_.size()) {
      char c = s_[idx_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++idx_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }

  // The line is 1-based, counted from the newlines before the line's start; the column is the
  // offset from that start. It walks from the buffer's start, so the cost is linear in the offset,
  // and it runs only when an error is built.
  void position_of(size_t i, size_t& line, size_t& column) const {
    std::string_view head = s_.substr(0, i);
    size_t nl = head.rfind('\n');
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    line = 1;
    for (size_t k = 0; k < start; ++k) line += s_[k] == '\n';
    column = i - start;
  }
  ReadError error(Code c) const {
    size_t line, col;
    position_of(idx_, line, col);
    return ReadError(code_text(c), line, col);
  }
  ReadError peek_error(Code c) const {
    size_t line, col;
    position_of(std::min(idx_ + 1, s_.size()), line, col);
    return ReadError(code_text(c), line, col);
  }
  // Gives a position to errors built without one, using idx_ as it stands after the failing read;
  // an error that already has a position keeps it.
  void fix(ReadError& e) const {
    if (!e.has_position()) {
      size_t line, col;
      position_of(idx_, line, col);
      e.set_position(line, col);
    }
  }

  // Checks the rest of a literal whose first byte was eaten. Each byte is eaten before the
  // compare, so a mismatch reports the position just past it, and input that ends early, as in
  // "nul", is an end-of-input error.
  void parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      int c = next_char();
      if (c < 0) throw error(Code::EofWhileParsingValue);
      if (c != static_cast<unsigned char>(*p)) throw error(Code::ExpectedSomeIdent);
    }
  }

  // -- numbers --

  // After an optional '-' was eaten.
  Number parse_integer(bool positive, size_t start) {
    // A leading zero must stand alone: "0" and "0.5" read, but "01" fails at the second digit.
    int next = next_char();
    if (next < 0) throw error(Code::EofWhileParsingValue);
    if (next == '0') {
      if (is_digit(peek_or_null())) throw peek_error(Code::InvalidNumber);
      return parse_number(positive, 0, start);
    }
    if (next >= '1' && next <= '9') {
      uint64_t sig = static_cast<uint64_t>(next - '0');
      while (is_digit(peek_or_null())) {
        uint64_t d = static_cast<uint64_t>(peek_or_null() - '0');
        // Goes to the float path before sig * 10 + d could pass UINT64_MAX. UINT64_MAX / 10 is
        // 1844674407370955161 with remainder 5, so a sig equal to that quotient may still take a
        // digit up to 5; a larger digit, or any larger sig, goes to parse_long_integer.
        if (sig >= UINT64_MAX / 10 && (sig > UINT64_MAX / 10 || d > UINT64_MAX % 10)) {
          return parse_long_integer(start);
        }
        eat();
        sig = sig * 10 + d;
      }
      return parse_number(positive, sig, start);
    }
    throw error(Code::InvalidNumber);
  }

  Number parse_number(bool positive, uint64_t sig, size_t start) {
    int c = peek_or_null();
    if (c == '.') {
      parse_decimal();
      return float_number(start);
    }
    if (c == 'e' || c == 'E') {
      parse_exponent();
      return float_number(start);
    }
    if (positive) return Number{Number::U64, sig};
    // 0 - sig wraps modulo 2^64: sig = 5 gives -5, and sig = 2^63 gives INT64_MIN, still negative.
    // sig = 2^63 + 1 wraps to a positive value and so reads as a float, as does sig = 0.
    int64_t neg = static_cast<int64_t>(0 - sig);
    if (neg >= 0) {  // -0 and values below the signed range read as floats
      Number n{Number::F64};
      n.f = -static_cast<double>(sig);
      n.minus_zero = sig == 0;
      return n;
    }
    Number n{Number::I64};
    n.i = neg;
    return n;
  }

  // Eats the remaining digits and any fraction or exponent, then reads the whole text from start,
  // sign included, as a double.
  Number parse_long_integer(size_t start) {
    while (is_digit(peek_or_null())) eat();
    int c = peek_or_null();
    if (c == '.') {
      parse_decimal();
    } else if (c == 'e' || c == 'E') {
      parse_exponent();
    }
    return float_number(start);
  }

  void parse_decimal() {
    eat();  // '.'
    size_t digits = 0;
    while (is_digit(peek_or_null())) {
      eat();
      ++digits;
    }
    // "1." at the end of input is an end-of-input error; "1.x" is an invalid number.
    if (digits == 0) {
      if (peek() >= 0) throw peek_error(Code::InvalidNumber);
      throw peek_error(Code::EofWhileParsingValue);
    }
    int c = peek_or_null();
    if (c == 'e' || c == 'E') parse_exponent();
  }

  // Takes one optional sign, then needs at least one digit, so "1e", "1e+" and "1ex" all fail.
  void parse_exponent() {
    eat();  // 'e'
    int c = peek_or_null();
    if (c == '+' || c == '-') eat();
    int next = next_char();
    if (next < 0) throw error(Code::EofWhileParsingValue);
    if (!is_digit(next)) throw error(Code::InvalidNumber);
    while (is_digit(peek_or_null())) eat();
  }

  // Converts exactly the bytes consumed since start: the scan above decides what counts as a
  // number, and from_chars only converts it.
  Number float_number(size_t start) {
    std::string_view t = s_.substr(start, idx_ - start);
    Number n{Number::F64};
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    // On out of range or a non-finite result, a text that overflows_double_range accepts is an
    // error. Any other text is taken as an underflow and becomes zero with the text's sign, so
    // "-1e-400" reads as -0.0.
    if (r.ec == std::errc::result_out_of_range || !std::isfinite(v)) {
      if (overflows_double_range(t)) throw error(Code::NumberOutOfRange);
      v = t.front() == '-' ? -0.0 : 0.0;
    }
    n.f = v;
    return n;
  }


  Number parse_any_number(bool positive, size_t start) { return parse_integer(positive, start); }

  // The number at the current position (whitespace skipped, first char seen).
  Number read_number_here() {
    // start is taken before the '-', so the float path sees the sign in its text.
    size_t start = idx_;
    if (peek() == '-') {
      eat();
      return parse_any_number(false, start);
    }
    return parse_any_number(true, start);
  }

  // -- strings --

  void skip_to_escape() {
    const char* p = s_.data() + idx_;
    const char* e = s_.data() + s_.size();
    while (p != e && !kStringStop[static_cast<unsigned char>(*p)]) ++p;
    idx_ = static_cast<size_t>(p - s_.data());
  }

  uint16_t decode_hex_escape() {
    // With fewer than four bytes left, the position moves to the end before the error is built.
    if (s_.size() - idx_ < 4) {
      idx_ = s_.size();
      throw error(Code::EofWhileParsingString);
    }
    int v = 0;
    bool bad = false;
    // All four bytes are read even when one is not hex, and idx_ moves past them, so the error's
    // position falls after the whole escape.
    for (int k = 0; k < 4; ++k) {
      int h = hex_digit_value(s_[idx_ + k]);
      if (h < 0) bad = true;
      v = v * 16 + (h < 0 ? 0 : h);
    }
    idx_ += 4;
    if (bad) throw error(Code::InvalidEscape);
    return static_cast<uint16_t>(v);
  }

  void parse_escape(std::string& out) {
    int ch = next_char();
    if (ch < 0) throw error(Code::EofWhileParsingString);
    switch (ch) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': parse_unicode_escape(out); break;
      default: throw error(Code::InvalidEscape);
    }
  }

  void parse_unicode_escape(std::string& out) {
    uint16_t n = decode_hex_escape();
    // A first unit in 0xDC00-0xDFFF is rejected; a unit outside 0xD800-0xDFFF is a code point on
    // its own.
    if (n >= 0xDC00 && n <= 0xDFFF) throw error(Code::LoneLeadingSurrogateInHexEscape);
    if (n < 0xD800 || n > 0xDBFF) {
      push_code_point(out, n);
      return;
    }
    uint16_t n1 = n;
    if (peek() < 0) throw error(Code::EofWhileParsingString);
    if (peek() != '\\') {
      eat();
      throw error(Code::UnexpectedEndOfHexEscape);
    }
    eat();
    if (peek() < 0) throw error(Code::EofWhileParsingString);
    if (peek() != 'u') {
      eat();
      throw error(Code::UnexpectedEndOfHexEscape);
    }
    eat();
    uint16_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(Code::LoneLeadingSurrogateInHexEscape);
    // Joins the pair: 0xD83D, 0xDE00 gives ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600.
    uint32_t cp = ((static_cast<uint32_t>(n1 - 0xD800) << 10) | static_cast<uint32_t>(n2 - 0xDC00)) + 0x10000;
    push_code_point(out, cp);
  }

  // After the opening quote was eaten. Reads into `out` (emptied first) in one pass: runs without
  // escapes are checked for UTF-8 where they stand and appended whole.
  void parse_str_into(std::string& out) {
    out.clear();
    // valid only records that some run failed the check; the error waits for the closing quote, so
    // its position is just past the string.
    bool valid = true;
    size_t start = idx_;
    for (;;) {
      skip_to_escape();
      if (idx_ == s_.size()) throw error(Code::EofWhileParsingString);
      char c = s_[idx_];
      // Each escape is decoded into out after the run before it; start then moves past the escape
      // so the next run begins there.
      if (c == '"' || c == '\\') {
        std::string_view run = s_.substr(start, idx_ - start);
        // A run cut inside a sequence is invalid on its own, as it is inside the whole string.
        if (valid && !text::is_valid_utf8(run)) valid = false;
        out.append(run);
        ++idx_;
        if (c == '"') {
          if (!valid) throw error(Code::InvalidUnicodeCodePoint);
          return;
        }
        parse_escape(out);
        start = idx_;
        continue;
      }
      // Only a control byte below 0x20 reaches here; it is eaten so the error's position is past
      // it.
      ++idx_;
      throw error(Code::ControlCharacterWhileParsingString);
    }
  }

  std::string parse_str() {
    std::string out;
    parse_str_into(out);
    return out;
  }

  // Checks a string's syntax as parse_str_into does, hex digits included, but builds nothing and
  // checks neither UTF-8 nor surrogate pairs.
  void ignore_str() {
    for (;;) {
      skip_to_escape();
      if (idx_ == s_.size()) throw error(Code::EofWhileParsingString);
      char c = s_[idx_];
      if (c == '"') {
        ++idx_;
        return;
      }
      if (c == '\\') {
        ++idx_;
        int ch = next_char();
        if (ch < 0) throw error(Code::EofWhileParsingString);
        switch (ch) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
          case 'u': decode_hex_escape(); break;
          default: throw error(Code::InvalidEscape);
        }
        continue;
      }
      ++idx_;  // the position is the control character's own, as when reading a string
      throw error(Code::ControlCharacterWhileParsingString);
    }
  }

  // -- invalid type with the offending value consumed --
  ReadError peek_invalid_type(std::string_view expected) {
    // err is replaced in every case that reaches fix. Scalars are consumed whole, so the error's
    // position follows them; containers lose only their bracket. A byte that starts no value is
    // left in place.
    ReadError err("");
    int c = peek();
    switch (c) {
      case 'n':
        eat();
        parse_ident("ull");
        err = invalid_type(Unexpected::null(), expected);
        break;
      case 't':
        eat();
        parse_ident("rue");
        err = invalid_type(Unexpected::boolean(true), expected);
        break;
      case 'f':
        eat();
        parse_ident("alse");
        err = invalid_type(Unexpected::boolean(false), expected);
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        err = invalid_type(unexpected_number(read_number_here()), expected);
        break;
      case '"':
        eat();
        err = invalid_type(Unexpected::string(parse_str()), expected);
        break;
      case '[':
        eat();  // the position is the bracket's own
        err = invalid_type(Unexpected::seq(), expected);
        break;
      case '{':
        eat();
        err = invalid_type(Unexpected::map(), expected);
        break;
      default:
        return peek_error(Code::ExpectedSomeValue);
    }
    fix(err);
    return err;
  }

  // Any ReadError leaving f without a position gets the position idx_ reached; this covers
  // conversion helpers that know no position.
  template <class F>
  auto with_fix(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (ReadError& e) {
      fix(e);
      throw;
    }
  }

  // At the end of input, the error points one past the end, clamped to the buffer size.
  int peek_value_start() {
    int c = parse_whitespace();
    if (c < 0) throw peek_error(Code::EofWhileParsingValue);
    return c;
  }

  // Starting from 128, the check fires on the 128th open container, so 127 levels nest. The error
  // is built while the bracket is still unread, so it points at the bracket itself.
  void enter() {
    if (--remaining_depth_ == 0) throw peek_error(Code::RecursionLimitExceeded);
  }
  void leave() { ++remaining_depth_; }

  // Also runs after a visitor that stopped early. A remaining ',' is then reported as a trailing
  // comma when ']' follows, and as trailing characters otherwise.
  void end_seq() {
    int c = parse_whitespace();
    if (c == ']') {
      eat();
      return;
    }
    if (c == ',') {
      eat();
      if (parse_whitespace() == ']') throw peek_error(Code::TrailingComma);
      throw peek_error(Code::TrailingCharacters);
    }
    if (c >= 0) throw peek_error(Code::TrailingCharacters);
    throw peek_error(Code::EofWhileParsingList);
  }

  // A ',' here means the visitor returned before the object ended.
  void end_map() {
    int c = parse_whitespace();
    if (c == '}') {
      eat();
      return;
    }
    if (c == ',') throw peek_error(Code::TrailingComma);
    if (c >= 0) throw peek_error(Code::TrailingCharacters);
    throw peek_error(Code::EofWhileParsingObject);
  }

  // Before each element of a container whose bracket was eaten: the element's first byte, or
  // `close` (not eaten) where the container ends.
  int element_start(bool first, char close, Code missing_comma, Code eof) {
    // For the first element, any byte other than close, a comma included, is returned for the
    // value reader to judge. Later elements need a comma, and a close right after a comma is a
    // trailing comma, as in "[1,]".
    int c = parse_whitespace();
    if (c == close) return c;
    if (c == ',' && !first) {
      eat();
      c = parse_whitespace();
    } else if (c >= 0) {
      if (!first) throw peek_error(missing_comma);
    } else {
      throw peek_error(eof);
    }
    if (c == close) throw peek_error(Code::TrailingComma);
    if (c < 0) throw peek_error(Code::EofWhileParsingValue);
    return c;
  }

  // The next key of an object, read into `key`; false where the object ends.
  bool next_key_into(bool first, std::string& key) {
    int c = element_start(first, '}', Code::ExpectedObjectCommaOrEnd, Code::EofWhileParsingObject);
    if (c == '}') return false;
    if (c != '"') throw peek_error(Code::KeyMustBeAString);
    eat();
    // Reading through parse_str_into reuses the buffer of key, which TextMapAccess and
    // parse_value_into pass in.
    parse_str_into(key);
    return true;
  }

  void parse_object_colon() {
    int c = parse_whitespace();
    if (c == ':') {
      eat();
      return;
    }
    if (c >= 0) throw peek_error(Code::ExpectedColon);
    throw peek_error(Code::EofWhileParsingObject);
  }

  // Runs `visit` over the container at its opening bracket (not eaten), then the end check; the
  // visitor's error wins over the end check's.
  template <class Access, class Visitor>
  void visit_here(const Visitor& visit, void (TextDe::*end)()) {
    // The visitor's error is held while leave runs, so the depth is restored either way. The end
    // check still runs, but its error is dropped so that the visitor's error is the one rethrown.
    enter();
    eat();
    std::exception_ptr failure;
    try {
      Access access(*this);
      visit(access);
    } catch (ReadError&) {
      failure = std::current_exception();
    }
    leave();
    if (failure) {
      try {
        (this->*end)();
      } catch (ReadError&) {
      }
      std::rethrow_exception(failure);
    }
    (this->*end)();
  }
  void visit_seq_here(const SeqVisitor& visit) { visit_here<TextSeqAccess>(visit, &TextDe::end_seq); }
  void visit_map_here(const MapVisitor& visit) { visit_here<TextMapAccess>(visit, &TextDe::end_map); }

  // -- De --

  bool read_bool() override {
    return with_fix([&] {
      int c = peek_value_start();
      if (c == 't') {
        eat();
        parse_ident("rue");
        return true;
      }
      if (c == 'f') {
        eat();
        parse_ident("alse");
        return false;
      }
      throw peek_invalid_type("a boolean");
    });
  }

  // Shared by the integer and float readers; expected names the wanted type in a wrong-type error.
  Number read_number(std::string_view expected) {
    int c = peek_value_start();
    if (c == '-' || is_digit(c)) return read_number_here();
    throw peek_invalid_type(expected);
  }

  uint64_t read_unsigned(std::string_view name, uint64_t max) override {
    // An error unsigned_from throws without a position gets the one just past the number.
    return with_fix([&] { return unsigned_from(read_number(name), name, max); });
  }

  int64_t read_signed(std::string_view name, int64_t min, int64_t max) override {
    return with_fix([&] { return signed_from(read_number(name), name, min, max); });
  }

  double read_f64() override {
    return with_fix([&] { return f64_from(read_number("f64")); });
  }

  std::string read_string(std::string_view expected) override {
    return with_fix([&] {
      int c = peek_value_start();
      if (c == '"') {
        eat();
        return parse_str();
      }
      throw peek_invalid_type(expected);
    });
  }

  void read_string_with(std::string_view expected, const std::function<void(std::string&&)>& convert) override {
    with_fix([&] {
      int c = peek_value_start();
      if (c != '"') throw peek_invalid_type(expected);
      eat();
      convert(parse_str());
    });
  }

  bool read_none() override {
    // Consumes only null. On any other byte, or at the end, it returns false with idx_ after the
    // whitespace, so the caller can read the value; an ill-formed literal starting with 'n' still
    // throws.
    if (parse_whitespace() == 'n') {
      eat();
      parse_ident("ull");
      return true;
    }
    return false;
  }

  void read_unit() override {
    with_fix([&] {
      int c = peek_value_start();
      if (c == 'n') {
        eat();
        parse_ident("ull");
        return;
      }
      throw peek_invalid_type("unit");
    });
  }

  Value read_any() override {
    Value out;
    parse_value_into(out);
    return out;
  }

  // Fills `out` (null on entry) where it stands: containers grow in place and every child is read
  // straight into its slot, so nothing is built twice or moved through temporaries. The checks and
  // error positions are the ones the record readers' array and object walks give.
  void parse_value_into(Value& out) {
    int c = peek_value_start();
    switch (c) {
      case 'n': eat(); parse_ident("ull"); return;
      case 't': eat(); parse_ident("rue"); out = true; return;
      case 'f': eat(); parse_ident("alse"); out = false; return;
      case '"':
        eat();
        // Switches out to an empty string first so the text is read straight into its buffer.
        out = Value::value_t::string;
        parse_str_into(out.get_ref<Value::string_t&>());
        return;
      case '[': {
        enter();
        eat();
        // Elements gather on one stack shared by all levels, so each array is allocated once at
        // its final size.
        const size_t base = elements_.size();
        // Each child is parsed into a local and then pushed. Nested arrays push above this array's
        // base and cut the stack back to their own base, so the range from base up holds exactly
        // this array's elements.
        for (bool first = true;; first = false) {
          if (element_start(first, ']', Code::ExpectedListCommaOrEnd, Code::EofWhileParsingList) == ']') break;
          Value element;
          parse_value_into(element);
          elements_.push_back(std::move(element));
        }
        out = Value::value_t::array;
        auto& arr = out.get_ref<Value::array_t&>();
        arr.reserve(elements_.size() - base);
        std::move(elements_.begin() + static_cast<std::ptrdiff_t>(base), elements_.end(), std::back_inserter(arr));
        elements_.resize(base);
        // The loop stopped at ']' without eating it; the eat below consumes it.
        leave();
        eat();
        return;
      }
      case '{': {
        enter();
        eat();
        out = Value::value_t::object;
        auto& obj = out.get_ref<Value::object_t&>();
        for (bool first = true;; first = false) {
          if (!next_key_into(first, key_)) break;
          parse_object_colon();
          // A repeated key keeps the last value.
          // Keys often come in order: the hint makes that case one comparison.
          size_t before = obj.size();
          auto slot = obj.try_emplace(obj.end(), key_);
          // try_emplace leaves an existing entry untouched, so it is reset to null, which
          // parse_value_into expects on entry; {"a":[1],"a":2} ends with "a" holding 2.
          if (obj.size() == before) slot->second = nullptr;
          parse_value_into(slot->second);
        }
        leave();
        eat();
        return;
      }
      default:
        if (c == '-' || is_digit(c)) {
          out = value_from(read_number_here());
          return;
        }
        throw peek_error(Code::ExpectedSomeValue);
    }
  }

  // Skipped values are held to the same nesting limit; an explicit stack keeps the walk flat.
  void skip() override {
    // Holds the opening byte of each container still open, innermost last.
    std::vector<char> enclosing;
    for (;;) {
      int c = parse_whitespace();
      if (c < 0) throw peek_error(Code::EofWhileParsingValue);
      bool opened = false;
      switch (c) {
        case 'n': eat(); parse_ident("ull"); break;
        case 't': eat(); parse_ident("rue"); break;
        case 'f': eat(); parse_ident("alse"); break;
        case '"': eat(); ignore_str(); break;
        case '[':
        case '{':
          // Only reads remaining_depth_: containers opened while skipping do not change it, so
          // with 128 left the stack stops at 127 entries, as enter would.
          if (static_cast<int>(enclosing.size()) + 1 >= remaining_depth_) throw peek_error(Code::RecursionLimitExceeded);
          eat();
          enclosing.push_back(static_cast<char>(c));
          opened = true;
          break;
        default:
          if (c == '-' || is_digit(c)) {
            read_number_here();
            break;
          }
          throw peek_error(Code::ExpectedSomeValue);
      }
      // After an opening bracket, see whether the container is empty; after a value, close
      // every container that ends here.
      bool need_value = false;
      if (opened) {
        int n = parse_whitespace();
        if (c == '[') {
          if (n == ']') {
            eat();
            enclosing.pop_back();
          } else {
            need_value = true;
          }
        } else {
          if (n == '}') {
            eat();
            enclosing.pop_back();
          } else {
            // An object's first key and colon are read here, and the loop goes on to read its
            // value.
            if (n == '"') {
              eat();
              ignore_str();
            } else if (n < 0) {
              throw peek_error(Code::EofWhileParsingObject);
            } else {
              throw peek_error(Code::KeyMustBeAString);
            }
            parse_object_colon();
            need_value = true;
          }
        }
      }
      if (need_value) continue;
      // Each pass either closes the innermost container and checks the next one out, or eats a
      // comma (for an object, also the next key and colon) and breaks to read the next value; an
      // empty stack means the skipped value is complete.
      for (;;) {
        if (enclosing.empty()) return;
        int n = parse_whitespace();
        if (enclosing.back() == '[') {
          // A ']' right after a comma is not caught here; the outer switch meets it and reports
          // ExpectedSomeValue.
          if (n == ',') {
            eat();
            break;
          }
          if (n == ']') {
            eat();
            enclosing.pop_back();
            continue;
          }
          if (n < 0) throw peek_error(Code::EofWhileParsingList);
          throw peek_error(Code::ExpectedListCommaOrEnd);
        }
        if (n == ',') {
          eat();
          int k = parse_whitespace();
          if (k == '"') {
            eat();
            ignore_str();
          } else if (k < 0) {
            throw peek_error(Code::EofWhileParsingValue);
          } else {
            throw peek_error(Code::KeyMustBeAString);
          }
          parse_object_colon();
          break;
        }
        if (n == '}') {
          eat();
          enclosing.pop_back();
          continue;
        }
        if (n < 0) throw peek_error(Code::EofWhileParsingObject);
        throw peek_error(Code::ExpectedObjectCommaOrEnd);
      }
    }
  }

  void read_seq(std::string_view expected, const SeqVisitor& visit) override {
    with_fix([&] {
      int c = peek_value_start();
      if (c != '[') throw peek_invalid_type(expected);
      visit_seq_here(visit);
    });
  }

  void read_map(std::string_view expected, const MapVisitor& visit) override {
    with_fix([&] {
      int c = peek_value_start();
      if (c != '{') throw peek_invalid_type(expected);
      visit_map_here(visit);
    });
  }

  void read_struct(std::string_view expected, const MapVisitor& on_map, const SeqVisitor& on_seq) override {
    with_fix([&] {
      int c = peek_value_start();
      if (c == '{') {
        visit_map_here(on_map);
      } else if (c == '[') {
        visit_seq_here(on_seq);
      } else {
        throw peek_invalid_type(expected);
      }
    });
  }

  // Accepts a bare string, or a one-entry object whose value is null, as in "A" or {"A":null}; the
  // name must equal one of variants.
  std::string read_unit_variant(std::span<const std::string_view> variants) override {
    auto pick = [&](std::string&& name) {
      for (auto v : variants) {
        if (v == name) return std::string(v);
      }
      throw unknown_variant(name, variants);
    };
    int c = parse_whitespace();
    if (c == '"') {
      return with_fix([&] {
        eat();
        return pick(parse_str());
      });
    }
    if (c == '{') {
      enter();
      eat();
      std::string name = with_fix([&] {
        int k = peek_value_start();
        if (k != '"') throw peek_invalid_type("variant identifier");
        eat();
        return pick(parse_str());
      });
      parse_object_colon();
      read_unit();
      leave();
      int e = parse_whitespace();
      if (e == '}') {
        eat();
        return name;
      }
      // These use error(), so the column is the offset of the byte found, one less than peek_error
      // would give.
      if (e >= 0) throw error(Code::ExpectedSomeValue);
      throw error(Code::EofWhileParsingObject);
    }
    if (c < 0) throw peek_error(Code::EofWhileParsingValue);
    throw peek_error(Code::ExpectedSomeValue);
  }

  // Trailing whitespace is allowed; anything else fails.
  void end() {
    if (parse_whitespace() >= 0) throw peek_error(Code::TrailingCharacters);
  }

 private:
  friend class TextSeqAccess;
  friend class TextMapAccess;
  std::string_view s_;
  size_t idx_ = 0;
  // Shared by values, records and skips, so the limit of 127 levels applies across all of them.
  int remaining_depth_ = 128;
  std::string key_;  // the object key being read, kept to reuse its buffer
  std::vector<Value> elements_;  // elements of the arrays being read, innermost last
};

De* TextSeqAccess::next() {
  int c = de_.element_start(first_, ']', Code::ExpectedListCommaOrEnd, Code::EofWhileParsingList);
  // After the first call every element needs a comma before it.
  first_ = false;
  return c == ']' ? nullptr : &de_;
}

bool TextMapAccess::next_key(std::string& key) {
  bool more = de_.next_key_into(first_, key);
  first_ = false;
  return more;
}

// Must run once after each true next_key, before the value is read from the returned reader; the
// next next_key expects a comma or '}', not a colon.
De& TextMapAccess::value() {
  de_.parse_object_colon();
  return de_;
}
}  // namespace

// Errors from read or from the end check leave as ReadError exceptions; nothing is caught here.
void read_text(std::string_view text, const std::function<void(De&)>& read) {
  TextDe de(text);
  read(de);
  de.end();
}

// ReadError becomes an error Result holding only its text; any other exception passes through.
Result<Value> parse(std::string_view text) {
  Value out;
  try {
    TextDe de(text);
    de.parse_value_into(out);
    de.end();
  } catch (const ReadError& e) {
    return err(e.text());
  }
  return out;
}

}  // namespace core::json
