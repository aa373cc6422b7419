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

#include "orvane_packet/header.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;
namespace pk = orvane_packet;
using Clock = std::chrono::steady_clock;
using Tag4 = std::array<std::uint8_t, 4>;

Tag4 tag_from_hex(const std::string& hex) {
  Tag4 t{};
  for (std::size_t i = 0; i < 4; ++i) t[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return t;
}

// A data packet for the node behind the tag: its destination begins with
// the tag, which is how the rendezvous binds a packet to a peer.
Bytes packet_for(const Tag4& to, std::uint8_t marker) {
  pk::Header h;
  h.destination_type = pk::kDestSingle;
  h.packet_type = pk::kPacketData;
  std::copy(to.begin(), to.end(), h.destination_hash.begin());
  Bytes payload(40, marker);
  Bytes out(600);
  const auto n = pk::encode_packet(h, payload, out);
  out.resize(n.ok() ? *n : 0);
  return out;
}

// Records of the trace of this kind ("tx", "rx") of frames from `sender`
// at spreading factor sf with this length and, for receptions, outcome.
std::size_t records(const fs::path& trace, std::string_view event, std::int32_t sender, int sf, std::size_t len,
                    std::string_view outcome = {}) {
  const Bytes b = read_file(trace);
  const std::string text(b.begin(), b.end());
  const std::string want[] = {fmt::format("\"event\":\"{}\"", event), fmt::format("\"sender\":{},", sender),
                              fmt::format("\"sf\":{},", sf), fmt::format("\"len\":{}", len),
                              outcome.empty() ? std::string() : fmt::format("\"outcome\":\"{}\"", outcome)};
  std::size_t n = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (std::all_of(std::begin(want), std::end(want),
                    [&](const std::string& w) { return line.find(w) != std::string_view::npos; }))
      ++n;
    at = end + 1;
  }
  return n;
}

class Supe : public PondraTest {
 protected:
  struct Node {
    std::int32_t id = 0;
    fs::path dir;
    Pondra* proc = nullptr;
    std::unique_ptr<Kiss> door;
    Tag4 tag{};
    std::vector<Bytes> heard;
  };

  Node start_one(std::int32_t id, const std::string& name, const char* plan) {
    Node n;
    n.id = id;
    n.dir = node_dir(name);
    Options o = node(id, n.dir);
    o.env["PONDRA_DOOR"] = "unix";
    o.env["PONDRA_SUPE"] = plan;
    o.env["PONDRA_SUPE_ANN_S"] = "20";
    n.proc = &start_node(o);
    n.door = Kiss::connect_socket(n.dir / "kiss");
    const Bytes hello = {tp::DETECT_HANDSHAKE};
    EXPECT_TRUE(n.door && n.door->request(tp::CMD_DETECT, hello)) << n.proc->transcript();
    if (std::string(plan) != "off") {
      const auto on = n.proc->wait_message("supe: ON, plan");
      EXPECT_TRUE(on) << n.proc->transcript();
      if (on) n.tag = tag_from_hex(on->substr(on->size() - 8));
    }
    return n;
  }

  static std::string peer_line(const Node& of) {
    return fmt::format("supe: peer {:02x}{:02x}{:02x} ", of.tag[0], of.tag[1], of.tag[2]);
  }

  // Hands a packet to the node's radio as its host would.
  static bool send(Node& n, const Bytes& p) {
    if (!n.door->send(tp::CMD_DATA, p)) return false;
    const auto end = Clock::now() + kWait;
    while (Clock::now() < end) {
      auto f = n.door->recv(kWait);
      if (!f) return false;
      if (f->cmd == tp::CMD_DATA_ACK) return true;
      if (f->cmd == tp::CMD_DATA) n.heard.push_back(f->data);
    }
    return false;
  }

  // Whether the node's radio handed this packet to its host.
  static bool hears(Node& n, const Bytes& p, Millis deadline = kWait) {
    if (std::find(n.heard.begin(), n.heard.end(), p) != n.heard.end()) return true;
    const auto end = Clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(end - Clock::now());
      if (left.count() <= 0) return false;
      auto f = n.door->recv(left);
      if (!f) return false;
      if (f->cmd != tp::CMD_DATA) continue;
      if (f->data == p) return true;
      n.heard.push_back(f->data);
    }
  }
};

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
      fmt::format("supe: {:02x}{:02x}{:02x} did not answer — holding 1000 ms", b.tag[0], b.tag[1], b.tag[2]), kWait,
      a_from);
  ASSERT_TRUE(held_off) << a.proc->transcript();
  EXPECT_TRUE(a.proc->wait_index("supe: GaveUp(", kWait, a_from)) << a.proc->transcript();
  EXPECT_TRUE(a.proc->wait_index("supe: released a queued packet — no rendezvous in time", kWait, a_from))
      << a.proc->transcript();
  EXPECT_TRUE(hears(c, last)) << c.proc->transcript();
  std::size_t hails = 0;
  const auto lines = a.proc->lines();
  for (std::size_t i = a_from; i < *held_off; ++i) hails += lines[i].find("supe: Hailed(") != std::string::npos;
  EXPECT_EQ(hails, 3u) << a.proc->transcript();
}

}  // namespace
}  // namespace orvane_e2e
