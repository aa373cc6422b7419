// The records a node reads at boot: any bytes under any kind of the store
// (node config, radio settings, key lists, mailbox rules, ratchets, the duty
// ledger, the page and the name), then a few service passes, a pass past the
// periodic save, and a second boot on what the first one saved. Each boot
// is finished as pondra's start-up finishes one.
#include <cstddef>
#include <cstdint>

#include "node_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::feed_boot({data, size});
  return 0;
}
