/*
 * Carries a function's outcome back as its return value: Result keeps a value or an error in one
 * variant, Status an error beside a failed flag. Both convert implicitly from what they carry, so
 * a function can return the bare value or error, and the caller tests ok() before reading either.
 */
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace orvane_core {

// A value or an error, returned by value across component boundaries.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // On a Result that holds an error, std::get throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or an error.
template <class E>
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(E error) : err_(error), failed_(true) {}  // NOLINT(implicit)

  static Status success() { return Status(); }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return err_; }

 private:
  // Value-initialised, so error() after success returns E{}, which for an enum may equal a real
  // error.
  E err_{};
  bool failed_ = false;
};

}  // namespace orvane_core
