/*
 * Reads the two database server settings and their TLS block from JSON values, turns one row of a
 * MySQL column listing into a column, and writes query results, classifications and estimates as
 * JSON text. MysqlConfig and PostgresConfig go through one shared field table and differ only in
 * the record name used in errors. ResultBudget holds the state that one query's cells share.
 * Before each row the caller asks admit_row, then builds that row's cells, which all draw on the
 * same remaining byte count. The truncation flags it gathers are only ever set, never cleared.
 */
#include "records/database.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "records/fields.hpp"

namespace records {

using json::field;
using json::Presence;

namespace {

// Host, port, user and password must be present. Database, timeout and ssl fall back to a fresh
// T's values, so a missing database is empty and a missing ssl is none.
template <class T>
void read_config(json::De& de, T& out, std::string_view name) {
  static constexpr std::array<json::Field<T>, 7> fields{
      field<&T::host>("host"),
      field<&T::port>("port"),
      field<&T::user>("user"),
      field<&T::password>("password"),
      field<&T::database>("database", Presence::Defaulted),
      field<&T::connect_timeout_ms>("connect_timeout_ms", Presence::Defaulted),
      field<&T::ssl>("ssl", Presence::Defaulted),
  };
  read_record(de, {name}, fields, out);
}

// True only when the lengths are equal and the bytes match after folding A-Z. Any other byte,
// non-ASCII included, must match exactly, so "YES" equals "yes" but "ye" does not.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view cell_kind_name(CellKind kind) {
  switch (kind) {
    case CellKind::Null: return "null";
    case CellKind::Text: return "text";
    case CellKind::Number: return "number";
    case CellKind::Blob: return "blob";
  }
  // Reached only for a value outside the enum, which falls back to the first name.
  return "null";
}

std::string_view statement_kind_name(StatementKind kind) {
  switch (kind) {
    case StatementKind::Read: return "read";
    case StatementKind::Write: return "write";
    case StatementKind::Refused: return "refused";
  }
  return "read";
}

// Writes the value into a fresh string with the writer's one-argument form. The public writers
// below either return this text or append it.
template <class T>
std::string compact(const T& v) {
  std::string out;
  json::Writer w(out);
  serialize(w, v);
  return out;
}

}  // namespace

void deserialize(json::De& de, MysqlSsl& out) {
  // Every key is defaulted and the record is reset first, so a missing key leaves enabled false
  // and reject_unauthorized true.
  static constexpr std::array<json::Field<MysqlSsl>, 5> fields{
      field<&MysqlSsl::enabled>("enabled", Presence::Defaulted),
      field<&MysqlSsl::ca_path>("ca_path", Presence::Defaulted),
      field<&MysqlSsl::cert_path>("cert_path", Presence::Defaulted),
      field<&MysqlSsl::key_path>("key_path", Presence::Defaulted),
      field<&MysqlSsl::reject_unauthorized>("reject_unauthorized", Presence::Defaulted),
  };
  read_record(de, {"MysqlSsl"}, fields, out);
}

void deserialize(json::De& de, MysqlConfig& out) { read_config(de, out, "MysqlConfig"); }
void deserialize(json::De& de, PostgresConfig& out) { read_config(de, out, "PostgresConfig"); }

template <class T>
core::Result<T> database_config_from_json(const json::Value& value) {
  return json::from_value<T>(value);
}
// The template is defined only in this source, so these two instantiations are the only ones that
// link.
template core::Result<MysqlConfig> database_config_from_json<MysqlConfig>(const json::Value&);
template core::Result<PostgresConfig> database_config_from_json<PostgresConfig>(const json::Value&);

core::Result<MysqlSsl> tls_settings_from_json(const json::Value& value) { return json::from_value<MysqlSsl>(value); }

QueryColumn mysql_query_column(std::span<const std::optional<std::string>> row) {
  auto text_at = [&](size_t i) -> const std::optional<std::string>* { return i < row.size() ? &row[i] : nullptr; };
  QueryColumn c;
  if (auto v = text_at(0); v && *v) c.name = **v;
  if (auto v = text_at(1); v && *v) c.data_type = **v;
  auto null = text_at(2);
  // The value counts as nullable when the listing has fewer than three values or the third is not
  // text. Otherwise only "yes", in any case, counts, so "NO" gives false.
  c.nullable = !null || !*null || equals_ascii_nocase(**null, "yes");
  auto key = text_at(3);
  // For example, the row id, int, NO, PRI gives nullable false and primary_key true. A row of only
  // two values gives nullable true and primary_key false.
  c.primary_key = key && *key && equals_ascii_nocase(**key, "pri");
  return c;
}

// ---- budget ----

bool ResultBudget::admit_row() {
  // The row limit is checked first, so when both limits are reached only the rows flag is set. A
  // refusal changes no counter, so every later call is refused too.
  if (rows_ >= kMaxRows) {
    truncation_.rows = true;
    return false;
  }
  // Only an exactly spent budget refuses a row. A budget with a few bytes left still admits the
  // row, and its cells come back cut or empty.
  if (remaining_ == 0) {
    truncation_.bytes = true;
    return false;
  }
  ++rows_;
  return true;
}

CellValue ResultBudget::cut_text(CellKind kind, std::string_view text) {
  uint64_t len = text.size();
  // n never exceeds remaining_, so the subtraction below stays at zero or above.
  uint64_t n = std::min({len, remaining_, kCellLimit});
  // Never split a character: step back over continuation bytes.
  while (n < len && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // For example, take a three-byte character at bytes 4..6 with 5 bytes of budget left. n starts
  // at 5, byte 5 is a continuation byte, and n steps back to 4. Four bytes are kept and charged.
  // Both flags are judged from the whole length, independently of each other.
  if (len > kCellLimit) truncation_.cells = true;
  if (len > remaining_) truncation_.bytes = true;
  remaining_ -= n;
  return {kind, std::string(text.substr(0, n)), len, n < len};
}

CellValue ResultBudget::blob_cell(std::string_view bytes) {
  uint64_t len = bytes.size();
  // Base64 turns each 3 bytes into 4 characters, so taking at most remaining_/4*3 bytes keeps the
  // encoded text within the budget. For example, 10 bytes left allows 6 bytes, which encode to 8
  // characters.
  uint64_t fits = remaining_ / 4 * 3;
  // The cell limit counts raw bytes, not Base64 characters.
  uint64_t n = std::min({len, fits, kCellLimit});
  if (len > kCellLimit) truncation_.cells = true;
  if (len > fits) truncation_.bytes = true;
  std::string b64 = core::base64_encode(bytes.substr(0, n));
  // The budget is charged the encoded length, not the raw byte count.
  remaining_ -= b64.size();
  return {CellKind::Blob, std::move(b64), len, n < len};
}

WriteEstimate WriteEstimate::uncounted(std::string_view operation) {
  // The match is exact and case-sensitive. Any other operation, "INSERT" included, gets the second
  // note.
  bool adds_rows = operation == "insert" || operation == "replace";
  return {std::nullopt, std::string(adds_rows ? "新增行数不预估" : "影响行数无法预估")};
}

// For example, "0.000" gives false, "10" gives true, and an empty text gives false.
bool has_nonzero_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '1' && c <= '9'; });
}

std::string json_string_list_to_vec(std::span<const std::string> items) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
  return out;
}

// ---- writers ----

void serialize(json::Writer& w, const QueryColumn& v) {
  w.begin_object();
  w.key("name").string(v.name);
  w.key("data_type").string(v.data_type);
  w.key("nullable").boolean(v.nullable);
  w.key("primary_key").boolean(v.primary_key);
  w.end_object();
}

void serialize(json::Writer& w, const CellValue& v) {
  w.begin_object();
  w.key("kind").string(cell_kind_name(v.kind));
  // A null cell carries its kind only. The other three kinds always carry value, size_bytes and
  // truncated.
  if (v.kind != CellKind::Null) {
    w.key("value").string(v.value);
    w.key("size_bytes").number(v.size_bytes);
    w.key("truncated").boolean(v.truncated);
  }
  w.end_object();
}

void serialize(json::Writer& w, const QueryTruncation& v) {
  w.begin_object();
  w.key("rows").boolean(v.rows);
  w.key("bytes").boolean(v.bytes);
  w.key("cells").boolean(v.cells);
  w.end_object();
}

void serialize(json::Writer& w, const QueryResult& v) {
  w.begin_object();
  w.key("columns");
  json::serialize(w, v.columns);
  w.key("rows");
  json::serialize(w, v.rows);
  // The key is derived from the flags instead of being stored, so it always agrees with the three
  // flags written next.
  w.key("truncated").boolean(v.truncation.any());
  w.key("truncation");
  serialize(w, v.truncation);
  w.key("returned_bytes").number(v.returned_bytes);
  w.key("affected_rows");
  json::serialize(w, v.affected_rows);
  w.end_object();
}

void serialize(json::Writer& w, const StatementClassification& v) {
  w.begin_object();
  w.key("kind").string(statement_kind_name(v.kind));
  w.key("operation");
  json::serialize(w, v.operation);
  w.key("table");
  json::serialize(w, v.table);
  w.key("reason");
  json::serialize(w, v.reason);
  w.end_object();
}

void serialize(json::Writer& w, const WriteEstimate& v) {
  w.begin_object();
  w.key("estimated_rows");
  json::serialize(w, v.estimated_rows);
  w.key("note");
  json::serialize(w, v.note);
  w.end_object();
}

std::string serialize_query_result(const QueryResult& result) { return compact(result); }
// These three append to out, while the others return a new string.
void write_query_column(std::string& out, const QueryColumn& column) { out += compact(column); }
void write_cell_value(std::string& out, const CellValue& cell) { out += compact(cell); }
void write_query_truncation(std::string& out, const QueryTruncation& truncation) { out += compact(truncation); }
std::string serialize_statement_classification(const StatementClassification& c) { return compact(c); }
std::string serialize_write_estimate(const WriteEstimate& e) { return compact(e); }

}  // namespace records
