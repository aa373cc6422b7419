// Messages too long for the mailbox, which come whole as a resource, between
// two real pondra nodes A and B: sent with the real qvcfg from A, or by the
// test's own host through A's radio. B takes one in by the rules of every
// message before it proves it, and only while a host that keeps mail holds
// its door.

#include <csignal>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "boot_burst.hpp"
#include "host_announce.hpp"
#include "host_link.hpp"
#include "host_resource.hpp"
#include "node_store.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"
#include "orvane_vesk/envelope.hpp"
#include "pondra_harness.hpp"
#include "station.hpp"

namespace orvane_e2e {
namespace {

using namespace host_link;
namespace ov = orvane_vesk;
using orvane_core::hex;

const std::string kNotSent =
    "error: send: the board could not put it on the air or deliver it over its link (duty budget, a busy "
    "channel, a link that never came up, or a recipient that refused it)\n";
const std::string kDelivered = "delivered: the recipient proved it";
const std::string kNoProof =
    "(no proof after the board's attempts — it may still arrive; sending again stores it twice if it did)";

class LongMail : public StationTest {
 protected:
  // Nodes boot on the fast radio unless a slower one is planted first. The
  // test's host keeps what is pushed to it, and the node is told so, unless
  // a test says otherwise.
  void station(Station& s, std::int32_t id, bool slow = false, bool host_keeps_mail = true) {
    s.dir = node_dir(fmt::format("n{}", id));
    Options o = node(id, s.dir);
    fast_socket_node(o, s.dir);
    if (host_keeps_mail) o.env["PONDRA_HOST_KEEPS_MAIL"] = "1";
    if (slow) {
      // Parts long enough on the air for the test to act between them.
      orvane_tarvik_proto::LoRaConfig cfg;
      cfg.frequency = 866'500'000;
      cfg.bandwidth = 125'000;
      cfg.spreading_factor = 7;
      plant_lora_record(s.dir, cfg);
    }
    s.proc = &start_node(o);
    read_identity(s);
    // A link set up while a node sends its boot burst can lose a frame to
    // it; the tests start on a quiet channel.
    ASSERT_TRUE(boot_burst_done(*s.proc));
  }

  // Until the hearer has heard the speaker's delivery destination.
  void announce_to(Station& speaker, Station& hearer) {
    announce_until_heard(
        speaker, hearer,
        [&] {
          if (speaker.modem) {
            ASSERT_TRUE(host_cmd(speaker, tp::CMD_ANNOUNCE, {0}));
          } else {
            const Ran r = qvcfg(speaker, "announce", {"now"});
            ASSERT_TRUE(r.exit.ok(0)) << describe(r);
          }
        },
        Millis{10'000});
  }

  // A host command on the door the test holds, answered with its own code.
  static std::optional<Bytes> host_cmd(Station& s, std::uint8_t cmd, const Bytes& data) {
    const auto r = s.modem->door().request(cmd, data);
    if (!r || r->cmd != cmd) return std::nullopt;
    return r->data;
  }

  // The mailbox's refused counter, as the host reads it.
  static int refused(Station& s) {
    const auto r = host_cmd(s, tp::CMD_MBOX_COUNT, {});
    return r && r->size() == 8 ? ((*r)[4] << 8) | (*r)[5] : -1;
  }

  // The next message frame B's door pushes, within the wait.
  static std::optional<Bytes> delivered(Station& s, Millis wait) {
    const auto f = s.modem->door().recv_cmd(tp::CMD_HOST_DELIVER, wait);
    if (!f) return std::nullopt;
    return f->data;
  }

  static std::string text_of(std::size_t n) { return std::string(n, 'm'); }
};

// "sent    : " and the id, then the end the tool came to.
::testing::AssertionResult ended(const Ran& r, int status, const std::vector<std::string>& after,
                                 const std::string& err = {}) {
  const bool sent = !r.out.empty() && r.out[0].rfind("sent    : ", 0) == 0;
  if (!r.exit.ok(status) || !sent || std::vector<std::string>(r.out.begin() + 1, r.out.end()) != after ||
      r.err != err)
    return ::testing::AssertionFailure() << describe(r);
  return ::testing::AssertionSuccess();
}

TEST_F(LongMail, TakenOnlyWithAHostOnTheDoorAndByTheWriteRule) {
  ether_.set_links("1 2 120\n");
  Station a, b;
  station(b, 2);
  station(a, 1);
  ASSERT_FALSE(HasFailure());
  announce_to(b, a);
  announce_to(a, b);
  ASSERT_FALSE(HasFailure());
  const std::string src = hex4(a.delivery);

  // No host holds B's door: the message would be lost, so it is not proved.
  {
    const Ran r = qvcfg(a, "send", {hex(b.delivery), text_of(1024)});
    EXPECT_TRUE(ended(r, 1, {}, kNotSent));
    EXPECT_TRUE(b.proc->wait_for("[WARN] [vesk] rx 1136B by resource from src=" + src +
                                 ": no host holds the door to take it — not proven"))
        << b.proc->transcript();
    EXPECT_TRUE(a.proc->wait_for("[res] receiver rejected the resource"));
  }

  // Only the admin list may write: A is refused, counted, nothing reaches
  // B's host; once authorized, the same words are taken and pushed whole.
  connect_modem(b);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(refused(b), 0);
  ASSERT_TRUE(host_cmd(b, tp::CMD_NODE_OPT, {tp::NODE_OPT_MAILBOX_RULES, 1, 1}));
  {
    const Ran r = qvcfg(a, "send", {hex(b.delivery), text_of(600)});
    EXPECT_TRUE(ended(r, 1, {}, kNotSent));
    EXPECT_TRUE(b.proc->wait_for("[vesk] rx 712B by resource from src=" + src +
                                 ": refused by the write rule — not proven"));
    EXPECT_FALSE(delivered(b, Millis{500}));
    EXPECT_EQ(refused(b), 1);
  }
  ASSERT_TRUE(host_cmd(b, tp::CMD_AUTH_ADD, Bytes(a.identity.begin(), a.identity.end())));
  {
    const Ran r = qvcfg(a, "send", {hex(b.delivery), text_of(600)});
    EXPECT_TRUE(ended(r, 0, {kDelivered}));
    EXPECT_TRUE(
        b.proc->wait_for("[vesk] rx 712B by resource from src=" + src + ": passed to the host → proving"));
    const auto pushed = delivered(b, kWait);
    ASSERT_TRUE(pushed) << b.proc->transcript();
    ASSERT_EQ(pushed->size(), 712u);
    EXPECT_TRUE(std::equal(b.delivery.begin(), b.delivery.end(), pushed->begin()));
    EXPECT_TRUE(std::equal(a.delivery.begin(), a.delivery.end(), pushed->begin() + 16));
    EXPECT_FALSE(delivered(b, Millis{500}));  // once
    EXPECT_EQ(refused(b), 1);
  }

  // Short messages are as they were: stored, proved by a single packet.
  {
    const Ran r = qvcfg(a, "send", {hex(b.delivery), "short"});
    EXPECT_TRUE(ended(r, 0, {kDelivered}));
    EXPECT_TRUE(b.proc->wait_for("opportunistic from src=" + src + ": stored → proving"));
  }
}

// A tool on the door is a host that keeps nothing it is pushed: a long
// message is not proved while it holds the door.
TEST_F(LongMail, NotTakenWhileAToolHoldsTheDoorOfANodeWhoseHostKeepsNoMail) {
  ether_.set_links("1 2 120\n");
  Station a, b;
  station(b, 2, false, false);
  station(a, 1);
  ASSERT_FALSE(HasFailure());
  announce_to(b, a);
  announce_to(a, b);
  ASSERT_FALSE(HasFailure());

  Options follow_options = qvcfg_on(b, "log", {"follow"});
  follow_options.stderr_path = b.dir / "follow.stderr";
  Pondra& follow = start(follow_options);
  // It says it follows once it holds the door.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (read_file(follow_options.stderr_path).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(read_file(follow_options.stderr_path).empty()) << follow.transcript();

  const Ran r = qvcfg(a, "send", {hex(b.delivery), text_of(1000)});
  EXPECT_TRUE(ended(r, 1, {}, kNotSent));
  EXPECT_TRUE(b.proc->wait_for("[WARN] [vesk] rx 1112B by resource from src=" + hex4(a.delivery) +
                               ": no host holds the door to take it — not proven"))
      << b.proc->transcript();
  EXPECT_FALSE(b.proc->wait_for("passed to the host", Millis(0)));
  EXPECT_TRUE(follow.running());
  ASSERT_TRUE(follow.signal(SIGINT));
  EXPECT_TRUE(follow.wait_exit());
}

// A message the test's host writes from its own identity, signed as the
// node signs its own.
Bytes host_envelope(const orvane_id::Identity& me, const Hash16& from, const Hash16& to, std::size_t n) {
  const std::string text(n, 'h');
  const std::uint8_t no_fields[] = {0x80};
  const ov::PayloadParts parts{{},
                               std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                               no_fields,
                               1'800'000'000.0};
  Bytes work(n + 256);
  const auto hashed = ov::encode_hashed(to, from, parts, work);
  if (!hashed.ok()) return {};
  const std::size_t body_end = 32 + hashed->payload_len;
  std::copy(hashed->hash.begin(), hashed->hash.end(), work.begin() + static_cast<std::ptrdiff_t>(body_end));
  const auto sig = me.signer().sign(std::span<const std::uint8_t>(work.data(), body_end + 32));
  Bytes out(work.begin(), work.begin() + 32);
  out.insert(out.end(), sig->begin(), sig->end());
  out.insert(out.end(), work.begin() + 32, work.begin() + static_cast<std::ptrdiff_t>(body_end));
  return out;
}

TEST_F(LongMail, AForgedOneIsRefusedBeforeAnyProofAndARepeatReachesTheHostOnce) {
  ether_.set_links("1 2 120\n");
  Station a, b;
  station(b, 2);
  station(a, 1);
  ASSERT_FALSE(HasFailure());
  connect_modem(a);
  connect_modem(b);
  ASSERT_FALSE(HasFailure());

  // The test's host is a sender B knows: it announces its delivery
  // destination through A's radio.
  const auto me = host_identity(0x52, 3);
  const Hash16 my_dest = destination_of("vesk.delivery", me.hash());
  const Bytes announce = delivery_announce(me, {}, {4, 4, 4, 4, 4});
  ASSERT_FALSE(announce.empty());
  ASSERT_TRUE(a.modem->send(announce));
  ASSERT_TRUE(b.proc->wait_for("[qvs] rx announce peer-fp=" + hex4(me.hash()))) << b.proc->transcript();

  // A link of the host's own to B's delivery destination.
  HostLink l = HostLink::to(b.delivery, 5);
  ASSERT_TRUE(open_link(*a.modem, l, b.public_key)) << b.proc->transcript();
  ASSERT_TRUE(b.proc->wait_for("[link] ACTIVE (responder)")) << b.proc->transcript();

  const Bytes good = host_envelope(me, my_dest, b.delivery, 700);
  ASSERT_EQ(good.size(), 812u);
  const std::string src = hex4(my_dest);

  // A broken signature from a known sender is cancelled, never proved; the
  // good one is proved each time it comes, and reaches B's host once.
  Bytes forged = good;
  forged[40] ^= 0x01;
  struct Round {
    const char* name;
    const Bytes& envelope;
    ores::SenderState end;
    std::string intake;
  };
  const Round rounds[] = {
      {"forged", forged, ores::SenderState::Rejected, "refused, its signature failed — not proven"},
      {"first", good, ores::SenderState::Complete, "passed to the host → proving"},
      {"again", good, ores::SenderState::Complete, "already taken here: proving it again → proving"},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    const std::size_t mark = b.proc->line_count();
    HostResourceIo io(*a.modem, l);
    const Sent s = send_resource(*a.modem, l, r.envelope, io);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.state, r.end);
    EXPECT_EQ(s.proved, r.end == ores::SenderState::Complete);
    EXPECT_TRUE(b.proc->wait_for("[vesk] rx 812B by resource from src=" + src + ": " + r.intake, kWait, mark))
        << b.proc->transcript();
  }
  EXPECT_TRUE(b.proc->wait_for("[WARN] [vesk] message from src=" + src + " fails its signature — refused"));
  const auto first = delivered(b, kWait);
  ASSERT_TRUE(first) << b.proc->transcript();
  EXPECT_EQ(*first, good);
  EXPECT_FALSE(delivered(b, Millis{500}));
}

TEST_F(LongMail, ALostProofEndsWithTheToolsNoteAndNoFailure) {
  ether_.set_links("1 2 120\n");
  Station a, b;
  station(b, 2, true);
  station(a, 1, true);
  ASSERT_FALSE(HasFailure());
  connect_modem(b);
  ASSERT_FALSE(HasFailure());
  announce_to(b, a);
  ASSERT_FALSE(HasFailure());

  Pondra& sender = start(qvcfg_on(a, "send", {hex(b.delivery), text_of(1024)}));
  // The first part on B's radio means the request for all of them reached
  // A; from then on nothing of B's reaches A, its proof included.
  const auto part = b.modem->next(
      [](const Bytes& p) {
        const auto s = seen(p);
        return s && s->dest_type == pk::kDestLink && s->packet_type == pk::kPacketData &&
               s->context == ores::kCtxPart;
      },
      std::chrono::minutes(2));
  ASSERT_TRUE(part) << a.proc->transcript() << b.proc->transcript();
  ether_.set_links("1 2 120\n2>1 off\n");

  EXPECT_TRUE(b.proc->wait_for("[res] inbound transfer complete: 1136 B", std::chrono::minutes(2)))
      << b.proc->transcript();
  EXPECT_TRUE(
      a.proc->wait_for("[vesk] direct: every part went out, and no proof came back", std::chrono::minutes(2)))
      << a.proc->transcript();
  // The tool waits out its time, as for a single packet whose proof is lost.
  const auto exit = sender.wait_exit(std::chrono::minutes(4));
  ASSERT_TRUE(exit);
  EXPECT_TRUE(ended(Ran{*exit, sender.lines(), {}}, 0, {kNoProof})) << sender.transcript();
  const auto pushed = delivered(b, kWait);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->size(), 1136u);
}

// The one-link-packet size of the same case: the recipient holds it, so
// the sender does not say it was not sent.
TEST_F(LongMail, ALostProofOfOneLinkPacketEndsWithTheToolsNoteAndNoFailure) {
  ether_.set_links("1 2 120\n");
  Station a, b;
  station(b, 2, true);
  station(a, 1, true);
  ASSERT_FALSE(HasFailure());
  connect_modem(b);
  ASSERT_FALSE(HasFailure());
  announce_to(b, a);
  ASSERT_FALSE(HasFailure());

  Pondra& sender = start(qvcfg_on(a, "send", {hex(b.delivery), text_of(281)}));
  const auto packet = b.modem->next(
      [](const Bytes& p) {
        const auto s = seen(p);
        return s && s->dest_type == pk::kDestLink && s->packet_type == pk::kPacketData &&
               s->context == pk::kCtxNone && p.size() > 300;
      },
      std::chrono::minutes(2));
  ASSERT_TRUE(packet) << a.proc->transcript() << b.proc->transcript();
  ether_.set_links("1 2 120\n2>1 off\n");

  EXPECT_TRUE(a.proc->wait_for("[vesk] direct: the link packet went out, and no proof came back",
                               std::chrono::minutes(3)))
      << a.proc->transcript();
  const auto exit = sender.wait_exit(std::chrono::minutes(4));
  ASSERT_TRUE(exit);
  EXPECT_TRUE(ended(Ran{*exit, sender.lines(), {}}, 0, {kNoProof})) << sender.transcript();
  EXPECT_FALSE(a.proc->wait_for("[vesk] direct: no delivery in time — not sent", Millis(0)));
  EXPECT_TRUE(delivered(b, kWait));
}

}  // namespace
}  // namespace orvane_e2e
