#pragma once
// What the readers and the writer of core/json share and nobody else uses.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace core::json::detail {

struct Number {
  enum Kind { U64, I64, F64 } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  bool minus_zero = false;  // the integer literal -0: a float for free values, 0 for integer fields
};

Unexpected unexpected_number(const Number& n);
uint64_t unsigned_from(const Number& n, std::string_view name, uint64_t max);
int64_t signed_from(const Number& n, std::string_view name, int64_t min, int64_t max);
double f64_from(const Number& n);
Value value_from(const Number& n);
// Whether a number text whose conversion left the double range is too large (not too small).
bool overflows_double_range(std::string_view t);
// Longest text write_double gives ("-2.2250738585072014e-308" and the like), with room to spare.
inline constexpr size_t kMaxDoubleText = 40;
// Lays out `n` significant digits standing for digits * 10^(point - n) in format_double's decimal
// forms and answers the end, or nullptr where format_double writes an exponent.
char* put_decimal(char* out, const char* d, int n, int point);
// Writes what format_double gives at `out`; answers the end.
char* write_double(char* out, double v);
// Appends what format_double gives.
void append_double(std::string& out, double v);

}  // namespace core::json::detail
