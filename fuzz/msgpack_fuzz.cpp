// The msgpack reader over arbitrary bytes: every read stays inside the
// input, and a value it skips is the value it hands out whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orvane_msgpack/msgpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  {
    orvane_msgpack::Decoder d(in);
    while (!d.at_end()) {
      const std::size_t at = d.pos();
      if (!d.skip_value_depth(0).ok()) break;
      orvane_msgpack::Decoder again(in.subspan(at));
      auto raw = again.read_raw_value();
      if (!raw.ok() || raw.value().size() != d.pos() - at) std::abort();
    }
  }
  // The typed reads a record decoder strings together.
  orvane_msgpack::Decoder d(in);
  for (int step = 0; step < 64 && !d.at_end(); ++step) {
    const std::size_t before = d.pos();
    bool moved = false;
    switch (*d.peek() % 7) {
      case 0: moved = d.read_uint().ok(); break;
      case 1: moved = d.read_bytes().ok(); break;
      case 2: moved = d.read_array_header().ok(); break;
      case 3: moved = d.read_map_header().ok(); break;
      case 4: moved = d.read_f64().ok(); break;
      case 5: moved = d.take_nil(); break;
      default: moved = d.read_raw_value().ok(); break;
    }
    if (d.pos() > size) std::abort();
    if (!moved && !d.skip_value_depth(0).ok()) break;
    if (d.pos() == before) break;
  }
  return 0;
}
