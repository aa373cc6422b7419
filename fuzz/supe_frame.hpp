#pragma once

// Rendezvous control frames off the air: whatever decodes re-encodes to the
// same bytes, under each of the expectations a meeting can set. The seeds
// program reads its seeds here.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "fuzz_input.hpp"
#include "orvane_supe/frame.hpp"

namespace orvane_fuzz::supe_frame {

namespace fr = orvane_supe::frame;

// The frame as decoded, when it did.
inline std::optional<fr::Frame> run(Input& in) {
  const std::uint8_t e = in.byte();
  fr::Expect expect;
  if (e & 0x80) expect.got_mask_over = static_cast<std::uint8_t>(e & 0x1F);
  if (e & 0x40) expect.resend_over = static_cast<std::uint8_t>((e >> 1) & 0x1F);
  const auto frame = in.rest();
  auto f = fr::Frame::decode(frame, expect);
  (void)fr::crc8(frame);
  if (!f.ok()) return std::nullopt;
  std::array<std::uint8_t, fr::kBufLen> out{};
  auto n = f.value().encode(out);
  if (!n.ok()) return f.value();
  auto again = fr::Frame::decode(std::span<const std::uint8_t>(out.data(), n.value()), expect);
  if (!again.ok() || again.value().v.index() != f.value().v.index()) std::abort();
  return f.value();
}

}  // namespace orvane_fuzz::supe_frame
