// A vesk envelope from outside: split, its payload read and its signature
// checked, as the node checks a delivery and the tool reads stored mail.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orvane_vesk/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ov = orvane_vesk;
  const std::span<const std::uint8_t> in(data, size);
  const auto inside = [&](std::span<const std::uint8_t> s) {
    if (!s.empty() && (s.data() < data || s.data() + s.size() > data + size)) std::abort();
  };
  (void)ov::stamp_cost_from_app_data(in);
  auto env = ov::split_envelope(in);
  if (!env.ok()) return 0;
  const ov::EnvelopeView& e = env.value();
  if (auto p = ov::parse_payload(e.payload); p.ok()) {
    inside(p.value().title);
    inside(p.value().content);
    inside(p.value().fields);
    (void)ov::timestamp_seconds(p.value().timestamp);
  }
  if (auto parts = ov::signed_parts(e.payload); parts.ok()) {
    inside(parts.value().body);
    (void)ov::compute_message_hash(e.destination, e.source, parts.value());
  }
  std::array<std::uint8_t, 64> key{};
  key[33] = 1;
  std::array<std::uint8_t, 2048> scratch{};
  (void)ov::verify_envelope(e, key, scratch);
  return 0;
}
