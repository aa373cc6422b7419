// The records a node reads at boot: any bytes under any kind of the store
// (node config, radio settings, key lists, mailbox rules, ratchets, the duty
// ledger, the page and the name), then a few service passes, a pass past the
// periodic save, and a second boot on what the first one saved. Each boot
// is finished as pondra's start-up finishes one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz_input.hpp"
#include "node_fixture.hpp"

namespace {

namespace on = orvane_node;
namespace ts = orvane_node_testsupport;

constexpr std::uint8_t kKinds = static_cast<std::uint8_t>(on::KvKind::MailboxRules) + 1;

void boot_and_run(const std::shared_ptr<ts::FakeStore>& store, std::uint64_t start) {
  auto p = std::make_unique<ts::FakePlatform>(store);
  p->now = start;
  ts::FakePlatform* platform = p.get();
  auto n = on::Node::create(std::move(p));
  if (!n.ok()) return;
  ts::FakeRadio radio;
  std::array<on::RadioPhy*, 1> radios{&radio};
  orvane_fuzz::as_pondra_runs(*n.value(), radio);
  for (const std::uint64_t step : {0u, 250u, 250u, 61'000u, 600'000u}) {
    platform->now += step;
    n.value()->poll(radios, {});
    radio.sent.clear();
    platform->host_frames.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = std::make_shared<ts::FakeStore>(orvane_fuzz::NodeFixture::booted_store());
  orvane_fuzz::Input in(data, size);
  while (!in.empty()) {
    // The kind (its top bit: index 1 instead of 0), then the record.
    const std::uint8_t which = in.byte();
    const auto rec = in.chunk(true);
    store->put(
        on::KvKey{static_cast<on::KvKind>((which & 0x7F) % kKinds), static_cast<std::uint8_t>(which >> 7)},
        ts::Bytes(rec.begin(), rec.end()));
  }
  boot_and_run(store, 1'000);
  store->save_log.clear();
  boot_and_run(store, 5'000);
  return 0;
}
