// The sending side on its own: what it sends for each request and timer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_link.hpp"
#include "orvane_testsupport/hexutil.hpp"

using namespace orvane_resource;

namespace {

// Each test plays the receiver by hand: it makes a sender, advertises, feeds it requests, proofs,
// cancels or watchdog calls, and then reads the packets recorded in the fake io by context. Time
// moves only when a test raises the fixture's clock, which the io reads too. The helpers that
// build requests and proofs cut them from the stream of the latest make call, so they match that
// sender and no earlier one. Tests clear the recorded packets when earlier traffic would disturb a
// count.
constexpr std::size_t kSdu = 464;

struct ResSender : ::testing::Test {
  std::uint64_t clock = 10'000;
  fake::Io io{clock};
  std::vector<std::uint8_t> stream;

  // Fills the fixture's stream and passes everything after its first four bytes as the plaintext,
  // so stream_len must be at least 4. The proof helper relies on the same split.
  ResourceSender make(std::size_t stream_len, ResourceConfig cfg = fake::config()) {
    stream = fake::pattern(stream_len);
    auto s = ResourceSender::create(std::span(stream).subspan(4), stream, cfg, {}, io);
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }

  // The last part may be short: with 465 bytes, part 1 is a single byte. k must name an existing
  // part, since the subtraction is unsigned and would wrap, and the sender must have been made
  // with parts of kSdu bytes.
  Bytes part(std::size_t k) const {
    return std::span(stream).subspan(k * kSdu, std::min(kSdu, stream.size() - k * kSdu));
  }

  // A request as a receiver builds it.
  std::vector<std::uint8_t> request(const ResourceSender& s, const std::vector<std::size_t>& parts,
                                    std::optional<std::size_t> last_known = std::nullopt) {
    std::vector<std::uint8_t> r;
    // The exhausted form puts the hash of the last known part before the resource hash, so the
    // wanted hashes start at byte 37 instead of 33. Both lengths are one more than a multiple of
    // 4, which the sender checks.
    if (last_known) {
      r.push_back(kRequestExhausted);
      const auto h = map_hash(part(*last_known), s.nonce());
      r.insert(r.end(), h.begin(), h.end());
    } else {
      r.push_back(kRequestPlain);
    }
    r.insert(r.end(), s.hash().begin(), s.hash().end());
    for (auto k : parts) {
      const auto h = map_hash(part(k), s.nonce());
      r.insert(r.end(), h.begin(), h.end());
    }
    return r;
  }

  std::vector<std::uint8_t> proof(const ResourceSender& s) {
    std::vector<std::uint8_t> p(s.hash().begin(), s.hash().end());
    // The proof covers the plaintext and the resource hash, not the stream with its four leading
    // bytes.
    const auto pr = compute_proof(std::span(stream).subspan(4), s.hash());
    p.insert(p.end(), pr.begin(), pr.end());
    return p;
  }
};

TEST_F(ResSender, PartsAreSliceOfTheStreamOfSduBytes) {
  // The two cases sit on either side of a boundary: 464 bytes fill one part, and 465 need a second
  // part of one byte.
  for (auto [len, parts, last] : {std::tuple{kSdu, 1u, kSdu}, std::tuple{kSdu + 1, 2u, std::size_t{1}}}) {
    auto s = make(len);
    EXPECT_EQ(s.parts(), parts);
    s.advertise(io);
    io.sent.clear();
    std::vector<std::size_t> all;
    for (std::size_t k = 0; k < parts; ++k) all.push_back(k);
    // Asking for every part at once takes the sender straight to awaiting the proof, with a fresh
    // set of retries.
    s.handle_request(request(s, all), io);
    const auto sent = io.of(kCtxPart);
    ASSERT_EQ(sent.size(), parts);
    EXPECT_EQ(sent.back().payload.size(), last);
    EXPECT_EQ(sent.back().type, orvane_packet::kPacketData);
    EXPECT_EQ(s.state(), SenderState::AwaitingProof);
    EXPECT_EQ(s.retries_left(), ResourceSender::kProofRetries);
    io.sent.clear();
  }
}

TEST_F(ResSender, RefusesWhatCannotGo) {
  // The limit is exclusive: kMaxPlaintext - 1 bytes pass and kMaxPlaintext bytes do not. It is the
  // plaintext that is measured, as the stream is 1,000 bytes in both cases.
  const std::vector<std::uint8_t> largest(ResourceSender::kMaxPlaintext - 1, 0x3C);
  const auto stream_for = [](std::size_t n) { return fake::pattern(n); };
  EXPECT_TRUE(ResourceSender::create(largest, stream_for(1000), fake::config(), {}, io).ok());
  const std::vector<std::uint8_t> too_large(ResourceSender::kMaxPlaintext, 0x3C);
  EXPECT_EQ(ResourceSender::create(too_large, stream_for(1000), fake::config(), {}, io).error(),
            SenderError::TooLarge);
  EXPECT_EQ(ResourceSender::create(largest, {}, fake::config(), {}, io).error(), SenderError::Empty);
  // A part size of zero is reported as TooLarge, even for a stream of ten bytes.
  EXPECT_EQ(ResourceSender::create(largest, stream_for(10), fake::config(0), {}, io).error(),
            SenderError::TooLarge);
}

TEST_F(ResSender, AHashmapThatRepeatsWithinItsSpanIsACollision) {
  // Two equal parts hash alike under every nonce.
  std::vector<std::uint8_t> same(2 * kSdu, 0x00);
  auto r = ResourceSender::create(same, same, fake::config(), {}, io);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SenderError::HashmapCollision);
  // Equal parts further apart than the span are fine.
  std::vector<std::uint8_t> far = fake::pattern((SenderHashmap::kCollisionSpan + 2) * 64);
  // The first part is copied over the last. With kCollisionSpan + 2 parts their indexes differ by
  // kCollisionSpan + 1, just outside the span; the part size of 64 in the config must match the
  // one used here.
  std::copy(far.begin(), far.begin() + 64, far.end() - 64);
  EXPECT_TRUE(ResourceSender::create(far, far, fake::config(64), {}, io).ok());
}

TEST_F(ResSender, ARandomSourceFailureIsReportedThroughTheIo) {
  io.random_fails = true;
  // Creation still succeeds without random bytes and the nonce keeps its default value, so the
  // result alone does not reveal the failure.
  auto s = make(1000);
  EXPECT_TRUE(io.failed());
  EXPECT_EQ(s.nonce(), (Nonce{}));
}

TEST_F(ResSender, ServesRequestedPartsOnceEachInPartOrder) {
  auto s = make(10 * kSdu);
  s.advertise(io);
  EXPECT_EQ(s.state(), SenderState::Advertised);
  io.sent.clear();
  // The time from the advertisement to the first request becomes the measured round trip, 700 ms
  // here.
  clock += 700;
  // Part 2 is named twice and the order is mixed, yet parts 2, 5 and 7 go out once each in
  // ascending order. With 3 of 10 parts sent the transfer is still running.
  auto req = request(s, {5, 2, 2, 7});
  s.handle_request(req, io);
  const auto sent = io.of(kCtxPart);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(hexof(sent[0].payload), hexof(part(2)));
  EXPECT_EQ(hexof(sent[1].payload), hexof(part(5)));
  EXPECT_EQ(hexof(sent[2].payload), hexof(part(7)));
  EXPECT_EQ(s.state(), SenderState::Transferring);
  EXPECT_EQ(s.retries_left(), ResourceSender::kTransferRetries);
  EXPECT_EQ(s.measured_rtt_ms(), 700u);
  EXPECT_EQ(s.parts_sent(), 3u);
}

TEST_F(ResSender, IgnoresMalformedRequests) {
  auto s = make(10 * kSdu);
  s.advertise(io);
  io.sent.clear();
  auto req = request(s, {0});
  auto wrong_len = req;
  wrong_len.push_back(0);  // 34 + 4 bytes: not 1 more than a multiple of 4
  auto other_hash = req;
  // Byte 5 lies in the resource hash, which starts at byte 1 of a plain request, so the length
  // stays valid and only the hash is wrong.
  other_hash[5] ^= 1;
  for (const auto& r :
       {wrong_len, other_hash, std::vector<std::uint8_t>(34, 0), std::vector<std::uint8_t>{}}) {
    s.handle_request(r, io);
  }
  // A bad request gets no answer at all, not even a cancel, and leaves the sender waiting for a
  // good one.
  EXPECT_TRUE(io.sent.empty());
  EXPECT_EQ(s.state(), SenderState::Advertised);
}

TEST_F(ResSender, AnExhaustedRequestAtASegmentEndGetsTheNextSegment) {
  auto s = make(200 * kSdu);
  s.advertise(io);
  io.sent.clear();
  // A hashmap segment holds 74 hashes, so part 73 ends segment 0. The update then carries segment
  // 1, which covers parts 74 to 147.
  s.handle_request(request(s, {70, 71, 72, 73}, 73), io);
  const auto hmu = io.of(kCtxHashmapUpdate);
  ASSERT_EQ(hmu.size(), 1u);
  auto u = parse_hmu(hmu[0].payload);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->segment, 1u);
  ASSERT_EQ(u->hashes.size(), 74u * 4);
  EXPECT_EQ(hexof(u->hashes.first(4)), hexof(map_hash(part(74), s.nonce())));
  EXPECT_EQ(hexof(u->hashes.last(4)), hexof(map_hash(part(147), s.nonce())));
  EXPECT_EQ(s.search_base(), 0u);  // 74 - 76 holds at 0
  EXPECT_EQ(s.state(), SenderState::Transferring);
}

TEST_F(ResSender, TheSearchBaseFollowsExhaustedRequests) {
  auto s = make(300 * kSdu);
  s.advertise(io);
  // Part 147 ends segment 1. The base moves to 76 parts before the next unknown one, 148 - 76 =
  // 72, so part 10 falls behind it while 80 and 295 lie ahead.
  s.handle_request(request(s, {}, 147), io);
  EXPECT_EQ(s.search_base(), 148u - 76);
  io.sent.clear();
  // Parts behind the base are out of reach; parts within its span are served.
  s.handle_request(request(s, {10, 80, 295}), io);
  const auto sent = io.of(kCtxPart);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(hexof(sent[0].payload), hexof(part(80)));
  EXPECT_EQ(hexof(sent[1].payload), hexof(part(295)));
}

TEST_F(ResSender, AnExhaustedRequestOutOfSequenceCancels) {
  auto s = make(200 * kSdu);
  s.advertise(io);
  io.sent.clear();
  // Part 49 is known to the sender but does not end a segment, as 50 is not a multiple of 74. That
  // breaks the sequence, so the sender gives up and tells the peer with its hash.
  s.handle_request(request(s, {}, 49), io);
  EXPECT_EQ(s.state(), SenderState::Failed);
  EXPECT_EQ(s.fail_reason(), FailReason::Sequencing);
  const auto cancel = io.of(kCtxSenderCancel);
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(hexof(cancel[0].payload), hexof(s.hash()));
}

TEST_F(ResSender, APartThatCannotBeSentFailsTheTransfer) {
  auto s = make(4 * kSdu);
  s.advertise(io);
  // Only part packets are refused, so the cancel that follows the failure can still go out.
  io.refuse_context = kCtxPart;
  s.handle_request(request(s, {0, 1}), io);
  EXPECT_TRUE(io.failed());
  EXPECT_EQ(s.state(), SenderState::Failed);
  EXPECT_EQ(s.fail_reason(), FailReason::SendFailed);
  EXPECT_EQ(io.of(kCtxSenderCancel).size(), 1u);
}

TEST_F(ResSender, OnlyTheExactProofCompletes) {
  auto s = make(2 * kSdu);
  s.advertise(io);
  s.handle_request(request(s, {0, 1}), io);
  ASSERT_EQ(s.state(), SenderState::AwaitingProof);
  const auto good = proof(s);
  auto short_one = good;
  short_one.pop_back();
  auto long_one = good;
  long_one.push_back(0);
  auto wrong = good;
  // Byte 40 is past the 32-byte resource hash, so this proof names the right resource and fails on
  // its proof bytes alone.
  wrong[40] ^= 1;
  // Bad proofs are dropped without ending the wait; otherwise the good one below would come too
  // late.
  for (const auto& p : {short_one, long_one, wrong}) s.handle_proof(p);
  EXPECT_EQ(s.state(), SenderState::AwaitingProof);
  s.handle_proof(good);
  EXPECT_EQ(s.state(), SenderState::Complete);
  // Final: a cancel afterwards changes nothing.
  s.handle_cancel(std::vector<std::uint8_t>(s.hash().begin(), s.hash().end()));
  EXPECT_EQ(s.state(), SenderState::Complete);
}

TEST_F(ResSender, AReceiverCancelRejects) {
  auto s = make(2 * kSdu);
  s.advertise(io);
  std::vector<std::uint8_t> c(s.hash().begin(), s.hash().end());
  auto other = c;
  other[0] ^= 1;
  s.handle_cancel(other);
  // A cancel must carry the full 32-byte hash; a correct prefix of 31 bytes is ignored.
  s.handle_cancel(std::span(c).first(31));
  EXPECT_EQ(s.state(), SenderState::Advertised);
  s.handle_cancel(c);
  EXPECT_EQ(s.state(), SenderState::Rejected);
}

TEST_F(ResSender, AnUnansweredAdvertisementIsSentFourTimesMoreThenCancelled) {
  auto s = make(3 * kSdu, fake::config(kSdu, 500));  // timeout 3,000 ms + 1,000
  s.advertise(io);
  // Each round stops 1 ms short of the 4,000 ms deadline, where nothing new is sent, and then
  // reaches it. Four rounds bring the count from one advertisement to five, and the next deadline
  // ends the transfer.
  for (int i = 0; i < 4; ++i) {
    clock += 3'999;
    s.watchdog(clock, io);
    EXPECT_EQ(io.of(kCtxAdvertisement).size(), std::size_t(i + 1));
    clock += 1;
    s.watchdog(clock, io);
    EXPECT_EQ(io.of(kCtxAdvertisement).size(), std::size_t(i + 2));
  }
  clock += 4'000;
  s.watchdog(clock, io);
  EXPECT_EQ(s.state(), SenderState::Failed);
  EXPECT_EQ(s.fail_reason(), FailReason::Timeout);
  EXPECT_EQ(io.of(kCtxSenderCancel).size(), 1u);
}

TEST_F(ResSender, AStalledTransferFails) {
  auto s = make(3 * kSdu, fake::config(kSdu, 100));
  s.advertise(io);
  clock += 100;
  // Only one of three parts is requested, which keeps the sender in Transferring, where the stall
  // limit applies and not the wait for a proof.
  s.handle_request(request(s, {0}), io);
  // Measured RTT 100: stall after 96 × 100 + 78,000 ms without a part.
  clock += 96 * 100 + 78'000 - 1;
  s.watchdog(clock, io);
  EXPECT_EQ(s.state(), SenderState::Transferring);
  clock += 1;
  s.watchdog(clock, io);
  EXPECT_EQ(s.state(), SenderState::Failed);
  EXPECT_EQ(s.fail_reason(), FailReason::Timeout);
}

TEST_F(ResSender, TheProofIsAwaitedThreeTimesMore) {
  auto s = make(kSdu, fake::config(kSdu, 200));
  s.advertise(io);
  clock += 200;
  s.handle_request(request(s, {0}), io);
  io.sent.clear();
  for (int i = 0; i < 3; ++i) {
    // Each wait is three round trips plus 10 seconds, 10,600 ms at 200 ms. The first three
    // expiries bring the retries to 2, 1 and 0, and the fourth fails the transfer.
    clock += 3 * 200 + 10'000;
    s.watchdog(clock, io);
    EXPECT_EQ(s.state(), SenderState::AwaitingProof);
    EXPECT_EQ(s.retries_left(), 2 - i);
  }
  EXPECT_TRUE(io.sent.empty());  // waiting sends nothing
  clock += 3 * 200 + 10'000;
  s.watchdog(clock, io);
  EXPECT_EQ(s.state(), SenderState::Failed);
  EXPECT_EQ(io.of(kCtxSenderCancel).size(), 1u);
}

TEST_F(ResSender, ARequestWhileAwaitingTheProofIsServed) {
  auto s = make(2 * kSdu);
  s.advertise(io);
  s.handle_request(request(s, {0, 1}), io);
  ASSERT_EQ(s.state(), SenderState::AwaitingProof);
  io.sent.clear();
  // The receiver may have lost a part after the sender had sent them all. Sending it again neither
  // leaves the proof state nor uses up a retry.
  s.handle_request(request(s, {1}), io);
  EXPECT_EQ(io.of(kCtxPart).size(), 1u);
  EXPECT_EQ(s.state(), SenderState::AwaitingProof);
  EXPECT_EQ(s.retries_left(), ResourceSender::kProofRetries);
}

}  // namespace
