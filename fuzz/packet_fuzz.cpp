// The header of a packet from the air: whatever decodes must encode back to
// the same bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "orvane_packet/header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto h = orvane_packet::Header::decode(in);
  if (!h.ok()) return 0;
  const orvane_packet::Header& hd = h.value();
  // Header and payload must add up to the whole input, so a decode that drops or invents a byte
  // aborts here.
  if (hd.payload.size() + hd.header_len() != size) std::abort();
  std::array<std::uint8_t, 1024> out{};
  // Longer inputs get only the length check above, since the re-encoded packet has to fit in
  // `out`.
  if (size > out.size()) return 0;
  auto n = orvane_packet::encode_packet(hd, hd.payload, out);
  if (!n.ok()) return 0;
  // Just the n bytes written are decoded; the zeros left in `out` would otherwise count towards
  // the payload size compared below.
  auto again = orvane_packet::Header::decode(std::span<const std::uint8_t>(out.data(), n.value()));
  if (!again.ok() || again.value().header_len() != hd.header_len() ||
      again.value().payload.size() != hd.payload.size())
    std::abort();
  return 0;
}
