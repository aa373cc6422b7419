// Rendezvous meetings between two real pondra nodes on the EU 863-870 plan:
// messages sent one at a time with qvcfg and proved, with and without the
// meeting schedule and its band preference; ten packets handed in at once;
// a packet that waits behind a meeting for the follow-up slot; and a lossy
// medium on which every lost frame is owned up to at Warn.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_link.hpp"
#include "node_store.hpp"
#include "orvane_core/hex.hpp"
#include "supe_nodes.hpp"

namespace orvane_e2e {
namespace {

using namespace supe_nodes;

constexpr std::string_view kCallingSync = "0x1424";

std::size_t count_lines(const Pondra& p, std::string_view text, std::size_t from = 0) {
  const auto lines = p.lines();
  std::size_t n = 0;
  for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
  return n;
}

class SupeMeeting : public Supe {
 protected:
  std::optional<Ran> qvcfg(const Node&, std::vector<std::string> args) {
    Options o;
    o.program = qvcfg_path();
    o.args = std::move(args);
    o.env["QVCFG_TIMEOUT_MS"] = "20000";
    return run(o, std::chrono::minutes(2));
  }

  // Two rendezvous peers that have heard each other's announce.
  void pair(Node& a, Node& b, const std::map<std::string, std::string>& extra) {
    a = start_one(1, "a", "plan1", extra);
    b = start_one(2, "b", "plan1", extra);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(a.proc->wait_for(peer_line(b))) << a.proc->transcript();
    ASSERT_TRUE(b.proc->wait_for(peer_line(a))) << b.proc->transcript();
  }

  // The calling frequency: where the node sent its first frame.
  static std::uint64_t calling_freq(const Node& n) {
    for (const Air& a : air_of(n.dir / "calvor.trace"))
      if (a.event == "tx" && a.sender == n.id) return a.freq_hz;
    return 0;
  }

  // Frames this node sent away from the calling frequency and sync word.
  static std::size_t sent_away(const Node& n, std::uint64_t calling) {
    std::size_t k = 0;
    for (const Air& a : air_of(n.dir / "calvor.trace"))
      k += a.event == "tx" && a.sender == n.id && a.freq_hz != calling && a.sync != kCallingSync;
    return k;
  }
  // Frames this node sent at the calling frequency but another sync word,
  // or at the calling sync word on another frequency: half a tuning.
  static std::size_t sent_half_tuned(const Node& n, std::uint64_t calling) {
    std::size_t k = 0;
    for (const Air& a : air_of(n.dir / "calvor.trace"))
      k += a.event == "tx" && a.sender == n.id && ((a.freq_hz == calling) != (a.sync == kCallingSync));
    return k;
  }
};

struct Options3 {
  const char* name;
  bool schedule;
  bool band;
};

class SupeMessages : public SupeMeeting, public ::testing::WithParamInterface<Options3> {};

TEST_P(SupeMessages, TenMessagesOneAtATimeAreProvedAndEachMeetingIsWhereItWasAppointed) {
  const Options3 opt = GetParam();
  std::map<std::string, std::string> extra;
  if (opt.schedule) extra["PONDRA_SUPE_SCHED"] = "1";
  if (opt.band) extra["PONDRA_SUPE_BAND"] = "1";
  Node a, b;
  pair(a, b, extra);
  ASSERT_FALSE(HasFailure());
  // qvcfg takes A's door; the test keeps B's as its host.
  a.door.reset();

  const auto b_id = stored_identity(b.dir);
  ASSERT_TRUE(b_id) << b.proc->transcript();
  const auto b_dest = host_link::destination_of("vesk.delivery", b_id->hash());
  const std::string heard_b = "[qvs] rx announce peer-fp=" + host_link::hex4(b_id->hash());
  for (int i = 0; i < 8 && !a.proc->wait_for(heard_b, std::chrono::seconds(5)); ++i) {
    const Bytes now = {0};
    ASSERT_TRUE(b.door->request(tp::CMD_ANNOUNCE, now)) << b.proc->transcript();
  }
  ASSERT_TRUE(a.proc->wait_for(heard_b, Millis(0))) << a.proc->transcript();
  // A writes to B's mailbox as a listed writer: a stranger's share is four.
  b.door.reset();
  const auto a_id = stored_identity(a.dir);
  ASSERT_TRUE(a_id) << a.proc->transcript();
  const auto listed =
      qvcfg(b, {"mbox", (b.dir / "kiss").string(), "writers", "add", orvane_core::hex(a_id->hash())});
  ASSERT_TRUE(listed && listed->exit.ok(0)) << (listed ? describe(*listed) : "qvcfg did not run");

  const std::size_t a_from = a.proc->line_count();
  const std::size_t b_from = b.proc->line_count();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(fmt::format("message {}", i));
    const auto r = qvcfg(a, {"send", (a.dir / "kiss").string(), orvane_core::hex(b_dest),
                             fmt::format("message number {}", i)});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->exit.ok(0)) << describe(*r) << a.proc->transcript();
    ASSERT_EQ(r->out.size(), 2u) << describe(*r);
    EXPECT_EQ(r->out[1], "delivered: the recipient proved it") << describe(*r) << a.proc->transcript();
  }

  // Every message met its peer: both nodes went to the meeting and came home.
  const std::uint64_t calling = calling_freq(a);
  ASSERT_NE(calling, 0u);
  // Later packets may go at a follow-up slot of an earlier meeting.
  EXPECT_GE(count_lines(*a.proc, "supe: Hailed(", a_from), 1u) << a.proc->transcript();
  EXPECT_TRUE(a.proc->wait_index("supe: meeting over — back to the calling rate SF7", kWait, a_from));
  EXPECT_TRUE(b.proc->wait_index("supe: meeting over — back to the calling rate SF7", kWait, b_from));
  if (opt.schedule) {
    EXPECT_GE(count_lines(*a.proc, "supe: at the meeting — chan ", a_from), 1u) << a.proc->transcript();
    EXPECT_GE(count_lines(*b.proc, "supe: at the meeting — chan ", b_from), 1u) << b.proc->transcript();
    // The bursts and their answers fly at the appointed channel and word:
    // nothing at the burst's rate was sent at the calling ones.
    EXPECT_GE(sent_away(a, calling), 10u);
    EXPECT_GE(sent_away(b, calling), 10u);
    for (const Node* n : {&a, &b}) {
      for (const Air& r : air_of(n->dir / "calvor.trace"))
        EXPECT_FALSE(r.event == "tx" && r.sender == n->id && r.sf < 7 && r.freq_hz == calling) << n->id;
    }
    // A follow-up slot is spoken at only where the peer is tuned to hear
    // it: at most one frame in ten spoken at them finds it elsewhere.
    std::size_t spoken = 0;
    std::size_t not_tuned = 0;
    for (const Node* n : {&a, &b}) {
      spoken += count_lines(*n->proc, "supe: follow-up slot — speaking", n == &a ? a_from : b_from);
      const std::int32_t other = n == &a ? b.id : a.id;
      for (const Air& r : air_of(n->dir / "calvor.trace"))
        not_tuned += r.event == "rx" && r.sender == other && r.outcome == "not_tuned";
    }
    EXPECT_LE(10 * not_tuned, spoken) << a.proc->transcript() << b.proc->transcript();
  } else {
    EXPECT_EQ(sent_away(a, calling), 0u);
    EXPECT_EQ(count_lines(*a.proc, "supe: at the meeting", a_from), 0u);
  }
  EXPECT_EQ(sent_half_tuned(a, calling), 0u);
  EXPECT_EQ(sent_half_tuned(b, calling), 0u);
  // Nobody was left owing: no hail-backs between the two idle nodes.
  for (const Node* n : {&a, &b}) {
    EXPECT_EQ(count_lines(*n->proc, "supe: HailedBack("), 0u) << n->proc->transcript();
    EXPECT_EQ(count_lines(*n->proc, "owing it a hail-back"), 0u) << n->proc->transcript();
  }
}

INSTANTIATE_TEST_SUITE_P(Plans, SupeMessages,
                         ::testing::Values(Options3{"Plan1", false, false}, Options3{"Schedule", true, false},
                                           Options3{"ScheduleAndBand", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupeMeeting, TenPacketsHandedInAtOnceAllArriveInMeetingsNoneGoesPlain) {
  Node a, b;
  pair(a, b, {{"PONDRA_SUPE_SCHED", "1"}});
  ASSERT_FALSE(HasFailure());
  std::vector<Bytes> packets;
  for (std::uint8_t i = 0; i < 10; ++i)
    packets.push_back(packet_for(b.tag, static_cast<std::uint8_t>(0x40 + i)));
  const std::size_t a_from = a.proc->line_count();
  for (const Bytes& p : packets) ASSERT_TRUE(a.door->send(tp::CMD_DATA, p));
  for (std::size_t acks = 0; acks < packets.size();) {
    const auto f = a.door->recv(kWait);
    ASSERT_TRUE(f) << a.proc->transcript();
    acks += f->cmd == tp::CMD_DATA_ACK;
  }
  for (const Bytes& p : packets) EXPECT_TRUE(hears(b, p)) << b.proc->transcript() << a.proc->transcript();

  // None of them left at the calling rate, and none was given up on.
  const std::size_t frame_len = packets[0].size() + 1;
  EXPECT_EQ(records(a.dir / "calvor.trace", "tx", a.id, 7, frame_len), 0u) << a.proc->transcript();
  EXPECT_EQ(count_lines(*a.proc, "supe: released a queued packet", a_from), 0u) << a.proc->transcript();
  EXPECT_EQ(count_lines(*a.proc, "dropping", a_from), 0u) << a.proc->transcript();
}

TEST_F(SupeMeeting, APacketThatWaitsBehindAMeetingIsOfferedAtTheFollowUpSlot) {
  Node a, b;
  pair(a, b, {{"PONDRA_SUPE_SCHED", "1"}});
  ASSERT_FALSE(HasFailure());
  const Bytes first = packet_for(b.tag, 0x51);
  const Bytes second = packet_for(b.tag, 0x52);
  const std::size_t a_from = a.proc->line_count();
  ASSERT_TRUE(send(a, first));
  // The hail offers one frame; the second packet waits behind it.
  ASSERT_TRUE(a.proc->wait_index("supe: Hailed(", kWait, a_from)) << a.proc->transcript();
  ASSERT_TRUE(send(a, second));
  EXPECT_TRUE(hears(b, first)) << b.proc->transcript();
  ASSERT_TRUE(a.proc->wait_index(
      [](const std::string& l) {
        return l.find("supe: follow-up ") != std::string::npos &&
               l.find(" slots, the first ours") != std::string::npos;
      },
      kWait, a_from))
      << a.proc->transcript();
  ASSERT_TRUE(a.proc->wait_index("supe: follow-up slot — speaking, chan ", kWait, a_from))
      << a.proc->transcript();
  // B keeps no follow-up of its own here: it either hears A's GOT there or
  // A gives the slot up, and the packet goes in a meeting of its own.
  EXPECT_TRUE(a.proc->wait_index(
      [&](const std::string& l) {
        return l.find("supe: follow-up abandoned — spoken twice, answered never") != std::string::npos ||
               count_lines(*b.proc, "supe: a GOT at the follow-up") > 0;
      },
      kWait, a_from))
      << a.proc->transcript();
  EXPECT_TRUE(hears(b, second)) << b.proc->transcript() << a.proc->transcript();
  EXPECT_EQ(count_lines(*a.proc, "supe: released a queued packet", a_from), 0u) << a.proc->transcript();
}

TEST_F(SupeMeeting, OnALossyMediumNoLossIsReportedAsADelivery) {
  ether_.set_links("1 2 120\n");
  Node a, b;
  pair(a, b, {});
  ASSERT_FALSE(HasFailure());
  // A quarter of every frame either way is lost from now on.
  ether_.set_links("1 2 120 drop=0.25\n");
  for (std::uint8_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(fmt::format("packet {}", i));
    const Bytes p = packet_for(b.tag, static_cast<std::uint8_t>(0x60 + i));
    const std::size_t a_from = a.proc->line_count();
    const std::size_t plain_before = records(a.dir / "calvor.trace", "tx", a.id, 7, p.size() + 1);
    ASSERT_TRUE(send(a, p));
    // How A's side of it ended. A peer held off after a failed meeting
    // gets the packet plainly, with nothing to log.
    const auto end = a.proc->wait_index(
        [](const std::string& l) {
          return l.find("supe: BYE") != std::string::npos || l.find("went silent") != std::string::npos ||
                 l.find("supe: released a queued packet") != std::string::npos ||
                 l.find("supe: nothing left to send") != std::string::npos;
        },
        std::chrono::seconds(20), a_from);
    if (!end) {
      EXPECT_GT(records(a.dir / "calvor.trace", "tx", a.id, 7, p.size() + 1), plain_before)
          << a.proc->transcript();
      continue;
    }
    const std::string line = a.proc->lines()[*end];
    if (line.find("supe: BYE — the peer has everything") != std::string::npos) {
      EXPECT_TRUE(hears(b, p)) << line << "\n" << b.proc->transcript() << a.proc->transcript();
    } else if (line.find("unconfirmed") != std::string::npos) {
      EXPECT_NE(line.find("[WARN]"), std::string::npos) << line;
    }
    // A meeting that took place ends at home before the next packet.
    if (line.find("supe: BYE") != std::string::npos || line.find("went silent") != std::string::npos) {
      ASSERT_TRUE(a.proc->wait_index("supe: meeting over", kWait, *end)) << a.proc->transcript();
    }
  }
  // B never counts a loss it did not see, and owns up to those it did.
  for (const std::string& l : b.proc->lines()) {
    if (l.find("frame(s) never arrived") != std::string::npos) {
      EXPECT_NE(l.find("[WARN]"), std::string::npos) << l;
    }
  }
  // The medium did lose frames of these meetings.
  std::size_t dropped = 0;
  for (const Air& r : air_of(b.dir / "calvor.trace")) dropped += r.event == "rx" && r.outcome == "dropped";
  EXPECT_GT(dropped, 0u);
}

}  // namespace
}  // namespace orvane_e2e
