/*
 * Reads a command's inputs out of its invocation and throws InputError with the shell's wording
 * whenever one is refused. Every typed reader first finds the value under its key through required
 * or optional. It then converts the value through read, which uses the JSON library and turns a
 * conversion failure into the same error text through invalid. Secrets are moved out of the
 * argument object instead of copied, and channel references are resolved through the invocation's
 * factory.
 */
#include "app/inputs.hpp"

#include "app/app_handle.hpp"

namespace app {

using core::json::Value;

// Builds the shared refusal text; key `path` on command `x` gives: invalid args `path` for command
// `x`: followed by the reason.
InputError Inputs::invalid(std::string_view key, const std::string& reason) const {
  return {"invalid args `" + std::string(key) + "` for command `" + inv_.command + "`: " + reason};
}

// Throws instead of returning null, so a body never runs without state when the app handle is
// absent or holds none.
AppState& Inputs::state() {
  AppState* s = inv_.app ? inv_.app->state() : nullptr;
  if (!s) {
    throw InputError{"state not managed for field `state` on command `" + inv_.command +
                     "`. You must call `.manage()` before using this command"};
  }
  return *s;
}

const CallingWindow& Inputs::window() {
  if (!inv_.window) {
    throw InputError{"command `" + inv_.command + "` needs the calling web view to be a whole window"};
  }
  return *inv_.window;
}

// A byte payload is refused before any lookup; a JSON payload that is not an object is reported as
// a missing key, and a key present with null is returned as it is.
const Value& Inputs::required(std::string_view key) {
  const auto* obj = std::get_if<Value>(&inv_.payload);
  if (!obj) throw invalid(key, "expected a JSON object of arguments, found a byte payload");
  if (obj->is_object()) {
    auto it = obj->find(key);
    if (it != obj->end()) return *it;
  }
  throw invalid(key, "command " + inv_.command + " missing required key " + std::string(key));
}

// Unlike required, a non-object payload and a null value both read as absent, so an optional
// argument sent as null counts as not given.
const Value* Inputs::optional(std::string_view key) {
  const auto* obj = std::get_if<Value>(&inv_.payload);
  if (!obj) throw invalid(key, "expected a JSON object of arguments, found a byte payload");
  if (!obj->is_object()) return nullptr;
  auto it = obj->find(key);
  if (it == obj->end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
T Inputs::read(std::string_view key, const Value& v) {
  auto r = core::json::from_value<T>(v);
  if (!r) throw invalid(key, r.error());
  return std::move(r).value();
}

std::string Inputs::text(std::string_view key) { return read<std::string>(key, required(key)); }
std::optional<std::string> Inputs::optional_text(std::string_view key) {
  const Value* v = optional(key);
  if (!v) return std::nullopt;
  return read<std::string>(key, *v);
}
namespace {
// Only called after the value was checked to be a string, so get_ref cannot fail here.
core::Secret take_secret(const Value& v) {
  // The value lives in this invocation's own argument object.
  auto& text = const_cast<Value&>(v).get_ref<std::string&>();
  return core::Secret::take(text);
}
}  // namespace

core::Secret Inputs::secret(std::string_view key) {
  const Value& v = required(key);
  if (!v.is_string()) read<std::string>(key, v);  // refused with the shell's text
  return take_secret(v);
}
std::optional<core::Secret> Inputs::optional_secret(std::string_view key) {
  const Value* v = optional(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) read<std::string>(key, *v);
  return take_secret(*v);
}
bool Inputs::flag(std::string_view key) { return read<bool>(key, required(key)); }
std::optional<bool> Inputs::optional_flag(std::string_view key) {
  const Value* v = optional(key);
  if (!v) return std::nullopt;
  return read<bool>(key, *v);
}
uint16_t Inputs::u16(std::string_view key) { return read<uint16_t>(key, required(key)); }
uint32_t Inputs::u32(std::string_view key) { return read<uint32_t>(key, required(key)); }
uint64_t Inputs::u64(std::string_view key) { return read<uint64_t>(key, required(key)); }
int64_t Inputs::i64(std::string_view key) { return read<int64_t>(key, required(key)); }
std::optional<int64_t> Inputs::optional_i64(std::string_view key) {
  const Value* v = optional(key);
  if (!v) return std::nullopt;
  return read<int64_t>(key, *v);
}
std::optional<uint64_t> Inputs::optional_u64(std::string_view key) {
  const Value* v = optional(key);
  if (!v) return std::nullopt;
  return read<uint64_t>(key, *v);
}
Value Inputs::any(std::string_view key) { return required(key); }
std::vector<std::string> Inputs::text_list(std::string_view key) {
  return read<std::vector<std::string>>(key, required(key));
}
std::optional<std::vector<std::string>> Inputs::optional_text_list(std::string_view key) {
  const Value* v = optional(key);
  if (!v) return std::nullopt;
  return read<std::vector<std::string>>(key, *v);
}

namespace {
// Holds one char per decoded element, so [104,105] becomes a two-byte string.
std::string to_bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
}  // namespace

std::string Inputs::byte_list(std::string_view key) { return to_bytes(read<std::vector<uint8_t>>(key, required(key))); }
std::optional<std::string> Inputs::optional_byte_list(std::string_view key) {
  const Value* v = optional(key);
  if (!v) return std::nullopt;
  return to_bytes(read<std::vector<uint8_t>>(key, *v));
}

// Accepts only an object whose single key is __channel, holding a nonzero uint32. {"__channel": 0}
// is refused, while {"__channel": 5} goes to the invocation's factory. The call is refused when
// that factory is unset or yields nullptr.
std::shared_ptr<Channel> Inputs::channel(std::string_view key) {
  const Value& v = required(key);
  if (!v.is_object() || v.size() != 1 || !v.contains("__channel")) {
    throw invalid(key, core::json::invalid_type(core::json::Unexpected::of(v), "a channel reference").text());
  }
  auto n = core::json::from_value<uint32_t>(v.at("__channel"));
  if (!n || *n == 0) {
    throw invalid(key, n ? "invalid value: integer `0`, expected a channel reference" : n.error());
  }
  std::shared_ptr<Channel> ch = inv_.make_channel ? inv_.make_channel(*n) : nullptr;
  if (!ch) throw invalid(key, "the channel " + std::to_string(*n) + " is not open");
  return ch;
}

}  // namespace app
