// The compact and indented writers.
#include <array>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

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

// Writes through a raw cursor. `Direct` writes into the target string, whose size runs ahead of
// what is written and is cut back at the end: for single pieces. `Blocks` writes a whole tree into
// blocks that the thread keeps for the next time and joins them onto the target once, so a large
// text is neither copied on each growth nor zero-filled first.
class Sink {
 public:
  enum Mode { Direct, Blocks };
  struct Mark {
    size_t block;
    size_t offset;
  };

  Sink(std::string& s, Mode mode) : s_(s), mode_(mode) {
    if (mode_ == Direct) {
      p_ = end_ = s.data() + s.size();
    } else {
      p_ = end_ = nullptr;
    }
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() {
    if (mode_ == Direct) {
      s_.resize(static_cast<size_t>(p_ - s_.data()));
    } else {
      while (!blocks_.empty()) drop_block();
    }
  }

  // Blocks: appends what was written to the target.
  void finish() {
    if (mode_ == Direct || blocks_.empty()) return;
    blocks_.back().used = static_cast<size_t>(p_ - blocks_.back().data.get());
    size_t total = 0;
    for (const auto& b : blocks_) total += b.used;
    s_.reserve(s_.size() + total);
    for (const auto& b : blocks_) s_.append(b.data.get(), b.used);
  }

  [[gnu::always_inline]] void reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) [[unlikely]] grow(n);
  }
  Mark mark() const {
    if (mode_ == Direct) return {0, static_cast<size_t>(p_ - s_.data())};
    if (blocks_.empty()) return {0, 0};
    return {blocks_.size() - 1, static_cast<size_t>(p_ - blocks_.back().data.get())};
  }
  void rewind(Mark m) {
    if (mode_ == Direct) {
      p_ = s_.data() + m.offset;
      return;
    }
    if (blocks_.empty()) return;
    while (blocks_.size() > m.block + 1) drop_block();
    p_ = blocks_.back().data.get() + m.offset;
    end_ = blocks_.back().data.get() + blocks_.back().size;
  }
  // Only after reserve() made room.
  void put(char c) { *p_++ = c; }
  void put(const char* d, size_t n) {
    std::memcpy(p_, d, n);
    p_ += n;
  }
  void put(std::string_view t) { put(t.data(), t.size()); }
  char*& cursor() { return p_; }

 private:
  static constexpr size_t kBlockBytes = size_t{256} << 10;
  static constexpr size_t kKeptBlocks = 4;
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t used = 0;
  };
  // Blocks of kBlockBytes a thread keeps between trees.
  static std::vector<std::unique_ptr<char[]>>& kept() {
    thread_local std::vector<std::unique_ptr<char[]>> blocks;
    return blocks;
  }

  [[gnu::noinline]] void grow(size_t n) {
    if (mode_ == Direct) {
      const size_t at = static_cast<size_t>(p_ - s_.data());
      s_.resize(at + n);
      p_ = s_.data() + at;
      end_ = s_.data() + s_.size();
      return;
    }
    if (!blocks_.empty()) blocks_.back().used = static_cast<size_t>(p_ - blocks_.back().data.get());
    Block b;
    b.size = std::max(n, kBlockBytes);
    auto& k = kept();
    if (b.size == kBlockBytes && !k.empty()) {
      b.data = std::move(k.back());
      k.pop_back();
    } else {
      b.data.reset(new char[b.size]);
    }
    p_ = b.data.get();
    end_ = p_ + b.size;
    blocks_.push_back(std::move(b));
  }

  void drop_block() {
    Block& b = blocks_.back();
    auto& k = kept();
    if (b.size == kBlockBytes && k.size() < kKeptBlocks) k.push_back(std::move(b.data));
    blocks_.pop_back();
  }

  std::string& s_;
  Mode mode_;
  char* p_;
  char* end_;
  std::vector<Block> blocks_;  // Blocks: those written so far, the last one in use
};

// Whether any of 8 bytes is below 0x20, a quote, a backslash or not ASCII.
inline bool has_special_byte(const unsigned char* p) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, 8);
  const uint64_t quote = w ^ (ones * '"');
  const uint64_t backslash = w ^ (ones * '\\');
  const uint64_t below_space = (w - ones * 0x20) & ~w;
  return ((below_space | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs) | (w & highs);
}

// Writes `s` as a string literal. With `check_utf8`, answers false and writes nothing when `s` is
// not UTF-8; without it, bytes of 0x80 and above are written as they are.
bool put_string(Sink& k, std::string_view s, bool check_utf8) {
  static const char hex[] = "0123456789abcdef";
  // Room is asked for per segment, for its worst case (every byte a six-byte escape, and a UTF-8
  // sequence running up to three bytes past its end), so a long string grows the text in steps.
  constexpr size_t kSegment = 4096;
  const Sink::Mark start = k.mark();
  k.reserve(1);
  k.put('"');
  const auto* i = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = i + s.size();
  while (i < e) {
    const unsigned char* seg_end = static_cast<size_t>(e - i) > kSegment ? i + kSegment : e;
    k.reserve(static_cast<size_t>(seg_end - i) * 6 + 4);
    char* d = k.cursor();
    while (i < seg_end) {
      // Plain text eight bytes at a time, then byte by byte up to the next byte that needs a look.
      while (seg_end - i >= 8 && !has_special_byte(i)) {
        std::memcpy(d, i, 8);
        i += 8;
        d += 8;
      }
      while (i < seg_end && *i < 0x80 && kEscape[*i] == 0) *d++ = static_cast<char>(*i++);
      if (i >= seg_end) break;
      if (*i >= 0x80) {
        size_t n = 1;
        if (check_utf8) {
          char32_t cp;
          n = text::decode_utf8(std::string_view(reinterpret_cast<const char*>(i), static_cast<size_t>(e - i)), cp);
          if (n == 0) {
            k.rewind(start);
            return false;
          }
        }
        std::memcpy(d, i, n);
        d += n;
        i += n;
        continue;
      }
      const char esc = kEscape[*i];
      if (esc == 'u') {
        const char u[6] = {'\\', 'u', '0', '0', hex[(*i >> 4) & 15], hex[*i & 15]};
        std::memcpy(d, u, sizeof u);
        d += sizeof u;
      } else {
        *d++ = '\\';
        *d++ = esc;
      }
      ++i;
    }
    k.cursor() = d;
  }
  k.reserve(1);
  k.put('"');
  return true;
}

// JSON text is UTF-8: bytes that are not (file names from a server, say) become U+FFFD, in keys
// and values alike, so the reader always accepts what was written.
void put_utf8_string(Sink& k, std::string_view s) {
  if (!put_string(k, s, true)) put_string(k, text::utf8_lossy(s), false);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  Sink k(out, Sink::Direct);
  put_string(k, s, false);
}

namespace {

void write_utf8_string(std::string& out, std::string_view s) {
  Sink k(out, Sink::Direct);
  put_utf8_string(k, s);
}

void newline_indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void put_newline_indent(Sink& k, int depth) {
  const size_t n = static_cast<size_t>(depth) * 2;
  k.reserve(n + 1);
  k.put('\n');
  std::memset(k.cursor(), ' ', n);
  k.cursor() += n;
}

template <class N>
void put_integer(Sink& k, N v) {
  k.reserve(24);
  k.cursor() = std::to_chars(k.cursor(), k.cursor() + 24, v).ptr;
}

void append_integer(std::string& out, auto v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

constexpr size_t kPrefetchAhead = 4;

void prefetch_node(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: __builtin_prefetch(v.get_ptr<const Value::object_t*>()); break;
    case Value::value_t::array: __builtin_prefetch(v.get_ptr<const Value::array_t*>()); break;
    case Value::value_t::string: __builtin_prefetch(v.get_ptr<const Value::string_t*>()); break;
    default: break;
  }
}

// A whole tree written straight into the sink, with the layout the Writer's calls give; `depth`
// is the level the value itself stands at.
void put_tree(Sink& k, const Value& v, bool indented, int depth) {
  switch (v.type()) {
    case Value::value_t::boolean:
      k.reserve(5);
      k.put(v.get_ref<const Value::boolean_t&>() ? std::string_view("true") : std::string_view("false"));
      return;
    case Value::value_t::number_unsigned: put_integer(k, v.get_ref<const Value::number_unsigned_t&>()); return;
    case Value::value_t::number_integer: put_integer(k, v.get_ref<const Value::number_integer_t&>()); return;
    case Value::value_t::number_float:
      k.reserve(detail::kMaxDoubleText);
      k.cursor() = detail::write_double(k.cursor(), v.get_ref<const Value::number_float_t&>());
      return;
    case Value::value_t::string: put_utf8_string(k, v.get_ref<const Value::string_t&>()); return;
    case Value::value_t::array: {
      const auto& arr = v.get_ref<const Value::array_t&>();
      k.reserve(1);
      k.put('[');
      bool first = true;
      const size_t n = arr.size();
      for (size_t i = 0; i < n; ++i) {
        // The tree is pointer-bound: start loading an element's node a few elements ahead.
        if (i + kPrefetchAhead < n) prefetch_node(arr[i + kPrefetchAhead]);
        if (!first) {
          k.reserve(1);
          k.put(',');
        }
        first = false;
        if (indented) put_newline_indent(k, depth + 1);
        put_tree(k, arr[i], indented, depth + 1);
      }
      if (!first && indented) put_newline_indent(k, depth);
      k.reserve(1);
      k.put(']');
      return;
    }
    case Value::value_t::object: {
      const auto& obj = v.get_ref<const Value::object_t&>();
      k.reserve(1);
      k.put('{');
      bool first = true;
      for (auto it = obj.begin(), end = obj.end(); it != end;) {
        const auto& [key, e] = *it;
        // The next entry's node is known before this one is written: fetch it meanwhile.
        if (++it != end) __builtin_prefetch(&*it);
        if (!first) {
          k.reserve(1);
          k.put(',');
        }
        first = false;
        if (indented) put_newline_indent(k, depth + 1);
        put_utf8_string(k, key);
        k.reserve(2);
        if (indented) {
          k.put(": ", 2);
        } else {
          k.put(':');
        }
        put_tree(k, e, indented, depth + 1);
      }
      if (!first && indented) put_newline_indent(k, depth);
      k.reserve(1);
      k.put('}');
      return;
    }
    default:
      k.reserve(4);
      k.put("null", 4);
      return;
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
  Sink k(out_, Sink::Blocks);
  put_tree(k, v, layout_ == Layout::Indented, depth_);
  k.finish();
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
