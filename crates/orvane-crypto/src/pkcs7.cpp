/*
 * Pads a message in place inside the caller's buffer and reads the pad length back from the last
 * byte.
 */
#include "orvane_crypto/pkcs7.hpp"

namespace orvane_crypto {

std::optional<std::size_t> pkcs7_pad(std::span<std::uint8_t> buf, std::size_t n) {
  const std::size_t padded = pkcs7_padded_len(n);
  if (n > buf.size() || buf.size() < padded) return std::nullopt;
  // A full last block gains another: n = 16 gives 32 - 16 = 16.
  const auto p = static_cast<std::uint8_t>(padded - n);
  for (std::size_t i = n; i < padded; ++i) buf[i] = p;
  return padded;
}

std::optional<std::size_t> pkcs7_pad_len(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  const std::size_t p = data.back();
  if (p > kBlock || p > data.size()) return std::nullopt;
  return p;
}

}  // namespace orvane_crypto
