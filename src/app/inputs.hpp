#pragma once
// Taking a command's inputs from its invocation: the shell objects and the arguments by their
// camelCase keys, each in one of the argument kinds. A refused input stops the command before its
// body runs, with the shell's texts.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/invocation.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"

namespace app {

class AppState;

// Thrown by Inputs; the dispatcher answers it as a JSON string.
struct InputError {
  std::string text;
};

class Inputs {
 public:
  explicit Inputs(Invocation& inv) : inv_(inv) {}

  const std::string& command() const { return inv_.command; }
  AppHandle& app() { return *inv_.app; }
  AppState& state();
  const CallingWindow& window();

  std::string text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  // A text that is a secret: it goes into a wiped buffer and the argument's own copy is wiped.
  core::Secret secret(std::string_view key);
  std::optional<core::Secret> optional_secret(std::string_view key);
  bool flag(std::string_view key);
  std::optional<bool> optional_flag(std::string_view key);
  uint16_t u16(std::string_view key);
  uint32_t u32(std::string_view key);
  uint64_t u64(std::string_view key);
  int64_t i64(std::string_view key);
  std::optional<int64_t> optional_i64(std::string_view key);
  std::optional<uint64_t> optional_u64(std::string_view key);
  core::json::Value any(std::string_view key);
  std::vector<std::string> text_list(std::string_view key);
  std::optional<std::vector<std::string>> optional_text_list(std::string_view key);
  std::string byte_list(std::string_view key);
  std::optional<std::string> optional_byte_list(std::string_view key);
  std::shared_ptr<Channel> channel(std::string_view key);

  // A record argument read with its own reader.
  template <class T>
  T record(std::string_view key) {
    const core::json::Value& v = required(key);
    T out{};
    try {
      core::json::read_value(v, [&](core::json::De& de) { deserialize(de, out); });
    } catch (const core::json::ReadError& e) {
      throw invalid(key, e.text());
    }
    return out;
  }

 private:
  // The value under `key`; a missing key (or a byte payload) is refused.
  const core::json::Value& required(std::string_view key);
  // The value under `key`, or nullptr when it is missing or null.
  const core::json::Value* optional(std::string_view key);
  InputError invalid(std::string_view key, const std::string& reason) const;
  template <class T>
  T read(std::string_view key, const core::json::Value& v);

  Invocation& inv_;
};

}  // namespace app
