// An announce heard on the air: its layout is split and checked, its
// signature verified, and its application data read as the node and the
// tool read it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orvane_announce/announce.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_vesk/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oa = orvane_announce;
  const std::span<const std::uint8_t> in(data, size);
  auto f = oa::parse_fields(in);
  if (!f.ok()) return 0;
  const oa::AnnounceFields& a = f.value();
  if (a.app_data.data() < data || a.app_data.data() + a.app_data.size() > data + size) std::abort();
  (void)a.emitted_s();
  if (a.app_data.size() > oa::kMaxAppData) return 0;
  oa::AnnounceBody body;
  body.destination_hash = a.header.destination_hash;
  body.public_key = a.public_key;
  body.name_hash = a.name_hash;
  body.random_hash = a.random_hash;
  body.ratchet = a.ratchet;
  body.app_data = a.app_data;
  std::array<std::uint8_t, oa::kMaxSignedData + oa::kRatchetLen> signed_bytes{};
  auto n = oa::signed_data(body, signed_bytes);
  if (n.ok()) {
    (void)orvane_id::softcrypto::ed25519_verify(std::span<const std::uint8_t, 64>(a.public_key).last<32>(),
                                                std::span<const std::uint8_t>(signed_bytes.data(), n.value()),
                                                a.signature);
  }
  (void)orvane_vesk::stamp_cost_from_app_data(a.app_data);
  return 0;
}
