#pragma once
// Database server settings read from the page, and the query, column, classification and estimate
// results written back, with the byte budget that cuts a result's cells.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace records {

// TLS settings of a server connection; every key may be left out.
struct MysqlSsl {
  bool enabled = false;
  std::string ca_path;
  std::string cert_path;
  std::string key_path;
  bool reject_unauthorized = true;
};

// The two settings share one shape but are read (and named in errors) as separate records.
struct MysqlConfig {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;                       // empty when left out
  std::optional<uint64_t> connect_timeout_ms;  // none: the client's 10,000 ms
  std::optional<MysqlSsl> ssl;
};

struct PostgresConfig {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::optional<uint64_t> connect_timeout_ms;
  std::optional<MysqlSsl> ssl;
};

void deserialize(core::json::De& de, MysqlSsl& out);
void deserialize(core::json::De& de, MysqlConfig& out);
void deserialize(core::json::De& de, PostgresConfig& out);

// Reads the `config` argument (object or array form); T is MysqlConfig or PostgresConfig.
template <class T>
core::Result<T> database_config_from_json(const core::json::Value& value);
// Reads the value of `ssl` (not null: a null `ssl` means no settings one level up).
core::Result<MysqlSsl> tls_settings_from_json(const core::json::Value& value);

// One column of a table.
struct QueryColumn {
  std::string name;
  std::string data_type;
  bool nullable = false;
  bool primary_key = false;
};

// A column from one row of a MySQL server's column listing (field, type, null, key): each value
// is its text, or none when the value is not text.
QueryColumn mysql_query_column(std::span<const std::optional<std::string>> row);

enum class CellKind { Null, Text, Number, Blob };

// One value of a result row. `value` is the (possibly cut) text, decimal text or Base64 text;
// `size_bytes` the whole value's length.
struct CellValue {
  CellKind kind = CellKind::Null;
  std::string value;
  uint64_t size_bytes = 0;
  bool truncated = false;
};

struct QueryTruncation {
  bool rows = false;   // more than 500 rows
  bool bytes = false;  // the result's byte budget ran short
  bool cells = false;  // a value was longer than the per-cell limit
  bool any() const { return rows || bytes || cells; }
};

// The answer of one query. Its `truncated` key is written as truncation.any().
struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<CellValue>> rows;
  QueryTruncation truncation;
  uint64_t returned_bytes = 0;
  std::optional<uint64_t> affected_rows;  // none for statements that only read
};

// The cutting of a result's values: one byte budget per query, a per-cell limit, and a row limit.
class ResultBudget {
 public:
  static constexpr uint64_t kBudgetBytes = 4'194'304;
  static constexpr uint64_t kCellLimit = 262'144;
  static constexpr size_t kMaxRows = 500;

  // Asked before each further row: false (with its flag set) when the row is not to be listed,
  // because 500 rows are listed or the budget is spent; every later row is then refused too.
  bool admit_row();

  static CellValue null_cell() { return {}; }
  CellValue text_cell(std::string_view text) { return cut_text(CellKind::Text, text); }
  CellValue number_cell(std::string_view decimal) { return cut_text(CellKind::Number, decimal); }
  CellValue blob_cell(std::string_view bytes);

  const QueryTruncation& truncation() const { return truncation_; }
  uint64_t remaining() const { return remaining_; }
  uint64_t returned_bytes() const { return kBudgetBytes - remaining_; }
  size_t rows_listed() const { return rows_; }

 private:
  CellValue cut_text(CellKind kind, std::string_view text);

  uint64_t remaining_ = kBudgetBytes;
  size_t rows_ = 0;
  QueryTruncation truncation_;
};

enum class StatementKind { Read, Write, Refused };

struct StatementClassification {
  StatementKind kind = StatementKind::Read;
  std::optional<std::string> operation;  // write: the verb in lower case
  std::optional<std::string> table;      // write: the table, where it can be found
  std::optional<std::string> reason;     // refused: the engine's text
};

struct WriteEstimate {
  std::optional<uint64_t> estimated_rows;
  std::optional<std::string> note;

  static WriteEstimate counted(uint64_t rows) { return {rows, std::nullopt}; }
  // No count: inserts and replaces are not estimated, anything else could not be.
  static WriteEstimate uncounted(std::string_view operation);
};

// True when the text holds a digit 1 to 9.
bool has_nonzero_digit(std::string_view text);
// A list of texts as a compact JSON array of strings.
std::string json_string_list_to_vec(std::span<const std::string> items);

std::string serialize_query_result(const QueryResult& result);
void write_query_column(std::string& out, const QueryColumn& column);
void write_cell_value(std::string& out, const CellValue& cell);
void write_query_truncation(std::string& out, const QueryTruncation& truncation);
std::string serialize_statement_classification(const StatementClassification& c);
std::string serialize_write_estimate(const WriteEstimate& e);

void serialize(core::json::Writer& w, const QueryColumn& v);
void serialize(core::json::Writer& w, const CellValue& v);
void serialize(core::json::Writer& w, const QueryTruncation& v);
void serialize(core::json::Writer& w, const QueryResult& v);
void serialize(core::json::Writer& w, const StatementClassification& v);
void serialize(core::json::Writer& w, const WriteEstimate& v);

}  // namespace records
