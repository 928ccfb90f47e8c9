// Numbers: how a number read from text or from a value meets the type asked for, and the
// shortest text of a double.
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_internal.hpp"

namespace core::json {
namespace detail {

Unexpected unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::U64: return Unexpected::unsigned_int(n.u);
    case Number::I64: return Unexpected::signed_int(n.i);
    default: return Unexpected::floating(n.f);
  }
}

uint64_t unsigned_from(const Number& n, std::string_view name, uint64_t max) {
  // The literal -0 counts as zero for any integer field, before its kind is looked at.
  if (n.minus_zero) return 0;
  switch (n.kind) {
    case Number::U64:
      if (n.u > max) throw invalid_value(Unexpected::unsigned_int(n.u), name);
      return n.u;
    case Number::I64:
      // Every I64 is refused as an invalid value, so the error names the number itself. A float is
      // refused as the wrong type.
      throw invalid_value(Unexpected::signed_int(n.i), name);
    default:
      throw invalid_type(Unexpected::floating(n.f), name);
  }
}

int64_t signed_from(const Number& n, std::string_view name, int64_t min, int64_t max) {
  if (n.minus_zero) return 0;
  switch (n.kind) {
    case Number::U64:
      // Comparing as unsigned keeps a value above the int64 range from wrapping to a negative
      // number that would pass.
      if (n.u > static_cast<uint64_t>(max)) throw invalid_value(Unexpected::unsigned_int(n.u), name);
      return static_cast<int64_t>(n.u);
    case Number::I64:
      if (n.i < min || n.i > max) throw invalid_value(Unexpected::signed_int(n.i), name);
      return n.i;
    default:
      throw invalid_type(Unexpected::floating(n.f), name);
  }
}

double f64_from(const Number& n) {
  switch (n.kind) {
    case Number::U64: return static_cast<double>(n.u);
    case Number::I64: return static_cast<double>(n.i);
    default: return n.f;
  }
}

Value value_from(const Number& n) {
  switch (n.kind) {
    case Number::U64: return Value(n.u);
    case Number::I64: return Value(n.i);
    default: return Value(n.f);
  }
}

// Works out the decimal exponent of the first non-zero digit: its place among the integer digits
// plus the written exponent. For "1e400" that is 0 + 400, so too large. For "0.001e-400" it is (1
// - 1 - 3) - 400 = -403, so too small. The text must not be empty.
bool overflows_double_range(std::string_view t) {
  size_t i = t.front() == '-' ? 1 : 0;
  int64_t int_len = 0, idx = 0, first = -1;
  bool after_point = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) ++int_len;
    if (first < 0 && t[i] != '0') first = idx;
    ++idx;
  }
  // When all digits are zero the value is zero, which is never too large.
  if (first < 0) return false;
  int64_t exp = 0;
  if (i < t.size()) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // The exponent stops growing near 10^9 so that a long exponent cannot overflow; such an
      // exponent is already far outside the double range.
      if (exp < 1000000000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return (int_len - 1 - first) + exp > 0;
}

}  // namespace detail

namespace detail {

char* put_decimal(char* out, const char* d, int n, int point) {
  // With the digits 15, point 3 gives "150.0", point 1 gives "1.5" and point -2 gives "0.0015".
  // Point 17 or point -5 falls through to the exponent form.
  const int zeros = point - n;
  if (zeros >= 0 && point <= 16) {
    std::memcpy(out, d, n);
    std::memset(out + n, '0', zeros);
    out += n + zeros;
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  if (point > 0 && point <= 16) {
    std::memcpy(out, d, point);
    out[point] = '.';
    std::memcpy(out + point + 1, d + point, n - point);
    return out + n + 1;
  }
  if (point > -5 && point <= 0) {
    std::memcpy(out, "0.", 2);
    std::memset(out + 2, '0', -point);
    std::memcpy(out + 2 - point, d, n);
    return out + 2 - point + n;
  }
  return nullptr;
}

// The shortest digits come from to_chars; they are laid out in place, without building strings.
char* write_double(char* out, double v) {
  auto put = [&](std::string_view t) {
    std::memcpy(out, t.data(), t.size());
    out += t.size();
  };
  if (!std::isfinite(v)) {
    put("null");
    return out;
  }
  // Zero is written directly, keeping the sign of -0.0.
  if (v == 0) {
    put(std::signbit(v) ? "-0.0" : "0.0");
    return out;
  }
  char buf[64];
  // The scientific form gives the shortest digits that read back, at most 17, as "d.ddde±xx", so
  // 1.5e-7 comes out as 1.5e-07.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  // "d.ddde±x": the significant digits without the point, and the exponent.
  char digits[24];
  int length = 0;
  const char* q = p;
  for (; *q != 'e'; ++q) {
    if (*q != '.') digits[length++] = *q;
  }
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is skipped, while a '-' is kept and parsed.
  std::from_chars(q + (q[1] == '+' ? 2 : 1), r.ptr, exp10);
  int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  // For 1.5e-7 the digits are 15, exp10 is -7 and kk is -6. put_decimal refuses that, so the text
  // becomes 1.5e-7. 1e100 likewise becomes 1e100, with no point.
  if (char* end = put_decimal(out, digits, length, kk)) return end;
  *out++ = digits[0];
  if (length > 1) {
    *out++ = '.';
    put(std::string_view(digits + 1, static_cast<size_t>(length - 1)));
  }
  *out++ = 'e';
  // The exponent is written without a plus sign or leading zeros.
  out = std::to_chars(out, out + 8, kk - 1).ptr;
  return out;
}

void append_double(std::string& out, double v) {
  // kMaxDoubleText bounds what write_double can put here.
  char buf[kMaxDoubleText];
  out.append(buf, write_double(buf, v));
}

}  // namespace detail

std::string format_double(double v) {
  std::string out;
  detail::append_double(out, v);
  return out;
}

}  // namespace core::json
