// The neighbourhood on its own: which receptions it keeps, and the heard
// log entries read back from them.

#include <gtest/gtest.h>

#include <cstdint>

#include "orvane_link/link_table.hpp"
#include "orvane_node/neighbourhood.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "stub_services.hpp"

using namespace orvane_node;
using orvane_node_tests::StubServices;

namespace {

// Drives a Neighbourhood directly, without a node around it: frames with chosen signal values go
// in, and its link signals, heard log, neighbours and signals are read back. The port hands out a
// link table the tests fill themselves, so a test decides which links count as held. Times are
// passed in as millisecond arguments.
class StubPort final : public NeighbourhoodPort {
 public:
  const orvane_link::LinkTable& links() const override { return table; }
  orvane_link::LinkTable table;
};

Hash16 id(std::uint8_t b) {
  Hash16 h{};
  h.fill(b);
  return h;
}

RxFrame heard_with(std::int16_t rssi, std::int16_t snr, std::uint64_t iface = 0) {
  RxFrame f;
  f.rssi = rssi;
  f.snr = snr;
  f.iface = iface;
  return f;
}

// The part is built from the three members above it, so they must stay declared before it.
class NeighbourhoodPart : public ::testing::Test {
 protected:
  orvane_node_testsupport::FakePlatform platform;
  StubServices services;
  StubPort port;
  Neighbourhood part{platform, services, port};
};

TEST_F(NeighbourhoodPart, LinkSignalsAreKeptOnlyForHeldLinksHeardWithASignal) {
  ASSERT_TRUE(port.table.insert_pending(id(1), id(9), false, std::nullopt, 0).ok());
  struct Case {
    const char* what;
    Hash16 link;
    std::int16_t rssi;
    bool kept;
  };
  const Case cases[] = {
      {"held, with a signal", id(1), -80, true},
      {"held, without a signal", id(1), RxFrame::kNoRssi, false},
      {"not held", id(2), -80, false},
  };
  for (const Case& c : cases) {
    // A new part for each case: the first two share id(1), so a signal kept by the first would
    // otherwise still be found in the second.
    Neighbourhood fresh{platform, services, port};
    fresh.hear_on_link(c.link, heard_with(c.rssi, 4), 1'000);
    EXPECT_EQ(fresh.link_signals().find(c.link) != nullptr, c.kept) << c.what;
  }
}

TEST_F(NeighbourhoodPart, TheHeardLogReadsBackWhatWasHeardWithItsAgeAndSender) {
  part.begin_frame();
  part.hear(heard_with(RxFrame::kNoRssi, 0), id(3), 1, 0x01, 500);  // no signal: not kept
  part.hear(heard_with(-90, 8, 300), id(4), 2, 0x01, 1'000);
  // The entry's identity comes from this call, since hear() was given only the destination id(4).
  part.note_announcer(id(7), heard_with(-90, 8), 1'000);
  EXPECT_EQ(part.heard().stored(), 1u);

  const auto e = part.heard_log_entry(0, 4'999);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->destination, id(4));
  EXPECT_EQ(e->identity, id(7));
  EXPECT_EQ(e->hops, 2u);
  EXPECT_EQ(e->iface, 255u);  // an interface beyond a byte is stored as 255
  // Heard at 1'000 and read at 4'999, it is 3'999 ms old, which rounds down to 3 s.
  EXPECT_EQ(e->age_s, 3u);
  // A clock behind the reception reads as no age at all.
  EXPECT_EQ(part.heard_log_entry(0, 10)->age_s, 0u);
  EXPECT_FALSE(part.heard_log_entry(1, 4'999).has_value());

  part.clear_heard_log();
  EXPECT_EQ(part.heard().stored(), 0u);
  EXPECT_FALSE(part.heard_log_entry(0, 4'999).has_value());
}

TEST_F(NeighbourhoodPart, AnAnnouncerCountsAsANeighbourOnlyWithAnSnrAndAsASignalOnlyWithAnRssi) {
  part.note_announcer(id(1), heard_with(RxFrame::kNoRssi, 6), 1'000);
  // An SNR of 0 counts as none, so only id(1) becomes a neighbour.
  part.note_announcer(id(2), heard_with(-70, 0), 1'000);
  EXPECT_EQ(part.neighbours().count(), 1u);
  std::size_t signals = 0;
  for (const SignalEntry& s : part.signals().slots()) signals += s.identity_hash == id(2) ? 1 : 0;
  EXPECT_EQ(signals, 1u);
}

}  // namespace
