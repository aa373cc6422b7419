/*
 * Checks and searches for proof-of-work stamps on a message hash. The hash is stretched into a
 * long workblock whose SHA-256 state is kept, and a stamp counts when that state, continued with
 * the stamp, ends in a digest low enough for the cost. StampSearch does this in slices, first the
 * workblock rounds and then the candidates, so a caller can spread the work over many step calls.
 * StampWork ties such a search to one outgoing message.
 */
#include "orvane_vesk/stamps.hpp"

#include <algorithm>

#include "orvane_core/bytes.hpp"
#include "orvane_crypto/hmac.hpp"
#include "orvane_msgpack/msgpack.hpp"

namespace orvane_vesk::stamps {

// A missing cost and a cost of 0 both mean no work; costs above kMaxCost are told apart from those
// that can be worked on.
CostRule cost_rule(std::optional<std::uint8_t> cost) {
  if (!cost || *cost == 0) return CostRule::None;
  return *cost <= kMaxCost ? CostRule::Work : CostRule::PastCeiling;
}

// Each round's salt is the hash of the material and the msgpack form of n, so the length of the
// hashed input varies: 0 adds the single byte 00, 300 adds cd 01 2c.
void workblock_round(std::span<const std::uint8_t, 32> material, std::uint32_t n,
                     std::span<std::uint8_t, kRoundBytes> out) {
  std::array<std::uint8_t, 5> counter{};
  orvane_msgpack::Encoder enc(counter);
  (void)enc.write_uint(n);  // at most 5 bytes: always fits
  const auto salt = orvane_crypto::Sha256().update(material).update(enc.written()).finish();
  // 256 bytes are far below the HKDF limit, so this cannot fail.
  (void)orvane_crypto::hkdf_sha256(material, salt, {}, out);
}

// Returns the state unfinished, so that stamps can be appended to copies of it without running the
// rounds again.
orvane_crypto::Sha256 workblock_hash(std::span<const std::uint8_t, 32> material) {
  orvane_crypto::Sha256 h;
  std::array<std::uint8_t, kRoundBytes> block;
  for (std::uint32_t n = 0; n < kWorkblockRounds; ++n) {
    workblock_round(material, n, block);
    h.update(block);
  }
  return h;
}

// Tests digest <= 2^(256 - cost) with the digest read as a big-endian number. For cost 12, power
// is 244, at is 1 and target is 0x10: byte 0 must be zero and byte 1 below 0x10, or equal to 0x10
// with zeros after it.
bool meets_cost(std::span<const std::uint8_t, 32> digest, std::uint8_t cost) {
  if (cost == 0) return true;  // the target 2^256 lies above every digest
  // The target's one bit lies in byte `at`, counting from the big end.
  const unsigned power = 256u - cost;
  const std::size_t at = 31 - power / 8;
  const std::uint8_t target = static_cast<std::uint8_t>(1u << (power % 8));
  for (std::size_t i = 0; i < at; ++i) {
    if (digest[i] != 0) return false;
  }
  if (digest[at] != target) return digest[at] < target;
  return std::all_of(digest.begin() + static_cast<std::ptrdiff_t>(at) + 1, digest.end(),
                     [](std::uint8_t b) { return b == 0; });
}

bool stamp_valid(const orvane_crypto::Sha256& workblock, std::span<const std::uint8_t, kStampLen> stamp,
                 std::uint8_t cost) {
  // Works on a copy, so the caller's workblock state can serve for the next stamp.
  orvane_crypto::Sha256 h = workblock;
  const auto digest = h.update(stamp).finish();
  return meets_cost(digest, cost);
}

bool stamp_valid(const MessageHash& message_hash, std::span<const std::uint8_t, kStampLen> stamp,
                 std::uint8_t cost) {
  return stamp_valid(workblock_hash(message_hash), stamp, cost);
}

// Lays the counter behind the seed as 64 bits, low byte first: 0x100000002 becomes 02 00 00 00 01
// 00 00 00. Different counters thus give different stamps under one seed.
Stamp candidate(const Seed& seed, std::uint64_t counter) {
  Stamp c;
  std::copy(seed.begin(), seed.end(), c.begin());
  orvane_core::store_le32(c.data() + kSeedLen, static_cast<std::uint32_t>(counter));
  orvane_core::store_le32(c.data() + kSeedLen + 4, static_cast<std::uint32_t>(counter >> 32));
  return c;
}

// Copies the material, so the caller's span may go away between steps.
StampSearch StampSearch::streaming(std::span<const std::uint8_t, 32> material, std::uint8_t cost) {
  StampSearch s;
  s.material_ = std::make_unique<std::array<std::uint8_t, 32>>();
  std::copy(material.begin(), material.end(), s.material_->begin());
  s.cost_ = cost;
  return s;
}

// Does one slice and returns a stamp if it found one. The budget is chosen once on entry, so the
// slice that completes the workblock goes on to try kRoundsPerSlice candidates.
std::optional<Stamp> StampSearch::step() {
  const std::uint32_t budget = in_workblock() ? kRoundsPerSlice : kCandidatesPerSlice;
  if (in_workblock()) {
    std::array<std::uint8_t, kRoundBytes> block;
    const std::uint32_t end = std::min(round_ + budget, rounds_);
    for (std::uint32_t n = round_; n < end; ++n) {
      workblock_round(*material_, n, block);
      workblock_.update(block);
      round_ = n + 1;
    }
    if (round_ < rounds_) return std::nullopt;
    // The material is needed for the rounds alone, so it is released when they are done.
    material_.reset();
  }
  // One state for the slice, overwritten by each candidate's copy: the
  // candidates cost what a bare copy-update-finish loop costs.
  orvane_crypto::Sha256 h;
  std::array<std::uint8_t, 32> digest;
  for (std::uint32_t i = 0; i < budget; ++i) {
    ++counter_;
    ++tries_;
    const Stamp c = candidate(seed_, counter_);
    h = workblock_;
    h.update(c).finish(digest);
    if (meets_cost(digest, cost_)) return c;
  }
  return std::nullopt;
}

// Encodes the message into scratch just to learn its hash, which can be known before the stamp
// because the stamp is not hashed. Content and timestamp are kept in the job, as packing with
// other values would give another hash and void the stamp.
Result<StampWork> StampWork::begin(std::span<const std::uint8_t, kHashLen> destination,
                                   std::span<const std::uint8_t, kHashLen> source,
                                   std::span<const std::uint8_t> content, double timestamp, std::uint8_t cost,
                                   std::span<std::uint8_t> scratch) {
  const auto hashed = encode_hashed(destination, source, outgoing_parts(content, timestamp), scratch);
  if (!hashed) return hashed.error();
  StampWork job{std::vector<std::uint8_t>(content.begin(), content.end()),
                StampSearch::streaming(hashed->hash, cost),
                {},
                timestamp,
                MsgId::of(hashed->hash),
                false,
                {}};
  std::copy(destination.begin(), destination.end(), job.destination.begin());
  return job;
}

void StampWork::step(StampSearch& search, bool& found, Stamp& stamp) {
  // Once found is set, later calls leave both the search and the stamp alone.
  if (found) return;
  if (auto s = search.step()) {
    stamp = *s;
    found = true;
  }
}

}  // namespace orvane_vesk::stamps
