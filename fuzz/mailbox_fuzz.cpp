// The mailbox: envelopes from the air taken in, stored and refused, the
// command words of a sender, and the answers written over whatever the
// node's mailbox holds and over a mailbox of raw entries.
#include <cstddef>
#include <cstdint>

#include "node_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::NodeFixture f;
  (void)orvane_fuzz::feed_mailbox(f, {data, size});
  return 0;
}
