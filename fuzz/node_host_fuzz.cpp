// A node's host link: arbitrary bytes from the host go through the
// deframer into the command dispatch, a few service passes apart.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_input.hpp"
#include "node_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::NodeFixture f;
  orvane_fuzz::Input in(data, size);
  while (!in.empty()) {
    // How long the pass comes after the last one, then up to 256 host bytes.
    const std::uint64_t ms = in.byte() * 7u;
    f.poll(ms, in.chunk());
  }
  for (int i = 0; i < 4; ++i) f.poll(250);
  return 0;
}
