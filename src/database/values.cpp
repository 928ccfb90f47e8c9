#include "database/values.hpp"

#include <charconv>
#include <cmath>

namespace database {

namespace {

template <class F>
std::string positional(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round trip in fixed notation; a double's fixed form needs at most ~1100 characters.
  char buf[1200];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string format_real(double v) { return positional(v); }
std::string format_real(float v) { return positional(v); }

}  // namespace database
