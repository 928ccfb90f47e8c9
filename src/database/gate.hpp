#pragma once
// The one gate every statement of the database tool passes, whatever the engine: a length limit,
// string literals and comments blanked in a working copy, exactly one statement, and a class from
// the leading keyword (read, write that needs confirming, or refused). Pure text work.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "records/database.hpp"

namespace database {

enum class DatabaseEngine { Mysql, Postgres, Sqlite };

// "mysql", "postgres" or "sqlite", exactly; anything else is none.
std::optional<DatabaseEngine> engine_from_name(std::string_view name);

inline constexpr size_t kMaxStatementBytes = 100'000;

struct CheckedSql {
  // `statement` with every literal and comment replaced by spaces, byte for byte: offsets mean
  // the same place in both texts.
  std::string masked;
  std::string statement;  // trimmed, as written
  // One per string literal: the opening quote's offset and the offset just past its close.
  std::vector<std::pair<size_t, size_t>> literal_spans;
};

struct StatementHead {
  std::string keyword;               // ASCII-lower-cased
  std::optional<std::string> table;  // insert/replace/update/delete target, as written
  size_t keyword_end = 0;
  size_t table_end = 0;              // keyword_end when there is no table
};

core::Result<CheckedSql> check_single_statement(std::string_view sql);
std::optional<StatementHead> statement_head(const CheckedSql& checked);
core::Result<records::StatementClassification> classify_statement(DatabaseEngine engine, std::string_view sql);
// Every query path calls this before it opens or connects anything.
core::Result<records::StatementClassification> require_confirmation(DatabaseEngine engine, std::string_view sql,
                                                                    bool confirmed);

// Scanning helpers over a (masked) text and byte offsets into it.
bool is_white_space(char32_t c);
bool is_word_char(char32_t c);
size_t skip_whitespace(std::string_view text, size_t from);
std::optional<size_t> skip_parenthesized(std::string_view text, size_t at);
std::optional<std::pair<std::string, size_t>> read_word(std::string_view text, size_t at);
std::vector<std::string> top_level_words(std::string_view text, size_t from);
std::optional<size_t> find_top_level_where(std::string_view text, size_t from);
std::string ascii_lower(std::string_view s);
// `s` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view s);

}  // namespace database
