#pragma once
// UTF-8 helpers shared by the reader, the records and the commands.
#include <string>
#include <string_view>

namespace core::text {

// Decodes one UTF-8 sequence at the start of `s`; returns its length, or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t decode_utf8(std::string_view s, char32_t& cp);
bool is_valid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
// Each invalid sequence becomes U+FFFD (maximal subparts, as browsers decode).
std::string utf8_lossy(std::string_view bytes);

// A text in double quotes with quotes, backslashes and control characters escaped
// ("a\"b\n\u{1}"), as error texts quote names and paths.
std::string debug_quote(std::string_view s);
// The operating system's description of an error number: "No such file or directory (os error 2)".
std::string os_error(int errnum);

}  // namespace core::text
