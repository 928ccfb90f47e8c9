#pragma once
// Secrets (passwords, passphrases, tokens, keys) live in buffers that are overwritten with zeros
// over their whole capacity before the memory is released, on every path.
#include <string.h>

#include <string>
#include <string_view>
#include <utility>

namespace core {

inline void wipe(std::string& s) {
  if (s.capacity() > 0) explicit_bzero(s.data(), s.capacity());
  s.clear();
}

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view s) : value_(s) {}
  // Takes the text and wipes the caller's copy.
  static Secret take(std::string& s) {
    Secret out(s);
    wipe(s);
    return out;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : value_(std::move(o.value_)) { wipe(o.value_); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      wipe(value_);
      value_ = std::move(o.value_);
      wipe(o.value_);
    }
    return *this;
  }
  ~Secret() { wipe(value_); }

  std::string_view view() const { return value_; }
  const char* c_str() const { return value_.c_str(); }
  size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }
  // A copy that leaves this object (the reply to the page is the one copy allowed to go out).
  std::string reveal() const { return value_; }

 private:
  std::string value_;
};

}  // namespace core
