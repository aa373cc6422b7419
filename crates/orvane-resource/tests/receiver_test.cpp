// The receiving side on its own: admission, requests, windows, timeouts and
// the last checks before the data is handed out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_link.hpp"
#include "orvane_testsupport/hexutil.hpp"

using namespace orvane_resource;

namespace {

constexpr std::size_t kSdu = 464;

TEST(ResAccept, Refusals) {
  struct Case {
    std::string name;
    fake::Adv adv;
    std::string want;
  };
  auto with = [](auto change) {
    fake::Adv a;
    change(a);
    return a;
  };
  const std::vector<Case> cases = {
      {"SecondOfTwoSegments", with([](auto& a) { a.i = 2, a.l = 2, a.f = kFlagSplit; }), "MultiSegment"},
      {"SplitFlagOnOneSegment", with([](auto& a) { a.f = kFlagSplit; }), "MultiSegment"},
      {"NoSplitFlagOnTwoSegments", with([](auto& a) { a.l = 2; }), "MultiSegment"},
      {"SegmentZero", with([](auto& a) { a.i = 0; }), "MultiSegment"},
      {"TooManySegments", with([](auto& a) { a.l = 4097, a.f = kFlagSplit; }), "MultiSegment"},
      {"NothingToSend", with([](auto& a) { a.t = 0, a.n = 0; }), "Empty"},
      {"OverTheStreamCeiling", with([](auto& a) { a.t = 1'056'768, a.n = 2'278; }), "TooLarge"},
      {"OneMorePart", with([](auto& a) { a.n = 4; }), "SduMismatch"},
      {"NoHashes", with([](auto& a) { a.m.clear(); }), "BadHashmap"},
      {"MoreHashesThanParts", with([](auto& a) { a.m.resize(16); }), "BadHashmap"},
      {"SeventyFiveHashes", with([](auto& a) { a.t = 100 * kSdu, a.n = 100, a.m.resize(300); }),
       "BadHashmap"},
      {"ShortHash", with([](auto& a) { a.m.resize(10); }), "BadAdvertisement(Truncated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t clock = 1;
    fake::Io io(clock);
    const auto bytes = c.adv.encode();
    auto r = SegmentedReceiver::accept(bytes, fake::config(), io, 2'000'000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(debug_text(r.error()), c.want);
    EXPECT_TRUE(io.sent.empty());  // a refused offer asks for nothing
  }
}

TEST(ResAccept, TheLargestStreamIsTakenAndAsksForItsFirstWindow) {
  std::uint64_t clock = 1;
  fake::Io io(clock);
  fake::Adv a;
  a.t = 1'056'767;
  a.n = 2'278;
  a.m = fake::pattern(74 * 4);
  auto r = SegmentedReceiver::accept(a.encode(), fake::config(), io, 2'000'000);
  ASSERT_TRUE(r.ok()) << debug_text(r.error());
  EXPECT_EQ(r->receiver().parts(), 2'278u);
  EXPECT_EQ(r->receiver().known_hashes(), 74u);
  const auto req = io.of(kCtxRequest);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(hexof(req[0].payload), "00" + hexof(a.h) + hexof(std::span(a.m).first(16)));
  EXPECT_EQ(r->receiver().outstanding(), 4);
  // The owner's limit bounds the first segment too.
  fake::Io io2(clock);
  EXPECT_EQ(debug_text(SegmentedReceiver::accept(a.encode(), fake::config(), io2, 1'000'000).error()),
            "TooLarge");
}

// A receiver fed from a real sender's stream, with the clock in the test's hands.
struct ResRx : ::testing::Test {
  std::uint64_t clock = 10'000;
  fake::Io tx{clock, 3};
  fake::Io io{clock, 4};
  std::vector<std::uint8_t> plaintext;
  std::vector<std::uint8_t> stream;
  std::optional<ResourceSender> sender;
  std::optional<ResourceReceiver> rx;
  std::vector<MapHash> hashes;

  void offer(std::size_t stream_len, ResourceMeta meta = {}, std::vector<std::uint8_t> plain = {}) {
    plaintext = plain.empty() ? fake::pattern(stream_len - 4) : plain;
    stream = fake::plain_stream(plaintext);
    auto s = ResourceSender::create(plaintext, stream, fake::config(), meta, tx);
    ASSERT_TRUE(s.ok());
    sender.emplace(std::move(*s));
    for (std::size_t k = 0; k < sender->parts(); ++k) hashes.push_back(map_hash(part(k), sender->nonce()));
    std::array<std::uint8_t, kControlLen> adv{};
    auto len = sender->encode_adv(adv);
    ASSERT_TRUE(len.ok());
    auto r = ResourceReceiver::accept(std::span(adv).first(*len), fake::config(), io);
    ASSERT_TRUE(r.ok());
    rx.emplace(std::move(*r));
  }

  Bytes part(std::size_t k) const {
    return std::span(stream).subspan(k * kSdu, std::min(kSdu, stream.size() - k * kSdu));
  }

  // The parts the latest request asks for; clears what was sent.
  std::vector<std::size_t> asked() {
    const auto reqs = io.of(kCtxRequest);
    io.sent.clear();
    if (reqs.empty()) return {};
    const auto& p = reqs.back().payload;
    const std::size_t from = p[0] == kRequestExhausted ? 37 : 33;
    std::vector<std::size_t> out;
    for (std::size_t i = from; i + 4 <= p.size(); i += 4) {
      for (std::size_t k = 0; k < hashes.size(); ++k) {
        if (std::equal(hashes[k].begin(), hashes[k].end(), p.begin() + static_cast<std::ptrdiff_t>(i)))
          out.push_back(k);
      }
    }
    return out;
  }

  PartOutcome give(std::size_t k, std::uint64_t after_ms = 0) {
    clock += after_ms;
    return rx->receive_part(part(k), io);
  }

  // Answers each request in full, each part after `ms`, for `rounds` requests.
  void rounds(int n, std::uint64_t ms) {
    for (int i = 0; i < n; ++i) {
      for (auto k : asked()) give(k, ms);
    }
  }
};

TEST_F(ResRx, PartsOutOfOrderFillTheirSlotsAndTheHeightJumpsTheGap) {
  offer(10 * kSdu);
  EXPECT_EQ(asked(), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(give(2, 10), PartOutcome::Stored);
  EXPECT_EQ(rx->consecutive_height(), -1);
  give(0, 10);
  EXPECT_EQ(rx->consecutive_height(), 0);
  give(3, 10);
  EXPECT_EQ(rx->consecutive_height(), 0);
  EXPECT_EQ(give(2, 10), PartOutcome::Unmatched);  // a duplicate
  EXPECT_TRUE(io.of(kCtxRequest).empty());
  give(1, 10);
  EXPECT_EQ(rx->consecutive_height(), 3);
  EXPECT_EQ(rx->received_parts(), 4u);
  // Every part of the request is in: the next asks one more.
  EXPECT_EQ(asked(), (std::vector<std::size_t>{4, 5, 6, 7, 8}));
}

// The search for a part reaches as far as the latest request did: one past
// the height, a whole window on.
TEST_F(ResRx, TheLastPartOfARequestIsFoundWhenItComesFirst) {
  offer(20 * kSdu);
  rounds(1, 10);
  ASSERT_EQ(rx->consecutive_height(), 3);
  ASSERT_EQ(asked(), (std::vector<std::size_t>{4, 5, 6, 7, 8}));
  EXPECT_EQ(give(8, 10), PartOutcome::Stored);
  EXPECT_EQ(give(9, 10), PartOutcome::Unmatched);  // beyond the window
  EXPECT_EQ(give(4, 10), PartOutcome::Stored);
  EXPECT_EQ(rx->received_parts(), 6u);
}

TEST_F(ResRx, TheWindowGrowsByOneForEachAnsweredRequestUpToItsMaximum) {
  offer(200 * kSdu);
  std::vector<int> sizes;
  for (int i = 0; i < 9; ++i) {
    rounds(1, 464);  // about 1,000 bytes/s: neither fast nor very slow
    sizes.push_back(rx->window().size());
  }
  EXPECT_EQ(sizes, (std::vector<int>{5, 6, 7, 8, 9, 10, 10, 10, 10}));
  EXPECT_EQ(rx->window().max(), ReceiveWindow::kStartMax);
  EXPECT_EQ(rx->window().min(), 7);  // follows the window within its flexibility
  EXPECT_EQ(rx->measured_rate(), 1000u);
  EXPECT_EQ(rx->expected_rate_bps(), 8000u);
}

TEST_F(ResRx, FastRequestsRaiseTheMaximumToSeventyFive) {
  offer(300 * kSdu);
  rounds(1, 10);
  EXPECT_EQ(rx->window().max(), ReceiveWindow::kStartMax);
  rounds(3, 10);
  EXPECT_EQ(rx->window().max(), ReceiveWindow::kFastMax);
  rounds(10, 10);
  EXPECT_GT(rx->window().size(), ReceiveWindow::kStartMax);
}

TEST_F(ResRx, TwoVerySlowRequestsLowerTheMaximumToFour) {
  offer(50 * kSdu);
  rounds(1, 4'000);
  EXPECT_EQ(rx->window().max(), ReceiveWindow::kStartMax);
  rounds(1, 4'000);
  EXPECT_EQ(rx->window().very_slow_rounds(), 2);
  EXPECT_EQ(rx->window().max(), ReceiveWindow::kVerySlowMax);
}

TEST_F(ResRx, ARequestWithoutAnswerIsRepeatedWithASmallerWindowThenFails) {
  offer(20 * kSdu);
  io.sent.clear();
  // No part yet: 4 × the link's round trip (250 ms, above 464 × 3,000 /
  // 40,000) + 250 ms after the request.
  const std::uint64_t first = clock + 4 * 250 + 250;
  rx->watchdog(first - 1, io);
  EXPECT_TRUE(io.sent.empty());
  clock = first;
  rx->watchdog(clock, io);
  EXPECT_EQ(rx->retries_left(), 15);
  EXPECT_EQ(rx->window().size(), 3);
  EXPECT_EQ(rx->window().max(), 8);  // the maximum comes down twice when far above the window
  EXPECT_EQ(asked(), (std::vector<std::size_t>{0, 1, 2}));
  int repeats = 1;
  while (rx->state() == ReceiverState::Transferring && repeats < 100) {
    clock += 60'000;
    rx->watchdog(clock, io);
    if (!io.of(kCtxRequest).empty()) ++repeats;
    io.sent.clear();
  }
  EXPECT_EQ(repeats, 16);
  EXPECT_EQ(rx->state(), ReceiverState::Failed);
  EXPECT_EQ(rx->fail_reason(), FailReason::Timeout);
  EXPECT_EQ(rx->window().size(), ReceiveWindow::kStartMin);
}

// On a slow path the parts of one answer come far apart: the watchdog
// allows each one still in flight the time one took, and asks again only
// for what is overdue.
TEST_F(ResRx, PartsStillInFlightAtTheMeasuredPaceAreNotAskedForAgain) {
  offer(20 * kSdu);
  ASSERT_EQ(asked(), (std::vector<std::size_t>{0, 1, 2, 3}));
  for (std::size_t k = 0; k < 3; ++k) give(k, 700);
  EXPECT_EQ(rx->part_gap_ms(), 700u);
  // The fourth part is due 700 ms after the third; twice that passes.
  rx->watchdog(clock + 2 * 700, io);
  EXPECT_TRUE(io.of(kCtxRequest).empty());
  EXPECT_EQ(rx->requests_sent(), 1u);
  give(3, 700);
  EXPECT_EQ(rx->requests_sent(), 2u);
  EXPECT_EQ(asked(), (std::vector<std::size_t>{4, 5, 6, 7, 8}));

  // A part that never comes is asked for once its allowance is over.
  for (std::size_t k = 4; k < 8; ++k) give(k, 700);
  rx->watchdog(clock + 2 * 700, io);
  EXPECT_TRUE(io.of(kCtxRequest).empty());
  rx->watchdog(clock + 2 * 700 + 250, io);
  EXPECT_EQ(asked(), (std::vector<std::size_t>{8, 9, 10, 11}));
}

TEST_F(ResRx, WithTheHashmapUsedUpItAsksForMoreAndWaits) {
  offer(100 * kSdu);
  // Answer requests until the window reaches part 74.
  std::vector<std::uint8_t> last;
  for (int i = 0; i < 40 && !rx->waiting_for_hashmap(); ++i) {
    const auto reqs = io.of(kCtxRequest);
    ASSERT_FALSE(reqs.empty());
    last = reqs.back().payload;
    for (auto k : asked()) give(k, 10);
  }
  ASSERT_TRUE(rx->waiting_for_hashmap());
  const auto reqs = io.of(kCtxRequest);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& ex = reqs[0].payload;
  EXPECT_EQ(ex[0], kRequestExhausted);
  EXPECT_EQ(hexof(std::span(ex).subspan(1, 4)), hexof(hashes[73]));
  EXPECT_EQ(ex.size() % 4, 1u);
  const auto wanted = asked();
  ASSERT_FALSE(wanted.empty());
  EXPECT_LT(wanted.back(), 74u);
  for (auto k : wanted) give(k, 10);
  EXPECT_TRUE(io.of(kCtxRequest).empty());  // nothing more until the update

  // Or until the watchdog: the same exhausted request goes again.
  clock += 60'000;
  rx->watchdog(clock, io);
  const auto again = io.of(kCtxRequest);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].payload[0], kRequestExhausted);
  EXPECT_EQ(hexof(std::span(again[0].payload).subspan(1, 4)), hexof(hashes[73]));
  EXPECT_TRUE(rx->waiting_for_hashmap());
  io.sent.clear();

  // The sender answers with the next segment; the receiver goes on.
  tx.sent.clear();
  sender->advertise(tx);
  sender->handle_request(ex, tx);
  const auto hmu = tx.of(kCtxHashmapUpdate);
  ASSERT_EQ(hmu.size(), 1u);
  rx->receive_hashmap_update(hmu[0].payload, io);
  EXPECT_FALSE(rx->waiting_for_hashmap());
  EXPECT_EQ(rx->known_hashes(), 100u);
  const auto next = asked();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front(), static_cast<std::size_t>(rx->consecutive_height() + 1));
  EXPECT_GE(next.back(), 74u);
}

TEST_F(ResRx, AHashmapUpdateThatDoesNotFitIsIgnored) {
  offer(100 * kSdu);
  io.sent.clear();
  std::array<std::uint8_t, kControlLen> out{};
  const auto too_many = fake::pattern(27 * 4);  // 74 + 27 > 100 parts
  const auto len = encode_hmu(sender->hash(), 1, too_many, out);
  rx->receive_hashmap_update(std::span(out).first(*len), io);
  EXPECT_EQ(rx->known_hashes(), 74u);
  ResourceHash other{};
  const auto len2 = encode_hmu(other, 1, fake::pattern(4), out);
  rx->receive_hashmap_update(std::span(out).first(*len2), io);
  EXPECT_EQ(rx->known_hashes(), 74u);
  EXPECT_TRUE(io.sent.empty());
}

TEST_F(ResRx, ASenderCancelEndsTheTransfer) {
  offer(5 * kSdu);
  std::vector<std::uint8_t> c(sender->hash().begin(), sender->hash().end());
  auto other = c;
  other[31] ^= 1;
  EXPECT_FALSE(rx->receive_cancel(other));
  EXPECT_FALSE(rx->receive_cancel(std::span(c).first(31)));
  EXPECT_TRUE(rx->receive_cancel(c));
  EXPECT_EQ(rx->state(), ReceiverState::Failed);
  EXPECT_EQ(rx->fail_reason(), FailReason::RemoteCancelled);
  EXPECT_EQ(give(0), PartOutcome::Ignored);
}

TEST_F(ResRx, PartsNeverHoldMoreThanTheTransferSize) {
  // A peer whose parts are longer than its advertised stream allows.
  const auto big_a = fake::pattern(90, 1), big_b = fake::pattern(90, 2);
  fake::Adv a;
  a.t = 100;
  a.n = 2;
  a.r = {9, 9, 9, 9};
  a.m.clear();
  for (const auto& p : {big_a, big_b}) {
    const auto h = map_hash(p, a.r);
    a.m.insert(a.m.end(), h.begin(), h.end());
  }
  auto r = ResourceReceiver::accept(a.encode(), fake::config(64), io);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->receive_part(big_a, io), PartOutcome::Stored);
  EXPECT_EQ(r->receive_part(big_b, io), PartOutcome::Unmatched);
  EXPECT_EQ(r->received_parts(), 1u);
  EXPECT_EQ(r->state(), ReceiverState::Transferring);
}

struct FinalizeCase {
  std::string name;
  std::uint8_t flags;
  std::vector<std::uint8_t> plaintext;            // as the sender proves it
  std::optional<std::vector<std::uint8_t>> read;  // what the owner read from the stream, when not the stream
  std::string want;                               // error name, or the data in hex
  bool proof_sent;
};

class ResFinalize : public ResRx, public ::testing::WithParamInterface<FinalizeCase> {};

TEST_P(ResFinalize, ChecksBeforeItHandsOut) {
  const auto& c = GetParam();
  ResourceMeta meta;
  meta.flags = c.flags;
  offer(0, meta, c.plaintext);
  for (auto k : asked()) give(k, 10);
  ASSERT_EQ(rx->state(), ReceiverState::Assembled);
  auto s = rx->take_stream();
  ASSERT_TRUE(s);
  EXPECT_FALSE(rx->take_stream());
  const auto read = c.read ? *c.read : *s;
  auto r = rx->finalize(read, io);
  const bool proved = !io.of(kCtxProof).empty();
  EXPECT_EQ(proved, c.proof_sent);
  if (r.ok()) {
    EXPECT_EQ(hexof(r->data), c.want);
    EXPECT_EQ(rx->state(), ReceiverState::Complete);
    const auto proof = io.of(kCtxProof)[0];
    EXPECT_EQ(proof.type, orvane_packet::kPacketProof);
    sender->handle_proof(proof.payload);
    EXPECT_EQ(sender->state(), SenderState::Complete);
  } else {
    EXPECT_EQ(debug_name(r.error()), c.want);
    EXPECT_EQ(rx->state(), ReceiverState::Corrupt);
    EXPECT_EQ(io.of(kCtxReceiverCancel).size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResFinalize,
    ::testing::Values(
        FinalizeCase{"Plain", 0, {1, 2, 3}, std::nullopt, "010203", true},
        FinalizeCase{"WithMetadata", kFlagMetadata, {0, 0, 2, 'm', 'e', 7, 8}, std::nullopt, "0708", true},
        FinalizeCase{"TooShortToRead", 0, {1, 2, 3}, std::vector<std::uint8_t>{1, 2, 3}, "Corrupt", false},
        FinalizeCase{"Compressed", kFlagCompressed, {1, 2, 3}, std::nullopt, "Corrupt", false},
        FinalizeCase{
            "WrongHash", 0, {1, 2, 3}, std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 4}, "Corrupt", false},
        // The proof goes before the metadata is read.
        FinalizeCase{
            "MetadataLongerThanTheData", kFlagMetadata, {0, 0, 9, 'm'}, std::nullopt, "Corrupt", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ResRx, AProofThatCannotBeSentFails) {
  offer(10);
  for (auto k : asked()) give(k, 10);
  auto s = rx->take_stream();
  io.refuse_context = kCtxProof;
  auto r = rx->finalize(*s, io);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), FinalizeError::SendFailed);
  EXPECT_EQ(rx->state(), ReceiverState::Failed);
  EXPECT_EQ(rx->fail_reason(), FailReason::SendFailed);
  EXPECT_EQ(rx->finalize(*s, io).error(), FinalizeError::InvalidState);
}

}  // namespace
