#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane_crypto {

// Prepares libsodium. Safe to call any number of times from any thread; every
// wrapper in this component calls it, so callers need it only to learn early
// that the library cannot start. False when it cannot.
bool init();

// Equal length and equal bytes, decided after every byte has been compared.
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// All bytes zero, decided after every byte has been read.
bool is_zero(std::span<const std::uint8_t> bytes);

}  // namespace orvane_crypto
