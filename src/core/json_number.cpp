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

std::string format_double(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace core::json
