// Links between real pondra processes, at SF5 and 500 kHz with the
// event-driven wait so that round trips are short. The test's host uses
// node A's door as a modem: it speaks the initiator's side of a link
// itself (with keys it holds) through A's radio, and reads what A's radio
// hears. Links that nodes open on their own are opened by the greeting.

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "boot_burst.hpp"
#include "host_link.hpp"
#include "node_store.hpp"
#include "orvane_crypto/sha256.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_link/token.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"
#include "pondra_harness.hpp"
#include "station.hpp"

namespace orvane_e2e {
namespace {

using namespace host_link;

class Links : public PondraTest {
 protected:
  void station(Station& s, std::int32_t id) {
    s.dir = node_dir(fmt::format("n{}", id));
    Options o = node(id, s.dir);
    fast_socket_node(o, s.dir);
    s.proc = &start_node(o);
    connect_modem(s);
    read_identity(s);
  }

  // The "links" line of qvcfg status.
  std::string links_line(Station& s) {
    s.modem.reset();
    Options o;
    o.program = qvcfg_path();
    o.args = {"status", (s.dir / "kiss").string()};
    o.env["QVCFG_TIMEOUT_MS"] = "20000";
    // The door serves one host at a time: the test lets go of it while qvcfg runs.
    const auto r = run(o);
    connect_modem(s);
    if (!r) return {};
    for (const auto& l : r->out) {
      if (l.rfind("links       : ", 0) == 0) return l;
    }
    return "no links line: " + describe(*r);
  }

  bool request(Station& s, std::uint8_t cmd, const Bytes& data, Bytes* reply = nullptr) {
    const auto r = s.modem->door().request(cmd, data);
    if (!r || r->cmd != cmd) return false;
    if (reply) *reply = r->data;
    return true;
  }

  // Sends the link request through a's radio and takes the proof of the
  // node behind key; the round-trip packet follows at once.
  ::testing::AssertionResult open(Station& a, HostLink& l, std::span<const std::uint8_t, 64> key,
                                  Millis deadline = kWait) {
    if (!a.modem->send(l.request)) return ::testing::AssertionFailure() << "request not taken";
    const auto proof = a.modem->next(on_link(l.id, pk::kCtxLinkProof, pk::kPacketProof), deadline);
    if (!proof) return ::testing::AssertionFailure() << "no proof came";
    auto accepted = ol::accept_link_proof(l.id, key, l.keys, seen(*proof)->data);
    if (!accepted.ok())
      return ::testing::AssertionFailure() << "proof refused: " << ol::debug_text(accepted.error());
    l.accepted.emplace(std::move(*accepted));
    std::array<std::uint8_t, ol::kRttPayloadLen> rtt{};
    ol::encode_rtt_payload(0.0, rtt);
    if (!a.modem->send(l.encrypted(pk::kCtxLinkRtt, rtt)))
      return ::testing::AssertionFailure() << "rtt not taken";
    return ::testing::AssertionSuccess();
  }

  // The responder's rtt from its activation line.
  static std::optional<std::uint64_t> active_rtt(Pondra& p, const ol::LinkId& id) {
    const auto line = p.wait_message("[link] ACTIVE (responder) rtt=");
    if (!line) return std::nullopt;
    std::smatch m;
    const std::string want = "rtt=([0-9]+)ms link_id=" + hex4(id);
    const std::string text = *line;
    if (!std::regex_search(text, m, std::regex(want))) return std::nullopt;
    return std::stoull(m[1].str());
  }
};

TEST_F(Links, AHostLinkToANodeIsAnsweredIdentifiedAndClosedFromEitherEnd) {
  Station a, b;
  station(b, 2);
  station(a, 1);
  ASSERT_FALSE(HasFailure());
  // The exchange below counts every frame: it starts on a quiet channel.
  ASSERT_TRUE(boot_burst_done(*b.proc));
  ASSERT_TRUE(boot_burst_done(*a.proc));

  // A request for a destination B does not have is not counted.
  Hash16 nobody{};
  nobody.fill(0x5C);
  HostLink stray = HostLink::to(nobody, 9);
  ASSERT_TRUE(a.modem->send(stray.request));
  ASSERT_TRUE(b.proc->wait_for("[link] LR for 5c5c5c5c — not one of our destinations, ignored"))
      << b.proc->transcript();

  HostLink l = HostLink::to(b.node_dest, 1);
  const std::string id = hex4(l.id);
  ASSERT_TRUE(open(a, l, b.public_key)) << b.proc->transcript();
  EXPECT_TRUE(b.proc->wait_for("[link] LR to our orvane.node"));
  EXPECT_TRUE(b.proc->wait_for("[link] LR→LP link_id=" + id + " sk_len=32 HANDSHAKE (responder)"));
  ASSERT_TRUE(active_rtt(*b.proc, l.id)) << b.proc->transcript();
  EXPECT_EQ(links_line(b), "links       : 1/4 open, 1 accepted, 1 requests");

  // Packets for a link B does not hold get no answer: the first keep-alive
  // answer A's radio hears is that of the live link.
  HostLink unknown = HostLink::to(b.node_dest, 2);
  const std::uint8_t ask[] = {0xFF};
  ASSERT_TRUE(a.modem->send(unknown.on_link_packet(0xFA, ask)));
  ASSERT_TRUE(b.proc->wait_for("[link] keepalive for unknown link — ignoring"));
  ASSERT_TRUE(a.modem->send(l.on_link_packet(0xFA, ask)));
  const auto first = a.modem->next([](const Bytes& p) {
    const auto s = seen(p);
    return s && s->dest_type == pk::kDestLink && s->context == 0xFA;
  });
  ASSERT_TRUE(first);
  EXPECT_EQ(seen(*first)->dest, l.id);
  EXPECT_EQ(seen(*first)->data, Bytes{0xFE});

  // Every keep-alive is answered, and the link stays as it was.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.modem->send(l.on_link_packet(0xFA, ask)));
    const auto pong = a.modem->next(on_link(l.id, 0xFA));
    ASSERT_TRUE(pong) << b.proc->transcript();
    EXPECT_EQ(seen(*pong)->data, Bytes{0xFE});
  }
  EXPECT_EQ(links_line(b), "links       : 1/4 open, 1 accepted, 1 requests");

  // The host identifies itself on the link.
  const auto me = host_identity();
  Bytes ident(me.public_key().begin(), me.public_key().end());
  Bytes signed_part(l.id.begin(), l.id.end());
  signed_part.insert(signed_part.end(), ident.begin(), ident.end());
  const auto sig = me.signer().sign(signed_part);
  ident.insert(ident.end(), sig->begin(), sig->end());
  ASSERT_TRUE(a.modem->send(l.encrypted(0xFB, ident)));
  EXPECT_TRUE(b.proc->wait_for("[auth] link link_id=" + id + " identified fp=" + hex4(me.hash()) +
                               " authorized=false"))
      << b.proc->transcript();

  // The initiator's end closes it.
  ASSERT_TRUE(a.modem->send(l.encrypted(pk::kCtxLinkClose, l.id)));
  EXPECT_TRUE(b.proc->wait_for("[link] closed by peer link_id=" + id)) << b.proc->transcript();
  EXPECT_EQ(links_line(b), "links       : 0/4 open, 1 accepted, 1 requests");

  // A second link whose round-trip packet does not parse is torn down by
  // B's end, with a close packet A's radio hears.
  HostLink bad = HostLink::to(b.node_dest, 3);
  ASSERT_TRUE(a.modem->send(bad.request));
  const auto proof = a.modem->next(on_link(bad.id, pk::kCtxLinkProof, pk::kPacketProof));
  ASSERT_TRUE(proof) << b.proc->transcript();
  auto accepted = ol::accept_link_proof(bad.id, b.public_key, bad.keys, seen(*proof)->data);
  ASSERT_TRUE(accepted.ok());
  bad.accepted.emplace(std::move(*accepted));
  const Bytes float32 = {0xCA, 0x3D, 0xCC, 0xCC, 0xCD, 0, 0, 0, 0};
  ASSERT_TRUE(a.modem->send(bad.encrypted(pk::kCtxLinkRtt, float32)));
  const auto close = a.modem->next(on_link(bad.id, pk::kCtxLinkClose));
  ASSERT_TRUE(close) << b.proc->transcript();
  EXPECT_TRUE(b.proc->wait_for("[link] LRRTT parse fail Truncated — tearing down"));
  // Its token decrypts with the link's keys to the link's own id.
  std::array<std::uint8_t, 32> plain{};
  const auto n =
      ol::token_decrypt(bad.accepted->hmac_key(), bad.accepted->enc_key(), seen(*close)->data, plain);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + *n), Bytes(bad.id.begin(), bad.id.end()));
  EXPECT_EQ(links_line(b), "links       : 0/4 open, 2 accepted, 2 requests");
}

TEST_F(Links, ALinkThroughARelayIsCarriedByItsTransportTable) {
  // A—B—C: A and C do not hear each other; B carries.
  ether_.set_links("1 3 off\n");
  Station a, b, c;
  station(c, 3);
  station(b, 2);
  station(a, 1);
  ASSERT_FALSE(HasFailure());
  Bytes on = {1};
  ASSERT_TRUE(request(b, tp::CMD_TRANSPORT, on)) << b.proc->transcript();
  // B must know C's path and key: C announces until B has heard it.
  const std::string heard_c = "[qvs] rx announce peer-fp=" + hex4(c.identity) + " hops=1 ";
  for (int round = 0; round < 3 && !b.proc->wait_for(heard_c, Millis{10'000}); ++round) {
    const Bytes now = {0};
    ASSERT_TRUE(request(c, tp::CMD_ANNOUNCE, now));
  }
  ASSERT_TRUE(b.proc->wait_for(heard_c)) << b.proc->transcript();
  // A and C cannot hear each other: while either still sends its boot
  // burst, what the other sends can be lost at B.
  for (Station* s : {&a, &c}) {
    ASSERT_TRUE(s->proc->wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << s->proc->transcript();
  }

  // A frame can still be lost on the way; a handshake that got no proof is
  // tried again with a new link.
  HostLink l;
  ::testing::AssertionResult opened = ::testing::AssertionFailure();
  for (std::uint8_t round = 0; round < 3 && !opened; ++round) {
    l = HostLink::to(c.node_dest, static_cast<std::uint8_t>(4 + round), b.identity);
    opened = open(a, l, c.public_key, Millis{15'000});
  }
  ASSERT_TRUE(opened) << b.proc->transcript() << "\n---- C\n" << c.proc->transcript();
  const std::string id = hex4(l.id);
  EXPECT_TRUE(b.proc->wait_for("[relay] LR through us link_id=" + id));
  EXPECT_TRUE(b.proc->wait_for("[relay] LRPROOF validated + relayed link_id=" + id));
  ASSERT_TRUE(active_rtt(*c.proc, l.id)) << c.proc->transcript() << "\n---- B\n" << b.proc->transcript();
  EXPECT_TRUE(b.proc->wait_for(
      [&](const std::string& s) { return s.find("[relay] link pkt link_id=" + id) != std::string::npos; }));
  // A keep-alive crosses B both ways.
  const std::uint8_t ask[] = {0xFF};
  // (A also hears B pass its own keep-alive on towards C.)
  ASSERT_TRUE(a.modem->send(l.on_link_packet(0xFA, ask)));
  const auto answer =
      a.modem->next([&](const Bytes& p) { return on_link(l.id, 0xFA)(p) && seen(p)->data == Bytes{0xFE}; });
  ASSERT_TRUE(answer) << b.proc->transcript() << "\n---- C\n" << c.proc->transcript();
  EXPECT_EQ(links_line(c), "links       : 1/4 open, 1 accepted, 1 requests");
  EXPECT_EQ(links_line(b), "links       : 0/4 open, 0 accepted, 0 requests");
}

// Links the nodes open themselves: the greeting opens one to every
// delivery destination a node newly hears.
TEST_F(Links, GreetingLinksOpenBetweenNodesAndTimeOutWhenThePeerIsGone) {
  Station a, b, c;
  station(c, 3);
  station(b, 2);
  station(a, 1);
  ASSERT_FALSE(HasFailure());
  // A's radio hears C's and B's delivery announces; each is asked for again
  // until it was heard. Every burst is out before the greeting is on: a
  // link request that flies with its peer's next announce is lost to both,
  // and a node greets an identity only once.
  std::optional<Bytes> c_announce, b_announce;
  const auto keep = [&](const Bytes& p) {
    const auto s = seen(p);
    if (s && s->packet_type == pk::kPacketAnnounce && s->dest == c.delivery) c_announce = p;
    if (s && s->packet_type == pk::kPacketAnnounce && s->dest == b.delivery) b_announce = p;
    return c_announce && b_announce;
  };
  bool heard = a.modem->next(keep, Millis{10'000}).has_value();
  for (int round = 0; round < 3 && !heard; ++round) {
    const Bytes now = {0};
    if (!c_announce) {
      ASSERT_TRUE(request(c, tp::CMD_ANNOUNCE, now));
    }
    if (!b_announce) {
      ASSERT_TRUE(request(b, tp::CMD_ANNOUNCE, now));
    }
    heard = a.modem->next(keep, Millis{10'000}).has_value();
  }
  ASSERT_TRUE(heard) << a.proc->transcript();
  c.proc->signal(SIGKILL);
  ASSERT_TRUE(c.proc->wait_exit());
  ASSERT_TRUE(last_burst_done(*b.proc));
  ASSERT_TRUE(boot_burst_done(*a.proc));

  const Bytes greet_on = {1};
  const auto r = a.modem->door().request(tp::CMD_GREET, greet_on);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->cmd, tp::CMD_GREET) << "greet refused";

  // B's announce once more, on a quiet channel: A greets B over a link of
  // its own.
  ASSERT_TRUE(a.modem->send(*b_announce));
  const std::string b_id = hex4(b.identity);
  const std::string greet = "[vesk] greet LR → " + b_id + " link_id=";
  const auto sent = a.proc->wait_message(greet);
  ASSERT_TRUE(sent) << a.proc->transcript();
  const std::string id = sent->substr(sent->size() - 8);
  EXPECT_TRUE(a.proc->wait_for([&](const std::string& s) {
    return std::regex_search(
        s, std::regex("\\[link\\] ACTIVE \\(initiator\\) rtt=[0-9]+ms peer-fp=" + b_id + " link_id=" + id));
  })) << a.proc->transcript();
  EXPECT_TRUE(b.proc->wait_for([&](const std::string& s) {
    return std::regex_search(s, std::regex("\\[link\\] ACTIVE \\(responder\\) rtt=[0-9]+ms link_id=" + id));
  })) << b.proc->transcript();
  EXPECT_EQ(links_line(a), "links       : 1/4 open, 0 accepted, 0 requests");
  EXPECT_EQ(links_line(b), "links       : 1/4 open, 1 accepted, 1 requests");
  // The greeting's link is A's to close; B hears it go.
  EXPECT_TRUE(b.proc->wait_for("[link] closed by peer link_id=" + id))
      << b.proc->transcript() << a.proc->transcript();

  // C's announce once more: A's request goes nowhere and its slot is freed
  // when the establishment time is up.
  ASSERT_TRUE(a.modem->send(*c_announce));
  const std::string to_c = "[vesk] greet LR → " + hex4(c.identity) + " link_id=";
  const auto lr = a.proc->wait_message(to_c);
  ASSERT_TRUE(lr) << a.proc->transcript();
  const std::string c_link = lr->substr(lr->size() - 8);
  EXPECT_TRUE(a.proc->wait_for("[link] establishment timed out link_id=" + c_link)) << a.proc->transcript();
  EXPECT_EQ(links_line(a), "links       : 0/4 open, 0 accepted, 0 requests");
}

}  // namespace
}  // namespace orvane_e2e
