// The compact and indented writers.
#include <charconv>

#include "core/json_internal.hpp"
#include "core/text.hpp"

namespace core::json {

void write_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s.substr(start, i - start));
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    start = i + 1;
  }
  out.append(s.substr(start));
  out += '"';
}

namespace {
// JSON text is UTF-8: bytes that are not (file names from a server, say) become U+FFFD, in keys
// and values alike, so the reader always accepts what was written.
void write_utf8_string(std::string& out, std::string_view s) {
  if (text::is_valid_utf8(s)) {
    write_string(out, s);
  } else {
    write_string(out, text::utf8_lossy(s));
  }
}
}  // namespace

Writer::Writer(std::string& out, Layout layout, int depth) : out_(out), layout_(layout), depth_(depth) {}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_element_.empty()) return;
  if (has_element_.back()) out_ += ',';
  if (layout_ == Layout::Indented) newline_indent();
  has_element_.back() = true;
}

Writer& Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  has_element_.push_back(false);
  ++depth_;
  return *this;
}

// An empty container closes on its own line's bracket: "[]", "{}".
Writer& Writer::close(char bracket) {
  --depth_;
  bool had = has_element_.back();
  has_element_.pop_back();
  if (had && layout_ == Layout::Indented) newline_indent();
  out_ += bracket;
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view k) {
  if (has_element_.back()) out_ += ',';
  if (layout_ == Layout::Indented) newline_indent();
  has_element_.back() = true;
  write_utf8_string(out_, k);
  out_ += layout_ == Layout::Indented ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::number(uint64_t v) {
  before_value();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::number(int64_t v) {
  before_value();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::number(double v) {
  before_value();
  out_ += format_double(v);
  return *this;
}
Writer& Writer::string(std::string_view v) {
  before_value();
  write_utf8_string(out_, v);
  return *this;
}
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return null();
    case Value::value_t::boolean: return boolean(v.get<bool>());
    case Value::value_t::number_unsigned: return number(v.get<uint64_t>());
    case Value::value_t::number_integer: return number(v.get<int64_t>());
    case Value::value_t::number_float: return number(v.get<double>());
    case Value::value_t::string: return string(v.get_ref<const std::string&>());
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      return end_array();
    case Value::value_t::object:
      begin_object();
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        key(it.key());
        value(it.value());
      }
      return end_object();
    default:
      return null();
  }
}

void serialize(Writer& w, bool v) { w.boolean(v); }
void serialize(Writer& w, uint8_t v) { w.number(static_cast<uint64_t>(v)); }
void serialize(Writer& w, uint16_t v) { w.number(static_cast<uint64_t>(v)); }
void serialize(Writer& w, uint32_t v) { w.number(static_cast<uint64_t>(v)); }
void serialize(Writer& w, uint64_t v) { w.number(v); }
void serialize(Writer& w, int32_t v) { w.number(static_cast<int64_t>(v)); }
void serialize(Writer& w, int64_t v) { w.number(v); }
void serialize(Writer& w, double v) { w.number(v); }
void serialize(Writer& w, const std::string& v) { w.string(v); }
void serialize(Writer& w, std::string_view v) { w.string(v); }
void serialize(Writer& w, const char* v) { w.string(v); }
void serialize(Writer& w, const Value& v) { w.value(v); }
void serialize(Writer& w, const std::map<std::string, Value>& v) {
  w.begin_object();
  for (const auto& [k, val] : v) {
    w.key(k);
    w.value(val);
  }
  w.end_object();
}

}  // namespace core::json
