/*
 * Result holds a T at variant index 0 or an E at index 1 and is built implicitly from a plain
 * value or from an Err, which err() makes for string errors. Result<void, E> keeps a failure flag
 * beside a default-built E instead of a variant. The accessors assert on the wrong side; with
 * asserts compiled out, std::get on the wrong index throws std::bad_variant_access.
 */
#pragma once
// A value or an error, for operations whose failure is an ordinary outcome.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace core {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;
inline Err<std::string> err(std::string message) { return {std::move(message)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // The stored error is converted from E2 to E, so an Err carrying one error type can become a
  // Result with another.
  template <class E2>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // The rvalue overloads move the value out, so std::move(r).value() or *f() hands it on without a
  // copy.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const E& error() const { assert(!ok()); return std::get<1>(v_); }
  E& error() { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class E2>
  Result(Err<E2> e) : failed_(true), e_(std::move(e.error)) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { assert(failed_); return e_; }
  E& error() { assert(failed_); return e_; }

 private:
  bool failed_ = false;
  E e_{};
};

using Status = Result<void, std::string>;

}  // namespace core
