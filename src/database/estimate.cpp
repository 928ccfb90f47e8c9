/*
 * Turns one UPDATE or DELETE statement into a SELECT COUNT(*) over the same table and WHERE
 * condition, or into a note that says why no estimate is given. Positions come from the masked
 * copy of the statement, and the condition is cut from the original statement at the same offset.
 */
#include "database/estimate.hpp"

#include <algorithm>
#include <array>

namespace database {

namespace {

// The bool is true when the text is a note to show, not SQL to run.
WriteCountPlan note(std::string_view text) { return {true, std::string(text)}; }
WriteCountPlan query(std::string text) { return {false, std::move(text)}; }

bool has_paren(std::string_view masked, size_t from, size_t to) {
  return masked.substr(from, to - from).find('(') != std::string_view::npos;
}

}  // namespace

bool has_unestimable_clause(const std::vector<std::string>& words) {
  static constexpr std::array<std::string_view, 6> clauses{"on", "join", "limit", "order", "union", "using"};
  // The match is exact and case-sensitive against these lower-case words.
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return std::find(clauses.begin(), clauses.end(), w) != clauses.end();
  });
}

WriteCountPlan build_write_count_query(DatabaseEngine engine, std::string_view sql) {
  auto c = classify_statement(engine, sql);
  if (!c || c->kind != records::StatementKind::Write || !c->operation) return note(kNoEstimate);
  const std::string& op = *c->operation;
  if (op == "insert" || op == "replace") return note(kInsertsNotEstimated);
  if (op != "update" && op != "delete") return note(kNoEstimate);

  auto checked = check_single_statement(sql);
  if (!checked) return note(kNoEstimate);
  auto head = statement_head(*checked);
  if (!head || !head->table) return note(kNoEstimate);
  const std::string& masked = checked->masked;
  const std::string& table = *head->table;

  size_t start;
  if (op == "update") {
    // An UPDATE needs SET right after the table, and scanning starts past SET. A DELETE needs FROM
    // right after the keyword, and scanning starts after the table.
    auto word = read_word(masked, skip_whitespace(masked, head->table_end));
    if (!word || ascii_lower(word->first) != "set") return note(kNoEstimate);
    start = word->second;
  } else {
    auto word = read_word(masked, skip_whitespace(masked, head->keyword_end));
    if (!word || ascii_lower(word->first) != "from") return note(kNoEstimate);
    start = head->table_end;
  }

  auto words = top_level_words(masked, start);
  if (has_unestimable_clause(words)) return note(kNoEstimate);
  if (auto where_end = find_top_level_where(masked, start)) {
    // Any parenthesis before WHERE, whether in the SET list or after the DELETE table, means no
    // estimate.
    if (has_paren(masked, start, *where_end)) return note(kNoEstimate);
    std::string_view condition = trim_white_space(std::string_view(checked->statement).substr(*where_end));
    // For example, UPDATE t SET a = 1 WHERE id = 5 gives SELECT COUNT(*) FROM t WHERE id = 5.
    return query("SELECT COUNT(*) FROM " + table + " WHERE " + std::string(condition));
  }
  if (op == "update") {
    // Without a WHERE, an UPDATE counts the whole table only when it has a parenthesis-free SET
    // list, and a DELETE only when nothing follows the table.
    if (words.empty() || has_paren(masked, start, masked.size())) return note(kNoEstimate);
  } else if (!words.empty()) {
    return note(kNoEstimate);
  }
  return query("SELECT COUNT(*) FROM " + table);
}

}  // namespace database
