#pragma once
// How many rows a write would change, without running it: a simple UPDATE or DELETE becomes a
// SELECT COUNT(*) over the same table and condition; anything else gets a short note instead.
#include <string>
#include <string_view>
#include <vector>

#include "database/gate.hpp"

namespace database {

inline constexpr std::string_view kNoEstimate = "影响行数无法预估";
inline constexpr std::string_view kInsertsNotEstimated = "新增行数不预估";

struct WriteCountPlan {
  bool is_note = true;
  std::string text;  // the count query, or the note
};

// Never fails: every failure is the note kNoEstimate.
WriteCountPlan build_write_count_query(DatabaseEngine engine, std::string_view sql);

// True when the (lower-cased) words hold a clause the count query could not carry over.
bool has_unestimable_clause(const std::vector<std::string>& words);

}  // namespace database
