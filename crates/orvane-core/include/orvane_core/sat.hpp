#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

namespace orvane_core {

// Saturating arithmetic on unsigned integers: counters, budgets and airtime
// sums stop at their maximum instead of wrapping.
template <class T>
constexpr T sat_add(T a, T b) {
  static_assert(std::is_unsigned_v<T>);
  T r = static_cast<T>(a + b);
  return r < a ? std::numeric_limits<T>::max() : r;
}

template <class T>
constexpr T sat_sub(T a, T b) {
  static_assert(std::is_unsigned_v<T>);
  return a > b ? static_cast<T>(a - b) : T{0};
}

template <class T>
constexpr T sat_mul(T a, T b) {
  static_assert(std::is_unsigned_v<T>);
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<T>::max();
  return r;
}

template <class T>
constexpr void sat_inc(T& v) {
  v = sat_add<T>(v, T{1});
}

// Narrow an unsigned value, holding it at the target's maximum.
template <class To, class From>
constexpr To sat_cast(From v) {
  static_assert(std::is_unsigned_v<To> && std::is_unsigned_v<From>);
  if (v > static_cast<From>(std::numeric_limits<To>::max()) && sizeof(From) > sizeof(To)) {
    return std::numeric_limits<To>::max();
  }
  return static_cast<To>(v);
}

}  // namespace orvane_core
