/*
 * Turns the fixture's hex strings into fixed-size arrays, and from those builds the addresses, the
 * signer and the public key the tests share.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "orvane_id/hash.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_testsupport/hexutil.hpp"

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view hex) {
  const auto v = unhex(hex);
  // Without this check a longer string would be copied past the end of the array, and a shorter
  // one would leave bytes unset.
  if (v.size() != N) throw std::invalid_argument("wrong length");
  std::array<std::uint8_t, N> a;
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

inline const std::array<std::uint8_t, 16> kDest = arr<16>(fixture::kDest);
inline const std::array<std::uint8_t, 16> kSource = arr<16>(fixture::kSource);

inline orvane_id::softcrypto::SoftwareSigner fixture_signer() {
  return orvane_id::softcrypto::SoftwareSigner::from_seed(arr<32>(fixture::kSignerSeed));
}

// The X25519 half plays no part in a signature check.
inline orvane_id::PublicKey fixture_public_key() {
  orvane_id::PublicKey pk;
  pk.fill(0x99);
  const auto ed = arr<32>(fixture::kSignerEd25519);
  // The Ed25519 key takes bytes 32 to 63, after the filler.
  std::copy(ed.begin(), ed.end(), pk.begin() + 32);
  return pk;
}
