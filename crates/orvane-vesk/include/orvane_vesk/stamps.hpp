#pragma once

// Proof of work over a message. The workblock (3000 HKDF rounds of 256 bytes
// drawn from the message hash) is only ever streamed through one SHA-256
// state; each candidate stamp then costs a copy of that state and one short
// finish. The search runs in slices small enough for the engine loop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvane_crypto/sha256.hpp"
#include "orvane_vesk/envelope.hpp"

namespace orvane_vesk::stamps {

inline constexpr std::uint32_t kWorkblockRounds = 3000;
inline constexpr std::size_t kRoundBytes = 256;
inline constexpr std::uint32_t kRoundsPerSlice = 4;
inline constexpr std::uint32_t kCandidatesPerSlice = 48;
inline constexpr std::size_t kSeedLen = 24;
// Costs past this are not worked out: the message goes without a stamp.
inline constexpr std::uint8_t kMaxCost = 20;

using Seed = std::array<std::uint8_t, kSeedLen>;

enum class CostRule : std::uint8_t {
  None,         // no cost announced, or 0: send at once
  Work,         // 1 to kMaxCost: work out a stamp first
  PastCeiling,  // above kMaxCost: send without
};

CostRule cost_rule(std::optional<std::uint8_t> cost);

// The 256 bytes of workblock round n.
void workblock_round(std::span<const std::uint8_t, 32> material, std::uint32_t n,
                     std::span<std::uint8_t, kRoundBytes> out);

// A SHA-256 state that has absorbed the whole workblock of the material.
orvane_crypto::Sha256 workblock_hash(std::span<const std::uint8_t, 32> material);

// Whether the digest, read as a big-endian number, is at most 2^(256 - cost).
bool meets_cost(std::span<const std::uint8_t, 32> digest, std::uint8_t cost);

// Whether the stamp is valid for the cost; `workblock` is left as it was.
bool stamp_valid(const orvane_crypto::Sha256& workblock, std::span<const std::uint8_t, kStampLen> stamp,
                 std::uint8_t cost);
// The same from the message hash (the workblock is worked out first).
bool stamp_valid(const MessageHash& message_hash, std::span<const std::uint8_t, kStampLen> stamp,
                 std::uint8_t cost);

// The candidate for a counter: seed followed by the counter little-endian.
Stamp candidate(const Seed& seed, std::uint64_t counter);

class StampSearch {
 public:
  // Round 0 of 3000, nothing absorbed, no tries; the caller then sets the
  // seed from its random source.
  static StampSearch streaming(std::span<const std::uint8_t, 32> material, std::uint8_t cost);

  // Restarts the candidates at counter 0 (the first tried is 1).
  void set_seed(const Seed& seed) {
    seed_ = seed;
    counter_ = 0;
  }

  // One slice: up to kRoundsPerSlice workblock rounds (the slice that ends
  // the workblock goes on to try as many candidates), else up to
  // kCandidatesPerSlice candidates. The stamp when a candidate is valid.
  std::optional<Stamp> step();

  bool in_workblock() const { return material_ != nullptr; }
  std::uint32_t round() const { return round_; }
  std::uint32_t rounds() const { return rounds_; }
  std::uint64_t tries() const { return tries_; }
  std::uint8_t cost() const { return cost_; }
  const Seed& seed() const { return seed_; }
  // The counter of the last candidate tried.
  std::uint64_t counter() const { return counter_; }

 private:
  StampSearch() = default;

  std::unique_ptr<std::array<std::uint8_t, 32>> material_;
  std::uint32_t round_ = 0;
  std::uint32_t rounds_ = kWorkblockRounds;
  orvane_crypto::Sha256 workblock_;
  std::uint64_t tries_ = 0;
  std::uint8_t cost_ = 0;
  Seed seed_{};
  std::uint64_t counter_ = 0;
};

// The node's one stamp job: what it needs to pack the message once the
// stamp is found, so the message keeps the id reported while it was worked.
struct StampWork {
  std::vector<std::uint8_t> content;
  StampSearch search;
  DestHash destination{};
  double timestamp = 0;
  MsgId id;
  bool found = false;
  Stamp stamp{};

  // Encodes the payload as it will be sent into `scratch` (content + 64
  // bytes always suffice) to learn its hash; the job's only allocations are
  // its content copy and the search's material. BufferTooSmall when the
  // payload does not fit. The search is left unseeded: the caller draws the
  // seed once the payload is known to encode, then calls search.set_seed.
  static Result<StampWork> begin(std::span<const std::uint8_t, kHashLen> destination,
                                 std::span<const std::uint8_t, kHashLen> source,
                                 std::span<const std::uint8_t> content, double timestamp, std::uint8_t cost,
                                 std::span<std::uint8_t> scratch);

  // One slice; nothing once found is set.
  static void step(StampSearch& search, bool& found, Stamp& stamp);
  void step() { step(search, found, stamp); }
};

}  // namespace orvane_vesk::stamps
