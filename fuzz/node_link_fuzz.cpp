// Link traffic after the handshake: packets of any context, sealed with the
// link's keys or not, reach link data, requests and their routes and pages,
// resource offers and parts, identify, keep-alives, close and mail over the
// delivery link, on the responder or the initiator.
#include <cstddef>
#include <cstdint>

#include "link_pair.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::LinkPair pair;
  orvane_fuzz::feed_link(pair, {data, size});
  return 0;
}
