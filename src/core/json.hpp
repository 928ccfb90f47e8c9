#pragma once
// The back end's JSON: one value type (keys kept in byte order), a strict reader with fixed error
// texts, and compact and indented writers.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace core::json {

namespace detail {
// Blocks up to this size come from a pool made for the many small nodes of a tree; larger ones
// from the usual heap. Any thread may free what another allocated.
inline constexpr size_t kNodePoolMaxBytes = 256;
void* node_allocate(size_t bytes);
void node_deallocate(void* p, size_t bytes) noexcept;
// Bytes the pool has taken from the system so far (0 where the pool is off).
size_t node_pool_reserved_bytes();
}  // namespace detail

// The allocator of a Value's nodes: containers, map entries and string headers.
template <class T>
struct NodeAllocator {
  using value_type = T;
  NodeAllocator() = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= 16);
    const size_t bytes = n * sizeof(T);
    if (bytes > detail::kNodePoolMaxBytes) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(detail::node_allocate(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes > detail::kNodePoolMaxBytes) {
      ::operator delete(p);
    } else {
      detail::node_deallocate(p, bytes);
    }
  }
  friend bool operator==(const NodeAllocator&, const NodeAllocator&) { return true; }
};

// Objects are ordered maps, so values built in memory are written with their keys in byte order.
using Value = nlohmann::basic_json<std::map, std::vector, std::string, bool, int64_t, uint64_t, double, NodeAllocator>;

// A reader fault. `line` is 0 when the fault has no text position (values already parsed).
class ReadError : public std::exception {
 public:
  explicit ReadError(std::string message, size_t line = 0, size_t column = 0);
  const std::string& message() const { return message_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }
  void set_position(size_t line, size_t column);
  // The full text: the message, then " at line L column C" when there is a position.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  std::string message_;
  size_t line_;
  size_t column_;
  std::string text_;
};

// What a reader found where it expected something else.
struct Unexpected {
  enum Kind { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, Unit, Other };
  Kind kind;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;

  static Unexpected null() { return {Null}; }
  static Unexpected boolean(bool v) { Unexpected x{Bool}; x.b = v; return x; }
  static Unexpected unsigned_int(uint64_t v) { Unexpected x{Unsigned}; x.u = v; return x; }
  static Unexpected signed_int(int64_t v) { Unexpected x{Signed}; x.i = v; return x; }
  static Unexpected floating(double v) { Unexpected x{Float}; x.f = v; return x; }
  static Unexpected string(std::string v) { Unexpected x{Str}; x.s = std::move(v); return x; }
  static Unexpected seq() { return {Seq}; }
  static Unexpected map() { return {Map}; }
  static Unexpected of(const Value& v);
  std::string describe() const;
};

ReadError invalid_type(const Unexpected& found, std::string_view expected);
ReadError invalid_value(const Unexpected& found, std::string_view expected);
ReadError invalid_length(size_t len, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
ReadError duplicate_field(std::string_view key);
ReadError custom_error(std::string message);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

class De;

class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // The reader positioned at the next element, or nullptr at the end of the array.
  virtual De* next() = 0;
};

class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // Reads the next key; false at the end of the object.
  virtual bool next_key(std::string& key) = 0;
  // The reader positioned at the value of the key just read; read it exactly once.
  virtual De& value() = 0;
};

using SeqVisitor = std::function<void(SeqAccess&)>;
using MapVisitor = std::function<void(MapAccess&)>;

// One value to be read, either from text (with positions, duplicate keys seen, members in text
// order) or from an already parsed Value (no positions, members in key order).
class De {
 public:
  virtual ~De() = default;
  virtual bool from_text() const = 0;

  virtual bool read_bool() = 0;
  // An integer whose type is named `name` ("u16") in errors.
  virtual uint64_t read_unsigned(std::string_view name, uint64_t max) = 0;
  virtual int64_t read_signed(std::string_view name, int64_t min, int64_t max) = 0;
  virtual double read_f64() = 0;
  virtual std::string read_string(std::string_view expected) = 0;
  // A string handed to `convert`, whose ReadError gets the string's position.
  virtual void read_string_with(std::string_view expected, const std::function<void(std::string&&)>& convert) = 0;
  // Option: consumes a null and answers true, or answers false and leaves the value.
  virtual bool read_none() = 0;
  virtual void read_unit() = 0;
  virtual Value read_any() = 0;
  virtual void skip() = 0;
  virtual void read_seq(std::string_view expected, const SeqVisitor& visit) = 0;
  virtual void read_map(std::string_view expected, const MapVisitor& visit) = 0;
  virtual void read_struct(std::string_view expected, const MapVisitor& on_map, const SeqVisitor& on_seq) = 0;
  // An enumeration without data: its name as a string, or {"name": null}.
  virtual std::string read_unit_variant(std::span<const std::string_view> variants) = 0;
};

// ---- primitive readers (found by overload resolution from record readers) ----
void deserialize(De& de, bool& out);
void deserialize(De& de, uint8_t& out);
void deserialize(De& de, uint16_t& out);
void deserialize(De& de, uint32_t& out);
void deserialize(De& de, uint64_t& out);
void deserialize(De& de, int32_t& out);
void deserialize(De& de, int64_t& out);
void deserialize(De& de, double& out);
void deserialize(De& de, std::string& out);
void deserialize(De& de, Value& out);
void deserialize(De& de, std::map<std::string, Value>& out);

template <class T>
void deserialize(De& de, std::optional<T>& out) {
  if (de.read_none()) {
    out.reset();
    return;
  }
  T v{};
  deserialize(de, v);
  out = std::move(v);
}

template <class T>
void deserialize(De& de, std::vector<T>& out) {
  out.clear();
  de.read_seq("a sequence", [&](SeqAccess& seq) {
    while (De* e = seq.next()) {
      T v{};
      deserialize(*e, v);
      out.push_back(std::move(v));
    }
  });
}

// ---- records ----

enum class Presence : uint8_t {
  Required,   // object: missing-key error; array: too short
  Optional,   // object: absent; array: must still be present
  Defaulted,  // object and array: the record's default when absent
};

template <class T>
struct Field {
  std::string_view key;
  void (*read)(De&, T&);
  Presence presence = Presence::Required;
  void (*set_default)(T&) = nullptr;
};

struct StructInfo {
  std::string_view name;      // "SshConnection"
  bool deny_unknown = false;  // refuse keys that name no field
};

std::string struct_expected(std::string_view name);
std::string struct_seq_expected(std::string_view name, size_t fields);

// Reads a record from its object form or its array form.
template <class T, size_t N>
void read_struct(De& de, const StructInfo& info, const std::array<Field<T>, N>& fields, T& out) {
  static_assert(N <= 64);
  de.read_struct(
      struct_expected(info.name),
      [&](MapAccess& map) {
        uint64_t seen = 0;
        std::string key;
        while (map.next_key(key)) {
          size_t idx = N;
          for (size_t i = 0; i < N; ++i) {
            if (fields[i].key == key) {
              idx = i;
              break;
            }
          }
          if (idx == N) {
            if (info.deny_unknown) {
              std::array<std::string_view, N> keys;
              for (size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
              throw unknown_field(key, keys);
            }
            map.value().skip();
            continue;
          }
          if (seen & (uint64_t{1} << idx)) throw duplicate_field(fields[idx].key);
          fields[idx].read(map.value(), out);
          seen |= uint64_t{1} << idx;
        }
        for (size_t i = 0; i < N; ++i) {
          if (seen & (uint64_t{1} << i)) continue;
          switch (fields[i].presence) {
            case Presence::Required:
              throw missing_field(fields[i].key);
            case Presence::Optional:
              break;
            case Presence::Defaulted:
              if (fields[i].set_default) fields[i].set_default(out);
              break;
          }
        }
      },
      [&](SeqAccess& seq) {
        // The length named in an error is the array's own: defaulted fields after its end do not count.
        size_t present = 0;
        bool ended = false;
        for (size_t i = 0; i < N; ++i) {
          De* e = ended ? nullptr : seq.next();
          if (e) {
            fields[i].read(*e, out);
            ++present;
            continue;
          }
          ended = true;
          if (fields[i].presence != Presence::Defaulted) throw invalid_length(present, struct_seq_expected(info.name, N));
          if (fields[i].set_default) fields[i].set_default(out);
        }
      });
}

template <class C, class F>
C class_of_member(F C::*);
template <auto M>
using class_of = decltype(class_of_member(M));

// A field read straight into a member: `field<&Rec::port>("port")`.
template <auto M>
constexpr Field<class_of<M>> field(std::string_view key, Presence presence = Presence::Required,
                                   void (*set_default)(class_of<M>&) = nullptr) {
  return {key, [](De& de, class_of<M>& out) { deserialize(de, out.*M); }, presence, set_default};
}

// ---- whole-text and value entry points ----

// Parses one whole text (whitespace may surround the value) into `read`'s target.
void read_text(std::string_view text, const std::function<void(De&)>& read);
void read_value(const Value& value, const std::function<void(De&)>& read);

template <class T>
Result<T> from_text(std::string_view text) {
  T out{};
  try {
    read_text(text, [&](De& de) { deserialize(de, out); });
  } catch (const ReadError& e) {
    return err(e.text());
  }
  return out;
}

template <class T>
Result<T> from_value(const Value& value) {
  T out{};
  try {
    read_value(value, [&](De& de) { deserialize(de, out); });
  } catch (const ReadError& e) {
    return err(e.text());
  }
  return out;
}

// Parses a text into a Value (repeated keys keep the last value).
Result<Value> parse(std::string_view text);

// ---- writers ----

enum class Layout { Compact, Indented };

class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact, int depth = 0);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool v);
  Writer& number(uint64_t v);
  Writer& number(int64_t v);
  Writer& number(double v);
  // Bytes that are not UTF-8 are written as U+FFFD, so the text is always valid JSON.
  Writer& string(std::string_view v);
  Writer& value(const Value& v);
  // Inserts an already written JSON text as the next value.
  Writer& raw(std::string_view json_text);

  std::string& out() { return out_; }
  Layout layout() const { return layout_; }

 private:
  void before_value();
  void newline_indent();
  Writer& open(char bracket);
  Writer& close(char bracket);

  std::string& out_;
  Layout layout_;
  int depth_;
  // Per open container: whether it has an element yet, whether a key was just written.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

void serialize(Writer& w, bool v);
void serialize(Writer& w, uint8_t v);
void serialize(Writer& w, uint16_t v);
void serialize(Writer& w, uint32_t v);
void serialize(Writer& w, uint64_t v);
void serialize(Writer& w, int32_t v);
void serialize(Writer& w, int64_t v);
void serialize(Writer& w, double v);
void serialize(Writer& w, const std::string& v);
void serialize(Writer& w, std::string_view v);
void serialize(Writer& w, const char* v);
void serialize(Writer& w, const Value& v);
void serialize(Writer& w, const std::map<std::string, Value>& v);

template <class T>
void serialize(Writer& w, const std::optional<T>& v) {
  if (v) {
    serialize(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void serialize(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) serialize(w, e);
  w.end_array();
}

template <class T>
std::string to_text(const T& v) {
  std::string out;
  Writer w(out);
  serialize(w, v);
  return out;
}

template <class T>
std::string to_indented(const T& v) {
  std::string out;
  Writer w(out, Layout::Indented);
  serialize(w, v);
  return out;
}

// Shortest text that reads back to the same double, written as the system's writer does
// ("1.0", "1e100", "1.5e-7"); not finite gives "null".
std::string format_double(double v);
// Appends a JSON string literal.
void write_string(std::string& out, std::string_view s);

}  // namespace core::json
