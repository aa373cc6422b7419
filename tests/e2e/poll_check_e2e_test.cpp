// The poll check on a small busy mesh: three real pondra nodes A—B—C (A and
// C do not hear each other) with event-driven waits and the check on, C
// sleeping through the passes it predicts cannot act. They announce, B
// relays, the test's host opens a link from A's radio to C through B and
// one to B, fetches B's status page as a resource, and hosts send commands. No node
// may report a pass that acted when its prediction said none could.
//
// POLL_CHECK_RUN_S=<seconds> repeats the traffic for that long (one round
// by default); bench/poll_check_mesh.sh runs it for five minutes.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "host_link.hpp"
#include "host_resource.hpp"
#include "node_store.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"
#include "pondra_harness.hpp"
#include "station.hpp"

namespace orvane_e2e {
namespace {

using orvane_core::hex;

using namespace host_link;

constexpr std::string_view kReport = "[poll-check]";

class PollCheck : public PondraTest {
 protected:
  void start(Station& s, std::int32_t id, bool skip) {
    s.dir = node_dir(fmt::format("n{}", id));
    Options o = node(id, s.dir);
    fast_socket_node(o, s.dir);
    o.env["PONDRA_POLL_CHECK"] = "1";
    if (skip) {
      o.env["PONDRA_POLL_SKIP"] = "1";
      o.env["PONDRA_POLL_TRACE"] = "1";
    }
    s.proc = &start_node(o);
    ASSERT_TRUE(s.proc->wait_for("[boot] polls that should not act are checked (PONDRA_POLL_CHECK=1)"));
    connect_modem(s);
    read_identity(s);
  }

  static bool host_cmd(Station& s, std::uint8_t cmd, const Bytes& data) {
    const auto r = s.modem->door().request(cmd, data);
    return r && r->cmd == cmd;
  }

  // qvcfg status against the node; the test lets go of its door meanwhile.
  // qvcfg on a node's door, which the test's modem lets go meanwhile.
  ::testing::AssertionResult tool(Station& s, const std::vector<std::string>& words,
                                  const std::string& expect_in_output = {}) {
    s.modem.reset();
    Options o;
    o.program = qvcfg_path();
    o.args = {words.front(), (s.dir / "kiss").string()};
    o.args.insert(o.args.end(), words.begin() + 1, words.end());
    o.env["QVCFG_TIMEOUT_MS"] = "20000";
    const auto r = run(o, std::chrono::minutes(3));
    connect_modem(s);
    if (!r) return ::testing::AssertionFailure() << "qvcfg " << words.front() << " did not end";
    if (!r->exit.ok(0)) return ::testing::AssertionFailure() << describe(*r);
    if (!expect_in_output.empty()) {
      const bool found = std::any_of(r->out.begin(), r->out.end(),
                                     [&](const std::string& l) { return l == expect_in_output; });
      if (!found)
        return ::testing::AssertionFailure() << "no \"" << expect_in_output << "\" in\n" << describe(*r);
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult tool_status(Station& s) { return tool(s, {"status"}); }

  // The host's link from A's radio to a node, through a relay when given:
  // request, proof, and the round-trip packet; a handshake whose frames
  // were lost is tried anew.
  ::testing::AssertionResult open(Station& a, Station& to, const std::optional<Hash16>& via, HostLink& l,
                                  std::uint8_t& next_id) {
    for (int round = 0; round < 3; ++round) {
      l = HostLink::to(to.node_dest, next_id++, via);
      if (!a.modem->send(l.request)) return ::testing::AssertionFailure() << "request not taken";
      const auto proof = a.modem->next(on_link(l.id, pk::kCtxLinkProof, pk::kPacketProof), Millis{15'000});
      if (!proof) continue;
      auto accepted = ol::accept_link_proof(l.id, to.public_key, l.keys, seen(*proof)->data);
      if (!accepted.ok()) return ::testing::AssertionFailure() << "proof refused";
      l.accepted.emplace(std::move(*accepted));
      std::array<std::uint8_t, ol::kRttPayloadLen> rtt{};
      ol::encode_rtt_payload(0.0, rtt);
      if (!a.modem->send(l.encrypted(pk::kCtxLinkRtt, rtt))) return ::testing::AssertionFailure() << "rtt";
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no proof came in three tries";
  }

  static std::string reports(Station& s) {
    std::string out;
    for (const auto& l : s.proc->lines()) {
      if (l.find(kReport) != std::string::npos) out += l + "\n";
    }
    return out;
  }
};

TEST_F(PollCheck, ABusyMeshReportsNoSkippedWork) {
  const char* run_s = std::getenv("POLL_CHECK_RUN_S");
  const auto run_for = std::chrono::seconds(run_s ? std::atoi(run_s) : 0);
  ether_.set_links("1 3 off\n");
  Station a, b, c;
  start(c, 3, true);
  start(b, 2, false);
  start(a, 1, false);
  ASSERT_FALSE(HasFailure());

  // B relays, and serves its status page to the host once identified as a
  // manager.
  const Bytes on = {1};
  ASSERT_TRUE(host_cmd(b, tp::CMD_TRANSPORT, on)) << b.proc->transcript();
  const auto me = host_identity();
  Bytes add = {1};
  add.insert(add.end(), me.hash().begin(), me.hash().end());
  ASSERT_TRUE(host_cmd(b, tp::CMD_MGMT_ACL, add)) << b.proc->transcript();
  ASSERT_TRUE(host_cmd(b, tp::CMD_STATUS_PAGE, {1, 0}));

  // B must know C's path and key before it carries a link to C.
  const std::string heard_c = "[qvs] rx announce peer-fp=" + hex4(c.identity) + " hops=1 ";
  for (int round = 0; round < 3 && !b.proc->wait_for(heard_c, Millis{10'000}); ++round) {
    ASSERT_TRUE(host_cmd(c, tp::CMD_ANNOUNCE, {0}));
  }
  ASSERT_TRUE(b.proc->wait_for(heard_c)) << b.proc->transcript();
  for (Station* s : {&a, &c}) {
    ASSERT_TRUE(s->proc->wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << s->proc->transcript();
  }

  std::uint8_t next_id = 1;
  const auto started = Clock::now();
  int rounds = 0;
  for (int round = 0; round == 0 || Clock::now() - started < run_for; ++round, ++rounds) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Announces, relayed by B.
    const std::size_t relayed_from = b.proc->line_count();
    ASSERT_TRUE(host_cmd(c, tp::CMD_ANNOUNCE, {0}));
    EXPECT_TRUE(b.proc->wait_for("[relay] rebroadcast ", kWait, relayed_from)) << b.proc->transcript();

    // A link through the relay to C, and a keep-alive across it.
    HostLink far;
    ASSERT_TRUE(open(a, c, b.identity, far, next_id)) << b.proc->transcript() << "\n---- C\n"
                                                      << c.proc->transcript();
    const std::uint8_t ask[] = {0xFF};
    ASSERT_TRUE(a.modem->send(far.on_link_packet(0xFA, ask)));
    ASSERT_TRUE(a.modem->next([&](const Bytes& p) {
      return on_link(far.id, 0xFA)(p) && seen(p)->data == Bytes{0xFE};
    })) << c.proc->transcript();

    // A link to B, on which the host identifies and fetches B's status
    // page: larger than a packet, it comes as a resource.
    HostLink l;
    ASSERT_TRUE(open(a, b, std::nullopt, l, next_id)) << b.proc->transcript();
    Bytes ident(me.public_key().begin(), me.public_key().end());
    Bytes signed_part(l.id.begin(), l.id.end());
    signed_part.insert(signed_part.end(), ident.begin(), ident.end());
    const auto sig = me.signer().sign(signed_part);
    ident.insert(ident.end(), sig->begin(), sig->end());
    const std::size_t identified_from = b.proc->line_count();
    ASSERT_TRUE(a.modem->send(l.encrypted(0xFB, ident)));
    ASSERT_TRUE(b.proc->wait_for("[auth] link link_id=" + hex4(l.id) + " identified", kWait, identified_from))
        << b.proc->transcript();
    const std::size_t served_from = b.proc->line_count();
    ASSERT_TRUE(a.modem->send(l.encrypted(0x09, request_for("/page/status.tvn"))));
    ASSERT_TRUE(b.proc->wait_for("[res] serving /page/status.tvn as a resource: ", kWait, served_from))
        << b.proc->transcript();
    const auto adv = a.modem->next(on_link(l.id, ores::kCtxAdvertisement));
    ASSERT_TRUE(adv) << b.proc->transcript();
    const auto adv_plain = open_token(l, seen(*adv)->data);
    ASSERT_TRUE(adv_plain);
    HostResourceIo io(*a.modem, l);
    const Received got = receive_resource(*a.modem, l, *adv_plain, io);
    ASSERT_TRUE(got.data) << got.error << "\n" << b.proc->transcript();
    EXPECT_TRUE(b.proc->wait_for("[res] transfer complete (proof verified)", kWait, served_from))
        << b.proc->transcript();

    // A message from C to B's mailbox, proved, and taken out again so the
    // mailbox never fills over a long run.
    EXPECT_TRUE(tool(c, {"send", hex(b.delivery), "round", std::to_string(round)},
                     "delivered: the recipient proved it"))
        << c.proc->transcript() << "\n---- B\n"
        << b.proc->transcript();
    EXPECT_TRUE(tool(b, {"mbox", "pop"})) << b.proc->transcript();

    // The host closes both links; host commands reach every node.
    const std::size_t closed_b = b.proc->line_count();
    const std::size_t closed_c = c.proc->line_count();
    ASSERT_TRUE(a.modem->send(l.encrypted(pk::kCtxLinkClose, l.id)));
    ASSERT_TRUE(a.modem->send(far.encrypted(pk::kCtxLinkClose, far.id)));
    EXPECT_TRUE(b.proc->wait_for("[link] closed by peer link_id=" + hex4(l.id), kWait, closed_b))
        << b.proc->transcript();
    EXPECT_TRUE(c.proc->wait_for("[link] closed by peer link_id=" + hex4(far.id), kWait, closed_c))
        << c.proc->transcript();
    for (Station* s : {&a, &b, &c}) EXPECT_TRUE(tool_status(*s));
  }

  // C slept through windows it predicted quiet.
  EXPECT_TRUE(c.proc->wait_for([](const std::string& s) {
    static const std::regex many("\\[poll-trace\\] .* windows ([2-9]|[1-9][0-9]+)$");
    return std::regex_search(s, many);
  })) << c.proc->transcript();
  for (Station* s : {&a, &b, &c}) {
    ASSERT_TRUE(s->proc->running()) << s->proc->transcript();
    EXPECT_EQ(reports(*s), "") << s->proc->transcript();
  }

  // For the long run's summary.
  std::uint64_t passes = 0, slept = 0, most = 0;
  static const std::regex trace("\\[poll-trace\\] .* windows ([0-9]+)$");
  for (const auto& line : c.proc->lines()) {
    std::smatch m;
    if (!std::regex_search(line, m, trace)) continue;
    ++passes;
    const std::uint64_t w = std::stoull(m[1].str());
    if (w > 1) ++slept;
    most = std::max(most, w);
  }
  RecordProperty("rounds", rounds);
  RecordProperty(
      "seconds",
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()));
  const std::string all = reports(a) + reports(b) + reports(c);
  RecordProperty("reports", static_cast<int>(std::count(all.begin(), all.end(), '\n')));
  RecordProperty("c_passes", static_cast<int>(passes));
  RecordProperty("c_passes_over_windows", static_cast<int>(slept));
  RecordProperty("c_most_windows", static_cast<int>(most));
}

}  // namespace
}  // namespace orvane_e2e
