#pragma once
// The text forms of headers and bodies in captured entries: credential-bearing header values are
// masked, values that are not text are replaced by a placeholder.
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "records/capture.hpp"

namespace capture {

inline constexpr std::string_view kMaskedValue = "[已遮罩]";
inline constexpr std::string_view kBinaryValue = "<二进制>";

bool is_masked_header(std::string_view name);
std::string header_display_line(std::string_view name, std::string_view value);
// One line per header value in the given order, joined by LF, no LF at the end.
std::string format_header_text(std::span<const std::pair<std::string, std::string>> headers);
// A raw request or response head as received, with the values of masked headers replaced.
std::string head_text(std::string_view head);
using records::body_preview;

}  // namespace capture
