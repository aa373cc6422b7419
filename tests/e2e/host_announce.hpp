#pragma once

// Announces the test's host makes for identities it holds.

#include <algorithm>
#include <array>
#include <cstdint>

#include "host_link.hpp"
#include "orvane_announce/announce.hpp"
#include "orvane_id/identity.hpp"

namespace orvane_e2e::host_link {

// An announce of the vesk.delivery destination of an identity the test
// holds, with the app data given.
inline Bytes delivery_announce(const orvane_id::Identity& me, const Bytes& app_data,
                               const std::array<std::uint8_t, 5>& random) {
  namespace an = orvane_announce;
  an::AnnounceBody body;
  body.public_key = me.public_key();
  const auto nh = orvane_crypto::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("vesk.delivery"), 13));
  std::copy_n(nh.begin(), body.name_hash.size(), body.name_hash.begin());
  body.destination_hash = destination_of("vesk.delivery", me.hash());
  body.random_hash = an::make_random_hash(random, 1'000);
  body.app_data = app_data;
  std::array<std::uint8_t, 400> signed_buf{};
  const auto n = an::signed_data(body, signed_buf);
  if (!n.ok()) return {};
  const auto sig = me.signer().sign(std::span<const std::uint8_t>(signed_buf.data(), *n));
  Bytes announce(600);
  const auto len = an::encode_announce(body, *sig, 0, announce);
  announce.resize(len.ok() ? *len : 0);
  return announce;
}

}  // namespace orvane_e2e::host_link
