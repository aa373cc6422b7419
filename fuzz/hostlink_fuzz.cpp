// The tool's reply deframer over a board's byte stream, fed in the pieces
// the input's first bytes choose.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_input.hpp"
#include "orvane_hostlink/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::Input in(data, size);
  const std::size_t piece = 1 + in.byte() % 64;
  orvane_hostlink::Deframer d;
  while (!in.empty()) {
    for (const auto& f : d.push(in.take(piece))) {
      if (f.data.size() > orvane_hostlink::Deframer::kMaxData) std::abort();
    }
  }
  return 0;
}
