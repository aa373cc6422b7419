// Packets of 255 to 500 bytes go on the air as two frames. At the fastest
// settings the second frame ends a few milliseconds after the first, and the
// chip holds only one: the receiving node must have read the first by then.
// Two nodes at SF5 and 250 or 500 kHz, with either engine wait; the sender's
// host hands it packets one at a time, and every one must reach the
// receiver's host whole.

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "node_store.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

struct Case {
  const char* name;
  std::uint32_t frequency;  // a slice of the band plan wide enough for the channel
  std::uint32_t bandwidth;
  bool event_wake;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kSizes[] = {255, 260, 300};
constexpr int kPackets = 100;
// A packet lost on its way shows as one that never comes; this is only
// how long to look before calling it lost.
constexpr Millis kPacketWait{20'000};

// A data packet to a destination nobody has: the receiver drops it quietly
// after its radio has handed it to the host. Size and index make it unique.
Bytes packet(std::size_t size, int index) {
  Bytes p = {0x00, 0x00};
  for (int i = 0; i < 16; ++i) p.push_back(static_cast<std::uint8_t>(0xA0 + i));
  p.push_back(0x00);
  while (p.size() < size) p.push_back(static_cast<std::uint8_t>(p.size() * 31 + index * 7 + size));
  p[19] = static_cast<std::uint8_t>(index);
  p[20] = static_cast<std::uint8_t>(size >> 8);
  p[21] = static_cast<std::uint8_t>(size);
  return p;
}

class SplitPackets : public PondraTest, public ::testing::WithParamInterface<Case> {
 protected:
  // A node whose store already holds LoRa settings at SF5 and the case's
  // bandwidth, with its boot burst over.
  Pondra& fast_node(std::int32_t id, const fs::path& dir) {
    tp::LoRaConfig cfg;
    cfg.frequency = GetParam().frequency;
    cfg.bandwidth = GetParam().bandwidth;
    cfg.spreading_factor = 5;
    plant_lora_record(dir, cfg);
    Options o = node(id, dir);
    o.env["PONDRA_DOOR"] = "unix";
    // A std::string, not a literal: GCC 12 at -O3 takes assigning a literal
    // to the optional for an overlapping copy (-Wrestrict).
    if (GetParam().event_wake) o.env["PONDRA_EVENT_WAKE"] = std::string("1");
    Pondra& p = start_node(o);
    EXPECT_TRUE(
        p.wait_for(fmt::format("[cfg] boot iface0 lora freq={} bw={} sf=5 ", cfg.frequency, cfg.bandwidth)))
        << p.transcript();
    EXPECT_TRUE(p.wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << p.transcript();
    return p;
  }
};

TEST_P(SplitPackets, EveryPacketArrivesWhole) {
  const fs::path rx_dir = node_dir("rx");
  const fs::path tx_dir = node_dir("tx");
  Pondra& rx = fast_node(2, rx_dir);
  Pondra& tx = fast_node(1, tx_dir);
  ASSERT_FALSE(HasFailure());
  auto rx_door = Kiss::connect_socket(rx_dir / "kiss");
  auto tx_door = Kiss::connect_socket(tx_dir / "kiss");
  ASSERT_TRUE(rx_door && tx_door);
  // A door drops what it had for a host until the node has taken the host
  // on; one answered request on each shows it has.
  const Bytes hello = {tp::DETECT_HANDSHAKE};
  ASSERT_TRUE(rx_door->request(tp::CMD_DETECT, hello)) << rx.transcript();
  ASSERT_TRUE(tx_door->request(tp::CMD_DETECT, hello)) << tx.transcript();

  for (const std::size_t size : kSizes) {
    for (int i = 0; i < kPackets; ++i) {
      const Bytes p = packet(size, i);
      ASSERT_TRUE(tx_door->send(tp::CMD_DATA, p));
      ASSERT_TRUE(tx_door->recv_cmd(tp::CMD_DATA_ACK)) << tx.transcript();
      // The receiver's radio hands every packet it took to its host; its own
      // announces and anything else are passed over.
      bool whole = false;
      while (!whole) {
        const auto f = rx_door->recv_cmd(tp::CMD_DATA, kPacketWait);
        if (!f) break;
        whole = f->data == p;
      }
      ASSERT_TRUE(whole) << fmt::format("packet {} of {} bytes never arrived whole\n", i, size)
                         << rx.transcript() << "\n---- sender\n"
                         << tx.transcript();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sf5, SplitPackets,
                         ::testing::Values(Case{"Bw500PlainWait", 866'500'000, 500'000, false},
                                           Case{"Bw500EventWake", 866'500'000, 500'000, true},
                                           Case{"Bw250PlainWait", 869'525'000, 250'000, false},
                                           Case{"Bw250EventWake", 869'525'000, 250'000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane_e2e
