// Fuzz target for the URL parser: no input crashes it, and what it writes parses back to the same
// text (serializing is idempotent), also against a fixed base.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const core::url::Url base = *core::url::parse("http://user:pw@example.com:8080/a/b?q#f");
  for (const core::url::Url* b : {static_cast<const core::url::Url*>(nullptr), &base}) {
    auto first = core::url::parse(text, b);
    if (!first.ok()) continue;
    std::string href = first->href();
    auto second = core::url::parse(href);
    if (!second.ok() || second->href() != href) std::abort();
  }
  core::url::parse_host(text, true);
  core::url::parse_host(text, false);
  return 0;
}
