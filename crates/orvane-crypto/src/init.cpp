#include "orvane_crypto/init.hpp"

#include <sodium.h>

namespace orvane_crypto {

bool init() {
  // sodium_init is idempotent but takes a lock; the static makes repeat calls free.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_zero(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  return sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

}  // namespace orvane_crypto
