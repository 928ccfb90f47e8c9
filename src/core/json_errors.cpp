// Reader faults and the texts that describe them.
#include "core/json.hpp"

#include "core/text.hpp"

namespace core::json {

ReadError::ReadError(std::string message, size_t line, size_t column)
    : message_(std::move(message)), line_(line), column_(column) {
  // Building the text through set_position keeps text_ in step with the message and the position
  // from the start.
  set_position(line, column);
}

void ReadError::set_position(size_t line, size_t column) {
  line_ = line;
  column_ = column;
  // The text is rebuilt from message_, so setting a new position replaces the old suffix instead
  // of adding a second one.
  text_ = message_;
  if (line_ != 0) {
    text_ += " at line " + std::to_string(line_) + " column " + std::to_string(column_);
  }
}



Unexpected Unexpected::of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return null();
    case Value::value_t::boolean: return boolean(v.get<bool>());
    case Value::value_t::number_unsigned: return unsigned_int(v.get<uint64_t>());
    case Value::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      // Non-negative signed integers are reported as unsigned, so 5 reads "integer `5`" whichever
      // way it was stored.
      return i >= 0 ? unsigned_int(static_cast<uint64_t>(i)) : signed_int(i);
    }
    case Value::value_t::number_float: return floating(v.get<double>());
    case Value::value_t::string: return string(v.get<std::string>());
    case Value::value_t::array: return seq();
    case Value::value_t::object: return map();
    // Any other kind, such as a binary or discarded value, has no description of its own.
    default: return {Other};
  }
}

std::string Unexpected::describe() const {
  switch (kind) {
    case Null: return "null";
    case Bool: return std::string("boolean `") + (b ? "true" : "false") + "`";
    case Unsigned: return "integer `" + std::to_string(u) + "`";
    case Signed: return "integer `" + std::to_string(i) + "`";
    // 1.5 becomes "floating point `1.5`", in the form that format_double gives.
    case Float: return "floating point `" + format_double(f) + "`";
    case Str: {
      return "string " + text::debug_quote(s);
    }
    case Seq: return "sequence";
    case Map: return "map";
    case Unit: return "unit value";
    default: return "unexpected value";
  }
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  // Three or more names are listed after "one of ". An empty span gives just "one of ", which
  // unknown_field and unknown_variant avoid by checking for it first.
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

ReadError invalid_type(const Unexpected& found, std::string_view expected) {
  // A boolean true read where "a string" was expected gives "invalid type: boolean `true`,
  // expected a string". invalid_value uses the same shape for a value of the right kind outside
  // what was allowed.
  return ReadError("invalid type: " + found.describe() + ", expected " + std::string(expected));
}
ReadError invalid_value(const Unexpected& found, std::string_view expected) {
  return ReadError("invalid value: " + found.describe() + ", expected " + std::string(expected));
}
ReadError invalid_length(size_t len, std::string_view expected) {
  // len is the count actually found; read_struct passes the number of elements present.
  return ReadError("invalid length " + std::to_string(len) + ", expected " + std::string(expected));
}
ReadError missing_field(std::string_view key) { return ReadError("missing field `" + std::string(key) + "`"); }
ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return ReadError("unknown field `" + std::string(key) + "`, there are no fields");
  // Two field names give "unknown field `x`, expected `a` or `b`".
  return ReadError("unknown field `" + std::string(key) + "`, expected " + one_of(expected));
}
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return ReadError("unknown variant `" + std::string(name) + "`, there are no variants");
  return ReadError("unknown variant `" + std::string(name) + "`, expected " + one_of(expected));
}
ReadError duplicate_field(std::string_view key) { return ReadError("duplicate field `" + std::string(key) + "`"); }
ReadError custom_error(std::string message) { return ReadError(std::move(message)); }

std::string struct_expected(std::string_view name) { return "struct " + std::string(name); }
// A record named SshConnection with 3 fields gives "struct SshConnection with 3 elements".
std::string struct_seq_expected(std::string_view name, size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) + " elements";
}

}  // namespace core::json
