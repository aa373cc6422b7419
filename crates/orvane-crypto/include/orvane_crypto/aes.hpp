#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "orvane_core/result.hpp"

namespace orvane_crypto {

enum class AesError : std::uint8_t {
  KeyLength,        // neither 16 nor 32 bytes
  NotBlockAligned,  // input not a whole number of 16-byte blocks
  OutputTooSmall,
  Backend,  // the library refused
};

std::string_view debug_name(AesError e);

using AesStatus = orvane_core::Status<AesError>;

// AES-128 (16-byte key) or AES-256 (32-byte key) in CBC mode, no padding:
// callers pad. `out` may be the same memory as `in`, but must not overlap it
// otherwise.
AesStatus aes_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv,
                          std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
AesStatus aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv,
                          std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace orvane_crypto

template <>
struct fmt::formatter<orvane_crypto::AesError> : fmt::formatter<std::string_view> {
  auto format(orvane_crypto::AesError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_crypto::debug_name(e), ctx);
  }
};
