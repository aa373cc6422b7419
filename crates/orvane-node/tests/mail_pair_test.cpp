// Two nodes on a fake clock exchanging mail: the greeting (A, with greeting
// on, hears B's delivery announce, opens a link, greets B over it and closes
// it; B takes the greeting into its mailbox and proves it on the link), and
// a mailbox command answered into its sender's own mailbox.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "list_commands.hpp"
#include "mail_maker.hpp"
#include "node_harness.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_node_testsupport/station.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_vesk/envelope.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace tp = orvane_tarvik_proto;

namespace {

// Runs two stations against one hand-driven clock, so each timeout is reached by counting rather
// than by waiting. A test sends an announce or a message, then lets run_to poll both nodes and
// carry frames between them, and reads slots, mailboxes and log lines afterwards. Sending alone
// changes nothing on the other side, because a frame crosses when carry_to is called. All tests
// share the setup in which A greets and B is left as booted.
class MailPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.boot(0x10));
    ASSERT_TRUE(b.boot(0x90));
    set_greet(a, true);
    ASSERT_TRUE(a.node->set_node_name(text_bytes("Alder")).ok());
  }

  // Greeting on or off, as the host sets it.
  static void set_greet(Station& s, bool on) {
    // These assertions sit in a void helper, so a failure leaves the helper and not the test that
    // called it.
    const std::uint8_t value[] = {static_cast<std::uint8_t>(on ? 1 : 0)};
    s.node->host_command(s.radios, tp::CMD_GREET, value);
    ASSERT_EQ(s.node->settings().greet, on);
  }

  // The clock is left one step past t: from 1000, run_to(2000) makes 11 rounds and ends with now
  // at 2100. B's frames are carried after A has polled, so A handles them in the following round,
  // while A's frames reach B within the same one.
  void run_to(std::uint64_t t, std::uint64_t step_ms = 100) {
    for (; now <= t; now += step_ms) {
      a.poll_at(now);
      a.carry_to(b);
      b.poll_at(now);
      b.carry_to(a);
    }
  }
  void announce(Station& s, DestKind kind) {
    s.node->send_announce(s.radios, static_cast<std::uint8_t>(kind), std::nullopt, 0);
  }
  // Log lines show the first 4 bytes of a hash, which makes 8 hex digits.
  static std::string hex4(const Hash16& h) {
    return orvane_core::hex(std::span<const std::uint8_t>(h.data(), 4));
  }

  // Lines of both nodes land in this one capture, so an expected line is told apart by the hashes
  // in it. It is declared before the stations and therefore outlives them.
  LogCapture logs;
  Station a;
  Station b;
  std::uint64_t now = 1'000;
};

TEST_F(MailPair, OpensAGreetingLinkGreetsAndClosesItOnce) {
  // B knows A's key, so it checks the greeting's signature.
  announce(a, DestKind::Delivery);
  announce(b, DestKind::Delivery);
  run_to(now + 1'000);
  ASSERT_EQ(a.node->greet_slots().slots()[0].state, GreetSlot::kGreetingSent)
      << ::testing::PrintToString(logs.texts());
  // Copied by value, because the slot is freed further down while the id is still needed to look
  // up the closed link.
  const Hash16 link_id = a.node->greet_slots().slots()[0].link_id;
  // This line names B by its identity hash, whereas the later ones name the delivery destinations.
  EXPECT_TRUE(logs.has("[vesk] greet LR → " + hex4(b.node->identity().hash()) + " link_id=" + hex4(link_id)));
  EXPECT_EQ(a.node->greeted().count(), 1u);
  // B took it in as a message from A and proved it; A checked the proof.
  ASSERT_EQ(b.node->mailroom().mailbox().count(), 1u);
  const MailEntry& e = *b.node->mailroom().mailbox().at(0);
  EXPECT_TRUE(e.signature_checked);
  // The payload follows the envelope's head, so the head is skipped before parsing.
  const auto payload = orvane_vesk::parse_payload(e.envelope().subspan(kEnvelopeHead));
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(std::string(payload->content.begin(), payload->content.end()),
            "Hello from Alder. Automated greeting; no operator monitors this link.");
  EXPECT_TRUE(payload->title.empty());
  EXPECT_EQ(e.source(), a.destination(DestKind::Delivery));
  EXPECT_TRUE(logs.has(fmt::format("[vesk] greeting sent ({}B env) to {} link_id={}", e.len,
                                   hex4(b.destination(DestKind::Delivery)), hex4(link_id))));
  EXPECT_TRUE(logs.has(fmt::format("[vesk] rx {}B from src={}: stored → proof sent", e.len,
                                   hex4(a.destination(DestKind::Delivery)))));
  EXPECT_TRUE(logs.has("[vesk] greeting delivered (proof ok) link_id=" + hex4(link_id)));

  // A repeat announce opens nothing while B is in the greeted list.
  announce(b, DestKind::Delivery);
  run_to(now + 500);
  EXPECT_EQ(logs.starting_with("[vesk] greet LR").size(), 1u);

  // 8 s after the greeting the link is closed and the slot freed.
  run_to(now + 8'000);
  // The first run ended by 2000 with the greeting already sent, and this one polls up to 10700, so
  // the 8 s have passed whichever round sent it.
  EXPECT_EQ(a.node->greet_slots().slots()[0].state, GreetSlot::kFree);
  EXPECT_TRUE(logs.has("[vesk] greeting link closed link_id=" + hex4(link_id)));
  EXPECT_EQ(a.node->links().get(link_id), nullptr);
  EXPECT_EQ(b.node->mailroom().mailbox().count(), 1u);
  // Covers both nodes over the whole exchange, closing included.
  EXPECT_TRUE(logs.texts(orvane_log::Level::Warn).empty()) << ::testing::PrintToString(logs.texts());
}

TEST_F(MailPair, ProofsOfAnotherFormAreOnlyLogged) {
  announce(b, DestKind::Delivery);
  run_to(now + 1'200);
  ASSERT_EQ(a.node->greet_slots().slots()[0].state, GreetSlot::kGreetingSent);
  // A copy of the slot, so the link id used below does not depend on what the proofs do to the
  // table.
  const GreetSlot g = a.node->greet_slots().slots()[0];
  logs.clear();
  Bytes other(96, 0x5A);
  a.node->greeting_proof(g.link_id, other);
  // 96 and 63 bytes end in the same log line, hence the count of 2. The 64 bytes further down have
  // the right length and get as far as the signature check, which fails.
  a.node->greeting_proof(g.link_id, Bytes(63, 0));
  EXPECT_EQ(logs.count("[vesk] greeting proof of another packet, or of no form — ignoring"), 2u);
  a.node->greeting_proof(g.link_id, Bytes(64, 0));
  EXPECT_TRUE(logs.has("[vesk] greeting proof sig invalid — logged only"));
  Hash16 elsewhere{};
  elsewhere.fill(0x33);
  a.node->greeting_proof(elsewhere, Bytes(64, 0));
  // None of the four proofs, the last of them for a link no slot holds, moves the slot out of its
  // state.
  EXPECT_EQ(a.node->greet_slots().slots()[0].state, GreetSlot::kGreetingSent);
}

TEST_F(MailPair, AGreetingThatNeverBecomesActiveGivesUp) {
  announce(b, DestKind::Delivery);
  // Carried by hand, and in this direction only: A hears the announce and requests the link in a
  // single poll at 1000, and its request is never carried to B. The loop below then polls A alone
  // up to 17000, which is 16 s after the request.
  b.carry_to(a);
  a.poll_at(now);
  ASSERT_EQ(a.node->greet_slots().slots()[0].state, GreetSlot::kLinkRequested);
  const Hash16 link_id = a.node->greet_slots().slots()[0].link_id;
  // B never hears the request.
  for (; now <= 17'000; now += 500) a.poll_at(now);
  EXPECT_EQ(a.node->greet_slots().slots()[0].state, GreetSlot::kFree);
  EXPECT_TRUE(logs.has("[vesk] greet attempt gave up (no active) link_id=" + hex4(link_id)));
}

TEST_F(MailPair, AnAuthorizedSendersCommandIsAnsweredIntoItsOwnMailbox) {
  // With greeting on, A's greeting would land in B's mailbox and spoil the counts of zero expected
  // there.
  set_greet(a, false);
  // A frame of 255 bytes leaves too little room for an answer one hop away, and the node would
  // then send none.
  for (Station* s : {&a, &b}) s->radio.max_payload_value = 508;
  announce(a, DestKind::Delivery);
  announce(b, DestKind::Delivery);
  run_to(now + 300);
  // The list takes the identity hash, not the delivery destination. B's read rule is the admin
  // list, so without this entry the command would be stored as ordinary mail.
  ASSERT_TRUE(authorize(*b.node, b.radios, a.node->identity().hash()));
  const std::size_t b_host = b.platform->host_frames.size();

  // Capitals are accepted in the first word only; a verb in capitals would bring the help text
  // instead.
  const std::string cmd = "MBOX status";
  a.node->vesk_send_now(a.radios, 0, b.destination(DestKind::Delivery), text_bytes(cmd),
                        static_cast<double>(a.node->unix_now()), std::nullopt);
  run_to(now + 2'000);
  // A command is acted on and not stored, which is also why the answer reports 0 held.
  EXPECT_EQ(b.node->mailroom().mailbox().count(), 0u);
  ASSERT_EQ(a.node->mailroom().mailbox().count(), 1u) << ::testing::PrintToString(logs.texts());
  const MailEntry& e = *a.node->mailroom().mailbox().at(0);
  EXPECT_TRUE(e.signature_checked);
  EXPECT_EQ(e.source(), b.destination(DestKind::Delivery));
  const auto payload = orvane_vesk::parse_payload(e.envelope().subspan(kEnvelopeHead));
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(std::string(payload->content.begin(), payload->content.end()),
            "0 of 16 held (0 kept by a host), 0 refused. Write: public. Read: admin list.");
  // B's host hears nothing of the answer's fate.
  for (std::size_t i = b_host; i < b.platform->host_frames.size(); ++i)
    EXPECT_NE(b.platform->host_frames[i].bytes[1], tp::CMD_MSG_SEND);
  // The line begins with a size this test does not compute, so the rest is searched for as a
  // substring.
  const auto rx = logs.starting_with("[vesk] rx ");
  EXPECT_TRUE(std::any_of(rx.begin(), rx.end(), [&](const std::string& l) {
    return l.find("opportunistic from src=" + hex4(a.destination(DestKind::Delivery)) +
                  ": a mailbox command → proving") != std::string::npos;
  })) << ::testing::PrintToString(rx);
}

}  // namespace
