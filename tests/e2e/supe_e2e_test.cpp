// The supe rendezvous between real pondra processes: peers learnt from
// rendezvous announces, a unicast packet carried in a meeting burst at a
// faster rate that a third node at the calling settings never hears, the
// hails of a peer that is gone, and a node without the protocol beside one
// with it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "supe_nodes.hpp"

namespace orvane_e2e {
namespace {

using namespace supe_nodes;

TEST_F(Supe, PeersMeetInABurstTheThirdNodeNeverHearsAndAGonePeerFallsBackToPlainSending) {
  Node a = start_one(1, "a", "plan0");
  Node b = start_one(2, "b", "plan0");
  Node c = start_one(3, "c", "plan0");
  Node d = start_one(4, "d", "off");
  ASSERT_FALSE(HasFailure());

  // Peers from the rendezvous announces; the node without the protocol
  // drops them as foreign framing.
  ASSERT_TRUE(a.proc->wait_for(peer_line(b))) << a.proc->transcript();
  ASSERT_TRUE(b.proc->wait_for(peer_line(a))) << b.proc->transcript();
  EXPECT_TRUE(d.proc->wait_for("is not our framing")) << d.proc->transcript();

  // Two packets, two meetings: each burst frame flies at SF5, B decodes it,
  // C at the calling settings does not, and both go home afterwards.
  for (const std::uint8_t marker : {0x11, 0x22}) {
    SCOPED_TRACE(fmt::format("packet {:#04x}", marker));
    const Bytes p = packet_for(b.tag, marker);
    const std::size_t frame_len = p.size() + 1;
    const std::size_t a_from = a.proc->line_count();
    const std::size_t b_from = b.proc->line_count();
    const std::size_t sent_before = records(a.dir / "calvor.trace", "tx", a.id, 5, frame_len);
    ASSERT_TRUE(send(a, p));
    ASSERT_TRUE(a.proc->wait_index("supe: Hailed(", kWait, a_from)) << a.proc->transcript();
    ASSERT_TRUE(a.proc->wait_index("supe: burst frame 1 away", kWait, a_from)) << a.proc->transcript();
    EXPECT_TRUE(hears(b, p)) << b.proc->transcript();
    EXPECT_TRUE(a.proc->wait_index("supe: meeting over — back to the calling rate SF7", kWait, a_from))
        << a.proc->transcript();
    EXPECT_TRUE(b.proc->wait_index("supe: meeting over — back to the calling rate SF7", kWait, b_from))
        << b.proc->transcript();
    EXPECT_EQ(records(a.dir / "calvor.trace", "tx", a.id, 5, frame_len), sent_before + 1);
    EXPECT_GE(records(b.dir / "calvor.trace", "rx", a.id, 5, frame_len, "decoded"), 1u);
    EXPECT_EQ(records(c.dir / "calvor.trace", "rx", a.id, 5, frame_len, "decoded"), 0u);
  }
  EXPECT_EQ(std::count_if(c.heard.begin(), c.heard.end(), [](const Bytes&) { return true; }), 0);

  // B is gone: three hails go unanswered, A holds off and gives up, and the
  // packet leaves plainly, at the calling settings, where C hears it.
  b.proc->stop();
  const Bytes last = packet_for(b.tag, 0x33);
  const std::size_t a_from = a.proc->line_count();
  ASSERT_TRUE(send(a, last));
  const auto held_off = a.proc->wait_index(
      fmt::format("supe: {:02x}{:02x}{:02x} did not answer — holding 1000 ms", b.tag[0], b.tag[1], b.tag[2]),
      kWait, a_from);
  ASSERT_TRUE(held_off) << a.proc->transcript();
  const auto gave_up = a.proc->wait_index("supe: GaveUp(", kWait, a_from);
  EXPECT_TRUE(gave_up) << a.proc->transcript();
  EXPECT_TRUE(a.proc->wait_index("supe: released a queued packet — no rendezvous in time", kWait, a_from))
      << a.proc->transcript();
  EXPECT_TRUE(hears(c, last)) << c.proc->transcript();
  std::size_t hails = 0;
  const auto lines = a.proc->lines();
  for (std::size_t i = a_from; i < *held_off; ++i)
    hails += lines[i].find("supe: Hailed(") != std::string::npos;
  EXPECT_EQ(hails, 3u) << a.proc->transcript();
  // Giving up after the third unanswered hail is no second miss: the
  // hold-off grows once for the round.
  for (std::size_t i = *held_off + 1; gave_up && i < *gave_up; ++i)
    EXPECT_EQ(lines[i].find("did not answer — holding"), std::string::npos) << a.proc->transcript();
}

}  // namespace
}  // namespace orvane_e2e
