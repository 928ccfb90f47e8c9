/*
 * Turns float and double values into positional number text, copies a query budget's truncation
 * and byte count into the result, and takes the first text or number cell of each row as a
 * listing's names.
 */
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
  // With chars_format::fixed and no precision, to_chars writes the shortest digits that read back
  // to the same value, so 0.1 gives "0.1" and 1e21 gives a 1 followed by 21 zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string format_real(double v) { return positional(v); }
std::string format_real(float v) { return positional(v); }

}  // namespace database

namespace database {

void finish_result(records::QueryResult& result, const records::ResultBudget& budget) {
  result.truncation = budget.truncation();
  result.returned_bytes = budget.returned_bytes();
}

std::vector<std::string> listed_names(const records::QueryResult& result) {
  std::vector<std::string> names;
  for (const auto& row : result.rows) {
    if (!row.empty() && (row[0].kind == records::CellKind::Text || row[0].kind == records::CellKind::Number)) {
      names.push_back(row[0].value);
    }
  }
  return names;
}

}  // namespace database
