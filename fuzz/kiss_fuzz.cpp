// The node's host deframer, fed byte by byte, checked against the frames it
// can possibly hand out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orvane_hdlc/kiss.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_hdlc::HostDeframer d;
  for (std::size_t i = 0; i < size; ++i) {
    const auto f = d.push(data[i]);
    if (f && f->data.size() > orvane_hdlc::HostDeframer::kMaxData) std::abort();
  }
  return 0;
}
