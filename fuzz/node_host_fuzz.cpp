// A node's host link: arbitrary bytes from the host go through the
// deframer into the command dispatch, a few service passes apart, on a
// transit node that knows two peers the host may send messages to.
#include <cstddef>
#include <cstdint>

#include "node_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::NodeFixture f(orvane_fuzz::NodeFixture::Role::Transit);
  orvane_fuzz::feed_host(f, {data, size});
  return 0;
}
