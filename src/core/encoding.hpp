#pragma once
// Hex and Base64 (RFC 4648) text forms of byte strings.
#include <optional>
#include <string>
#include <string_view>

namespace core {

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

std::string hex_lower(std::string_view bytes);
// Two digits per byte, either letter case; nullopt for an odd length or a non-hex character.
std::optional<std::string> hex_decode(std::string_view text);

std::string base64_encode(std::string_view bytes, bool padding = true);
// Standard alphabet; padding required when `padding` is true and refused otherwise.
std::optional<std::string> base64_decode(std::string_view text, bool padding = true);

}  // namespace core
