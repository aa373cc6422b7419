/*
 * Chooses what a meeting may send and at which rate and power, and holds the packets waiting for
 * it. The free functions trim settings to the band plan and settle on a step of the rate ladder.
 * SupeSlot keeps packets in order of arrival and counts how many frames for a partner fit a cap or
 * an airtime budget. It also runs the follow-up: seed_followup() derives slots from the bytes of a
 * frame, then followup_due() is polled to learn when to speak or listen, with the two sides taking
 * alternate slots.
 */
#include "orvane_supe/hook.hpp"

#include <algorithm>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_supe/airtime.hpp"
#include "orvane_supe/plan.hpp"
#include "orvane_tarvik_proto/band_plan.hpp"

namespace orvane_supe::hook {

namespace tp = orvane_tarvik_proto;

namespace {

// In tenths of a dBm, so 14 dBm.
constexpr std::int16_t kMeetingCapDdbm = 140;
// Used when the plan sets no longest transmission of its own.
constexpr std::uint32_t kOwnBurstBudgetMs = 1'275;
constexpr std::uint32_t kFollowUpLifeMs = 3'040;
// The peer listens at our follow-up slots only this soon after the
// meeting; a slot later than that is kept by neither side.
constexpr std::uint32_t kFollowUpSlotsWithinMs = 600;
constexpr std::uint32_t kGapMs = 2;

// floor(a / b) for a possibly negative a.
std::int32_t floor_div(std::int32_t a, std::int32_t b) {
  // Division cuts toward zero: -25 / 10 gives -2 with a remainder, so one more is taken off to
  // reach -3.
  const std::int32_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::uint32_t widest_for(std::uint8_t plan, std::uint32_t bandwidth) {
  return plan == plan::kEu863Index && bandwidth <= 500'000 ? 500'000 : bandwidth;
}

// Checked before a ladder is built, so that it starts from a real bandwidth and a LoRa spreading
// factor.
bool buildable(std::uint32_t bandwidth, std::uint8_t sf) { return bandwidth != 0 && sf >= 5 && sf <= 12; }

}  // namespace

// Lowers c.tx_power in place, even when the answer is false, so a caller that only wants to probe
// must pass a copy. Power is never raised.
bool within_the_plan(Settings& c, std::uint8_t plan, std::int8_t antenna_gain, bool meeting) {
  const tp::ChannelEdges e = tp::channel_edges(c.frequency, c.bandwidth);
  std::optional<std::int16_t> cap;
  const auto& slices = tp::band_plan();
  for (std::uint8_t i = 0; i < slices.size(); ++i) {
    const tp::Slice& s = slices[i];
    // Both comparisons are strict, so a channel that only touches the edge of a slice is not bound
    // by it. Of the slices it does overlap, the lowest ceiling counts.
    if (!(s.low_hz < e.high && e.low < s.high_hz)) continue;
    const auto ceiling = tp::slice_max_power(i);
    if (!ceiling) continue;
    cap = cap ? std::min(*cap, *ceiling) : *ceiling;
  }
  if (meeting && plan == plan::kEu863Index) cap = cap ? std::min(*cap, kMeetingCapDdbm) : kMeetingCapDdbm;
  if (cap) {
    // Rounds down so that the radiated power stays under the cap: a cap of 140 with a gain of 22
    // leaves 118, thus 11 dBm and 132 radiated, where 12 dBm would give 142.
    const std::int32_t allowed = floor_div(std::int32_t{*cap} - antenna_gain, 10);
    if (c.tx_power > allowed) c.tx_power = static_cast<std::int8_t>(std::max(allowed, -128));
  }
  const auto erp = static_cast<std::int16_t>(10 * std::int32_t{c.tx_power} + antenna_gain);
  return !tp::srd_rule(c.frequency, c.bandwidth, erp, std::nullopt).is_refused();
}

// Walks down from i to the first step that exists and passes the band rules: if 4 and 3 fail and 2
// fits, the result is 2. Step 0 is the fallback when none does.
std::uint8_t allowed_at_most(const ladder::Ladder& l, std::uint8_t i, const Settings& c, std::uint8_t plan,
                             std::int8_t antenna_gain) {
  if (i == 0) return 0;
  auto fits = [&](std::uint8_t j) {
    // Works on a copy, so the power trimmed while trying a step does not leak into the next try.
    Settings s = c;
    s.bandwidth = l[j].bandwidth;
    s.spreading_factor = l[j].sf;
    return within_the_plan(s, plan, antenna_gain, false);
  };
  for (std::uint8_t j = i; j >= 2; --j) {
    if (j < ladder::kMaxSteps && l.has(j) && fits(j)) return j;
  }
  return l.count() >= 2 && fits(1) ? 1 : 0;
}

// Gives the bandwidth and spreading factor behind an agreed index, or nothing if the inputs or the
// index are out of range. A peer of unknown family is treated as one of ours.
std::optional<RateStep> resolve_rate_step(std::uint8_t plan, std::uint8_t ours, std::uint8_t theirs,
                                          std::uint32_t bandwidth, std::uint8_t sf, std::uint8_t i) {
  if (plan >= 2 || ours >= 5 || !buildable(bandwidth, sf)) return std::nullopt;
  if (theirs == ladder::kFamilyUnknown) theirs = ours;
  const auto l =
      ladder::Ladder::build_versioned(plan, ours, theirs, sf, bandwidth, widest_for(plan, bandwidth));
  if (i > 14 || !l.has(i)) return std::nullopt;
  return l[i];
}

std::uint8_t agree_rate_step(std::uint8_t plan, std::uint8_t ours, std::uint8_t theirs, const Settings& radio,
                             std::int16_t snr_deci, std::uint8_t cap, std::uint8_t proposal,
                             std::int8_t antenna_gain) {
  if (plan >= 2 || ours >= 5 || !buildable(radio.bandwidth, radio.spreading_factor)) return 0;
  const auto l = ladder::Ladder::build_versioned(plan, ours, theirs, radio.spreading_factor, radio.bandwidth,
                                                 widest_for(plan, radio.bandwidth));
  // Must come before the line below, where an empty ladder would make the last index negative.
  if (l.count() == 0) return 0;
  const std::uint8_t last = static_cast<std::uint8_t>(std::min<int>(l.count() - 1, ladder::kMaxSteps - 1));
  // The lowest limit wins: signal good for 5, ladder up to 6, cap 4 and proposal 3 give 3. The
  // band rules may then lower it further, never raise it.
  const std::uint8_t step = std::min({l.top_reachable(snr_deci, radio.bandwidth), last, cap, proposal});
  return allowed_at_most(l, step, radio, plan, antenna_gain);
}

// Keeps the channels that share the highest duty cycle: duties of 10, 100, 10 and 100 permille
// give mask 0x000A. All bits are set when the choice is not to be narrowed.
std::uint16_t permissive_mask(std::uint8_t plan, bool band_option) {
  const plan::Plan* p = plan::by_index(plan);
  if (!band_option || plan == plan::kSingleIndex || p == nullptr) return 0xFFFF;
  std::array<std::uint16_t, 16> duty{};
  std::uint16_t best = 0;
  const std::size_t n = std::min<std::size_t>(p->channels.size(), 16);
  for (std::size_t k = 0; k < n; ++k) {
    const auto d = tp::srd_duty_permille(p->channels[k].frequency, 0);
    duty[k] = d ? d->duty_permille : 0;
    best = std::max(best, duty[k]);
  }
  // No channel has a duty figure, so all stay open instead of every one matching the best of zero
  // by accident.
  if (best == 0) return 0xFFFF;
  std::uint16_t mask = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (duty[k] == best) mask = static_cast<std::uint16_t>(mask | (1u << k));
  }
  return mask;
}

// Gets two different digests from one frame: the first covers it all, the second at most its first
// 63 bytes and a closing 0x01. The cut leaves room for that byte in the buffer; a 20-byte frame
// hashes 21 bytes the second time.
FrameDigests frame_digests(HashFn hash, std::span<const std::uint8_t> frame) {
  FrameDigests d;
  d.first = hash(frame);
  std::array<std::uint8_t, 64> buf{};
  const std::size_t m = std::min<std::size_t>(frame.size(), 63);
  std::copy_n(frame.begin(), m, buf.begin());
  buf[m] = 0x01;
  d.second = hash(std::span(buf).first(m + 1));
  return d;
}

// For a direct target, packets for that same tag count, along with those that go through the
// partner. For other targets it is the peer alone that decides. An anonymous partner matches no
// peer.
bool SupeSlot::counts_for(const HeldSlot& s, const Target& target, const Tag& p) const {
  if (s.empty()) return false;
  const bool to_partner = !is_anonymous(p) && s.peer == p;
  if (target.cls == Target::Direct) {
    return (s.target.cls == Target::ViaPartner && to_partner) ||
           (s.target.cls == Target::Direct && s.target.tag == target.tag);
  }
  return to_partner;
}

bool SupeSlot::hold(std::size_t i, std::span<const std::uint8_t> packet, std::uint32_t now, const Tag& peer,
                    const Target& target, std::uint8_t kind) {
  // All checks come before the slot is touched, so a refused packet leaves the old content in
  // place.
  if (i >= kHeldSlots || packet.size() > HeldSlot::kMaxLen || target.cls == Target::None) return false;
  HeldSlot& h = held_[i];
  h = HeldSlot{};
  std::copy(packet.begin(), packet.end(), h.bytes.begin());
  h.len = packet.size();
  h.held_at = now;
  h.peer = peer;
  h.target = target;
  h.kind = kind;
  // The running count, not held_at, sets the sending order, so packets held in the same
  // millisecond still have one.
  order_[i] = filled_++;
  return true;
}

std::array<std::uint8_t, SupeSlot::kHeldSlots> SupeSlot::oldest_first() const {
  std::array<std::uint8_t, kHeldSlots> idx{};
  for (std::size_t i = 0; i < kHeldSlots; ++i) idx[i] = static_cast<std::uint8_t>(i);
  std::stable_sort(idx.begin(), idx.end(), [&](std::uint8_t a, std::uint8_t b) {
    // Empty slots go to the back whatever count they last had.
    if (held_[a].empty() != held_[b].empty()) return !held_[a].empty();
    // Differences of the wrapping count keep the order across its wrap.
    return static_cast<std::int32_t>(order_[a] - order_[b]) < 0;
  });
  return idx;
}

// Leaves order_ untouched, so a packet returned to the same slot by put_back() regains its old
// place in the queue.
std::optional<HeldSlot> SupeSlot::release(std::size_t i) {
  if (i >= kHeldSlots || held_[i].empty()) return std::nullopt;
  HeldSlot out = held_[i];
  held_[i] = HeldSlot{};
  return out;
}

// Does not overwrite: if the slot was filled again meanwhile, the caller keeps the packet and gets
// false.
bool SupeSlot::put_back(std::size_t i, const HeldSlot& packet) {
  if (i >= kHeldSlots || !held_[i].empty() || packet.empty() || packet.len > HeldSlot::kMaxLen) return false;
  held_[i] = packet;
  return true;
}

std::uint8_t SupeSlot::held_for(const Target& target, const Tag& p) const {
  std::uint8_t n = 0;
  for (const auto& s : held_) {
    if (counts_for(s, target, p)) n = static_cast<std::uint8_t>(n + s.frames());
  }
  return n;
}

// With packets of 1, 2 and 1 frames and a cap of 2 the result is 1: the second does not fit, and
// the third may not overtake it.
std::uint8_t SupeSlot::whole_within(const Target& target, const Tag& p, std::uint8_t cap) const {
  std::uint8_t frames = 0;
  for (const std::uint8_t i : oldest_first()) {
    const HeldSlot& s = held_[i];
    if (!counts_for(s, target, p)) continue;
    // A burst takes its packets in this order and each whole: one that
    // passes the cap stops it, whatever follows.
    if (frames + s.frames() > cap) break;
    frames = static_cast<std::uint8_t>(frames + s.frames());
  }
  return frames;
}

std::uint8_t SupeSlot::burst_fit(const Settings& r, const RateStep& step, std::uint8_t plan,
                                 const std::optional<Settings>& meeting_return, const Target& hail_target,
                                 const Tag& partner) const {
  const plan::Plan* p = plan::by_index(plan);
  const std::uint32_t budget = p && p->longest_tx_ms != 0 ? p->longest_tx_ms : kOwnBurstBudgetMs;
  // During a meeting r holds the meeting's settings, so the preamble is worked out from those we
  // return to.
  const Settings& home = meeting_return ? *meeting_return : r;
  const std::uint16_t preamble =
      orvane_lora_toa::preamble_symbols(home.bandwidth, home.spreading_factor, home.coding_rate);
  auto ms = [&](std::uint64_t len) { return airtime::frame_ms(len, step, r.coding_rate, preamble, true); };

  std::uint64_t total = 0;
  std::uint8_t frames = 0;
  for (const std::uint8_t i : oldest_first()) {
    const HeldSlot& s = held_[i];
    if (!counts_for(s, hail_target, partner)) continue;
    std::uint64_t add = 0;
    std::uint8_t n = 0;
    // Each frame spends one byte beyond the packet's own, so up to 254 bytes fit in one. A packet
    // of 300 goes as 255 and 47 bytes, carrying 254 and 46 of it.
    if (s.len >= 255) {
      add = ms(255) + kGapMs + ms(s.len - 253);
      n = 2;
    } else {
      add = ms(s.len + 1);
      n = 1;
    }
    if (frames > 0) add += kGapMs;
    // The first packet that breaks the budget or the frame limit ends the burst, in keeping with
    // whole_within().
    if (total + add > budget || frames + n > meeting::kMaxFrames) break;
    total += add;
    frames = static_cast<std::uint8_t>(frames + n);
  }
  return frames;
}

// The first unanswered try arms the follow-up again; the second ends it and returns true.
bool SupeSlot::followup_unanswered() {
  followup_.state = FollowUp::Armed;
  orvane_core::sat_inc(followup_.spoken);
  if (followup_.spoken < 2) return false;
  followup_.state = FollowUp::Gone;
  return true;
}

std::optional<SlotDue> SupeSlot::followup_due(std::uint32_t now, std::uint32_t m) {
  FollowUp& f = followup_;
  if (f.state == FollowUp::Gone) return std::nullopt;
  // The signed difference keeps the age right when the clock wraps between t0 and now.
  if (static_cast<std::int32_t>(now - f.t0) >= static_cast<std::int32_t>(kFollowUpLifeMs)) {
    f.state = FollowUp::Gone;
    return std::nullopt;
  }
  for (std::uint8_t i = f.next_slot; i < f.schedule.count(); ++i) {
    const schedule::Slot& s = f.schedule[i];
    if (s.offset_ms > kFollowUpSlotsWithinMs) break;
    const std::uint32_t h = f.t0 + s.offset_ms;
    // Sides alternate by slot: if ours is set we speak in slots 0, 2, 4 and listen in the odd
    // ones, and the peer does the reverse.
    const bool ours = f.ours != ((i & 1) != 0);
    // A slot of ours is missed once 21 ms have passed since its start; one of theirs stays open
    // for m and a margin of 40 ms.
    if (ours ? has_come(now, h + 21) : has_come(now, h + m + 41)) continue;
    f.next_slot = i;
    if (ours) {
      // Without held packets for the peer our slot passes in silence, but the follow-up stays
      // armed for later ones.
      if (has_come(now, h) && held_for(f.target, f.peer) != 0)
        return SlotDue{true, 0, h, s.channel, s.word, s.raw};
      return std::nullopt;
    }
    // Listening starts 40 ms early and ends 40 ms late to allow for clock drift: a slot at 1000
    // with m = 60 is heard from 960 to 1100.
    if (has_come(now, h - 40)) return SlotDue{false, h + m + 40, h, s.channel, s.word, s.raw};
    return std::nullopt;
  }
  f.state = FollowUp::Gone;
  return std::nullopt;
}

void SupeSlot::seed_followup(std::span<const std::uint8_t> frame, std::size_t n, std::uint32_t t0,
                             std::uint32_t bandwidth, std::uint8_t sf, bool ours, std::int16_t rssi,
                             std::int16_t snr, const SeedContext& ctx) {
  // These early returns leave an earlier follow-up as it was; only a schedule with slots replaces
  // it.
  if (!ctx.schedule_option || ctx.plan != plan::kEu863Index || ctx.hash == nullptr) return;
  n = std::min(n, frame.size());
  // The slots come from the frame's own bytes, so both sides must pass the same bytes and length
  // to arrive at the same ones.
  const FrameDigests d = frame_digests(ctx.hash, frame.first(n));
  const Digest& first = d.first;
  const auto sched =
      schedule::Schedule::derive_within(schedule::Mode::FollowUp, first, d.second, plan::kChannelsPerPlan,
                                        permissive_mask(ctx.plan, ctx.band_option), sf, ctx.calling_word);
  if (sched.count() == 0) return;
  std::uint32_t k = bandwidth / 1000;
  // Keeps the divisor below from being zero when the bandwidth is under 1 kHz.
  if (k < 2) k = 1;
  const bool ldro = sf <= 31 && (std::uint64_t{1} << sf) / k > 16;
  followup_ = FollowUp{sched,
                       t0,
                       rssi,
                       snr,
                       RateStep{bandwidth, sf, ldro},
                       ctx.partner,
                       tag_of(first),
                       ctx.rate_step,
                       0,
                       ctx.hail_target,
                       ours,
                       FollowUp::Armed,
                       0};
  orvane_log::info("supe: follow-up {} — {} slots, the first {}", orvane_core::hex(followup_.hail_id),
                   sched.count(), ours ? "ours" : "theirs");
}

}  // namespace orvane_supe::hook
