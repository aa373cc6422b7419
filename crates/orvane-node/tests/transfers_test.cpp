// Resource transfers between two nodes over the fakes, on a fake clock: A
// opens a link to B, then sends B a resource of several parts.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <array>

#include "orvane_core/hex.hpp"
#include "orvane_link/token.hpp"
#include "orvane_node/duty.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_node_testsupport/station.hpp"
#include "orvane_resource/wire.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace ol = orvane_link;
namespace ores = orvane_resource;

namespace {

constexpr std::uint8_t kTcp = 4;
constexpr std::uint32_t kLimit = 1'048'576;

struct TransferStation : Station {
  const ol::LinkRecord* only_link() const {
    for (std::size_t i = 0; i < ol::LinkTable::kSlots; ++i) {
      if (node->links().used(i)) return &node->links().slot(i);
    }
    return nullptr;
  }

  // The data of every resource frame (C0 8D ... C0) the host was sent.
  std::vector<Bytes> host_resources() const {
    std::vector<Bytes> out;
    for (const SentHostFrame& f : platform->host_frames) {
      if (f.bytes.size() < 3 || f.bytes[0] != 0xC0 || f.bytes[1] != 0x8D) continue;
      Bytes d;
      for (std::size_t i = 2; i + 1 < f.bytes.size(); ++i) {
        if (f.bytes[i] == 0xDB && i + 2 < f.bytes.size()) {
          d.push_back(f.bytes[i + 1] == 0xDC ? 0xC0 : 0xDB);
          ++i;
        } else {
          d.push_back(f.bytes[i]);
        }
      }
      EXPECT_FALSE(f.in_host_command);
      out.push_back(d);
    }
    return out;
  }
};

// The context of a frame to a link, none for any other.
std::optional<std::uint8_t> link_context(const Bytes& b) {
  if (b.size() < 19 || ((b[0] >> 2) & 3) != 3 || (b[0] & 0x40) != 0) return std::nullopt;
  return b[18];
}

bool is_resource(const Bytes& b) {
  const auto ctx = link_context(b);
  return ctx && *ctx >= 1 && *ctx <= 7;
}

Bytes pattern(std::size_t n) {
  Bytes v(n);
  std::uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  // Bytes the host framing must escape.
  v[0] = 0xC0;
  v[1] = 0xDB;
  v[n - 1] = 0xC0;
  return v;
}

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A hears B over a link wide enough for a neighbour link.
    a.board = {lora_iface({}, kTcp)};
    ASSERT_TRUE(a.boot(0x10));
    ASSERT_TRUE(b.boot(0x90));
    a.node->set_transfer_limit(kLimit);
    b.node->set_transfer_limit(kLimit);
    b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
    run_to(now + 500);
    ASSERT_NE(a.only_link(), nullptr);
    ASSERT_EQ(a.only_link()->state, ol::LinkState::Active);
    ASSERT_NE(b.only_link(), nullptr);
    ASSERT_EQ(b.only_link()->state, ol::LinkState::Active);
    link_id = a.only_link()->link_id;
  }

  void carry(TransferStation& from, TransferStation& to) {
    for (; from.carried < from.radio.sent.size(); ++from.carried) {
      const SentFrame& f = from.radio.sent[from.carried];
      if (lose && lose(f.bytes, &from == &a)) continue;
      if (rewrite) {
        Bytes changed = f.bytes;
        rewrite(changed, &from == &a);
        to.radio.queue_rx(changed, f.kind, -100, 20);
      } else {
        to.radio.queue_rx(f.bytes, f.kind, -100, 20);
      }
      if (echo && link_context(f.bytes)) {
        // What a relay between them sends on, one hop further.
        Bytes copy = f.bytes;
        ++copy[1];
        from.radio.queue_rx(copy, f.kind, -100, 20);
      }
    }
  }

  void step() {
    a.poll_at(now);
    carry(a, b);
    b.poll_at(now);
    carry(b, a);
    now += 100;
  }

  void run_to(std::uint64_t t) {
    while (now <= t) step();
  }

  // Runs until both slots are empty, at most until the deadline.
  void run_until_idle(std::uint64_t deadline) {
    while (now <= deadline && (a.node->transfers().outbound().busy() || b.node->transfers().inbound().busy()))
      step();
  }

  bool start(const Bytes& data) { return a.node->start_resource(a.radios, link_id, data, std::nullopt).ok(); }

  LogCapture logs;
  TransferStation a;
  TransferStation b;
  Hash16 link_id{};
  std::uint64_t now = 1'000;
  // True loses the frame; from_a says who sent it.
  std::function<bool(const Bytes&, bool from_a)> lose;
  // Changes a frame on its way (from_a says who sent it).
  std::function<void(Bytes&, bool from_a)> rewrite;
  // Each side also hears its own link frames sent back.
  bool echo = false;
};

TEST_F(Transfers, AResourceOfSeveralPartsIsDeliveredWholeAndProved) {
  const Bytes data = pattern(3'000);
  ASSERT_TRUE(start(data));
  EXPECT_TRUE(a.node->transfers().outbound().busy());
  run_until_idle(now + 60'000);

  EXPECT_FALSE(a.node->transfers().outbound().busy());
  EXPECT_FALSE(b.node->transfers().inbound().busy());
  const auto accepting = logs.starting_with("[res] accepting ");
  ASSERT_EQ(accepting.size(), 1u);
  // 219-byte parts of the token: the 3,000 bytes, the random prefix, IV, padding and HMAC.
  EXPECT_EQ(accepting[0], "[res] accepting 3056 B in 14 part(s), 1 segment(s)");
  EXPECT_TRUE(logs.has("[res] inbound transfer complete: 3000 B"));
  EXPECT_TRUE(logs.has("[res] transfer complete (proof verified)"));
  const auto delivered = b.host_resources();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], data);
  EXPECT_EQ(b.node->transfers().counters().delivered, 1u);
  EXPECT_EQ(b.node->transfers().counters().refused, 0u);
  EXPECT_TRUE(a.host_resources().empty());
  EXPECT_TRUE(logs.texts(orvane_log::Level::Warn).empty()) << ::testing::PrintToString(logs.texts());
  // The link stays up for what comes next.
  EXPECT_EQ(a.only_link()->state, ol::LinkState::Active);
}

TEST_F(Transfers, ANodeHearingItsOwnLinkFramesSentBackTakesNoneOfThemAsThePeers) {
  echo = true;
  const Bytes data = pattern(3'000);
  ASSERT_TRUE(start(data));
  run_until_idle(now + 60'000);

  EXPECT_EQ(logs.starting_with("[res] accepting ").size(), 1u);
  EXPECT_TRUE(logs.has("[res] transfer complete (proof verified)"));
  const auto delivered = b.host_resources();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], data);
  EXPECT_TRUE(a.host_resources().empty());
  EXPECT_FALSE(logs.starting_with("[qvs] filtered duplicate packet ").empty());
  EXPECT_TRUE(logs.texts(orvane_log::Level::Warn).empty()) << ::testing::PrintToString(logs.texts());
}

// B asks again while the parts are on their way and that request finds the
// channel busy: once the parts arrive it answers nothing, and it never goes.
TEST_F(Transfers, ARequestWaitingForTheChannelIsDroppedOnceThePartsItAsksForArrive) {
  b.node->attach_deferral();
  const auto requests_from_b = [&] {
    return std::count_if(b.radio.sent.begin(), b.radio.sent.end(),
                         [](const SentFrame& f) { return link_context(f.bytes) == ores::kCtxRequest; });
  };
  std::vector<Bytes> held;
  bool holding = true;
  lose = [&](const Bytes& f, bool from_a) {
    if (!from_a || !holding || link_context(f) != ores::kCtxPart) return false;
    held.push_back(f);
    return true;
  };
  const Bytes data = pattern(500);
  ASSERT_TRUE(start(data));
  for (int i = 0; i < 50 && held.size() < 3; ++i) step();
  ASSERT_EQ(held.size(), 3u);
  ASSERT_EQ(requests_from_b(), 1);

  b.radio.default_tx = RadioError::channel_busy();
  const auto parked = [&] { return !logs.starting_with("[tx] iface0 channel busy — LinkData").empty(); };
  for (int i = 0; i < 300 && !parked(); ++i) step();
  ASSERT_TRUE(parked()) << ::testing::PrintToString(logs.texts());
  ASSERT_FALSE(b.node->deferral()->slots()[0].is_free());

  b.radio.default_tx = RadioStatus::success();
  holding = false;
  for (const Bytes& p : held) b.radio.queue_rx(p, FrameKind::LinkData, -100, 20);
  run_until_idle(now + 60'000);
  EXPECT_TRUE(logs.has("[res] a part request waiting for the channel is answered already — not sent"));
  EXPECT_EQ(requests_from_b(), 1);
  EXPECT_TRUE(logs.has("[res] transfer complete (proof verified)")) << ::testing::PrintToString(logs.texts());
  ASSERT_EQ(b.host_resources().size(), 1u);
  EXPECT_EQ(b.host_resources()[0], data);
}

TEST_F(Transfers, ALossyChannelStillCompletes) {
  // 14 parts: an advertisement of many more does not fit a 255-byte frame.
  const Bytes data = pattern(3'000);
  std::size_t n = 0;
  // Every fourth resource frame either way is lost, the first advertisement too.
  lose = [&](const Bytes& f, bool) { return is_resource(f) && (n++ % 4 == 0); };
  ASSERT_TRUE(start(data));
  run_until_idle(now + 600'000);

  EXPECT_FALSE(a.node->transfers().outbound().busy());
  EXPECT_FALSE(b.node->transfers().inbound().busy());
  EXPECT_TRUE(logs.has("[res] transfer complete (proof verified)")) << ::testing::PrintToString(logs.texts());
  const auto delivered = b.host_resources();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], data);
  EXPECT_GT(n, 20u);
}

TEST_F(Transfers, ACorruptedPartIsNeverDelivered) {
  const Bytes data = pattern(3'000);
  std::size_t parts = 0;
  // A part spoilt on the way: B hears the spoilt copy instead.
  lose = [&](const Bytes& f, bool from_a) {
    if (!from_a || link_context(f) != ores::kCtxPart || ++parts != 3) return false;
    Bytes spoilt = f;
    spoilt.back() ^= 0x01;
    b.radio.queue_rx(spoilt, FrameKind::LinkData, -100, 20);
    return true;
  };
  ASSERT_TRUE(start(data));
  run_until_idle(now + 120'000);
  ASSERT_EQ(b.host_resources().size(), 1u);
  EXPECT_EQ(b.host_resources()[0], data);
  EXPECT_TRUE(logs.has("[res] transfer complete (proof verified)"));
  EXPECT_GT(parts, 14u);
}

TEST_F(Transfers, AReceiverThatFailsInsideACallFreesItsSlot) {
  const Bytes data = pattern(2'000);
  ASSERT_TRUE(start(data));
  // B's first request cannot go out: its receiver fails as it accepts.
  b.radio.tx_script.push_back(RadioError::backend(1));
  step();
  EXPECT_TRUE(logs.has("[res] accepting 2064 B in 10 part(s), 1 segment(s)"));
  EXPECT_TRUE(logs.has("[res] inbound transfer failed: SendFailed — slot released"));
  EXPECT_FALSE(b.node->transfers().inbound().busy());

  // The slot is free for the sender's next advertisement, which completes.
  run_until_idle(now + 60'000);
  EXPECT_FALSE(a.node->transfers().outbound().busy());
  EXPECT_FALSE(b.node->transfers().inbound().busy());
  ASSERT_EQ(b.host_resources().size(), 1u);
  EXPECT_EQ(b.host_resources()[0], data);
  EXPECT_TRUE(logs.has("[res] transfer complete (proof verified)"));
}

TEST_F(Transfers, RefusedOffersAreCancelledAndTheSenderStops) {
  struct Case {
    const char* name;
    std::uint32_t limit;
    const char* line;
  };
  const Case cases[] = {
      {"no resources", 0, "[res] refusing 1056 B — this board accepts no resources"},
      {"over the ceiling", 1'055, "[res] refusing 1056 B — over this board's 1055 B ceiling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    b.node->set_transfer_limit(c.limit);
    const std::uint32_t refused = b.node->transfers().counters().refused;
    ASSERT_TRUE(start(pattern(1'000)));
    run_until_idle(now + 10'000);
    EXPECT_TRUE(logs.has(c.line)) << ::testing::PrintToString(logs.texts());
    EXPECT_TRUE(
        logs.has("[res] inbound resource 1056B in 5 part(s) — this node cannot receive one, cancelling"));
    EXPECT_TRUE(logs.has("[res] receiver rejected the resource"));
    EXPECT_FALSE(a.node->transfers().outbound().busy());
    EXPECT_FALSE(b.node->transfers().inbound().busy());
    EXPECT_EQ(b.node->transfers().counters().refused, refused + 1);
  }
  // At exactly the limit the offer is taken.
  logs.clear();
  b.node->set_transfer_limit(1'056);
  ASSERT_TRUE(start(pattern(1'000)));
  run_until_idle(now + 10'000);
  EXPECT_TRUE(logs.has("[res] inbound transfer complete: 1000 B")) << ::testing::PrintToString(logs.texts());
  EXPECT_EQ(b.host_resources().size(), 1u);
}

TEST_F(Transfers, AnAdvertisementSentAgainIsIgnoredAndAPartForNoTransferIsDropped) {
  Bytes adv;
  lose = [&](const Bytes& f, bool from_a) {
    if (from_a && link_context(f) == ores::kCtxAdvertisement) adv = f;
    return false;
  };
  ASSERT_TRUE(start(pattern(2'000)));
  step();
  ASSERT_FALSE(adv.empty());
  // The same advertisement under a fresh IV, as a resend goes out.
  const ol::LinkRecord& l = *a.only_link();
  Bytes plain(512);
  const auto n = ol::token_decrypt(l.hmac(), l.enc(), std::span<const std::uint8_t>(adv).subspan(19), plain);
  ASSERT_TRUE(n.ok());
  std::array<std::uint8_t, 16> iv{};
  iv.fill(0x77);
  Bytes again(600);
  const auto m =
      ol::token_encrypt(l.hmac(), l.enc(), iv, std::span<const std::uint8_t>(plain).first(*n), again);
  ASSERT_TRUE(m.ok());
  again.resize(*m);
  again.insert(again.begin(), adv.begin(), adv.begin() + 19);
  b.radio.queue_rx(again, FrameKind::LinkData, -100, 20);
  b.poll_at(now);
  EXPECT_TRUE(logs.has("[res] advertisement sent again for the transfer in progress — ignored"));
  run_until_idle(now + 60'000);
  EXPECT_EQ(b.host_resources().size(), 1u);

  // A part on the link after the transfer ended changes nothing.
  Bytes part = adv;
  part[18] = ores::kCtxPart;
  b.radio.queue_rx(part, FrameKind::LinkData, -100, 20);
  b.poll_at(now);
  EXPECT_TRUE(logs.has("[res] resource frame for a transfer we are not receiving — dropping"));
  EXPECT_FALSE(b.node->transfers().inbound().busy());
}

TEST_F(Transfers, ClosingTheLinkMidTransferReleasesBothSlots) {
  std::size_t parts = 0;
  // The transfer stops after its first parts, when the link goes.
  lose = [&](const Bytes& f, bool from_a) {
    return from_a && link_context(f) == ores::kCtxPart && ++parts > 2;
  };
  ASSERT_TRUE(start(pattern(3'000)));
  for (int i = 0; i < 5; ++i) step();
  ASSERT_TRUE(a.node->transfers().outbound().busy());
  ASSERT_TRUE(b.node->transfers().inbound().busy());
  // A tells B and lets its end go, as when its interface is retuned.
  a.node->send_link_close(a.radios, link_id);
  ASSERT_EQ(a.node->close_links_on_iface(0), 1u);
  step();
  step();
  EXPECT_TRUE(logs.has("[res] link vanished — dropping the in-flight transfer"));
  EXPECT_TRUE(logs.has("[res] link vanished — dropping the inbound transfer"));
  EXPECT_FALSE(a.node->transfers().outbound().busy());
  EXPECT_FALSE(b.node->transfers().inbound().busy());
  EXPECT_TRUE(b.host_resources().empty());
}

TEST_F(Transfers, ASenderWhoseOffersGoUnansweredEndsWithoutCompletion) {
  // B never hears an advertisement, so A's retries run out.
  lose = [](const Bytes& f, bool from_a) { return from_a && is_resource(f); };
  ASSERT_TRUE(start(pattern(1'000)));
  run_until_idle(now + 600'000);
  EXPECT_FALSE(a.node->transfers().outbound().busy());
  EXPECT_EQ(logs.count("[res] transfer ended without completion"), 1u)
      << ::testing::PrintToString(logs.texts());
  EXPECT_FALSE(logs.has("[res] transfer failed — slot released"));
  EXPECT_TRUE(b.host_resources().empty());
}

TEST_F(Transfers, AnExhaustedDutyBudgetStallsTheSenderUntilTheReceiverAsksAgain) {
  const Bytes data = pattern(3'000);
  ASSERT_TRUE(start(data));
  step();
  step();
  ASSERT_TRUE(b.node->transfers().inbound().busy());
  // A's airtime runs out in the middle of the transfer: its radio spent the
  // rest on its own, which A's next pass takes.
  const Interface& iface = a.node->ifaces().first();
  const duty::DutyCycle& ledger = iface.duty().own_ledger();
  ASSERT_TRUE(ledger.enforce);
  a.radio.own_airtime.push_back({iface.config().lora.frequency, ledger.budget_ms()});
  const std::size_t sent = a.radio.sent.size();
  for (int i = 0; i < 30; ++i) step();
  EXPECT_EQ(a.radio.sent.size(), sent);
  EXPECT_GE(logs.count("[res] duty budget short — transfer stalled, will resume"), 1u);
  ASSERT_TRUE(a.node->transfers().outbound().busy());
  EXPECT_FALSE(a.node->transfers().outbound().get()->finished());

  // With airtime again, the receiver's next request finds the sender where it was.
  const std::uint8_t clear[] = {3};
  a.node->host_command(a.radios, orvane_tarvik_proto::CMD_DUTY_GATE, clear);
  run_until_idle(now + 120'000);
  EXPECT_TRUE(logs.has("[res] transfer complete (proof verified)")) << ::testing::PrintToString(logs.texts());
  ASSERT_EQ(b.host_resources().size(), 1u);
  EXPECT_EQ(b.host_resources()[0], data);
  EXPECT_FALSE(a.node->transfers().outbound().busy());
  EXPECT_FALSE(b.node->transfers().inbound().busy());
}

TEST_F(Transfers, ALargeResourceOnWideFramesGetsItsHashMapInSegments) {
  a.radio.max_payload_value = 500;
  b.radio.max_payload_value = 500;
  // 464-byte parts: more than the 74 an advertisement names.
  const Bytes data = pattern(60'000);
  ASSERT_TRUE(start(data));
  std::size_t updates = 0;
  lose = [&](const Bytes& f, bool from_a) {
    if (from_a && link_context(f) == ores::kCtxHashmapUpdate) ++updates;
    return false;
  };
  run_until_idle(now + 600'000);
  EXPECT_TRUE(logs.has("[res] accepting 60064 B in 130 part(s), 1 segment(s)"))
      << ::testing::PrintToString(logs.texts());
  EXPECT_GE(updates, 1u);
  ASSERT_EQ(b.host_resources().size(), 1u);
  EXPECT_EQ(b.host_resources()[0], data);
  EXPECT_TRUE(logs.has("[res] transfer complete (proof verified)"));
  EXPECT_FALSE(a.node->transfers().outbound().busy());
  EXPECT_FALSE(b.node->transfers().inbound().busy());
}

// A's single transfer reaches B as the first of two segments: B proves it
// and waits for a second that never comes, while the link stays alive.
TEST_F(Transfers, ASecondSegmentThatNeverComesGivesUpTheSlotAfterTheStallLimit) {
  rewrite = [&](Bytes& f, bool from_a) {
    if (!from_a || link_context(f) != ores::kCtxAdvertisement) return;
    const ol::LinkRecord& l = *a.only_link();
    Bytes plain(512);
    const auto n = ol::token_decrypt(l.hmac(), l.enc(), std::span<const std::uint8_t>(f).subspan(19), plain);
    ASSERT_TRUE(n.ok());
    plain.resize(*n);
    // After the first-segment hash: segment 1 of 1, no request id, encrypted.
    const Bytes o = {0xA1, 'o', 0xC4, 0x20};
    const auto at = std::search(plain.begin(), plain.end(), o.begin(), o.end());
    ASSERT_NE(at, plain.end());
    const auto rest = static_cast<std::size_t>(at - plain.begin()) + o.size() + 32;
    const Bytes single = {0xA1, 'i', 0x01, 0xA1, 'l', 0x01, 0xA1, 'q', 0xC0, 0xA1, 'f', 0x01};
    ASSERT_TRUE(std::equal(single.begin(), single.end(), plain.begin() + static_cast<std::ptrdiff_t>(rest)));
    plain[rest + 5] = 0x02;          // of 2 segments
    plain[rest + 11] = 0x01 | 0x04;  // split
    std::array<std::uint8_t, 16> iv{};
    iv.fill(0x3C);
    Bytes token(600);
    const auto m = ol::token_encrypt(l.hmac(), l.enc(), iv, plain, token);
    ASSERT_TRUE(m.ok());
    token.resize(*m);
    f.resize(19);
    f.insert(f.end(), token.begin(), token.end());
  };
  ASSERT_TRUE(start(pattern(1'000)));
  while (now < 60'000 &&
         !(b.node->transfers().inbound().busy() && b.node->transfers().inbound().get()->awaiting_next()))
    step();
  ASSERT_TRUE(logs.has("[res] segment proven — awaiting the next")) << ::testing::PrintToString(logs.texts());
  const std::uint64_t proven = now - 100;
  const std::uint64_t limit = b.node->transfers().inbound().get()->next_segment_limit_ms();
  // The same limit as parts that stop coming: at least the stall's grace.
  EXPECT_GE(limit, 78'000u);
  rewrite = nullptr;
  run_until_idle(now + 10'000);
  ASSERT_FALSE(a.node->transfers().outbound().busy());

  // Meanwhile the slot is held and other offers are refused.
  ASSERT_TRUE(start(pattern(500)));
  run_to(proven + limit - 300);
  EXPECT_TRUE(logs.has("[res] refusing 560 B — already receiving one"))
      << ::testing::PrintToString(logs.texts());
  ASSERT_TRUE(b.node->transfers().inbound().busy());
  EXPECT_EQ(a.only_link()->state, ol::LinkState::Active);

  run_to(proven + limit + 300);
  EXPECT_FALSE(b.node->transfers().inbound().busy());
  EXPECT_EQ(logs.count(fmt::format("[res] segment 2 of 2 did not come within {} ms — slot released", limit)),
            1u)
      << ::testing::PrintToString(logs.texts());
  EXPECT_TRUE(b.host_resources().empty());
  // The next offer is taken.
  const Bytes data = pattern(700);
  ASSERT_TRUE(start(data));
  run_until_idle(now + 30'000);
  ASSERT_EQ(b.host_resources().size(), 1u);
  EXPECT_EQ(b.host_resources()[0], data);
}

}  // namespace
