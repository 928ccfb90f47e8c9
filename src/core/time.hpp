#pragma once
// Points in time as the records write them: RFC 3339 in UTC, with a fraction only where the time
// has one (3, 6 or 9 digits).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

struct DateTime {
  int64_t seconds = 0;   // since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;    // 0..999'999'999

  static DateTime now();
  static DateTime from_unix_seconds(int64_t s) { return {s, 0}; }
  int64_t unix_millis() const { return seconds * 1000 + nanos / 1'000'000; }
  auto operator<=>(const DateTime&) const = default;
};

enum class UtcSuffix {
  Z,        // "2024-01-02T03:04:05Z"
  Numeric,  // "2024-01-02T03:04:05+00:00"
};

std::string format_rfc3339(DateTime t, UtcSuffix suffix);
// Reads an RFC 3339 date-time with any offset and gives it in UTC. Errors are the date reader's
// texts ("input contains invalid characters", "premature end of input", "trailing input",
// "input is out of range", "no possible date and time matching input").
Result<DateTime> parse_rfc3339(std::string_view text);

}  // namespace core
