#pragma once

// What keeps every tuning inside the band plan, and the packets held back
// for a meeting with the follow-up slots that let two nodes meet again.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_supe/engine.hpp"
#include "orvane_supe/hash.hpp"
#include "orvane_supe/ladder.hpp"
#include "orvane_supe/rate_step.hpp"
#include "orvane_supe/schedule.hpp"
#include "orvane_supe/tag.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"

namespace orvane_supe::hook {

using Settings = orvane_tarvik_proto::LoRaConfig;

// Lowers the settings' power to what the plan allows there and answers
// whether the plan allows them at all. A meeting channel of the EU plan is
// held to 14 dBm e.r.p.
bool within_the_plan(Settings& c, std::uint8_t plan, std::int8_t antenna_gain, bool meeting);

// The fastest step at or below i that the plan allows; 0 for none.
std::uint8_t allowed_at_most(const ladder::Ladder& l, std::uint8_t i, const Settings& c, std::uint8_t plan,
                             std::int8_t antenna_gain);

// Step i of the ladder shared with a peer of that family (255: ours).
std::optional<RateStep> resolve_rate_step(std::uint8_t plan, std::uint8_t ours, std::uint8_t theirs,
                                          std::uint32_t bandwidth, std::uint8_t sf, std::uint8_t i);

// The step two peers meet at: the fastest the peer would hear at the SNR of
// its frame (tenths of a dB, measured at `bandwidth`), no faster than its
// known top step, the proposal and the ladder, then lowered to a step the
// plan allows. 0, the calling rate, without a ladder.
std::uint8_t agree_rate_step(std::uint8_t plan, std::uint8_t ours, std::uint8_t theirs, const Settings& radio,
                             std::int16_t snr_deci, std::uint8_t cap, std::uint8_t proposal,
                             std::int8_t antenna_gain);

// The plan's channels with the highest duty the band plan grants; every
// channel without the band option.
std::uint16_t permissive_mask(std::uint8_t plan, bool band_option);

// The two digests a schedule is drawn from: SHA-256 of the frame, and of
// its first 63 bytes at most followed by 0x01.
struct FrameDigests {
  Digest first{};
  Digest second{};
};
FrameDigests frame_digests(HashFn hash, std::span<const std::uint8_t> frame);

// The peer a held packet or a hail is for.
struct Target {
  enum : std::uint8_t { ViaPartner = 0, Direct = 1, None = 2 };
  std::uint8_t cls = None;
  Tag tag{};

  friend bool operator==(const Target&, const Target&) = default;
};

struct HeldSlot {
  static constexpr std::size_t kMaxLen = 500;
  std::uint64_t len = 0;
  std::array<std::uint8_t, kMaxLen> bytes{};
  std::uint32_t held_at = 0;
  Tag peer{};             // T: the tag the packet is bound for
  Target target{};        // class None: the slot is empty
  std::uint8_t kind = 0;  // the node's frame kind, for the release

  bool empty() const { return target.cls == Target::None; }
  // Frames it goes out as: over 254 bytes, two.
  std::uint8_t frames() const { return len > 254 ? 2 : 1; }
};

struct FollowUp {
  enum : std::uint8_t { Armed = 0, Spoken = 1, Gone = 2 };
  schedule::Schedule schedule{};
  std::uint32_t t0 = 0;
  std::int16_t rssi = 0;
  std::int16_t snr = 0;
  RateStep step{};
  Tag peer{};
  Tag hail_id{};
  std::uint8_t rate_step = 0;
  std::uint8_t next_slot = 0;
  Target target{};
  bool ours = false;
  std::uint8_t state = Gone;
  std::uint8_t spoken = 0;
};

// A follow-up slot that is due.
struct SlotDue {
  bool ours = false;
  std::uint32_t listen_until = 0;  // theirs only
  std::uint32_t at = 0;
  std::uint8_t channel = 0;
  std::uint8_t word = 0;
  std::uint8_t raw = 0;
};

// What seeding a follow-up needs from the rendezvous state.
struct SeedContext {
  HashFn hash = nullptr;
  std::uint8_t plan = 0;
  bool schedule_option = false;
  bool band_option = false;
  std::uint8_t calling_word = 0x12;
  Tag partner{};
  Target hail_target{};
  // Our sender's rate step while it exists, else the answered hail's.
  std::uint8_t rate_step = 0;
};

class SupeSlot {
 public:
  // Room for a host's burst of unicasts to one peer while its meetings
  // carry them four frames at a time.
  static constexpr std::size_t kHeldSlots = 12;

  const FollowUp& followup() const { return followup_; }
  // We spoke at a slot of ours: the peer's answer is awaited.
  void followup_spoken() { followup_.state = FollowUp::Spoken; }
  // Our answer at a slot of ours could not go in time: the next slot is
  // tried.
  void followup_rearmed() {
    if (followup_.state != FollowUp::Gone) followup_.state = FollowUp::Armed;
  }
  // What we spoke at a slot went unanswered: the next slot is tried, but
  // after the second no more. Whether the follow-up was abandoned.
  bool followup_unanswered();
  // The two met, or can never meet so: the follow-up is over.
  void followup_gone() { followup_.state = FollowUp::Gone; }

  // Holds a packet of at most 500 bytes in slot i for the tag it is bound
  // for and its hail target. False, and nothing held, for a slot past the
  // last, a packet too long, or a target that names no peer.
  bool hold(std::size_t i, std::span<const std::uint8_t> packet, std::uint32_t now, const Tag& peer,
            const Target& target, std::uint8_t kind = 0);
  // Takes the packet out of slot i, leaving the slot empty; none when empty.
  std::optional<HeldSlot> release(std::size_t i);
  // A released packet that could not go out returns to its slot, but only
  // while the slot is still empty. Whether it went back.
  bool put_back(std::size_t i, const HeldSlot& packet);
  const HeldSlot& slot(std::size_t i) const { return held_[i]; }
  // The slot indices in the order their packets were held, oldest first;
  // empty slots last.
  std::array<std::uint8_t, kHeldSlots> oldest_first() const;

  // Frames held for a peer: bound to it directly (target class 1) or through
  // it as partner P.
  std::uint8_t held_for(const Target& target, const Tag& p) const;
  std::uint8_t held_now(const Target& hail_target, const Tag& partner) const {
    return held_for(hail_target, partner);
  }

  // Frames of the held packets, oldest first and each whole, up to the
  // first that would take them past `cap`: what a burst can carry of them.
  std::uint8_t whole_within(const Target& target, const Tag& p, std::uint8_t cap) const;

  // Frames of the held packets, oldest first and each whole, that fit one
  // burst at the step; the preamble stays the home settings' length.
  std::uint8_t burst_fit(const Settings& r, const RateStep& step, std::uint8_t plan,
                         const std::optional<Settings>& meeting_return, const Target& hail_target,
                         const Tag& partner) const;

  // The follow-up slot due now, with a margin for a frame that has begun.
  std::optional<SlotDue> followup_due(std::uint32_t now, std::uint32_t margin_ms);

  // Seeds the follow-up from the frame that closes a meeting early; only on
  // the EU plan with the schedule option.
  void seed_followup(std::span<const std::uint8_t> frame, std::size_t n, std::uint32_t t0,
                     std::uint32_t bandwidth, std::uint8_t sf, bool ours, std::int16_t rssi, std::int16_t snr,
                     const SeedContext& ctx);

 private:
  bool counts_for(const HeldSlot& s, const Target& target, const Tag& p) const;

  FollowUp followup_{};
  std::array<HeldSlot, kHeldSlots> held_{};
  std::array<std::uint32_t, kHeldSlots> order_{};  // when each slot was filled, by count
  std::uint32_t filled_ = 0;
};

}  // namespace orvane_supe::hook
