// Whole transfers between a sender and a receiver over the scripted channel.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fake_link.hpp"

using namespace orvane_resource;

namespace {

// The part counts expected below hold as long as this equals the part size the link's own
// configuration uses.
constexpr std::size_t kSdu = 464;

struct SizeCase {
  std::string name;
  std::size_t stream_len;  // the plaintext is 4 bytes shorter
};

class ResTransferSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ResTransferSizes, DeliversTheDataWholeAndProvesIt) {
  // The smallest case, a stream of 5, leaves a plaintext of one byte. A stream length under 4
  // would wrap around here.
  const auto plaintext = fake::pattern(GetParam().stream_len - 4);
  fake::Link link;
  link.add(plaintext);
  link.start();
  link.run();

  ASSERT_TRUE(link.delivered.has_value());
  EXPECT_EQ(*link.delivered, plaintext);
  EXPECT_EQ(link.sender().state(), SenderState::Complete);
  EXPECT_EQ(link.rx->receiver().state(), ReceiverState::Complete);
  // Division rounded up: 464 gives 927 / 464 = 1 part, 465 gives 928 / 464 = 2, and 1,048,576
  // gives 2260.
  const std::size_t parts = (GetParam().stream_len + kSdu - 1) / kSdu;
  EXPECT_EQ(link.sender().parts(), parts);
  // On a channel that loses nothing, each part is sent and none has to be matched twice.
  EXPECT_EQ(link.sender().parts_sent(), parts);
  EXPECT_EQ(link.unmatched_parts, 0u);
}

// The sizes sit on the borders where counting goes wrong: one full part, one byte more, and four
// full parts, which is the first window. 400 * 464 - 100 makes 400 parts with a last one of 364
// bytes, more than the 74 hashes that one hash map segment carries.
INSTANTIATE_TEST_SUITE_P(Sizes, ResTransferSizes,
                         ::testing::Values(SizeCase{"OneByte", 5}, SizeCase{"OnePart", kSdu},
                                           SizeCase{"OnePartAndOneByte", kSdu + 1},
                                           SizeCase{"ExactlyAWindow", 4 * kSdu},
                                           SizeCase{"ManyHashmapSegments", 400 * kSdu - 100},
                                           SizeCase{"LargestTheNodeTakes", 1'048'576}),
                         [](const auto& info) { return info.param.name; });

TEST(ResTransfer, AFastLinkOpensTheWindowWide) {
  // With the 4 extra bytes of the stream this makes 301 parts. At a window that stayed at 4 they
  // would need 76 requests, so the bound of 75 at the end fails unless the window grows.
  const auto plaintext = fake::pattern(300 * kSdu);
  fake::Link link;
  link.add(plaintext);
  link.start();
  link.run();
  ASSERT_TRUE(link.delivered);
  const auto& w = link.rx->receiver().window();
  EXPECT_EQ(w.max(), ReceiveWindow::kFastMax);
  EXPECT_GT(w.size(), ReceiveWindow::kStartMax);
  // Wider windows mean fewer requests than parts of the first window size.
  EXPECT_LT(link.requests, 300u / 4);
}

TEST(ResTransfer, AVerySlowLinkKeepsTheWindowSmall) {
  const auto plaintext = fake::pattern(30 * kSdu);
  fake::Link link;
  // Set before the start, so the first packets already travel at this delay and no fast sample
  // comes before the slow ones.
  link.hop_ms = 3'000;
  link.add(plaintext);
  link.start();
  link.run();
  ASSERT_TRUE(link.delivered);
  EXPECT_EQ(*link.delivered, plaintext);
  // This is the ceiling the window may grow to, not its present size.
  EXPECT_EQ(link.rx->receiver().window().max(), ReceiveWindow::kVerySlowMax);
}

// Every packet but the proof may be lost; the transfer still completes.
TEST(ResTransfer, ALossyChannelStillDeliversByAskingAgain) {
  // The seed drives both the data and the losses, so a failing run can be repeated exactly. The
  // raw generator output is fixed by the C++ standard, which a library distribution's output is
  // not.
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const auto plaintext = fake::pattern(150 * kSdu, seed);
    fake::Link link;
    std::mt19937 g(seed);
    std::size_t parts_offered = 0;
    std::size_t lost = 0;
    // Returning true drops the packet. Parts are counted before that choice, so the count covers
    // the lost ones too.
    link.script = [&](const fake::Packet& p, std::size_t, bool) {
      if (p.context == kCtxPart) ++parts_offered;
      // The proof leaves before a random number is drawn, so it is spared and does not shift the
      // later draws.
      if (p.context == kCtxProof) return false;
      const bool drop = g() % 100 < 15;
      lost += drop;
      return drop;
    };
    link.add(plaintext);
    link.start();
    link.run();
    ASSERT_TRUE(link.delivered.has_value());
    EXPECT_EQ(*link.delivered, plaintext);
    EXPECT_EQ(link.sender().state(), SenderState::Complete);
    // Guards against a seed that drops nothing, with which the run would show nothing about loss.
    EXPECT_GT(lost, 0u);
    EXPECT_GT(parts_offered, 150u);  // lost parts went out again
  }
}

TEST(ResTransfer, ALostPartIsAskedForAgainAfterTheTimeoutAndTheWindowShrinks) {
  const auto plaintext = fake::pattern(40 * kSdu);
  const auto stream = fake::plain_stream(plaintext);
  fake::Link link;
  // A request together with the receiver's window and retries as they stood when it passed the
  // channel. They must be copied then, because both change as the transfer goes on.
  struct Asked {
    std::vector<std::uint8_t> payload;
    std::uint8_t window;
    std::uint8_t retries;
  };
  std::vector<Asked> asked;
  std::size_t parts = 0;
  link.script = [&](const fake::Packet& p, std::size_t, bool to_rx) {
    // Requests travel from the receiver to the sender, so the receiver exists by the time one is
    // seen here.
    if (!to_rx && p.context == kCtxRequest) {
      const auto& r = link.rx->receiver();
      asked.push_back({p.payload, r.window().size(), r.retries_left()});
    }
    // The count moves for parts alone, because the left side of the && is tested first. It equals
    // 11 a single time, so the part sent again gets through.
    return p.context == kCtxPart && ++parts == 11;  // stream part 10, once
  };
  link.add(plaintext);
  link.start();
  link.run();
  ASSERT_TRUE(link.delivered);
  EXPECT_EQ(*link.delivered, plaintext);

  // Requests name a part by its 4-byte map hash, so the lost part, stream bytes 4640 to 5103, is
  // hashed with the sender's nonce to find it in them.
  const auto lost = map_hash(std::span(stream).subspan(10 * kSdu, kSdu), link.sender().nonce());
  auto names_lost = [&](const std::vector<std::uint8_t>& req) {
    // In a plain request the names start after one flag byte and the 32-byte hash. The exhausted
    // form has 4 bytes more in front, so there the first step reads the end of the hash and the
    // names still fall on the steps from 37 on.
    for (std::size_t i = 33; i + 4 <= req.size(); i += 4) {
      if (std::equal(lost.begin(), lost.end(), req.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    }
    return false;
  };
  std::size_t first = 0;
  while (first < asked.size() && !names_lost(asked[first].payload)) ++first;
  // The request after the first must exist before it is indexed below.
  ASSERT_LT(first + 1, asked.size());
  // The very next request has to name the part again: no other request may come between, or the
  // retry and window counts would not compare.
  const Asked& again = asked[first + 1];
  EXPECT_TRUE(names_lost(again.payload));
  EXPECT_EQ(again.retries, ResourceReceiver::kRetries - 1);
  EXPECT_EQ(again.window, asked[first].window - 1);
}

TEST(ResTransfer, ACorruptedPartIsRefusedAndAskedForAgain) {
  const auto plaintext = fake::pattern(12 * kSdu);
  fake::Link link;
  int parts = 0;
  link.tamper = [&](fake::Packet& p) {
    // One flipped bit in the third part changes its map hash, so it matches no awaited part. The
    // count has passed 3 when the part comes again, and that copy stays whole.
    if (p.context == kCtxPart && ++parts == 3) p.payload[17] ^= 0x40;
  };
  link.add(plaintext);
  link.start();
  link.run();
  EXPECT_EQ(link.unmatched_parts, 1u);
  ASSERT_TRUE(link.delivered);
  EXPECT_EQ(*link.delivered, plaintext);
}

TEST(ResTransfer, AWrongFinalHashIsRefusedWithACancelAndNothingIsDelivered) {
  const auto plaintext = fake::pattern(5 * kSdu);
  auto other = plaintext;
  // One bit differs and the length does not, so the part count stays the same. The hash map is
  // made from the stream as sent, so each part matches and the difference shows first in the final
  // hash.
  other[100] ^= 1;
  fake::Link link;
  // The parts carry other bytes than the ones the advertisement's hash covers.
  link.add(plaintext, {}, fake::plain_stream(other));
  link.start();
  link.run();
  EXPECT_FALSE(link.delivered);
  ASSERT_TRUE(link.finalize_error);
  EXPECT_EQ(*link.finalize_error, FinalizeError::Corrupt);
  EXPECT_EQ(link.rx->receiver().state(), ReceiverState::Corrupt);
  // The sender learns of the refusal through the receiver's cancel, and ends in a state other than
  // its own failure.
  EXPECT_EQ(link.sender().state(), SenderState::Rejected);
}

TEST(ResTransfer, TheSenderCancelsMidway) {
  const auto plaintext = fake::pattern(50 * kSdu);
  fake::Link link;
  link.add(plaintext);
  link.start();
  link.run(30);
  ASSERT_TRUE(link.rx);
  // Makes sure the bounded run stopped in mid-transfer; otherwise the cancel would meet a transfer
  // that is already over.
  ASSERT_EQ(link.rx->receiver().state(), ReceiverState::Transferring);
  link.sender().fail_send(link.tx_io);
  // The cancel is just queued until the link runs again and carries it to the receiver.
  link.run();
  EXPECT_FALSE(link.delivered);
  EXPECT_EQ(link.sender().state(), SenderState::Failed);
  EXPECT_EQ(link.rx->receiver().state(), ReceiverState::Failed);
  EXPECT_EQ(link.rx->receiver().fail_reason(), FailReason::RemoteCancelled);
}

TEST(ResTransfer, TheReceiverCancelsMidway) {
  const auto plaintext = fake::pattern(50 * kSdu);
  fake::Link link;
  link.add(plaintext);
  link.start();
  link.run(30);
  ASSERT_TRUE(link.rx);
  // Giving up from this side leaves the receiver as a failed final hash does, and the sender sees
  // the same cancel.
  link.rx->receiver().corrupt(link.rx_io);
  link.run();
  EXPECT_FALSE(link.delivered);
  EXPECT_EQ(link.sender().state(), SenderState::Rejected);
  EXPECT_EQ(link.sender().fail_reason(), FailReason::RemoteCancelled);
}

TEST(ResTransfer, PartsHeldBackForDutyAreNotAFailureAndComeLater) {
  const auto plaintext = fake::pattern(8 * kSdu);
  fake::Link link;
  link.add(plaintext);
  // Holds back part packets alone, so the advertisement and the request still pass and the sender
  // gets as far as answering the first window.
  link.tx_io.short_context = kCtxPart;
  link.start();
  link.run(20);
  EXPECT_TRUE(link.tx_io.duty_short());
  EXPECT_FALSE(link.tx_io.failed());
  // The held-back parts count as sent; nothing reached the receiver.
  EXPECT_EQ(link.sender().parts_sent(), 4u);
  EXPECT_EQ(link.rx->receiver().received_parts(), 0u);
  // Both steps are needed: the first lets parts through again, the second forgets the shortage
  // already noted.
  link.tx_io.short_context.reset();
  link.tx_io.clear_flags();
  link.run();
  ASSERT_TRUE(link.delivered);
  EXPECT_EQ(*link.delivered, plaintext);
  EXPECT_EQ(link.sender().state(), SenderState::Complete);
}

TEST(ResTransfer, SegmentsAreJoinedAndTheFirstGivesTheMetadata) {
  const std::vector<std::uint8_t> meta = {'m', 'e', 't', 'a'};
  const auto a = fake::pattern(3 * kSdu, 1), b = fake::pattern(2 * kSdu, 2), c = fake::pattern(10, 3);
  // The first segment opens with the metadata length in three bytes, high byte first, here 0, 0,
  // 4. The metadata and then the data follow.
  std::vector<std::uint8_t> first = {0, 0, static_cast<std::uint8_t>(meta.size())};
  first.insert(first.end(), meta.begin(), meta.end());
  first.insert(first.end(), a.begin(), a.end());

  fake::Link link;
  ResourceMeta m1;
  m1.total_segments = 3;
  m1.flags = kFlagMetadata;
  // Later segments name the first one by its hash, so it has to be added before they can be
  // described.
  const auto first_hash = link.add(first, m1).hash();
  for (std::uint32_t i : {2u, 3u}) {
    ResourceMeta m;
    m.segment_index = i;
    m.total_segments = 3;
    m.first_segment_hash = first_hash;
    link.add(i == 2 ? b : c, m);
  }
  link.start();
  link.run();

  // The expected data leaves out the length and metadata, which are handed over separately.
  std::vector<std::uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  ASSERT_TRUE(link.delivered) << (link.refused ? debug_text(*link.refused) : "");
  EXPECT_EQ(*link.delivered, all);
  EXPECT_EQ(link.rx->metadata(), meta);
  EXPECT_EQ(link.rx->current_segment(), 3u);
  for (const auto& s : link.senders) EXPECT_EQ(s.state(), SenderState::Complete);
}

TEST(ResTransfer, TheOwnerSeesTheWholeDataBeforeTheProofAndARefusalCancels) {
  const std::vector<std::uint8_t> meta = {'m'};
  const auto a = fake::pattern(2 * kSdu, 4), b = fake::pattern(kSdu + 3, 5);
  std::vector<std::uint8_t> first = {0, 0, 1, 'm'};
  first.insert(first.end(), a.begin(), a.end());
  std::vector<std::uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());

  for (const bool take : {true, false}) {
    SCOPED_TRACE(take ? "taken" : "refused");
    fake::Link link;
    ResourceMeta m1;
    m1.total_segments = 2;
    m1.flags = kFlagMetadata;
    const auto first_hash = link.add(first, m1).hash();
    ResourceMeta m2;
    m2.segment_index = 2;
    m2.total_segments = 2;
    m2.first_segment_hash = first_hash;
    link.add(b, m2);
    std::vector<std::vector<std::uint8_t>> asked;
    link.admit = [&](orvane_core::Bytes data) {
      asked.emplace_back(data.begin(), data.end());
      return take;
    };
    link.start();
    link.run();
    // Asked once, at the last segment, with the data of both.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], all);
    // Counted from 0, so this is the second segment, and the sender checked below is the one that
    // carries it.
    EXPECT_EQ(link.current, 1u);
    if (take) {
      ASSERT_TRUE(link.delivered);
      EXPECT_EQ(*link.delivered, all);
      EXPECT_EQ(link.sender().state(), SenderState::Complete);
    } else {
      EXPECT_FALSE(link.delivered);
      EXPECT_EQ(link.finalize_error, FinalizeError::Refused);
      // A refusal by the owner ends in Failed, while a bad hash ends in Corrupt; the sender sees
      // Rejected for both.
      EXPECT_EQ(link.rx->receiver().state(), ReceiverState::Failed);
      EXPECT_EQ(link.sender().state(), SenderState::Rejected);
    }
  }
}

TEST(ResTransfer, BadMetadataIsNotProvedWhenTheOwnerIsAsked) {
  // A metadata length past the end of the data.
  const std::vector<std::uint8_t> plain = {0, 0, 9, 'x'};
  for (const bool ask : {false, true}) {
    SCOPED_TRACE(ask ? "asked" : "not asked");
    fake::Link link;
    ResourceMeta m;
    m.flags = kFlagMetadata;
    link.add(plain, m);
    bool asked = false;
    // The assignment is meant: it records the call and also accepts the data.
    if (ask) link.admit = [&](orvane_core::Bytes) { return asked = true; };
    link.start();
    link.run();
    EXPECT_FALSE(asked);
    EXPECT_EQ(link.finalize_error, FinalizeError::Corrupt);
    // Unasked, the proof goes out before the length is read.
    EXPECT_EQ(link.sender().state(), ask ? SenderState::Rejected : SenderState::Complete);
  }
}

TEST(ResTransfer, SegmentsBeyondTheLimitAreRefused) {
  fake::Link link;
  // The limit is on the joined data: each segment of 928 bytes fits under 1392, but the two make
  // 1856.
  link.limit = 3 * kSdu;
  ResourceMeta m1;
  m1.total_segments = 2;
  const auto first_hash = link.add(fake::pattern(2 * kSdu, 1), m1).hash();
  ResourceMeta m2;
  m2.segment_index = 2;
  m2.total_segments = 2;
  m2.first_segment_hash = first_hash;
  link.add(fake::pattern(2 * kSdu, 2), m2);
  link.start();
  link.run(5'000);
  EXPECT_FALSE(link.delivered);
  ASSERT_TRUE(link.refused);
  EXPECT_EQ(debug_text(*link.refused), "TooLarge");
}

TEST(ResTransfer, AStallIsNinetySixRttsAndAGraceAndSaturates) {
  EXPECT_EQ(stall_limit_ms(0), 78'000u);
  // 96 * 250 = 24,000 on top of the 78,000 of grace. In the next case the product would overflow,
  // so the result stays at the largest value instead of wrapping to a short limit.
  EXPECT_EQ(stall_limit_ms(250), 102'000u);
  EXPECT_EQ(stall_limit_ms(UINT64_MAX / 2), UINT64_MAX);
}

// The first of two segments is proven and the second never comes: the
// receiver waits for it as long as for parts that stop coming, and no longer.
TEST(ResTransfer, ANextSegmentIsOverdueAfterTheStallLimit) {
  fake::Link link;
  ResourceMeta m1;
  m1.total_segments = 2;
  link.add(fake::pattern(2 * kSdu, 1), m1);
  // The segment is proven as its last part comes in.
  std::uint64_t proven = 0;
  // The script serves as a probe and drops nothing. Each part overwrites the time, which leaves
  // that of the last one.
  link.script = [&](const fake::Packet& p, std::size_t, bool to_receiver) {
    if (to_receiver && p.context == kCtxPart) proven = link.clock;
    return false;
  };
  link.start();
  link.run();
  ASSERT_TRUE(link.rx);
  const SegmentedReceiver& rx = *link.rx;
  ASSERT_TRUE(rx.awaiting_next());
  EXPECT_FALSE(link.delivered);
  ASSERT_TRUE(rx.receiver().rtt_ms());
  EXPECT_EQ(rx.next_segment_limit_ms(), stall_limit_ms(*rx.receiver().rtt_ms()));
  // The limit itself counts as overdue, and one millisecond less does not.
  EXPECT_FALSE(rx.next_segment_overdue(proven + rx.next_segment_limit_ms() - 1));
  EXPECT_TRUE(rx.next_segment_overdue(proven + rx.next_segment_limit_ms()));
}

}  // namespace
