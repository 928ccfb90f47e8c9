/*
 * Converts between DateTime, which is Unix seconds plus nanoseconds, and RFC 3339 text. Formatting
 * splits the seconds into whole days and a time of day with floor division, so times before 1970
 * work, and turns the days into a date with civil_from_days. Parsing reads the fields by hand,
 * checks ranges and month lengths only after the whole text is read, then converts with
 * days_from_civil and subtracts the offset to get UTC.
 */
#include "core/time.hpp"

#include <chrono>

namespace core {

namespace {

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the end of that year.
  y -= m <= 2;
  // An era is 400 years, which is 146097 days; subtracting 399 before dividing makes negative
  // years round down rather than toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: (153 * mp + 2) / 5 gives each month's start, for example
  // 0 for March (mp 0) and (1530 + 2) / 5 = 306 for January (mp 10).
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 134685 + 92 - 3 + 306 =
  // 135080, and 4 * 146097 + 135080 = 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // This is the inverse of days_from_civil: the days are shifted back to count from 0000-03-01 and
  // split into 400-year eras with floor division.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Subtracting leap days before dividing by 365 gives the year within the era; the correction
  // terms stand for leap days every 4 years, none every 100 and one every 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

void append_padded(std::string& out, int64_t v, int width) {
  // The sign goes before the zero padding and the width counts digits only, so -5 at width 4
  // becomes "-0005".
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

}  // namespace

DateTime DateTime::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Division truncates toward zero, so before 1970 the remainder is negative and is moved into
  // range. Example: ns = -1 gives s = 0 and rem = -1, which becomes s = -1 and rem = 999999999.
  int64_t s = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return {s, static_cast<uint32_t>(rem)};
}

std::string format_rfc3339(DateTime t, UtcSuffix suffix) {
  // The same floor correction applies to days: t.seconds = -1 becomes day -1 at 23:59:59.
  int64_t days = t.seconds / 86400;
  int64_t secs = t.seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string out;
  // Years above 9999 get a leading '+', so year 10000 prints as "+10000"; negative years get their
  // '-' from append_padded.
  if (y > 9999) out += '+';
  append_padded(out, y, 4);
  out += '-';
  append_padded(out, m, 2);
  out += '-';
  append_padded(out, d, 2);
  out += 'T';
  append_padded(out, secs / 3600, 2);
  out += ':';
  append_padded(out, secs / 60 % 60, 2);
  out += ':';
  append_padded(out, secs % 60, 2);
  // The shortest of 3, 6 or 9 digits that shows the nanoseconds exactly is used. Examples:
  // 500000000 gives ".500", 1500000 gives ".001500", and 1500 gives ".000001500".
  if (t.nanos != 0) {
    out += '.';
    if (t.nanos % 1'000'000 == 0) {
      append_padded(out, t.nanos / 1'000'000, 3);
    } else if (t.nanos % 1'000 == 0) {
      append_padded(out, t.nanos / 1'000, 6);
    } else {
      append_padded(out, t.nanos, 9);
    }
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

Result<DateTime> parse_rfc3339(std::string_view s) {
  static const char* const kInvalid = "input contains invalid characters";
  static const char* const kShort = "premature end of input";
  static const char* const kLong = "trailing input";
  static const char* const kRange = "input is out of range";
  static const char* const kImpossible = "no possible date and time matching input";

  size_t i = 0;
  // Reads exactly `n` digits.
  auto digits = [&](int n, int64_t& v) -> const char* {
    v = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size()) return kShort;
      char c = s[i];
      if (c < '0' || c > '9') return kInvalid;
      v = v * 10 + (c - '0');
      ++i;
    }
    return nullptr;
  };
  auto literal = [&](char want) -> const char* {
    if (i >= s.size()) return kShort;
    if (s[i] != want) return kInvalid;
    ++i;
    return nullptr;
  };

  int64_t year, month, day, hour, minute, second;
  const char* e = nullptr;
  if ((e = digits(4, year)) || (e = literal('-')) || (e = digits(2, month)) || (e = literal('-')) ||
      (e = digits(2, day))) {
    return err(e);
  }
  if (i >= s.size()) return err(kShort);
  // The separator between date and time may be 'T', 't' or a space.
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return err(kInvalid);
  ++i;
  if ((e = digits(2, hour)) || (e = literal(':')) || (e = digits(2, minute)) || (e = literal(':')) ||
      (e = digits(2, second))) {
    return err(e);
  }
  uint32_t nanos = 0;
  // A fraction may have any number of digits. Digits after the ninth are read and dropped, and a
  // shorter fraction is scaled up, so ".5" gives 500000000 nanoseconds.
  if (i < s.size() && s[i] == '.') {
    ++i;
    int count = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(s[i] - '0');
      ++count;
      ++i;
    }
    // A dot with no digit after it is an error: premature end if the text ends there, invalid
    // characters otherwise.
    if (count == 0) return err(i >= s.size() ? kShort : kInvalid);
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  if (i >= s.size()) return err(kShort);
  int64_t offset = 0;
  char c = s[i];
  if (c == 'Z' || c == 'z') {
    ++i;
  } else if (c == '+' || c == '-') {
    ++i;
    int64_t oh, om;
    if ((e = digits(2, oh))) return err(e);
    // The colon inside the offset is optional, so "+0530" and "+05:30" are both accepted.
    if (i < s.size() && s[i] == ':') ++i;
    if ((e = digits(2, om))) return err(e);
    if (oh > 23 || om > 59) return err(kRange);
    // The offset is stored in seconds, negative for '-'. For "-05:00" it is -18000, and
    // subtracting it below adds five hours to reach UTC.
    offset = (oh * 60 + om) * 60 * (c == '-' ? -1 : 1);
  } else {
    return err(kInvalid);
  }
  if (i != s.size()) return err(kLong);

  // Ranges are checked only after the whole text is scanned, so a syntax error is reported before
  // a range error. A second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return err(kRange);
  }
  // days_in_month uses the leap-year rule, so 2023-02-29 fails with kImpossible while 2024-02-29
  // passes.
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return err(kImpossible);

  int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return DateTime{secs, nanos};
}

}  // namespace core
