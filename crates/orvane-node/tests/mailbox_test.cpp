// The mailbox: its ring, what it takes and refuses, mailbox commands, the
// host's count, read and pop, and single-packet intake.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "host_harness.hpp"
#include "list_commands.hpp"
#include "mail_maker.hpp"
#include "orvane_crypto/curve.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_link/token.hpp"
#include "orvane_node/mailbox.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace tp = orvane_tarvik_proto;
namespace pk = orvane_packet;
namespace ol = orvane_link;

namespace {

using Taken = MailResult::Taken;
using Refusal = MailResult::Refusal;

// Appended, not `"..." + std::to_string(n)`: GCC 12 at -O3 takes that for an
// overlapping copy (-Wrestrict).
std::string numbered(std::string_view prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

Bytes tagged_envelope(std::uint8_t tag) {
  Bytes e(100, tag);
  return e;
}

std::vector<std::uint8_t> serials(const Mailbox& m) {
  std::vector<std::uint8_t> out;
  for (std::size_t p = 0; p < m.count(); ++p) out.push_back(static_cast<std::uint8_t>(m.at(p)->serial));
  return out;
}

TEST(MailboxRing, RemovesFromAnyPositionAndKeepsOrderAcrossTheWrap) {
  Mailbox m;
  for (std::uint8_t i = 1; i <= 16; ++i) ASSERT_NE(m.store(tagged_envelope(i), {}, std::nullopt), nullptr);
  EXPECT_TRUE(m.full());
  EXPECT_EQ(m.store(tagged_envelope(17), {}, std::nullopt), nullptr);
  EXPECT_EQ(m.stored_total(), 16);

  // The oldest goes from the head; a later one closes its gap.
  EXPECT_EQ(m.pop()->serial, 1);
  EXPECT_EQ(m.remove(4)->serial, 6);
  EXPECT_FALSE(m.remove(14).has_value());
  // Two more make the ring wrap past its end.
  ASSERT_NE(m.store(tagged_envelope(17), {}, std::nullopt), nullptr);
  ASSERT_NE(m.store(tagged_envelope(18), {}, std::nullopt), nullptr);
  EXPECT_EQ(serials(m), (std::vector<std::uint8_t>{2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(m.remove(15)->serial, 18);
  EXPECT_EQ(m.remove(1)->serial, 3);
  EXPECT_EQ(m.at(1)->bytes[0], 4);
  EXPECT_EQ(m.find_serial(17), 13u);
  EXPECT_FALSE(m.find_serial(6));
  EXPECT_EQ(m.clear(), 14u);
  EXPECT_EQ(m.count(), 0u);
  EXPECT_FALSE(m.pop());
  // The serials go on from the stored total.
  EXPECT_EQ(m.store(tagged_envelope(1), {}, std::nullopt)->serial, 19);
}

TEST(MailboxRing, RefusedCountHoldsAtItsTop) {
  Mailbox m;
  for (int i = 0; i < 70'000; ++i) m.note_refused();
  EXPECT_EQ(m.refused(), 65535);
}

// One node and the senders that write to it.
struct Mail : ::testing::Test {
  HostHarness h;
  Node& n = *h.node;
  Hash16 to = delivery_of(n);
  MailSender alice = MailSender::make(0x41);
  MailSender bob = MailSender::make(0x42);

  MailResult take(const MailSender& s, std::string_view content, std::string_view title = {},
                  double time = 1'700'000'000.0) {
    return n.take_mail(s.envelope(to, content, title, time));
  }
  void set_rules(std::uint8_t write, std::uint8_t read, const IdentityList& writers = {},
                 const IdentityList& readers = {}) {
    ASSERT_TRUE(n.set_mailbox_rules(*MailboxRules::make(write, read, writers, readers)));
  }
  // The host pops the oldest entry; true when it was handed one.
  bool pop() {
    const Bytes f = h.ask(tp::CMD_MBOX_POP);
    return f.size() > 2 && f[1] == tp::CMD_MBOX_POP;
  }
  std::vector<Bytes> pushed() const {
    std::vector<Bytes> out;
    for (const auto& f : h.platform->host_frames)
      if (f.bytes.size() > 1 && f.bytes[1] == tp::CMD_HOST_DELIVER) out.push_back(f.bytes);
    return out;
  }
};

TEST_F(Mail, StoresOnceAndProvesARepeatAgain) {
  alice.introduce(h);
  const Bytes env = alice.envelope(to, "hello");
  EXPECT_EQ(n.take_mail(env), MailResult::taken(Taken::Stored));
  EXPECT_EQ(n.take_mail(env), MailResult::taken(Taken::Again));
  EXPECT_EQ(n.mailroom().mailbox().count(), 1u);
  EXPECT_TRUE(n.mailroom().mailbox().at(0)->signature_checked);
  EXPECT_TRUE(n.mailroom().mailbox().at(0)->stranger);
  ASSERT_EQ(pushed().size(), 1u);
  EXPECT_EQ(pushed()[0], kiss(tp::CMD_HOST_DELIVER, env));
  EXPECT_FALSE(h.platform->host_frames.back().in_host_command);

  // An unknown sender's message is kept unchecked; popping it does not make
  // a repeat new again.
  const Bytes from_bob = bob.envelope(to, "hi");
  EXPECT_EQ(n.take_mail(from_bob), MailResult::taken(Taken::StoredUnchecked));
  EXPECT_FALSE(n.mailroom().mailbox().at(1)->signature_checked);
  ASSERT_TRUE(pop());
  ASSERT_TRUE(pop());
  EXPECT_EQ(n.take_mail(from_bob), MailResult::taken(Taken::Again));
  EXPECT_EQ(n.mailroom().mailbox().count(), 0u);
}

TEST_F(Mail, AKnownSendersFailedSignatureIsRefusedAndCounted) {
  alice.introduce(h);
  Bytes env = alice.envelope(to, "forged");
  env[40] ^= 0x01;
  EXPECT_EQ(n.take_mail(env), MailResult::refused(Refusal::BadSignature));
  EXPECT_EQ(n.mailroom().mailbox().count(), 0u);
  EXPECT_EQ(n.mailroom().mailbox().refused(), 1);
  EXPECT_TRUE(pushed().empty());
  EXPECT_EQ(h.logs.texts(orvane_log::Level::Warn),
            std::vector<std::string>{
                fmt::format("[vesk] message from src={} fails its signature — refused", src(alice))});
  // The same bytes from a sender the node does not know are not checked.
  MailSender stranger = MailSender::make(0x41);
  stranger.source.fill(0x77);
  Bytes unknown = stranger.envelope(to, "forged");
  unknown[40] ^= 0x01;
  EXPECT_EQ(n.take_mail(unknown), MailResult::taken(Taken::StoredUnchecked));
}

TEST_F(Mail, WriteRulesAdmitTheAuthorizedAndTheListedOnlyWhenVerified) {
  alice.introduce(h);
  set_rules(tp::MBOX_RULE_ADMIN, tp::MBOX_RULE_ADMIN);
  EXPECT_EQ(take(alice, "one"), MailResult::refused(Refusal::WriteRule));
  EXPECT_EQ(take(bob, "two"), MailResult::refused(Refusal::WriteRule));
  EXPECT_EQ(n.mailroom().mailbox().refused(), 2);
  ASSERT_TRUE(authorize(n, h.radios(), alice.identity_hash()));
  EXPECT_EQ(take(alice, "three"), MailResult::taken(Taken::Stored));
  EXPECT_FALSE(n.mailroom().mailbox().at(0)->stranger);

  // The writers list names a sender by its source or its identity, and only
  // a checked signature proves either.
  IdentityList writers;
  writers.add(bob.source);
  writers.add(alice.identity_hash());
  clear_authorized(n, h.radios());
  ASSERT_TRUE(n.auth_keys().empty());
  set_rules(tp::MBOX_RULE_LIST, tp::MBOX_RULE_ADMIN, writers);
  EXPECT_EQ(take(alice, "four"), MailResult::taken(Taken::Stored));
  EXPECT_EQ(take(bob, "five"), MailResult::refused(Refusal::WriteRule));
  bob.introduce(h);
  EXPECT_EQ(take(bob, "six"), MailResult::taken(Taken::Stored));
  EXPECT_EQ(n.mailroom().mailbox().refused(), 3);
}

TEST_F(Mail, StrangersSharesAndAFullMailbox) {
  // Three verified strangers fill their share of 12, four each.
  std::vector<MailSender> strangers;
  for (std::uint8_t s = 0; s < 4; ++s) {
    strangers.push_back(MailSender::make(static_cast<std::uint8_t>(0x60 + s)));
    strangers.back().introduce(h);
  }
  for (int s = 0; s < 3; ++s)
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(take(strangers[s], numbered("m", s * 10 + i)).is_taken()) << s << i;
  EXPECT_EQ(take(strangers[0], "more"), MailResult::refused(Refusal::StrangersShare));
  EXPECT_EQ(take(strangers[3], "new"), MailResult::refused(Refusal::StrangersShare));
  EXPECT_EQ(n.mailroom().mailbox().count(), 12u);

  // An authorized sender fills the rest; the 17th message finds no room.
  alice.introduce(h);
  ASSERT_TRUE(authorize(n, h.radios(), alice.identity_hash()));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(take(alice, numbered("a", i)), MailResult::taken(Taken::Stored));
  EXPECT_EQ(take(alice, "a-full"), MailResult::refused(Refusal::Full));
  EXPECT_EQ(n.mailroom().mailbox().count(), 16u);
  EXPECT_EQ(n.mailroom().mailbox().refused(), 3);
  EXPECT_EQ(n.mailroom().mailbox().stored_total(), 16);

  // A message refused for want of room is not remembered: it is taken once
  // room is made.
  h.platform->keeps_mail = true;
  ASSERT_TRUE(pop());
  EXPECT_EQ(take(alice, "a-full"), MailResult::taken(Taken::Stored));
  EXPECT_TRUE(n.mailroom().mailbox().at(15)->kept_by_host);
  // Full again: the oldest entry a host keeps makes room, and only that one.
  const std::uint16_t kept_serial = n.mailroom().mailbox().at(15)->serial;
  EXPECT_EQ(take(alice, "a-later"), MailResult::taken(Taken::Stored));
  EXPECT_EQ(n.mailroom().mailbox().count(), 16u);
  EXPECT_FALSE(n.mailroom().mailbox().find_serial(kept_serial));
  EXPECT_EQ(n.mailroom().mailbox().at(0)->serial, 2);
}

TEST_F(Mail, PerSenderAndUnverifiedShares) {
  alice.introduce(h);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(take(alice, numbered("a", i)), MailResult::taken(Taken::Stored));
  EXPECT_EQ(take(alice, "a4"), MailResult::refused(Refusal::SendersShare));
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(take(bob, numbered("b", i)), MailResult::taken(Taken::StoredUnchecked));
  EXPECT_EQ(take(bob, "b4"), MailResult::refused(Refusal::UnverifiedShare));
  EXPECT_EQ(n.mailroom().mailbox().count(), 8u);
  EXPECT_EQ(n.mailroom().mailbox().refused(), 2);
}

TEST_F(Mail, WhatCountsAsACommand) {
  alice.introduce(h);
  set_rules(tp::MBOX_RULE_PUBLIC, tp::MBOX_RULE_PUBLIC);
  struct Case {
    const char* name;
    const char* content;
    const char* title;
    bool command;
    mbox::Kind kind;
  };
  const Case cases[] = {
      {"lower case", "mbox status", "", true, mbox::Kind::Status},
      {"capitals and padding", " \t MBOX status\r\n", "", true, mbox::Kind::Status},
      {"bare word", "Mbox", "", true, mbox::Kind::Help},
      {"verbs match in lower case only", "mbox STATUS", "", true, mbox::Kind::Help},
      {"run together", "mboxstatus", "", false, mbox::Kind::Help},
      {"in the title of a blank content", "   ", "mbox list 3", true, mbox::Kind::List},
      {"title ignored when there is content", "hello", "mbox status", false, mbox::Kind::Help},
      {"read without a number", "mbox read x", "", true, mbox::Kind::ReadWhich},
      {"read with a part", "mbox read 7 2", "", true, mbox::Kind::Read},
      {"delete by a stranger", "mbox delete 1", "", true, mbox::Kind::AdminOnly},
      {"number past u16", "mbox read 65536", "", true, mbox::Kind::ReadWhich},
  };
  for (const Case& c : cases) {
    const std::size_t held = n.mailroom().mailbox().count();
    const MailResult r = take(alice, c.content, c.title);
    EXPECT_EQ(r.is_taken(), true) << c.name;
    if (c.command) {
      EXPECT_EQ(r, MailResult::taken(Taken::Command)) << c.name;
      ASSERT_TRUE(n.mailroom().mailbox_answer().pending()) << c.name;
      EXPECT_EQ(n.mailroom().mailbox_answer().pending()->kind, c.kind) << c.name;
      EXPECT_EQ(n.mailroom().mailbox_answer().pending()->destination, alice.source) << c.name;
      EXPECT_EQ(n.mailroom().mailbox().count(), held) << c.name;
    } else {
      EXPECT_EQ(r, MailResult::taken(Taken::Stored)) << c.name;
    }
  }
  EXPECT_TRUE(h.logs.has("[vesk] mbox: an answer not yet sent is replaced by a newer one"));
  take(alice, "mbox read 7 0");
  EXPECT_EQ(n.mailroom().mailbox_answer().pending()->part, 1);
  take(alice, "mbox read 7 002");
  EXPECT_EQ(n.mailroom().mailbox_answer().pending()->n, 7);
  EXPECT_EQ(n.mailroom().mailbox_answer().pending()->part, 2);
}

TEST_F(Mail, CommandsOnlyFromVerifiedReaders) {
  // Unknown senders and those the read rule leaves out write ordinary mail.
  EXPECT_EQ(take(bob, "mbox status"), MailResult::taken(Taken::StoredUnchecked));
  alice.introduce(h);
  set_rules(tp::MBOX_RULE_PUBLIC, tp::MBOX_RULE_ADMIN);
  EXPECT_EQ(take(alice, "mbox status"), MailResult::taken(Taken::Stored));
  IdentityList readers;
  readers.add(alice.source);
  set_rules(tp::MBOX_RULE_PUBLIC, tp::MBOX_RULE_LIST, {}, readers);
  EXPECT_EQ(take(alice, "mbox  status"), MailResult::taken(Taken::Command));
  EXPECT_EQ(n.mailroom().mailbox().count(), 2u);
  // A repeated command is proved again, not answered again: the answer
  // went out once alice's path was known.
  h.radio.max_payload_value = 508;
  learn_path(h, alice.id, 1, 0, h.platform->now);
  h.poll();
  ASSERT_FALSE(n.mailroom().mailbox_answer().pending());
  EXPECT_EQ(take(alice, "mbox  status"), MailResult::taken(Taken::Again));
  EXPECT_FALSE(n.mailroom().mailbox_answer().pending());
}

TEST_F(Mail, DeleteAndClearNeedTheAdminAndAMessageTimeNearTheClock) {
  alice.introduce(h);
  ASSERT_TRUE(authorize(n, h.radios(), alice.identity_hash()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(take(alice, numbered("keep ", i)).is_taken());
  const double now = 1'800'000'000.0;

  // Without a set clock a delete goes through and a clear does not.
  take(alice, "mbox delete 2", {}, 5.0);
  EXPECT_EQ(n.mailroom().mailbox_answer().pending()->kind, mbox::Kind::Delete);
  EXPECT_TRUE(n.mailroom().mailbox_answer().pending()->flag);
  EXPECT_EQ(serials(n.mailroom().mailbox()), (std::vector<std::uint8_t>{1, 3}));
  take(alice, "mbox clear", {}, 6.0);
  EXPECT_EQ(n.mailroom().mailbox_answer().pending()->kind, mbox::Kind::Refused);
  EXPECT_FALSE(n.mailroom().mailbox_answer().pending()->flag);
  EXPECT_EQ(n.mailroom().mailbox().count(), 2u);

  n.set_clock(static_cast<std::uint64_t>(now));
  take(alice, "mbox delete 1", {}, now - 660);
  EXPECT_EQ(n.mailroom().mailbox_answer().pending()->kind, mbox::Kind::Refused);
  EXPECT_TRUE(n.mailroom().mailbox_answer().pending()->flag);
  EXPECT_EQ(n.mailroom().mailbox().count(), 2u);
  take(alice, "mbox delete 9", {}, now + 600);
  EXPECT_EQ(n.mailroom().mailbox_answer().pending()->kind, mbox::Kind::Delete);
  EXPECT_FALSE(n.mailroom().mailbox_answer().pending()->flag);
  take(alice, "mbox clear", {}, now - 30);
  EXPECT_EQ(n.mailroom().mailbox_answer().pending()->kind, mbox::Kind::Clear);
  EXPECT_EQ(n.mailroom().mailbox_answer().pending()->n, 2);
  EXPECT_EQ(n.mailroom().mailbox().count(), 0u);
  // Help shows the admin's verbs to the admin.
  take(alice, "mbox", {}, now);
  EXPECT_TRUE(n.mailroom().mailbox_answer().pending()->flag);
}

TEST_F(Mail, HostCountReadAndPop) {
  alice.introduce(h);
  h.platform->keeps_mail = true;
  const Bytes first = alice.envelope(to, std::string(300, '\xC0'));
  ASSERT_TRUE(n.take_mail(first).is_taken());
  h.platform->keeps_mail = false;
  const Bytes second = bob.envelope(to, "second");
  ASSERT_TRUE(n.take_mail(second).is_taken());
  // A known sender's message that fails its signature is refused.
  Bytes forged = alice.envelope(to, "forged");
  forged[40] ^= 0x01;
  ASSERT_EQ(n.take_mail(forged), MailResult::refused(Refusal::BadSignature));

  EXPECT_EQ(h.ask_payload(tp::CMD_MBOX_COUNT), (Bytes{2, 0, 0, 2, 0, 1, 16, 1}));
  // The status page shows the same count.
  EXPECT_EQ(n.status_vars(2, nullptr).mailbox, 2u);
  EXPECT_TRUE(h.logs.has("[vesk] count stored=2 refused=1 total=2 taken=1"));
  EXPECT_EQ(h.ask(tp::CMD_MBOX_READ, {1}), kiss(tp::CMD_MBOX_READ, second));
  EXPECT_EQ(h.ask(tp::CMD_MBOX_READ, {2}), refusal(tp::REFUSE_BAD_VALUE));
  EXPECT_EQ(h.ask(tp::CMD_MBOX_READ, {}), refusal(tp::REFUSE_BAD_LENGTH));
  // A fully escaped envelope of 400 bytes and more goes out whole.
  EXPECT_EQ(h.ask(tp::CMD_MBOX_POP), kiss(tp::CMD_MBOX_POP, first));
  EXPECT_TRUE(h.logs.has(fmt::format("[vesk] pop {}B (now 1 stored)", first.size())));
  EXPECT_EQ(h.ask(tp::CMD_MBOX_POP, {0x55}), kiss(tp::CMD_MBOX_POP, second));
  EXPECT_EQ(h.ask(tp::CMD_MBOX_POP), refusal(tp::REFUSE_BAD_VALUE));
  EXPECT_EQ(h.ask_payload(tp::CMD_MBOX_COUNT), (Bytes{0, 0, 0, 2, 0, 1, 16, 0}));
}

// Single-packet data sealed for the node, as a sender seals it.
Bytes sealed_for(const Node& n, std::span<const std::uint8_t> plain, std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  const orvane_id::softcrypto::EphemeralX25519 e(secret);
  const auto pub = e.public_key();
  const auto shared =
      e.compute_shared(std::span<const std::uint8_t, 64>(n.identity().public_key()).first<32>());
  std::array<std::uint8_t, 64> keys{};
  ol::hkdf_sha256(shared->span(), n.identity().hash(), keys);
  std::array<std::uint8_t, 16> iv{};
  iv.fill(seed);
  Bytes data(pub.begin(), pub.end());
  Bytes tok(plain.size() + 64);
  tok.resize(*ol::token_encrypt(std::span(keys).first<32>(), std::span(keys).last<32>(), iv, plain, tok));
  data.insert(data.end(), tok.begin(), tok.end());
  pk::Header hd;
  hd.destination_hash = delivery_of(n);
  Bytes out(600);
  out.resize(*pk::encode_packet(hd, data, out));
  return out;
}

TEST_F(Mail, SinglePacketsAreProvedOnlyWhenTaken) {
  alice.introduce(h);
  const Bytes env = alice.envelope(to, "over the air");
  const Bytes packet = sealed_for(n, std::span(env).subspan(16), 1);
  const auto proofs = [&] {
    std::size_t k = 0;
    for (const auto& f : h.radio.sent) k += f.bytes.size() > 1 && (f.bytes[0] & 0x03) == pk::kPacketProof;
    return k;
  };
  h.radio.queue_rx(packet, FrameKind::Data);
  h.poll();
  EXPECT_TRUE(h.logs.has(
      fmt::format("[vesk] rx {}B opportunistic from src={}: stored → proving", env.size(), src(alice))));
  EXPECT_TRUE(h.logs.has("[qvs] proved data on vesk.delivery iface0 (83 B proof)"));
  EXPECT_EQ(proofs(), 1u);
  EXPECT_EQ(n.mailroom().mailbox().count(), 1u);
  EXPECT_EQ(n.mailroom().mailbox().at(0)->envelope().size(), env.size());

  // The same message again is proved again and stored once.
  h.radio.queue_rx(sealed_for(n, std::span(env).subspan(16), 2), FrameKind::Data);
  h.poll();
  EXPECT_EQ(proofs(), 2u);
  EXPECT_EQ(n.mailroom().mailbox().count(), 1u);

  // Refused, short, long and unreadable data are not proved.
  set_rules(tp::MBOX_RULE_ADMIN, tp::MBOX_RULE_ADMIN);
  const Bytes refused = alice.envelope(to, "not welcome");
  const Bytes bad_payload = [&] {
    Bytes b = alice.envelope(to, "x");
    b[96] = 0x93;
    return b;
  }();
  const Bytes cases[] = {Bytes(refused.begin() + 16, refused.end()), Bytes(80, 0x01),
                         Bytes(bad_payload.begin() + 16, bad_payload.end())};
  for (std::size_t i = 0; i < std::size(cases); ++i)
    h.radio.queue_rx(sealed_for(n, cases[i], static_cast<std::uint8_t>(3 + i)), FrameKind::Data);
  h.poll();
  EXPECT_EQ(proofs(), 2u);
  EXPECT_TRUE(h.logs.has(
      fmt::format("[vesk] rx {}B opportunistic from src={}: refused by the write rule — not proven",
                  refused.size(), src(alice))));
  EXPECT_TRUE(h.logs.has("[vesk] opportunistic packet is not an VESK envelope — not proven"));
  // Too long for the mailbox: no radio frame carries this much, a host may.
  EXPECT_FALSE(n.accept_opportunistic_vesk(Bytes(433, 0x02)));
  EXPECT_TRUE(h.logs.has("[vesk] opportunistic envelope 449B > mailbox cap — not proven"));
  EXPECT_TRUE(h.logs.has("[vesk] opportunistic payload malformed — not proven"));
  EXPECT_EQ(n.mailroom().mailbox().refused(), 1);
}

}  // namespace

namespace {

TEST_F(Mail, TheAnswerWaitsForAPathAndIsSizedByTheInterface) {
  alice.introduce(h);
  // Her key stays; the host drops the path her announce gave.
  host_drops_path(h, alice.source);
  set_rules(tp::MBOX_RULE_PUBLIC, tp::MBOX_RULE_PUBLIC);
  h.platform->now = 10'000;
  ASSERT_EQ(take(alice, "mbox status"), MailResult::taken(Taken::Command));

  // No path: one request, then 30 s of waiting, then the answer is dropped.
  const std::size_t before = h.radio.sent.size();
  EXPECT_FALSE(n.take_due_mailbox_answer(h.radios()));
  EXPECT_EQ(h.radio.sent.size(), before + 1);
  EXPECT_EQ(n.mailroom().mailbox_answer().pending()->deadline_ms, 40'000u);
  h.platform->now = 39'999;
  EXPECT_FALSE(n.take_due_mailbox_answer(h.radios()));
  EXPECT_EQ(h.radio.sent.size(), before + 1);
  h.platform->now = 40'000;
  EXPECT_FALSE(n.take_due_mailbox_answer(h.radios()));
  EXPECT_FALSE(n.mailroom().mailbox_answer().pending());
  EXPECT_TRUE(h.logs.has(fmt::format("[vesk] mbox: no path to {} — the answer is dropped", src(alice))));

  // One hop away on a 255-byte interface leaves 44 bytes: nothing is sent.
  learn_path(h, alice.id, 1, 0, 40'000);
  ASSERT_EQ(take(alice, "mbox  status"), MailResult::taken(Taken::Command));
  EXPECT_FALSE(n.take_due_mailbox_answer(h.radios()));
  EXPECT_FALSE(n.mailroom().mailbox_answer().pending());
  EXPECT_TRUE(h.logs.has("[vesk] mbox: 44 B is too little room for an answer — none sent"));

  // On a 508-byte interface the whole 280 bytes are there.
  h.radio.max_payload_value = 508;
  ASSERT_EQ(take(alice, "mbox   status"), MailResult::taken(Taken::Command));
  const auto due = n.take_due_mailbox_answer(h.radios());
  ASSERT_TRUE(due);
  EXPECT_EQ(due->destination, alice.source);
  EXPECT_EQ(due->text.room(), 280u);
  EXPECT_EQ(due->text.str(), "0 of 16 held (0 kept by a host), 0 refused. Write: public. Read: public.");
}

TEST(GreetingText, ShowsAtMostThirtyTwoBytesOfTheName) {
  std::array<std::uint8_t, kGreetingMax> out{};
  const std::string tail = ". Automated greeting; no operator monitors this link.";
  const std::string forty(40, 'n');
  std::size_t len = greeting_text(text_bytes(forty), out);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)),
            "Hello from " + std::string(32, 'n') + tail);
  len = greeting_text({}, out);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)),
            "Hello from" + std::string(" ") + tail);
}

}  // namespace

namespace {

TEST_F(Mail, AWholeResourceMessageIsTakenInByTheSameRulesBeforeItIsProved) {
  alice.introduce(h);
  bob.introduce(h);
  const std::string long_text(600, 'r');
  const auto refused = [&] { return n.mailroom().mailbox().refused(); };

  // A known sender's failed signature: refused and counted, nothing pushed.
  Bytes forged = alice.envelope(to, long_text);
  forged[50] ^= 0x40;
  EXPECT_EQ(n.take_resource_mail(forged), std::optional<bool>(false));
  EXPECT_TRUE(
      h.logs.has(fmt::format("[vesk] message from src={} fails its signature — refused", src(alice))));
  EXPECT_TRUE(h.logs.has(fmt::format(
      "[vesk] rx 712B by resource from src={}: refused, its signature failed — not proven", src(alice))));
  EXPECT_EQ(refused(), 1);

  // The write rule holds for it as for a short one.
  set_rules(1, 1);
  EXPECT_EQ(n.take_resource_mail(alice.envelope(to, long_text)), std::optional<bool>(false));
  EXPECT_EQ(refused(), 2);
  EXPECT_TRUE(pushed().empty());
  set_rules(0, 1);

  // No host to take it: not proved, not counted as a refusal, and not
  // remembered, so the same message is taken once a host is there.
  const Bytes good = alice.envelope(to, long_text);
  h.platform->host_present = false;
  EXPECT_EQ(n.take_resource_mail(good), std::optional<bool>(false));
  EXPECT_TRUE(h.logs.has(fmt::format(
      "[vesk] rx 712B by resource from src={}: no host holds the door to take it — not proven", src(alice))));
  EXPECT_EQ(refused(), 2);
  // A host on the door that keeps nothing it is pushed (a tool) is none.
  h.platform->host_present = true;
  EXPECT_EQ(n.take_resource_mail(good), std::optional<bool>(false));
  EXPECT_TRUE(pushed().empty());
  EXPECT_EQ(refused(), 2);
  h.platform->keeps_mail = true;
  EXPECT_EQ(n.take_resource_mail(good), std::optional<bool>(true));
  EXPECT_TRUE(h.logs.has(
      fmt::format("[vesk] rx 712B by resource from src={}: passed to the host → proving", src(alice))));
  // Pushed whole as one frame, not kept in the mailbox.
  ASSERT_EQ(pushed().size(), 1u);
  Bytes framed(2 * good.size() + 8);
  framed.resize(orvane_hdlc::encode_frame_raw(tp::CMD_HOST_DELIVER, good, framed).value());
  EXPECT_EQ(pushed()[0], framed);
  EXPECT_EQ(n.mailroom().mailbox().count(), 0u);

  // Sent again, it is proved again and reaches the host once.
  EXPECT_EQ(n.take_resource_mail(good), std::optional<bool>(true));
  EXPECT_TRUE(h.logs.has(fmt::format(
      "[vesk] rx 712B by resource from src={}: already taken here: proving it again → proving", src(alice))));
  EXPECT_EQ(pushed().size(), 1u);

  // An unknown sender's long message is taken unchecked.
  const MailSender carol = MailSender::make(0x43);
  EXPECT_EQ(n.take_resource_mail(carol.envelope(to, long_text)), std::optional<bool>(true));
  EXPECT_TRUE(h.logs.has(fmt::format(
      "[vesk] rx 712B by resource from src={}: passed to the host, its signature unchecked → proving",
      src(carol))));

  // One that the mailbox can hold is stored like any other.
  EXPECT_EQ(n.take_resource_mail(bob.envelope(to, "short enough")), std::optional<bool>(true));
  EXPECT_EQ(n.mailroom().mailbox().count(), 1u);

  // Other destinations and other data are no mail.
  Hash16 elsewhere{};
  elsewhere.fill(0x99);
  EXPECT_EQ(n.take_resource_mail(alice.envelope(elsewhere, long_text)), std::nullopt);
  EXPECT_EQ(n.take_resource_mail(Bytes(40, 0)), std::nullopt);
}

}  // namespace
