/*
 * Fills buffers from the kernel's getrandom and builds hex strings and unbiased alphanumeric
 * strings on top of it.
 */
#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "core/encoding.hpp"
#include "core/panic.hpp"

namespace core {

void random_bytes(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may return fewer bytes than asked for, so the loop advances by what came back; an
  // interrupted call is retried and any other error panics.
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic("the system random source failed");
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  random_bytes(raw.data(), raw.size());
  return hex_lower(raw);
}

std::string random_alnum(size_t len) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(len);
  // Each pass draws 32 bytes and rejects the eight values 248 to 255, so a pass can add fewer than
  // 32 characters and the loop runs until len is reached.
  while (out.size() < len) {
    unsigned char b[32];
    random_bytes(b, sizeof b);
    for (unsigned char c : b) {
      if (c < 248 && out.size() < len) out += alphabet[c % 62];  // 248 = 4 * 62: no bias
    }
  }
  return out;
}

}  // namespace core
