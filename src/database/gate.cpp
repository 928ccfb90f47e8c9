/*
 * Decides whether one SQL text may run and how. check_single_statement trims the text, applies the
 * length limit and builds the masked copy, and every later scan reads that copy, so quotes,
 * comments and semicolons inside them never count as syntax. statement_head takes the leading
 * keyword from the masked copy, looking past WITH clauses, and reads the target table of an
 * insert, replace, update or delete. classify_statement compares that keyword with the engine's
 * read and write lists, and require_confirmation turns the result into pass, need-confirmation or
 * refusal.
 */
#include "database/gate.hpp"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include "core/text.hpp"

namespace database {

namespace {

// The character at `i` and its byte length; a byte that starts no valid sequence stands alone.
char32_t char_at(std::string_view text, size_t i, size_t& len) {
  // decode_utf8 reports zero bytes for an invalid sequence; that byte then counts as one U+FFFD,
  // so every scan loop still advances at least one byte and the bad byte is neither white space
  // nor a word character.
  char32_t cp = 0;
  len = core::text::decode_utf8(text.substr(i), cp);
  if (len == 0) {
    len = 1;
    return 0xFFFD;
  }
  return cp;
}

bool white_at(std::string_view text, size_t i, size_t& len) { return is_white_space(char_at(text, i, len)); }

void blank(std::string& out, size_t bytes) { out.append(bytes, ' '); }

struct EngineRules {
  std::array<std::string_view, 5> reads;
  std::array<std::string_view, 4> writes;
  std::string_view refusal;
};

// One static table per engine, built on first use. No read list holds WITH: a WITH statement is
// judged by the keyword its CTEs lead to.
const EngineRules& rules(DatabaseEngine engine) {
  static const EngineRules mysql{
      {"select", "describe", "desc", "show", "explain"},
      {"insert", "update", "delete", "replace"},
      "为保护数据库，MySQL 工具目前只允许读取（SELECT、WITH、DESCRIBE、SHOW、EXPLAIN）和增删改数据（INSERT、UPDATE、"
      "DELETE、REPLACE）"};
  static const EngineRules postgres{
      {"select", "show", "table", "explain", ""},
      {"insert", "update", "delete", ""},
      "为保护数据库，PostgreSQL 工具目前只允许读取（SELECT、WITH、SHOW、TABLE、EXPLAIN）和增删改数据（INSERT、UPDATE、"
      "DELETE）"};
  static const EngineRules sqlite{
      {"select", "pragma", "explain", "", ""},
      {"insert", "update", "delete", "replace"},
      "为保护本地数据，数据库工具目前只允许读取（SELECT、WITH、PRAGMA、EXPLAIN）和增删改数据（INSERT、UPDATE、"
      "DELETE、REPLACE）"};
  switch (engine) {
    case DatabaseEngine::Mysql: return mysql;
    case DatabaseEngine::Postgres: return postgres;
    case DatabaseEngine::Sqlite: return sqlite;
  }
  return sqlite;
}

// An empty word never matches, so the empty entries that pad the PostgreSQL and SQLite arrays
// never make anything a read or a write.
template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return !word.empty() && std::find(list.begin(), list.end(), word) != list.end();
}

// The end of a quoted literal that opens at `at` (just past its closing quote, or the text's end).
size_t literal_end(std::string_view text, size_t at) {
  // Backticks quote identifiers with no backslash escapes; in single and double quotes a backslash
  // skips the next byte. In all three a doubled quote stays inside: for 'it''s' the pair is
  // stepped over and the result is just past the final quote. An unterminated literal runs to the
  // text's end.
  char quote = text[at];
  bool escapes = quote != '`';
  size_t i = at + 1;
  while (i < text.size()) {
    char c = text[i];
    if (escapes && c == '\\') {
      i += 2;
      continue;
    }
    if (c == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return text.size();
}

size_t line_end(std::string_view text, size_t from) {
  size_t nl = text.find('\n', from);
  return nl == std::string_view::npos ? text.size() : nl;
}

// Reads the target after the keyword, skipping that keyword's modifier words case-insensitively. A
// quoted name comes back with its quotes, from the original statement; a bare name comes back as
// written. table_end is set just past the name. The result is none when no word follows.
std::optional<std::string> table_after(const CheckedSql& checked, std::string_view keyword, size_t from,
                                       size_t& table_end) {
  static constexpr std::array<std::string_view, 6> insert_skips{"into", "ignore", "low_priority", "delayed", "or",
                                                                "replace"};
  static constexpr std::array<std::string_view, 6> update_skips{"or", "abort", "fail", "ignore", "replace", "rollback"};
  static constexpr std::array<std::string_view, 1> delete_skips{"from"};
  auto skipped = [&](std::string_view w) {
    if (keyword == "insert" || keyword == "replace") return listed(insert_skips, w);
    if (keyword == "update") return listed(update_skips, w);
    return listed(delete_skips, w);
  };
  const std::string& masked = checked.masked;
  size_t pos = from;
  while (true) {
    // White space, but a literal's opening is the table itself.
    while (pos < masked.size()) {
      // The masked copy has spaces where a literal was, so literal starts are checked before white
      // space is skipped; otherwise a quoted table name would be passed over as blanks.
      auto span = std::find_if(checked.literal_spans.begin(), checked.literal_spans.end(),
                               [&](const auto& s) { return s.first == pos; });
      if (span != checked.literal_spans.end()) {
        table_end = span->second;
        return checked.statement.substr(span->first, span->second - span->first);
      }
      size_t len;
      if (!white_at(masked, pos, len)) break;
      pos += len;
    }
    auto word = read_word(masked, pos);
    if (!word) return std::nullopt;
    // Example: INSERT IGNORE INTO t skips IGNORE and INTO and returns t.
    if (skipped(ascii_lower(word->first))) {
      pos = word->second;
      continue;
    }
    table_end = word->second;
    return checked.statement.substr(pos, word->second - pos);
  }
}

// The main keyword of a WITH statement, from just past WITH.
std::optional<std::pair<std::string, size_t>> with_main_keyword(std::string_view masked, size_t pos) {
  // Each pass handles one CTE. Words before AS, such as RECURSIVE or the CTE name, and any
  // parenthesised column list are passed over. The body after AS is skipped, and a comma starts
  // the next CTE. Otherwise the word after the last body is returned. Example: WITH a AS (…), b AS
  // (…) UPDATE t yields update. Unbalanced parentheses, or a non-word where a word is needed, give
  // none.
  while (true) {
    pos = skip_whitespace(masked, pos);
    if (pos < masked.size() && masked[pos] == '(') {
      auto past = skip_parenthesized(masked, pos);
      if (!past) return std::nullopt;
      pos = *past;
      continue;
    }
    auto word = read_word(masked, pos);
    if (!word) return std::nullopt;
    pos = word->second;
    if (ascii_lower(word->first) != "as") continue;
    pos = skip_whitespace(masked, pos);
    if (pos >= masked.size() || masked[pos] != '(') continue;
    auto past = skip_parenthesized(masked, pos);
    if (!past) return std::nullopt;
    pos = skip_whitespace(masked, *past);
    if (pos < masked.size() && masked[pos] == ',') {
      ++pos;
      continue;
    }
    return read_word(masked, pos);
  }
}

records::StatementClassification refused(DatabaseEngine engine) {
  records::StatementClassification c;
  c.kind = records::StatementKind::Refused;
  c.reason = std::string(rules(engine).refusal);
  return c;
}

}  // namespace

std::optional<DatabaseEngine> engine_from_name(std::string_view name) {
  if (name == "mysql") return DatabaseEngine::Mysql;
  if (name == "postgres") return DatabaseEngine::Postgres;
  if (name == "sqlite") return DatabaseEngine::Sqlite;
  return std::nullopt;
}

bool is_white_space(char32_t c) { return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_word_char(char32_t c) {
  if (c == '_') return true;
  if (c > 0x10FFFF) return false;
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  size_t start = skip_whitespace(s, 0);
  size_t end = s.size();
  // Walk backwards to the start of each character and test it.
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    size_t len;
    char32_t c = char_at(s, begin, len);
    if (begin + len != end) {
      // Not one whole character ending here: a stray byte, never white space.
      break;
    }
    if (!is_white_space(c)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

size_t skip_whitespace(std::string_view text, size_t from) {
  size_t pos = from;
  size_t len;
  while (pos < text.size() && white_at(text, pos, len)) pos += len;
  return std::min(pos, text.size());
}

// Expects an opening parenthesis at `at` and returns the offset just past its matching close,
// counting nesting. Example: for (a(b))c from 0 it returns 6. A close with nothing open, or text
// that ends while a parenthesis is open, gives none.
std::optional<size_t> skip_parenthesized(std::string_view text, size_t at) {
  size_t depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, size_t>> read_word(std::string_view text, size_t at) {
  size_t pos = at;
  size_t len;
  while (pos < text.size() && is_word_char(char_at(text, pos, len))) pos += len;
  if (pos == at) return std::nullopt;
  return std::pair{std::string(text.substr(at, pos - at)), pos};
}

namespace {

// Walks the top level from `from`; `visit` sees each word and returns true to stop there.
template <class Visit>
void walk_top_level(std::string_view text, size_t from, Visit visit) {
  // Parenthesised groups are skipped whole, so words inside subqueries or value lists are never
  // visited, and an unbalanced group ends the walk. Any other non-word character is stepped over
  // one character at a time.
  size_t pos = from;
  while (true) {
    pos = skip_whitespace(text, pos);
    if (pos >= text.size()) return;
    if (text[pos] == '(') {
      auto past = skip_parenthesized(text, pos);
      if (!past) return;
      pos = *past;
      continue;
    }
    if (auto word = read_word(text, pos)) {
      if (visit(word->first, word->second)) return;
      pos = word->second;
      continue;
    }
    size_t len;
    char_at(text, pos, len);
    pos += len;
  }
}

}  // namespace

std::vector<std::string> top_level_words(std::string_view text, size_t from) {
  std::vector<std::string> words;
  walk_top_level(text, from, [&](const std::string& w, size_t) {
    words.push_back(ascii_lower(w));
    return false;
  });
  return words;
}

std::optional<size_t> find_top_level_where(std::string_view text, size_t from) {
  std::optional<size_t> found;
  walk_top_level(text, from, [&](const std::string& w, size_t end) {
    if (ascii_lower(w) != "where") return false;
    found = end;
    return true;
  });
  return found;
}

// The length limit applies to the trimmed text. Each branch below appends exactly as many bytes as
// it consumes, which keeps masked and statement the same length.
core::Result<CheckedSql> check_single_statement(std::string_view sql) {
  std::string_view text = trim_white_space(sql);
  if (text.size() > kMaxStatementBytes) return core::err("查询语句过长");

  CheckedSql out;
  out.statement = std::string(text);
  std::string& masked = out.masked;
  masked.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t end = literal_end(text, i);
      out.literal_spans.emplace_back(i, end);
      blank(masked, end - i);
      i = end;
    } else if (c == '#') {
      size_t end = line_end(text, i);
      blank(masked, end - i);
      i = end;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-' &&
               (i + 2 == text.size() || [&] {
                 size_t len;
                 return white_at(text, i + 2, len);
               }())) {
      // A double dash starts a comment only when white space or the text's end follows it, so 5--3
      // stays arithmetic.
      size_t end = line_end(text, i);
      blank(masked, end - i);
      i = end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t close = text.find("*/", i + 2);
      size_t end = close == std::string_view::npos ? text.size() : close + 2;
      if (i + 2 < text.size() && text[i + 2] == '!') {
        // An executable comment: its content is statement text.
        size_t content = i + 3;
        while (content < text.size() && content < end && text[content] >= '0' && text[content] <= '9') ++content;
        size_t content_end = close == std::string_view::npos ? text.size() : std::max(close, content);
        blank(masked, content - i);
        masked.append(text.substr(content, content_end - content));
        blank(masked, end - content_end);
      } else {
        blank(masked, end - i);
      }
      i = end;
    } else {
      masked += c;
      ++i;
    }
  }

  // Statements are counted by splitting the masked copy at semicolons, and pieces that are only
  // white space are not counted. Example: "SELECT 1;" gives 1 piece, "SELECT 1; SELECT 2" gives 2
  // and is refused, and ";" alone gives 0.
  size_t pieces = 0;
  size_t start = 0;
  while (true) {
    size_t semi = masked.find(';', start);
    std::string_view piece = std::string_view(masked).substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (!trim_white_space(piece).empty()) ++pieces;
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  if (pieces == 0) return core::err("没有可执行的语句");
  if (pieces > 1) return core::err("为保护数据库，一次只能执行一条语句");
  return out;
}

// None when the masked text does not begin with a word, or when a WITH clause cannot be followed
// to its main keyword. Only insert, replace, update and delete look for a table.
std::optional<StatementHead> statement_head(const CheckedSql& checked) {
  const std::string& masked = checked.masked;
  auto first = read_word(masked, skip_whitespace(masked, 0));
  if (!first) return std::nullopt;
  if (ascii_lower(first->first) == "with") {
    first = with_main_keyword(masked, first->second);
    if (!first) return std::nullopt;
  }
  StatementHead head;
  head.keyword = ascii_lower(first->first);
  head.keyword_end = first->second;
  head.table_end = head.keyword_end;
  if (head.keyword == "insert" || head.keyword == "replace" || head.keyword == "update" || head.keyword == "delete") {
    head.table = table_after(checked, head.keyword, head.keyword_end, head.table_end);
    if (!head.table) head.table_end = head.keyword_end;
  }
  return head;
}

core::Result<records::StatementClassification> classify_statement(DatabaseEngine engine, std::string_view sql) {
  auto checked = check_single_statement(sql);
  if (!checked) return core::err(checked.error());
  auto head = statement_head(*checked);
  records::StatementClassification c;
  // A statement with no readable head whose first token is WITH is treated as a write, with no
  // operation or table. It then runs only after confirmation instead of being refused.
  if (!head) {
    std::string_view masked = trim_white_space(checked->masked);
    size_t token_end = 0;
    size_t len;
    while (token_end < masked.size() && !white_at(masked, token_end, len)) token_end += len;
    if (ascii_lower(masked.substr(0, token_end)) == "with") {
      c.kind = records::StatementKind::Write;
      return c;
    }
    return refused(engine);
  }
  const EngineRules& r = rules(engine);
  if (listed(r.reads, head->keyword)) {
    c.kind = records::StatementKind::Read;
    return c;
  }
  if (listed(r.writes, head->keyword)) {
    c.kind = records::StatementKind::Write;
    c.operation = head->keyword;
    c.table = head->table;
    return c;
  }
  return refused(engine);
}

core::Result<records::StatementClassification> require_confirmation(DatabaseEngine engine, std::string_view sql,
                                                                    bool confirmed) {
  auto c = classify_statement(engine, sql);
  if (!c) return c;
  switch (c->kind) {
    case records::StatementKind::Read: return c;
    case records::StatementKind::Write:
      if (confirmed) return c;
      return core::err("这是一条写语句，需要先确认后再执行");
    case records::StatementKind::Refused: return core::err(*c->reason);
  }
  return c;
}

}  // namespace database
