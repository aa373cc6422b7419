// A node's receive path: arbitrary frames off the radio reach the packet
// header, announce intake, links, path requests, resources and delivery in
// turn, on a transit node that forwards for two peers whose paths it knows.
#include <cstddef>
#include <cstdint>

#include "node_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::NodeFixture f(orvane_fuzz::NodeFixture::Role::Transit);
  orvane_fuzz::feed_air(f, {data, size});
  return 0;
}
