// Several nodes over fake radios, with a matrix of who hears whom: a line
// A—B—C whose middle node relays, and a diamond whose two relays hear each
// other.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvane_core/hex.hpp"
#include "orvane_node/duty.hpp"
#include "orvane_node/heard_ring.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_node_testsupport/relay_policy.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

struct Station {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeRadio radio;
  std::array<RadioPhy*, 1> radios{&radio};
  FakePlatform* platform = nullptr;
  std::unique_ptr<Node> node;
  std::size_t carried = 0;
  std::vector<std::uint64_t> sent_at;  // node time of each frame the radio sent
  std::vector<Bytes> received;

  void boot(std::uint8_t seed) {
    auto p = std::make_unique<FakePlatform>(store);
    Bytes identity(64);
    for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(seed + 7 * i);
    p->script_random(identity);
    // Each node draws its own random figures, as real ones would.
    Bytes noise(4096);
    for (std::size_t i = 0; i < noise.size(); ++i)
      noise[i] = static_cast<std::uint8_t>(seed * 31 + i * 17 + (i >> 3));
    p->script_random(noise);
    platform = p.get();
    auto r = Node::create(std::move(p));
    ASSERT_TRUE(r.ok());
    node = std::move(r).value();
    // No interval announce of its own unless a test asks for one: the
    // longest interval the host can set.
    ASSERT_TRUE(node->set_announce_interval_ms(UINT32_MAX));
  }

  void announce_soon() {
    change_policy(*node, [&](RelayPolicy& p) { p.boot_spread_ms = 3000; });
    node->schedule_boot_announce();
  }

  Hash16 destination(std::size_t kind) const {
    return node->destinations().of(static_cast<orvane_node::DestKind>(kind));
  }

  // Rebroadcasts this node sent: announces in the two-address form.
  std::vector<std::pair<std::uint64_t, Bytes>> rebroadcasts() const {
    std::vector<std::pair<std::uint64_t, Bytes>> out;
    for (std::size_t i = 0; i < radio.sent.size(); ++i) {
      const Bytes& b = radio.sent[i].bytes;
      if ((b[0] & 0x40) && (b[0] & 3) == 1) out.emplace_back(sent_at[i], b);
    }
    return out;
  }
  std::size_t sent_to(const Hash16& dest) const {
    std::size_t n = 0;
    for (const SentFrame& f : radio.sent) {
      const std::size_t at = (f.bytes[0] & 0x40) ? 18 : 2;
      if (std::equal(dest.begin(), dest.end(), f.bytes.begin() + at)) ++n;
    }
    return n;
  }
};

// Stations and which of them hear which.
struct Mesh {
  std::vector<std::unique_ptr<Station>> stations;
  std::vector<std::vector<bool>> hears;  // hears[to][from]
  std::uint64_t now = 0;

  explicit Mesh(std::size_t n) : hears(n, std::vector<bool>(n, false)) {
    for (std::size_t i = 0; i < n; ++i) {
      stations.push_back(std::make_unique<Station>());
      stations.back()->boot(static_cast<std::uint8_t>(0x11 + 0x35 * i));
    }
  }
  Station& operator[](std::size_t i) { return *stations[i]; }
  void link(std::size_t a, std::size_t b) { hears[a][b] = hears[b][a] = true; }

  // One pass of every node at the same time, each hearing at once what the
  // others sent.
  void step() {
    for (std::size_t i = 0; i < stations.size(); ++i) {
      Station& s = *stations[i];
      s.platform->now = now;
      s.node->poll(s.radios, {});
      for (; s.carried < s.radio.sent.size(); ++s.carried) {
        s.sent_at.push_back(now);
        const SentFrame& f = s.radio.sent[s.carried];
        for (std::size_t j = 0; j < stations.size(); ++j) {
          if (j == i || !hears[j][i]) continue;
          stations[j]->radio.queue_rx(f.bytes, f.kind, -170, 24);
          stations[j]->received.push_back(f.bytes);
        }
      }
    }
  }
  void run_until(std::uint64_t t, std::uint64_t step_ms = 100) {
    while (now < t) {
      now += step_ms;
      step();
    }
  }
};

constexpr std::size_t A = 0, B = 1, C = 2;

Mesh line() {
  Mesh m(3);
  m.link(A, B);
  m.link(B, C);
  for (auto& s : m.stations) s->announce_soon();
  return m;
}

Bytes data_packet(const Hash16& transport_id, const Hash16& dest, std::uint8_t tag) {
  Bytes b = {0x40, 0};
  b.insert(b.end(), transport_id.begin(), transport_id.end());
  b.insert(b.end(), dest.begin(), dest.end());
  b.push_back(0);
  b.insert(b.end(), 24, tag);
  return b;
}

TEST(Line, WithTransportOffTheFarEndLearnsOnlyTheMiddleUntilItAsks) {
  LogCapture logs;
  Mesh m = line();
  m.run_until(10'000);

  Station& a = m[A];
  Station& b = m[B];
  Station& c = m[C];
  EXPECT_EQ(c.node->paths().count(), 3u);
  for (std::size_t kind : {0u, 1u, 2u}) {
    ASSERT_NE(c.node->paths().find(b.destination(kind)), nullptr) << kind;
    EXPECT_EQ(c.node->paths().find(a.destination(kind)), nullptr) << kind;
    ASSERT_NE(b.node->paths().find(a.destination(kind)), nullptr) << kind;
  }
  EXPECT_TRUE(b.rebroadcasts().empty());

  // Transport on at B: C asks for A's delivery destination and B answers
  // from the announce it keeps.
  ASSERT_TRUE(b.node->set_transport_enabled(true));
  const Hash16 wanted = a.destination(1);
  ASSERT_TRUE(c.node->send_path_request_on(c.radios, wanted, std::nullopt, m.now));
  m.run_until(m.now + 3000);

  EXPECT_EQ(logs.starting_with("[pr] answering path request for " + orvane_core::hex_prefix(wanted) +
                               " on iface0 — path is known (1 hops), in ")
                .size(),
            1u);
  const auto answers = b.rebroadcasts();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].second[34], 0x0B);
  const PathEntry* p = c.node->paths().find(wanted);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->hops, 2);
  EXPECT_EQ(p->next_hop, b.node->identity().hash());
  // Nothing else of A's was sent on.
  EXPECT_EQ(c.node->paths().find(a.destination(0)), nullptr);
}

TEST(Line, WithTransportOnTheEndsLearnEachOtherThroughTheMiddle) {
  LogCapture logs;
  Mesh m = line();
  // A frame takes 200 ms: the cap spaces rebroadcasts by 50 airtimes.
  for (auto& s : m.stations) s->radio.airtime_ms = 200;
  Station& a = m[A];
  Station& b = m[B];
  Station& c = m[C];
  ASSERT_TRUE(b.node->set_transport_enabled(true));
  // The gap B keeps between two rebroadcasts: 50 airtimes, or more when the
  // share of the duty budget asks for it.
  const duty::DutyCycle& ledger = b.node->ifaces().first().duty().own_ledger();
  std::uint64_t gap = 50 * 200;
  if (ledger.enforce)
    gap = std::max<std::uint64_t>(gap, 200ull * 1'000'000 / (500ull * ledger.budget_permille));
  // Six announces to relay, one gap each, and room for the last to finish.
  m.run_until(7 * gap + 20'000);

  for (auto [me, far] : {std::pair{&c, &a}, std::pair{&a, &c}}) {
    for (std::size_t kind : {0u, 1u, 2u}) {
      const PathEntry* p = me->node->paths().find(far->destination(kind));
      ASSERT_NE(p, nullptr) << kind;
      EXPECT_EQ(p->hops, 2) << kind;
      EXPECT_EQ(p->next_hop, b.node->identity().hash()) << kind;
    }
  }
  EXPECT_TRUE(logs.has("[qvs] rx-announce self-echo"));

  const auto sent = b.rebroadcasts();
  ASSERT_GE(sent.size(), 6u);
  EXPECT_GE(b.node->counters().relayed_announces, 6u);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i].first - sent[i - 1].first, gap) << i;
    EXPECT_GE(sent[i].first - sent[i - 1].first, 1000u) << i;
  }

  // A data packet A hands to B for C goes on to C, as its neighbour.
  const Hash16 to_c = c.destination(1);
  ASSERT_TRUE(a.node->tx_gated_from(a.radios, 0, FrameKind::Data,
                                    data_packet(b.node->identity().hash(), to_c, 1), false));
  c.received.clear();
  m.run_until(m.now + 500);
  EXPECT_EQ(b.node->counters().forwarded_packets, 1u);
  std::vector<Bytes> for_c;
  for (const Bytes& f : c.received) {
    if (f.size() > 18 && std::equal(to_c.begin(), to_c.end(), f.begin() + 2)) for_c.push_back(f);
  }
  ASSERT_EQ(for_c.size(), 1u);
  EXPECT_EQ(for_c[0][0] & 0x40, 0);  // one-address: C is B's neighbour
  EXPECT_EQ(for_c[0][1], 1);
  bool heard = false;
  for (std::size_t i = 0; i < c.node->neighbourhood().heard().stored(); ++i) {
    const HeardFrame& e = *c.node->neighbourhood().heard().stored_at(i);
    heard = heard || (e.destination_hash == to_c && e.hops == 2 && e.packet_type == 0);
  }
  EXPECT_TRUE(heard);

  // A destination B has never heard of: B asks for it, but only once in
  // twenty seconds however many packets come for it.
  Hash16 unknown{};
  unknown.fill(0xEE);
  const std::size_t before = b.sent_to(b.node->destinations().path_request());
  for (std::uint8_t tag : {2, 3, 4}) {
    ASSERT_TRUE(a.node->tx_gated_from(a.radios, 0, FrameKind::Data,
                                      data_packet(b.node->identity().hash(), unknown, tag), false));
    m.run_until(m.now + 5000);
  }
  EXPECT_EQ(b.sent_to(b.node->destinations().path_request()), before + 1);
  m.run_until(m.now + 20'000);
  ASSERT_TRUE(a.node->tx_gated_from(a.radios, 0, FrameKind::Data,
                                    data_packet(b.node->identity().hash(), unknown, 5), false));
  m.run_until(m.now + 500);
  EXPECT_EQ(b.sent_to(b.node->destinations().path_request()), before + 2);
  EXPECT_EQ(logs.count("[relay] in transport but no path to dest=eeeeeeee — dropping and asking for it"), 4u);
}

TEST(Diamond, OneRelayStandsDownAndTheFarSideStillLearnsTheSource) {
  LogCapture logs;
  constexpr std::size_t S = 0, R1 = 1, R2 = 2, D = 3;
  Mesh m(4);
  m.link(S, R1);
  m.link(S, R2);
  m.link(R1, R2);
  m.link(R1, D);
  m.link(R2, D);
  ASSERT_TRUE(m[R1].node->set_transport_enabled(true));
  ASSERT_TRUE(m[R2].node->set_transport_enabled(true));
  // Only S announces, one destination.
  m[S].node->send_announce(m[S].radios, static_cast<std::uint8_t>(DestKind::Delivery), std::nullopt, 0);
  m.run_until(20'000);

  const Hash16 src = m[S].destination(1);
  const std::size_t by_r1 = m[R1].sent_to(src);
  const std::size_t by_r2 = m[R2].sent_to(src);
  // Both try once; of the second tries one is given up.
  EXPECT_EQ(by_r1 + by_r2, 3u);
  EXPECT_GE(by_r1, 1u);
  EXPECT_GE(by_r2, 1u);
  EXPECT_EQ(logs.count("[relay] " + orvane_core::hex_prefix(src) + " done — local rebroadcast limit reached"),
            1u);
  EXPECT_EQ(
      m[R1].node->transport().announce_table().count() + m[R2].node->transport().announce_table().count(),
      0u);

  const PathEntry* p = m[D].node->paths().find(src);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->hops, 2);
  EXPECT_TRUE(p->next_hop == m[R1].node->identity().hash() || p->next_hop == m[R2].node->identity().hash());
  EXPECT_TRUE(logs.has("[qvs] rx-announce self-echo"));
}

}  // namespace
