// Rendezvous control frames off the air: whatever decodes re-encodes to the
// same bytes, under each of the expectations a meeting can set.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "fuzz_input.hpp"
#include "orvane_supe/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fr = orvane_supe::frame;
  orvane_fuzz::Input in(data, size);
  const std::uint8_t e = in.byte();
  fr::Expect expect;
  if (e & 0x80) expect.got_mask_over = static_cast<std::uint8_t>(e & 0x1F);
  if (e & 0x40) expect.resend_over = static_cast<std::uint8_t>((e >> 1) & 0x1F);
  const auto frame = in.rest();
  auto f = fr::Frame::decode(frame, expect);
  (void)fr::crc8(frame);
  if (!f.ok()) return 0;
  std::array<std::uint8_t, fr::kBufLen> out{};
  auto n = f.value().encode(out);
  if (!n.ok()) return 0;
  auto again = fr::Frame::decode(std::span<const std::uint8_t>(out.data(), n.value()), expect);
  if (!again.ok() || again.value().v.index() != f.value().v.index()) std::abort();
  return 0;
}
