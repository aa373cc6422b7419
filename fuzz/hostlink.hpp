#pragma once

// The tool's reply deframer over a board's byte stream, fed in the pieces
// the input's first byte chooses. The seeds program reads its seeds here.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.hpp"
#include "orvane_hostlink/link.hpp"

namespace orvane_fuzz::hostlink {

inline std::vector<orvane_hostlink::Frame> run(Input& in) {
  const std::size_t piece = 1 + in.byte() % 64;
  orvane_hostlink::Deframer d;
  std::vector<orvane_hostlink::Frame> frames;
  while (!in.empty()) {
    for (auto& f : d.push(in.take(piece))) {
      if (f.data.size() > orvane_hostlink::Deframer::kMaxData) std::abort();
      frames.push_back(std::move(f));
    }
  }
  return frames;
}

}  // namespace orvane_fuzz::hostlink
