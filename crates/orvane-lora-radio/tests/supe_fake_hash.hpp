#pragma once

// A stand-in for the host's SHA-256: deterministic, spreads every input byte
// over the digest, and plainly not the real one, so the tests show that the
// interface uses only the hash it is given.

#include <cstdint>
#include <span>

#include "orvane_supe/hash.hpp"

inline orvane_supe::Digest fake_sha256(std::span<const std::uint8_t> data) {
  orvane_supe::Digest d{};
  std::uint64_t h = 0xcbf29ce484222325ull ^ data.size();
  for (std::size_t i = 0; i < d.size(); ++i) {
    for (std::uint8_t b : data) h = (h ^ b) * 0x100000001b3ull;
    h ^= i * 0x9E3779B97F4A7C15ull;
    d[i] = static_cast<std::uint8_t>(h >> 29);
  }
  return d;
}
