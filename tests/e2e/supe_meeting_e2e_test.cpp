// Rendezvous meetings between real pondra nodes on the EU 863-870 plan:
// messages sent one at a time with qvcfg and proved, with and without the
// meeting schedule and its band preference; three nodes writing to each
// other at once; messages each way at once whose hails cross; ten packets
// handed in at once; a packet that waits behind a meeting for the follow-up
// slot; and a lossy medium on which no loss passes for a delivery.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

  // RESENDs of B lost on the way to A: their two bytes, dropped at A.
  static std::size_t resends_lost(const Node& a) {
    std::size_t n = 0;
    for (const Air& r : air_of(a.dir / "calvor.trace"))
      n += r.event == "rx" && r.sender == 2 && r.len == 2 && r.outcome == "dropped";
    return n;
  }

  // A qvcfg run started now, to be waited for with finish().
  struct Started {
    Pondra* proc;
    fs::path err;
  };
  Started start_qvcfg(std::vector<std::string> args) {
    Options o;
    o.program = qvcfg_path();
    o.args = std::move(args);
    o.env["QVCFG_TIMEOUT_MS"] = "20000";
    o.stderr_path = tree_.root() / fmt::format("qvcfg-{}", runs_++);
    Pondra& p = start(o);
    p.close_stdin();
    return {&p, o.stderr_path};
  }
  // Its output when it ended with 0; else its standard error in `err`.
  static std::optional<std::vector<std::string>> finish(const Started& q, std::string* err = nullptr) {
    const auto exit = q.proc->wait_exit(std::chrono::minutes(2));
    if (exit && exit->ok(0)) return q.proc->lines();
    const Bytes e = read_file(q.err);
    if (err != nullptr) *err = std::string(e.begin(), e.end());
    return std::nullopt;
  }

  // The delivery destination of each node, once every sender has heard it
  // announced; each recipient lists its senders as writers of its mailbox,
  // as a stranger's share is four. Every door is left to qvcfg.
  // A line saying the delivery destination of the identity was announced.
  static std::function<bool(const std::string&)> heard_delivery_of(const host_link::Hash16& identity) {
    const std::string heard = "[qvs] rx announce peer-fp=" + host_link::hex4(identity);
    return [heard](const std::string& l) {
      return l.find(heard) != std::string::npos && l.find(" kind=vesk") != std::string::npos;
    };
  }

  std::map<const Node*, host_link::Hash16> mail_routes(std::vector<Node*> nodes,
                                                       const std::vector<std::pair<Node*, Node*>>& routes) {
    std::map<const Node*, host_link::Hash16> dest;
    std::map<const Node*, host_link::Hash16> id;
    for (Node* n : nodes) {
      const auto ident = stored_identity(n->dir);
      EXPECT_TRUE(ident) << n->proc->transcript();
      if (!ident) return {};
      id[n] = ident->hash();
      dest[n] = host_link::destination_of("vesk.delivery", ident->hash());
    }
    for (const auto& [from, to] : routes) {
      // The delivery destination's own announce: the node's other two carry
      // the same identity but give no path to it.
      const auto heard = heard_delivery_of(id[to]);
      for (int i = 0; i < 8 && !from->proc->wait_for(heard, std::chrono::seconds(5)); ++i) {
        const Bytes now = {0};
        EXPECT_TRUE(to->door->request(tp::CMD_ANNOUNCE, now)) << to->proc->transcript();
      }
      EXPECT_TRUE(from->proc->wait_for(heard, Millis(0))) << from->proc->transcript();
    }
    for (Node* n : nodes) n->door.reset();
    for (const auto& [from, to] : routes) {
      const auto listed =
          qvcfg(*to, {"mbox", (to->dir / "kiss").string(), "writers", "add", orvane_core::hex(id[from])});
      EXPECT_TRUE(listed && listed->exit.ok(0)) << (listed ? describe(*listed) : "qvcfg did not run");
    }
    return dest;
  }

  static std::vector<std::string> send_args(const Node& from, const host_link::Hash16& to, std::string text,
                                            bool wait) {
    std::vector<std::string> a = {"send", (from.dir / "kiss").string()};
    if (!wait) a.push_back("--no-wait");
    a.push_back(orvane_core::hex(to));
    a.push_back(std::move(text));
    return a;
  }

  // Waits until the node has logged `n` proofs from line `from` on.
  static bool proofs(const Pondra& p, std::size_t n, std::size_t from) {
    const auto end = Clock::now() + std::chrono::seconds(90);
    while (count_lines(p, "was delivered (proof ok)", from) < n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(Millis(100));
    }
    return true;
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
  if (opt.schedule) extra.emplace("PONDRA_SUPE_SCHED", "1");
  if (opt.band) extra.emplace("PONDRA_SUPE_BAND", "1");
  Node a, b;
  pair(a, b, extra);
  ASSERT_FALSE(HasFailure());
  // qvcfg takes A's door; the test keeps B's as its host.
  a.door.reset();

  const auto b_id = stored_identity(b.dir);
  ASSERT_TRUE(b_id) << b.proc->transcript();
  const auto b_dest = host_link::destination_of("vesk.delivery", b_id->hash());
  const auto heard_b = heard_delivery_of(b_id->hash());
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
    // it: at most one frame in ten spoken away from the calling channel
    // finds it elsewhere. (A frame on the calling channel may find it at a
    // slot: that is the slot's cost, not a slot spoken to nobody.)
    std::size_t spoken = 0;
    std::size_t not_tuned = 0;
    for (const Node* n : {&a, &b}) {
      spoken += count_lines(*n->proc, "supe: follow-up slot — speaking", n == &a ? a_from : b_from);
      const std::int32_t other = n == &a ? b.id : a.id;
      for (const Air& r : air_of(n->dir / "calvor.trace"))
        not_tuned += r.event == "rx" && r.sender == other && r.outcome == "not_tuned" &&
                     (r.freq_hz != calling || r.sync != kCallingSync);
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

// Three nodes: A writes to B and C at once, then B and C to A at once. A
// frame that waits while a meeting holds plain sending goes once the
// meeting is over, however long it took.
class SupeThree : public SupeMeeting, public ::testing::WithParamInterface<bool> {};

TEST_P(SupeThree, MessagesCrossingMeetingsOfThreeNodesAreAllProvedAndNoFrameWaitsOutItsWindow) {
  std::map<std::string, std::string> extra;
  if (GetParam()) extra["PONDRA_SUPE_SCHED"] = "1";
  Node a = start_one(1, "a", "plan1", extra);
  Node b = start_one(2, "b", "plan1", extra);
  Node c = start_one(3, "c", "plan1", extra);
  ASSERT_FALSE(HasFailure());
  for (const auto& [n, m] : {std::pair{&a, &b}, {&a, &c}, {&b, &a}, {&c, &a}})
    ASSERT_TRUE(n->proc->wait_for(peer_line(*m))) << n->proc->transcript();
  const auto dest = mail_routes({&a, &b, &c}, {{&a, &b}, {&a, &c}, {&b, &a}, {&c, &a}});
  ASSERT_FALSE(HasFailure());

  constexpr int kRounds = 2;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::size_t a_from = a.proc->line_count();
    for (const Node* to : {&b, &c}) {
      const Started q = start_qvcfg(send_args(a, dest.at(to), fmt::format("to you, round {}", round), false));
      std::string err;
      ASSERT_TRUE(finish(q, &err)) << err << a.proc->transcript();
    }
    EXPECT_TRUE(proofs(*a.proc, 2, a_from)) << a.proc->transcript();
    const Started qb = start_qvcfg(send_args(b, dest.at(&a), fmt::format("from b, round {}", round), true));
    const Started qc = start_qvcfg(send_args(c, dest.at(&a), fmt::format("from c, round {}", round), true));
    for (const Started& q : {qb, qc}) {
      std::string err;
      const auto out = finish(q, &err);
      ASSERT_TRUE(out && out->size() == 2) << err << b.proc->transcript() << c.proc->transcript();
      EXPECT_EQ((*out)[1], "delivered: the recipient proved it") << a.proc->transcript();
    }
  }
  for (const Node* n : {&a, &b, &c})
    EXPECT_EQ(count_lines(*n->proc, "dropped (retry window over)"), 0u) << n->proc->transcript();
}

INSTANTIATE_TEST_SUITE_P(Plan1, SupeThree, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Schedule" : "Plain"); });

// Messages each way at once between two nodes with the schedule: their
// hails cross, and the two meet instead of giving up on each other.
TEST_F(SupeMeeting, MessagesSentEachWayAtOnceWithTheScheduleMeetAndAllAreProved) {
  Node a, b;
  pair(a, b, {{"PONDRA_SUPE_SCHED", "1"}});
  ASSERT_FALSE(HasFailure());
  const auto dest = mail_routes({&a, &b}, {{&a, &b}, {&b, &a}});
  ASSERT_FALSE(HasFailure());
  const std::size_t a_from = a.proc->line_count();
  const std::size_t b_from = b.proc->line_count();
  constexpr int kEach = 4;
  // The board may refuse a message while its queue is full; every one it
  // takes is proved.
  std::size_t taken_a = 0;
  std::size_t taken_b = 0;
  for (int i = 0; i < kEach; ++i) {
    const Started qa = start_qvcfg(send_args(a, dest.at(&b), fmt::format("from a, {}", i), false));
    const Started qb = start_qvcfg(send_args(b, dest.at(&a), fmt::format("from b, {}", i), false));
    std::string err;
    taken_a += finish(qa, &err).has_value();
    taken_b += finish(qb, &err).has_value();
  }
  EXPECT_GT(taken_a + taken_b, 0u);
  EXPECT_TRUE(proofs(*a.proc, taken_a, a_from)) << a.proc->transcript() << b.proc->transcript();
  EXPECT_TRUE(proofs(*b.proc, taken_b, b_from)) << b.proc->transcript() << a.proc->transcript();
  // Crossing hails meet rather than end in give-up, and no held packet
  // outwaits its time and goes plain.
  for (const Node* n : {&a, &b}) {
    EXPECT_EQ(count_lines(*n->proc, "supe: GaveUp"), 0u) << n->proc->transcript();
    EXPECT_EQ(count_lines(*n->proc, "supe: released a queued packet"), 0u) << n->proc->transcript();
    EXPECT_EQ(count_lines(*n->proc, "dropped (retry window over)"), 0u) << n->proc->transcript();
  }
}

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

// A quarter of the frames either way are lost; on this seed B's RESEND is
// among them early on. However a meeting ends, A claims no delivery that B
// found missing, and counts as lost what B's verdict names.
TEST_F(SupeMeeting, OnALossyMediumNoLossIsReportedAsADelivery) {
  ether_.set_links("1 2 90\n");
  Node a, b;
  // The medium drops by each frame's number: no rendezvous announce after
  // the first may shift B's frames on a slow run.
  pair(a, b, {{"CALVOR_SEED", "11"}, {"PONDRA_SUPE_ANN_S", "600"}});
  ASSERT_FALSE(HasFailure());
  ether_.set_links("1 2 90 drop=0.25\n");
  for (std::uint8_t i = 0; i < 12 && (i < 4 || resends_lost(a) == 0); ++i) {
    SCOPED_TRACE(fmt::format("packet {}", i));
    const Bytes p = packet_for(b.tag, static_cast<std::uint8_t>(0x60 + i));
    const std::size_t a_from = a.proc->line_count();
    const std::size_t b_from = b.proc->line_count();
    const std::size_t plain_before = records(a.dir / "calvor.trace", "tx", a.id, 7, p.size() + 1);
    ASSERT_TRUE(send(a, p));
    // How A's side of it ended. A peer held off after a failed meeting
    // gets the packet plainly, with nothing to log.
    const auto end = a.proc->wait_index(
        [](const std::string& l) {
          return l.find("supe: BYE") != std::string::npos || l.find("went silent") != std::string::npos ||
                 l.find("supe: RESEND after our repairs") != std::string::npos ||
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
    if (line.find("the peer has everything") != std::string::npos) {
      EXPECT_TRUE(hears(b, p)) << line << "\n" << b.proc->transcript() << a.proc->transcript();
    }
    if (line.find("supe: BYE") == std::string::npos && line.find("went silent") == std::string::npos &&
        line.find("supe: RESEND after") == std::string::npos)
      continue;
    // Both go home before the next packet; B's side is over by then.
    ASSERT_TRUE(a.proc->wait_index("supe: meeting over", kWait, *end)) << a.proc->transcript();
    ASSERT_TRUE(b.proc->wait_index("supe: meeting over", kWait, b_from)) << b.proc->transcript();
    const auto missing = b.proc->wait_for("frame(s) never arrived", Millis(0), b_from);
    if (!missing) continue;
    // "supe: repairs over — N frame(s) never arrived"
    EXPECT_NE(missing->find("[WARN]"), std::string::npos) << *missing;
    EXPECT_EQ(line.find("the peer has everything"), std::string::npos)
        << *missing << "\n"
        << b.proc->transcript() << a.proc->transcript();
    if (line.find("supe: RESEND after our repairs") != std::string::npos) {
      constexpr std::string_view kOver = "repairs over — ";
      const std::string n = missing->substr(missing->find(kOver) + kOver.size());
      EXPECT_NE(line.find("— " + n.substr(0, n.find(' ')) + " frame(s) of ours never arrived"),
                std::string::npos)
          << line << "\n"
          << *missing;
    } else {
      EXPECT_NE(line.find("unconfirmed"), std::string::npos) << line;
      EXPECT_NE(line.find("[WARN]"), std::string::npos) << line;
    }
  }
  EXPECT_GT(resends_lost(a), 0u) << "the seed no longer loses a RESEND: choose another";
}

}  // namespace
}  // namespace orvane_e2e
