/*
 * Implements readers of shared field kinds over De, which report bad input by throwing. The
 * writers emit byte strings as arrays of numbers.
 */
#include "records/fields.hpp"

namespace records {

void read_uuid(json::De& de, core::Uuid& out) {
  de.read_string_with("a formatted UUID string", [&](std::string&& s) {
    auto id = core::Uuid::parse(s);
    if (!id) throw json::custom_error("UUID parsing failed: " + id.error());
    out = *id;
  });
}

void read_optional_date_time(json::De& de, std::optional<core::DateTime>& out) {
  if (de.read_none()) {
    out.reset();
    return;
  }
  de.read_string_with("a formatted date and time string or a unix timestamp", [&](std::string&& s) {
    auto t = core::parse_rfc3339(s);
    if (!t) throw json::custom_error(t.error());
    out = *t;
  });
}

void read_byte_list(json::De& de, std::string& out) {
  // Cleared first, so no earlier bytes survive. Each element must be an unsigned number no greater
  // than 255.
  out.clear();
  de.read_seq("a sequence", [&](json::SeqAccess& seq) {
    while (json::De* e = seq.next()) {
      out += static_cast<char>(e->read_unsigned("u8", UINT8_MAX));
    }
  });
}

void read_optional_byte_list(json::De& de, std::optional<std::string>& out) {
  if (de.read_none()) {
    out.reset();
    return;
  }
  std::string bytes;
  read_byte_list(de, bytes);
  out = std::move(bytes);
}

void write_byte_list(json::Writer& w, std::string_view bytes) {
  w.begin_array();
  // Each byte passes through unsigned char, so 128..255 come out as positive numbers.
  for (unsigned char b : bytes) w.number(static_cast<uint64_t>(b));
  w.end_array();
}

void write_optional_byte_list(json::Writer& w, const std::optional<std::string>& bytes) {
  if (bytes) {
    write_byte_list(w, *bytes);
  } else {
    w.null();
  }
}

}  // namespace records
