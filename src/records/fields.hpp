#pragma once
// Readers and writers for the field kinds that several records share (identifiers, date-times,
// byte strings), and the glue that record readers use. Included by the record sources only.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace records {

namespace json = core::json;

// Any usual UUID text form; a string that is not one fails with "UUID parsing failed: " and the
// reason.
void read_uuid(json::De& de, core::Uuid& out);
// null or absent is none; otherwise an RFC 3339 text with any offset, kept in UTC.
void read_optional_date_time(json::De& de, std::optional<core::DateTime>& out);
// A byte string carried as an array of numbers 0..255.
void read_byte_list(json::De& de, std::string& out);
void read_optional_byte_list(json::De& de, std::optional<std::string>& out);

void write_byte_list(json::Writer& w, std::string_view bytes);
void write_optional_byte_list(json::Writer& w, const std::optional<std::string>& bytes);

// A field read by a reader of its own: `custom<&Rec::id, read_uuid>("id")`.
template <auto M, auto Read>
constexpr json::Field<json::class_of<M>> custom(std::string_view key, json::Presence presence = json::Presence::Required) {
  return {key, [](json::De& de, json::class_of<M>& out) { Read(de, out.*M); }, presence, nullptr};
}

// Reads into a fresh record, so that fields left out never keep an earlier value.
template <class T, size_t N>
void read_record(json::De& de, const json::StructInfo& info, const std::array<json::Field<T>, N>& fields, T& out) {
  out = T{};
  json::read_struct(de, info, fields, out);
}

// Runs a reader over a parsed value and gives the result or the reader's text.
template <class T, class F>
core::Result<T> read_value_with(const json::Value& value, F&& read) {
  T out{};
  try {
    json::read_value(value, [&](json::De& de) { read(de, out); });
  } catch (const json::ReadError& e) {
    return core::err(e.text());
  }
  return out;
}

}  // namespace records
