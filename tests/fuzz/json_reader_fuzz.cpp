// Fuzz target for the strict JSON reader: no input crashes it, what it accepts reads back the same
// after writing, and it accepts nothing that a general JSON parser refuses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = core::json::parse(text);
  if (!first.ok()) return 0;
  if (!nlohmann::json::accept(text)) std::abort();
  std::string written = core::json::to_text(*first);
  auto second = core::json::parse(written);
  if (!second.ok() || *second != *first) std::abort();
  if (core::json::to_text(*second) != written) std::abort();
  std::string indented = core::json::to_indented(*first);
  auto third = core::json::parse(indented);
  if (!third.ok() || *third != *first) std::abort();
  return 0;
}
