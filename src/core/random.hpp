#pragma once
// The operating system's random source. A failure of it is a broken invariant (panic).
#include <cstddef>
#include <cstdint>
#include <string>

namespace core {

void random_bytes(void* out, size_t len);
// Lower-case hex of `bytes` random bytes.
std::string random_hex(size_t bytes);
// `len` characters drawn from A-Z, a-z and 0-9.
std::string random_alnum(size_t len);

}  // namespace core
