// The value reader: records read from an already parsed Value, and the primitive readers.
#include <optional>

#include "core/json_internal.hpp"

namespace core::json {

using namespace detail;

namespace {

// Reads from a parsed Value that it holds by reference, so that Value must outlive this reader and
// every nested reader it hands out.
class ValueDe final : public De {
 public:
  explicit ValueDe(const Value& v) : v_(v) {}
  bool from_text() const override { return false; }

  // Maps the three numeric kinds onto Number, turning a non-negative signed integer into U64. For
  // example, 5 stored as number_integer yields U64 5, so the range checks see one form for every
  // non-negative integer. Any non-number throws invalid_type naming `expected`.
  Number number(std::string_view expected) const {
    switch (v_.type()) {
      case Value::value_t::number_unsigned: return Number{Number::U64, v_.get<uint64_t>()};
      case Value::value_t::number_integer: {
        int64_t i = v_.get<int64_t>();
        if (i >= 0) return Number{Number::U64, static_cast<uint64_t>(i)};
        Number n{Number::I64};
        n.i = i;
        return n;
      }
      case Value::value_t::number_float: {
        Number n{Number::F64};
        n.f = v_.get<double>();
        return n;
      }
      default:
        throw invalid_type(Unexpected::of(v_), expected);
    }
  }

  bool read_bool() override {
    if (v_.is_boolean()) return v_.get<bool>();
    throw invalid_type(Unexpected::of(v_), "a boolean");
  }
  uint64_t read_unsigned(std::string_view name, uint64_t max) override { return unsigned_from(number(name), name, max); }
  int64_t read_signed(std::string_view name, int64_t min, int64_t max) override {
    return signed_from(number(name), name, min, max);
  }
  double read_f64() override { return f64_from(number("f64")); }
  std::string read_string(std::string_view expected) override {
    if (v_.is_string()) return v_.get<std::string>();
    throw invalid_type(Unexpected::of(v_), expected);
  }
  void read_string_with(std::string_view expected, const std::function<void(std::string&&)>& convert) override {
    convert(read_string(expected));
  }
  // Only reports whether the value is null and never throws, unlike read_unit.
  bool read_none() override { return v_.is_null(); }
  void read_unit() override {
    if (!v_.is_null()) throw invalid_type(Unexpected::of(v_), "unit");
  }
  Value read_any() override { return v_; }
  // Nothing to consume, since this reader stands on a single value.
  void skip() override {}

  void read_seq(std::string_view expected, const SeqVisitor& visit) override {
    if (!v_.is_array()) throw invalid_type(Unexpected::of(v_), expected);
    visit_array(visit);
  }

  // Each next() replaces cur in place, so a De returned earlier stops being valid at the next
  // call. If the visitor stops early it is an error. For example, with 3 elements read 2, pos is
  // 2, not 3, and invalid_length is thrown.
  void visit_array(const SeqVisitor& visit) {
    struct Access final : SeqAccess {
      const Value& arr;
      size_t pos = 0;
      std::optional<ValueDe> cur;
      explicit Access(const Value& a) : arr(a) {}
      De* next() override {
        if (pos >= arr.size()) return nullptr;
        cur.emplace(arr[pos++]);
        return &*cur;
      }
    } access(v_);
    visit(access);
    if (access.pos != v_.size()) throw invalid_length(v_.size(), "fewer elements in array");
  }

  // Unlike arrays, members the visitor never asks for are not an error. value() may only be called
  // after next_key answered true, because cur is empty before that.
  void visit_object(const MapVisitor& visit) {
    struct Access final : MapAccess {
      Value::const_iterator it, end;
      std::optional<ValueDe> cur;
      Access(Value::const_iterator b, Value::const_iterator e) : it(b), end(e) {}
      bool next_key(std::string& key) override {
        if (it == end) return false;
        key = it.key();
        cur.emplace(it.value());
        ++it;
        return true;
      }
      De& value() override { return *cur; }
    } access(v_.cbegin(), v_.cend());
    visit(access);
  }

  // Requires an object, whereas read_struct below also accepts an array.
  void read_map(std::string_view expected, const MapVisitor& visit) override {
    if (!v_.is_object()) throw invalid_type(Unexpected::of(v_), expected);
    visit_object(visit);
  }

  // An object goes to the named-field visitor and an array to the positional one, so either form
  // reads the same record.
  void read_struct(std::string_view expected, const MapVisitor& on_map, const SeqVisitor& on_seq) override {
    if (v_.is_object()) return visit_object(on_map);
    if (v_.is_array()) return visit_array(on_seq);
    throw invalid_type(Unexpected::of(v_), expected);
  }

  // Accepts "A" or {"A": null}, where "A" must be one of `variants`. A name not in the list throws
  // unknown_variant, an object with zero or several keys throws invalid_value, and a non-null
  // payload throws invalid_type.
  std::string read_unit_variant(std::span<const std::string_view> variants) override {
    auto pick = [&](const std::string& name) {
      for (auto v : variants) {
        if (v == name) return std::string(v);
      }
      throw unknown_variant(name, variants);
    };
    if (v_.is_string()) return pick(v_.get<std::string>());
    if (v_.is_object()) {
      if (v_.size() != 1) throw invalid_value(Unexpected::map(), "map with a single key");
      auto it = v_.cbegin();
      std::string name = pick(it.key());
      if (!it.value().is_null()) throw invalid_type(Unexpected::of(it.value()), "unit");
      return name;
    }
    throw invalid_type(Unexpected::of(v_), "string or map");
  }

 private:
  const Value& v_;
};

}  // namespace

// ---------------------------------------------------------------- primitives

void deserialize(De& de, bool& out) { out = de.read_bool(); }
void deserialize(De& de, uint8_t& out) { out = static_cast<uint8_t>(de.read_unsigned("u8", UINT8_MAX)); }
void deserialize(De& de, uint16_t& out) { out = static_cast<uint16_t>(de.read_unsigned("u16", UINT16_MAX)); }
void deserialize(De& de, uint32_t& out) { out = static_cast<uint32_t>(de.read_unsigned("u32", UINT32_MAX)); }
void deserialize(De& de, uint64_t& out) { out = de.read_unsigned("u64", UINT64_MAX); }
void deserialize(De& de, int32_t& out) { out = static_cast<int32_t>(de.read_signed("i32", INT32_MIN, INT32_MAX)); }
void deserialize(De& de, int64_t& out) { out = de.read_signed("i64", INT64_MIN, INT64_MAX); }
void deserialize(De& de, double& out) { out = de.read_f64(); }
void deserialize(De& de, std::string& out) { out = de.read_string("a string"); }
void deserialize(De& de, Value& out) { out = de.read_any(); }
// Clears first, so entries already in `out` do not survive. Each member is copied whole through
// read_any.
void deserialize(De& de, std::map<std::string, Value>& out) {
  out.clear();
  de.read_map("a map", [&](MapAccess& map) {
    std::string key;
    while (map.next_key(key)) out[key] = map.value().read_any();
  });
}

// The reader lives only for this call, so `read` must not keep the De or anything it hands out
// past its return.
void read_value(const Value& value, const std::function<void(De&)>& read) {
  ValueDe de(value);
  read(de);
}

}  // namespace core::json
