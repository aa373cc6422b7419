// Messages sent with the real qvcfg through node A of the line A—B—C, at
// SF5 and 500 kHz with the event-driven wait: in one packet, over a link
// as one link packet or as a resource (on a lossy channel), held until a
// path is found, relayed by B, and stamped for a recipient that asks for a
// stamp. That recipient is the test itself, speaking through B's door; it
// also checks a delivery proof on the wire.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "boot_burst.hpp"
#include "host_announce.hpp"
#include "host_link.hpp"
#include "node_store.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_crypto/curve.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"
#include "orvane_vesk/envelope.hpp"
#include "orvane_vesk/stamps.hpp"
#include "pondra_harness.hpp"
#include "station.hpp"

namespace orvane_e2e {
namespace {

using namespace host_link;
namespace ov = orvane_vesk;

using orvane_core::hex;

class Messaging : public PondraTest {
 protected:
  void station(Station& s, std::int32_t id, bool door) {
    s.dir = node_dir(fmt::format("n{}", id));
    Options o = node(id, s.dir);
    fast_socket_node(o, s.dir);
    // A held message waits this long for its path.
    o.env["PONDRA_PATH_RETRY_MS"] = "8000";
    // The test's host keeps the long messages pushed to it.
    o.env["PONDRA_HOST_KEEPS_MAIL"] = "1";
    s.proc = &start_node(o);
    read_identity(s);
    if (door) connect_modem(s);
  }

  // The "links" line of qvcfg status; a door the test holds is let go
  // while the tool runs.
  std::string links_line(Station& s) {
    const bool held = s.modem != nullptr;
    s.modem.reset();
    const Ran r = qvcfg(s, "status", {});
    if (held) connect_modem(s);
    for (const auto& l : r.out) {
      if (l.rfind("links       : ", 0) == 0) return l;
    }
    return "no links line: " + describe(r);
  }

  Ran qvcfg(const Station& s, const std::string& sub, const std::vector<std::string>& words) {
    auto r = run(qvcfg_on(s, sub, words), std::chrono::minutes(6));
    return r ? *r : Ran{};
  }

  // qvcfg send from A, as a process the test can watch while it runs.
  Pondra& send_from(const Station& s, const std::vector<std::string>& words) {
    return start(qvcfg_on(s, "send", words));
  }

  static bool heard_announce(Pondra& p, const Hash16& identity, Millis deadline = kWait) {
    return p
        .wait_for(
            [&](const std::string& l) {
              return l.find("[qvs] rx announce peer-fp=" + hex4(identity)) != std::string::npos &&
                     l.find("kind=vesk") != std::string::npos;
            },
            deadline)
        .has_value();
  }

  // Until the hearer has heard the speaker's delivery announce: a boot burst
  // can meet the hearer's own on the air.
  void announce_to(Station& speaker, Pondra& hearer) {
    for (int i = 0; i < 8; ++i) {
      if (heard_announce(hearer, speaker.identity, std::chrono::seconds(5))) return;
      const bool held = speaker.modem != nullptr;
      if (!held) {
        auto k = Kiss::connect_socket(speaker.dir / "kiss");
        ASSERT_TRUE(k) << speaker.proc->transcript();
        speaker.modem = std::make_unique<Modem>(std::move(k));
      }
      const Bytes now = {0};
      const auto r = speaker.modem->door().request(tp::CMD_ANNOUNCE, now);
      ASSERT_TRUE(r && r->cmd == tp::CMD_ANNOUNCE) << speaker.proc->transcript();
      if (!held) speaker.modem.reset();
    }
    FAIL() << "never heard\n" << hearer.transcript();
  }

  static std::string text_of(std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t.push_back(static_cast<char>('a' + i % 26));
    return t;
  }
};

// "sent    : " and the message id.
::testing::AssertionResult sent_then(const Ran& r, const std::vector<std::string>& after) {
  if (!r.exit.ok(0)) return ::testing::AssertionFailure() << describe(r);
  if (r.out.size() != 1 + after.size() || r.out[0].rfind("sent    : ", 0) != 0 || r.out[0].size() != 10 + 32)
    return ::testing::AssertionFailure() << describe(r);
  for (std::size_t i = 0; i < after.size(); ++i)
    if (r.out[1 + i] != after[i]) return ::testing::AssertionFailure() << describe(r);
  return ::testing::AssertionSuccess();
}

const std::string kDelivered = "delivered: the recipient proved it";
const std::string kAsking = "asking  : the board has no path yet and is asking for one, holding the message";

TEST_F(Messaging, MessagesFromOneNodeOfALine) {
  ether_.set_links("1 3 off\n");
  Station a, b, c;
  station(c, 3, false);
  station(b, 2, true);
  station(a, 1, false);
  ASSERT_FALSE(HasFailure());
  // B carries nothing for others yet, so A learns only B.
  announce_to(b, *a.proc);
  announce_to(c, *b.proc);
  ASSERT_FALSE(HasFailure());
  const std::string b_dest = hex(b.delivery);
  const std::string b4 = hex4(b.delivery);

  // A short message in one packet, proved by B.
  {
    const Ran r = qvcfg(a, "send", {b_dest, "hello", "there"});
    EXPECT_TRUE(sent_then(r, {kDelivered}));
    EXPECT_TRUE(a.proc->wait_for([&](const std::string& l) {
      return l.find("[vesk] sent 11 B to " + b4 + " iface0 to its ") != std::string::npos &&
             l.find(" — waiting for its proof") != std::string::npos;
    }));
    EXPECT_TRUE(a.proc->wait_for("[vesk] the message to " + b4 + " was delivered (proof ok)"));
    EXPECT_TRUE(a.proc->wait_for("[vesk] msg " + r.out[0].substr(10) + " delivered"));
  }

  // A thousand bytes go as a resource of several parts; a quarter of what A
  // sends is lost once it runs (the receiver asks again for what it lacks),
  // and it still completes.
  {
    const std::size_t mark_a = a.proc->line_count();
    const std::size_t mark_b = b.proc->line_count();
    Pondra& tool = send_from(a, {b_dest, text_of(1000)});
    const auto started = a.proc->wait_for("[res] vesk message as a resource: 1112 B in ", kWait, mark_a);
    ASSERT_TRUE(started) << a.proc->transcript();
    // While nothing gets through, B's status shows the transfer's link.
    ether_.set_links("1 3 off\n1 2 off\n");
    EXPECT_EQ(links_line(b).rfind("links       : 1/4 open", 0), 0u);
    ether_.set_links("1 3 off\n1>2 120 drop=0.25\n");
    EXPECT_TRUE(a.proc->wait_for("[vesk] direct: 1112 B as a resource", kWait, mark_a));
    const auto ended = tool.wait_exit(std::chrono::minutes(5));
    ether_.set_links("1 3 off\n");
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->ok(0)) << describe(*ended) << tool.transcript();
    const auto out = tool.lines();
    ASSERT_EQ(out.size(), 2u) << tool.transcript();
    EXPECT_EQ(out[0].rfind("sent    : ", 0), 0u);
    EXPECT_EQ(out[1], kDelivered);
    // Both sides' words: the token of the random prefix and the envelope,
    // in 464-byte parts.
    EXPECT_TRUE(b.proc->wait_for("[res] accepting 1168 B in 3 part(s), 1 segment(s)", kWait, mark_b));
    EXPECT_TRUE(b.proc->wait_for("[res] inbound transfer complete: 1112 B", kWait, mark_b))
        << b.proc->transcript();
    EXPECT_TRUE(a.proc->wait_for("[res] transfer complete (proof verified)", kWait, mark_a));
    EXPECT_TRUE(a.proc->wait_for("[vesk] msg " + out[0].substr(10) + " delivered", kWait, mark_a));
    EXPECT_NE(started->find("1112 B in 3 parts"), std::string::npos) << *started;
    // The delivery's link is let go: A holds no link afterwards.
    EXPECT_EQ(links_line(a).rfind("links       : 0/4 open", 0), 0u);
  }

  // A destination nobody knows: the message is held, a second one is
  // refused, and the first is dropped once asking brings nothing.
  {
    Hash16 nobody{};
    nobody.fill(0x6D);
    Hash16 other{};
    other.fill(0x6E);
    const Ran held = qvcfg(a, "send", {"--no-wait", hex(nobody), "anyone?"});
    EXPECT_TRUE(held.exit.ok(0)) << describe(held);
    EXPECT_EQ(held.out, std::vector<std::string>{kAsking});
    EXPECT_TRUE(a.proc->wait_for("[vesk] no path to 6d6d6d6d — asked and holding the message"));
    const Ran second = qvcfg(a, "send", {hex(other), "and you?"});
    EXPECT_TRUE(second.exit.ok(1)) << describe(second);
    EXPECT_EQ(second.err,
              "error: send: the board is already holding as many messages as it can.\n"
              "  Give it a minute: unproved messages release their slots.\n");
    EXPECT_TRUE(a.proc->wait_for("[vesk] nobody answered for 6d6d6d6d — the held message is dropped"));
    const Ran gone = qvcfg(a, "send", {hex(other), "still there?"});
    EXPECT_TRUE(gone.exit.ok(1)) << describe(gone);
    EXPECT_EQ(gone.out, std::vector<std::string>{kAsking});
    EXPECT_EQ(gone.err, "error: send: this board has heard no announce from " + hex(other) +
                            " and asking brought none, so it has no key to encrypt to.\n");
  }

  // A recipient that asks for a stamp of cost 2: the test, behind B's door.
  // It reads the message off B's radio, checks the stamp and proves it.
  {
    const auto me = host_identity(0x37, 5);
    const Hash16 my_dest = destination_of("vesk.delivery", me.hash());
    const Bytes app = {0x92, 0xC4, 0x02, 'm', 'e', 0x02};
    const Bytes announce = delivery_announce(me, app, {9, 8, 7, 6, 5});
    ASSERT_FALSE(announce.empty());
    b.modem->forget();
    ASSERT_TRUE(b.modem->send(announce));
    ASSERT_TRUE(heard_announce(*a.proc, me.hash())) << a.proc->transcript();

    Pondra& tool = send_from(a, {hex(my_dest), "work", "for", "it"});
    const auto msg = b.modem->next(
        [&](const Bytes& p) {
          const auto s = seen(p);
          return s && s->packet_type == pk::kPacketData && s->dest == my_dest;
        },
        std::chrono::minutes(3));
    ASSERT_TRUE(msg) << a.proc->transcript();
    EXPECT_TRUE(a.proc->wait_for("[vesk] " + hex4(my_dest) + " asks a stamp of cost 2 — working it out"));
    EXPECT_TRUE(a.proc->wait_for("[vesk] stamp for " + hex4(my_dest) + " found after "));

    // Decrypted with the identity key, the envelope is A's, signed, stamped.
    const auto s = seen(*msg);
    ASSERT_GE(s->data.size(), 96u);
    const auto shared = me.x25519().compute_shared(std::span<const std::uint8_t, 32>(s->data.data(), 32));
    ASSERT_TRUE(shared.ok());
    std::array<std::uint8_t, 64> keys{};
    ol::hkdf_sha256(shared->span(), std::span<const std::uint8_t, 16>(me.hash().data(), 16), keys);
    Bytes plain(s->data.size());
    const auto len = ol::token_decrypt(std::span<const std::uint8_t>(keys).first(32),
                                       std::span<const std::uint8_t>(keys).subspan(32),
                                       std::span<const std::uint8_t>(s->data).subspan(32), plain);
    ASSERT_TRUE(len.ok());
    plain.resize(*len);
    Bytes envelope(my_dest.begin(), my_dest.end());
    envelope.insert(envelope.end(), plain.begin(), plain.end());
    const auto view = ov::split_envelope(envelope).value();
    std::array<std::uint8_t, 600> scratch{};
    const auto hash = ov::verify_envelope(view, a.public_key, scratch);
    ASSERT_TRUE(hash.ok());
    const auto payload = ov::parse_payload(view.payload);
    ASSERT_TRUE(payload.ok());
    ASSERT_TRUE(payload->stamp);
    ov::Stamp stamp{};
    std::copy(payload->stamp->begin(), payload->stamp->end(), stamp.begin());
    EXPECT_TRUE(ov::stamps::stamp_valid(*hash, stamp, 2));

    // The proof: to the packet's hash, signed by the recipient.
    const auto ph = ol::qvs_packet_hash(*msg).value();
    pk::Header proof;
    proof.packet_type = pk::kPacketProof;
    std::copy_n(ph.begin(), 16, proof.destination_hash.begin());
    const auto proof_sig = me.signer().sign(ph).value();
    ASSERT_TRUE(b.modem->send(packet(proof, proof_sig)));

    const auto ended = tool.wait_exit(std::chrono::minutes(3));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->ok(0)) << describe(*ended) << tool.transcript();
    const auto out = tool.lines();
    ASSERT_EQ(out.size(), 3u) << tool.transcript();
    EXPECT_EQ(out[0].rfind("stamping: ", 0), 0u);
    EXPECT_EQ(out[0].substr(10, 32), hex(std::span<const std::uint8_t>(hash->data(), 16)));
    EXPECT_EQ(out[1], "sent    : " + hex(std::span<const std::uint8_t>(hash->data(), 16)));
    EXPECT_EQ(out[2], kDelivered);
  }

  // C, two hops away and not yet known to A: held, asked for through B, sent
  // when the answer arrives, relayed by B and proved by C.
  {
    const Bytes on = {1};
    const auto r = b.modem->door().request(tp::CMD_TRANSPORT, on);
    ASSERT_TRUE(r && r->cmd == tp::CMD_TRANSPORT) << b.proc->transcript();
    b.modem->forget();
    const Ran sent = qvcfg(a, "send", {hex(c.delivery), "over", "the", "hill"});
    ASSERT_TRUE(sent.exit.ok(0)) << describe(sent) << a.proc->transcript() << b.proc->transcript();
    ASSERT_EQ(sent.out.size(), 3u) << describe(sent);
    EXPECT_EQ(sent.out[0], kAsking);
    EXPECT_EQ(sent.out[1].rfind("sent    : ", 0), 0u);
    EXPECT_EQ(sent.out[2], kDelivered);
    const std::string c4 = hex4(c.delivery);
    EXPECT_TRUE(a.proc->wait_for("[vesk] the path to " + c4 + " arrived — sending the held message"));
    EXPECT_TRUE(a.proc->wait_for("[vesk] the message to " + c4 + " was delivered (proof ok)"));

    // The proof on the wire, as B heard it: addressed to the packet hash of
    // A's message, carrying a signature over that hash under C's announced
    // key.
    const auto proof = b.modem->next([&](const Bytes& p) {
      const auto s = seen(p);
      return s && s->packet_type == pk::kPacketProof && s->dest_type == pk::kDestSingle && s->context == 0;
    });
    ASSERT_TRUE(proof) << b.proc->transcript();
    const auto ps = seen(*proof);
    const auto msg = b.modem->next([&](const Bytes& p) {
      const auto s = seen(p);
      if (!s || s->packet_type != pk::kPacketData || s->dest != c.delivery) return false;
      const auto h = ol::qvs_packet_hash(p);
      return h.ok() && std::equal(ps->dest.begin(), ps->dest.end(), h->begin());
    });
    ASSERT_TRUE(msg) << "no message of A's has the hash the proof names";
    const auto ph = ol::qvs_packet_hash(*msg).value();
    ASSERT_TRUE(ps->data.size() == 64 || ps->data.size() == 96) << ps->data.size();
    if (ps->data.size() == 96) {
      EXPECT_TRUE(std::equal(ph.begin(), ph.end(), ps->data.begin()));
    }
    const std::span<const std::uint8_t> sig = std::span<const std::uint8_t>(ps->data).last(64);
    EXPECT_TRUE(orvane_crypto::ed25519_verify(std::span<const std::uint8_t, 32>(c.public_key.data() + 32, 32),
                                              ph, std::span<const std::uint8_t, 64>(sig.data(), 64)));
  }

  // The largest text the node tries as one packet goes as one packet on
  // these 500-byte frames; one byte more goes over a link, here as one link
  // packet, which B takes into its mailbox and proves on the link.
  {
    const Ran one = qvcfg(a, "send", {"--no-wait", b_dest, text_of(280)});
    EXPECT_TRUE(sent_then(one, {}));
    EXPECT_TRUE(a.proc->wait_for("[vesk] sent 280 B to " + b4)) << a.proc->transcript();
    const std::size_t mark = a.proc->line_count();
    const Ran more = qvcfg(a, "send", {"--no-wait", b_dest, text_of(281)});
    EXPECT_TRUE(sent_then(more, {}));
    EXPECT_TRUE(a.proc->wait_for("[vesk] 393 B to " + b4 + " by link: LR out on iface0", kWait, mark));
    EXPECT_TRUE(
        a.proc->wait_for("[vesk] direct: 393 B as one link packet — waiting for its proof", kWait, mark))
        << a.proc->transcript();
    EXPECT_TRUE(b.proc->wait_for("[vesk] rx 393B from src=", kWait)) << b.proc->transcript();
    EXPECT_TRUE(a.proc->wait_for("[vesk] direct: delivered (proof ok)", kWait, mark)) << a.proc->transcript();
  }
}

// A raw station floods node V with link requests to its delivery
// destination, four at a time, none of them ever proved. V's own long
// message to B still goes, and so does B's to V: each new link takes the
// slot of the oldest unproved one, and B's link opens on its first request.
TEST_F(Messaging, ForgedLinkRequestsHoldNoLinkSlotFromTheNodesOwnTraffic) {
  Station v, b, x;
  station(v, 1, false);
  station(b, 2, false);
  station(x, 3, true);
  ASSERT_FALSE(HasFailure());
  announce_to(b, *v.proc);
  announce_to(v, *b.proc);
  ASSERT_FALSE(HasFailure());
  // A request that flies while V sends an announce is lost to it.
  for (Station* s : {&v, &b, &x}) ASSERT_TRUE(last_burst_done(*s->proc));

  std::vector<HostLink> forged;
  // Four more requests; V takes each into a handshake of its own.
  auto flood = [&] {
    for (int i = 0; i < 4; ++i) {
      forged.push_back(HostLink::to(v.delivery, static_cast<std::uint8_t>(forged.size() + 1)));
      ASSERT_TRUE(x.modem->send(forged.back().request)) << x.proc->transcript();
      ASSERT_TRUE(v.proc->wait_for("[link] LR→LP link_id=" + hex4(forged.back().id))) << v.proc->transcript();
    }
  };
  auto gave_up = [&](const Station& s, const HostLink& l) {
    return s.proc->wait_for("[link] table full: unproved link_id=" + hex4(l.id) + " gives up its slot")
        .has_value();
  };

  flood();
  ASSERT_FALSE(HasFailure());
  {
    // A long message is taken only while a host holds the recipient's door.
    connect_modem(b);
    ASSERT_FALSE(HasFailure());
    const std::size_t mark_v = v.proc->line_count();
    const Ran r = qvcfg(v, "send", {hex(b.delivery), text_of(1000)});
    EXPECT_TRUE(sent_then(r, {kDelivered}));
    EXPECT_TRUE(gave_up(v, forged[0])) << v.proc->transcript();
    EXPECT_TRUE(v.proc->wait_for("[res] transfer complete (proof verified)", kWait, mark_v));
    EXPECT_TRUE(b.proc->wait_for("[res] inbound transfer complete: 1112 B")) << b.proc->transcript();
    b.modem.reset();
  }

  flood();
  ASSERT_FALSE(HasFailure());
  {
    connect_modem(v);
    ASSERT_FALSE(HasFailure());
    const std::size_t mark_b = b.proc->line_count();
    const std::size_t mark_v = v.proc->line_count();
    const Ran r = qvcfg(b, "send", {hex(v.delivery), text_of(1000)});
    EXPECT_TRUE(sent_then(r, {kDelivered}));
    EXPECT_TRUE(v.proc->wait_for("[link] ACTIVE (responder)", kWait, mark_v)) << v.proc->transcript();
    EXPECT_TRUE(v.proc->wait_for("[res] inbound transfer complete: 1112 B", kWait, mark_v))
        << v.proc->transcript();
    const auto taken = v.proc->wait_index("[link] table full: unproved link_id=", kWait, mark_v);
    ASSERT_TRUE(taken) << v.proc->transcript();
    // One request was enough.
    std::size_t requests = 0;
    const auto lines = b.proc->lines();
    for (std::size_t i = mark_b; i < lines.size(); ++i)
      requests += lines[i].find(" by link: LR out on iface0") != std::string::npos;
    EXPECT_EQ(requests, 1u) << b.proc->transcript();
  }
  for (const std::string& l : v.proc->lines())
    EXPECT_EQ(l.find("[link] table full, dropping LR"), std::string::npos) << l;
}

}  // namespace
}  // namespace orvane_e2e
