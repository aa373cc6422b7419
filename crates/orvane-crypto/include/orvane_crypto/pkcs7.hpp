#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvane_crypto {

inline constexpr std::size_t kBlock = 16;

// PKCS#7 always adds 1 to 16 bytes.
constexpr std::size_t pkcs7_padded_len(std::size_t n) { return n - n % kBlock + kBlock; }

// Pads the first n bytes of buf in place; the padded length, or nothing when
// buf cannot hold it.
std::optional<std::size_t> pkcs7_pad(std::span<std::uint8_t> buf, std::size_t n);

// The pad length of decrypted data as tokens read it: its last byte, refused
// when above 16 or when the data is shorter than that. A zero and unequal pad
// bytes are taken as they come: peers send such tokens, and the tag has
// already vouched for the bytes.
std::optional<std::size_t> pkcs7_pad_len(std::span<const std::uint8_t> data);

}  // namespace orvane_crypto
