#pragma once
// 128-bit identifiers: read from the usual text forms, written hyphenated in lower case.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static Uuid new_v4();
  // Hyphenated 8-4-4-4-12, 32 digits, braced, or "urn:uuid:"; digits of either case. The error is
  // the reason text (without a prefix).
  static Result<Uuid> parse(std::string_view text);
  std::string to_string() const;
  bool is_nil() const;
  auto operator<=>(const Uuid&) const = default;
};

}  // namespace core
