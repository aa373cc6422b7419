// Link traffic after the handshake: packets of any context, sealed with the
// link's keys or not, reach link data, requests and their routes and pages,
// resource offers and parts, identify, keep-alives, close and mail over the
// delivery link, on the responder or the initiator.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.hpp"
#include "link_pair.hpp"
#include "orvane_node/classify.hpp"

// A link's MTU, with room for a header.
constexpr std::size_t kMaxData = 480;

// The 128 bytes an initiator sends to tell the responder who it is: its
// public key, signed after the link id.
std::array<std::uint8_t, 128> identify_of(const orvane_link::LinkId& link) {
  const orvane_id::Identity& id = orvane_fuzz::LinkPair::peer();
  std::array<std::uint8_t, 16 + 64> msg{};
  std::copy(link.begin(), link.end(), msg.begin());
  std::copy(id.public_key().begin(), id.public_key().end(), msg.begin() + 16);
  const auto sig = id.signer().sign(msg);
  if (!sig.ok()) std::abort();
  std::array<std::uint8_t, 128> out{};
  std::copy(id.public_key().begin(), id.public_key().end(), out.begin());
  std::copy(sig.value().begin(), sig.value().end(), out.begin() + 64);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::LinkPair pair;
  orvane_fuzz::Input in(data, size);
  while (!in.empty()) {
    // Which link (bit 0), the packet type (bits 2-3), plain (bit 4), to the
    // initiator (bit 5); then the context, the time to the next passes and
    // the data.
    const std::uint8_t how = in.byte();
    const std::uint8_t context = in.byte();
    const std::uint8_t ms = in.byte();
    auto body = in.chunk(true);
    body = body.first(std::min<std::size_t>(body.size(), kMaxData));
    const auto& link = pair.link(how);
    // Bit 6: a proper identify of a known identity instead of the data; bit
    // 7: the link's id, as a close carries it.
    std::array<std::uint8_t, 128> identify{};
    if ((how & 0x40) != 0) {
      identify = identify_of(link);
      body = identify;
    } else if ((how & 0x80) != 0) {
      body = link;
    }
    const auto bytes =
        pair.packet(link, static_cast<std::uint8_t>(how >> 2), context, body, (how & 0x10) == 0);
    auto& to = (how & 0x20) != 0 ? pair.a : pair.b;
    to.radio.queue_rx(bytes, orvane_node::engine::classify_frame(bytes), -90, 5);
    pair.run(ms * 4u);
  }
  pair.run(2'000, 250);
  return 0;
}
