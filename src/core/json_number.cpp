// Numbers: how a number read from text or from a value meets the type asked for, and the
// shortest text of a double.
#include <charconv>
#include <cmath>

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
  if (n.minus_zero) return 0;
  switch (n.kind) {
    case Number::U64:
      if (n.u > max) throw invalid_value(Unexpected::unsigned_int(n.u), name);
      return n.u;
    case Number::I64:
      throw invalid_value(Unexpected::signed_int(n.i), name);
    default:
      throw invalid_type(Unexpected::floating(n.f), name);
  }
}

int64_t signed_from(const Number& n, std::string_view name, int64_t min, int64_t max) {
  if (n.minus_zero) return 0;
  switch (n.kind) {
    case Number::U64:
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
  if (first < 0) return false;
  int64_t exp = 0;
  if (i < t.size()) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exp < 1000000000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return (int_len - 1 - first) + exp > 0;
}

}  // namespace detail

namespace detail {

// The shortest digits come from to_chars; they are laid out in place, without building strings.
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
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
  std::from_chars(q + (q[1] == '+' ? 2 : 1), r.ptr, exp10);
  int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  int k = kk - length;
  auto append_exponent = [&](int e) {
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, e);
    out += 'e';
    out.append(eb, er.ptr);
  };
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<size_t>(length));
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, static_cast<size_t>(length));
  } else if (length == 1) {
    out += digits[0];
    append_exponent(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out.append(digits + 1, static_cast<size_t>(length - 1));
    append_exponent(kk - 1);
  }
}

}  // namespace detail

std::string format_double(double v) {
  std::string out;
  detail::append_double(out, v);
  return out;
}

}  // namespace core::json
