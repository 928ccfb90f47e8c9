// The compact and indented writers.
#include <array>
#include <charconv>

#include "core/json_internal.hpp"
#include "core/text.hpp"

namespace core::json {

namespace {

// What a byte of string text is written as: 0 itself, 'u' a \u00XX escape, else the letter after
// the backslash.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}();

}  // namespace

void write_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    char esc = kEscape[static_cast<unsigned char>(*p)];
    if (esc == 0) continue;
    out.append(run, static_cast<size_t>(p - run));
    if (esc == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', hex[(*p >> 4) & 15], hex[*p & 15]};
      out.append(u, sizeof u);
    } else {
      const char e[2] = {'\\', esc};
      out.append(e, sizeof e);
    }
    run = p + 1;
  }
  out.append(run, static_cast<size_t>(end - run));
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
void newline_indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void append_integer(std::string& out, auto v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A whole tree written straight into `out`, with the layout the Writer's calls give; `depth` is the
// level the value itself stands at.
void write_tree(std::string& out, const Value& v, bool indented, int depth) {
  switch (v.type()) {
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_unsigned: append_integer(out, v.get<uint64_t>()); return;
    case Value::value_t::number_integer: append_integer(out, v.get<int64_t>()); return;
    case Value::value_t::number_float: detail::append_double(out, v.get<double>()); return;
    case Value::value_t::string: write_utf8_string(out, v.get_ref<const std::string&>()); return;
    case Value::value_t::array: {
      const auto& arr = v.get_ref<const Value::array_t&>();
      out += '[';
      bool first = true;
      for (const auto& e : arr) {
        if (!first) out += ',';
        first = false;
        if (indented) newline_indent(out, depth + 1);
        write_tree(out, e, indented, depth + 1);
      }
      if (!first && indented) newline_indent(out, depth);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      const auto& obj = v.get_ref<const Value::object_t&>();
      out += '{';
      bool first = true;
      for (const auto& [k, e] : obj) {
        if (!first) out += ',';
        first = false;
        if (indented) newline_indent(out, depth + 1);
        write_utf8_string(out, k);
        out += indented ? ": " : ":";
        write_tree(out, e, indented, depth + 1);
      }
      if (!first && indented) newline_indent(out, depth);
      out += '}';
      return;
    }
    default: out += "null"; return;
  }
}

}  // namespace

Writer::Writer(std::string& out, Layout layout, int depth) : out_(out), layout_(layout), depth_(depth) {}

void Writer::newline_indent() { json::newline_indent(out_, depth_); }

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
  append_integer(out_, v);
  return *this;
}
Writer& Writer::number(int64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}
Writer& Writer::number(double v) {
  before_value();
  detail::append_double(out_, v);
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
  before_value();
  write_tree(out_, v, layout_ == Layout::Indented, depth_);
  return *this;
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
