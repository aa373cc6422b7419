// A node's receive path: arbitrary frames off the radio, each with the kind
// the radio's receive queue gives it, reach the packet header, announce
// intake, links, path requests, resources and delivery in turn.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "node_fixture.hpp"
#include "orvane_node/classify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::NodeFixture f;
  orvane_fuzz::Input in(data, size);
  while (!in.empty()) {
    const std::uint8_t ms = in.byte();
    const auto frame = in.chunk();
    f.radio().queue_rx(std::vector<std::uint8_t>(frame.begin(), frame.end()),
                       orvane_node::engine::classify_frame(frame), static_cast<std::int16_t>(-40 - ms % 90),
                       static_cast<std::int16_t>(ms % 40 - 10));
    f.poll(ms * 5u);
  }
  for (int i = 0; i < 4; ++i) f.poll(250);
  return 0;
}
