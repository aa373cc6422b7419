/*
 * Describes a failure of the identity code as a kind plus a number that only CryptoBackend fills.
 * Errors are built through the static factories, which set the code to 0 for the other kinds, and
 * the fmt formatter prints them through debug_text.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvane_id {

struct IdError {
  enum class Kind : std::uint32_t {
    StoreReadFailed = 0,
    StoreWriteFailed = 1,
    RandomFailed = 2,
    VerifyFailed = 3,
    BadLength = 4,
    CryptoBackend = 5,
  };
  Kind kind = Kind::VerifyFailed;
  std::int32_t code = 0;  // CryptoBackend only

  static constexpr IdError store_read_failed() { return {Kind::StoreReadFailed, 0}; }
  static constexpr IdError store_write_failed() { return {Kind::StoreWriteFailed, 0}; }
  static constexpr IdError random_failed() { return {Kind::RandomFailed, 0}; }
  static constexpr IdError verify_failed() { return {Kind::VerifyFailed, 0}; }
  static constexpr IdError bad_length() { return {Kind::BadLength, 0}; }
  static constexpr IdError crypto_backend(std::int32_t c) { return {Kind::CryptoBackend, c}; }

  // Compares the code as well as the kind, so two CryptoBackend errors with different codes are
  // unequal.
  friend bool operator==(const IdError&, const IdError&) = default;
};

std::string_view debug_name(IdError::Kind kind);
// "VerifyFailed", "CryptoBackend(-1)".
std::string debug_text(const IdError& e);

}  // namespace orvane_id

// Inherits parsing from the string_view formatter, so width and alignment specifiers work.
template <>
struct fmt::formatter<orvane_id::IdError> : fmt::formatter<std::string_view> {
  auto format(const orvane_id::IdError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_id::debug_text(e), ctx);
  }
};
