#include "orvane_supe/driver.hpp"

#include <algorithm>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_supe/airtime.hpp"
#include "orvane_supe/frame.hpp"
#include "orvane_supe/ladder.hpp"
#include "orvane_supe/plan.hpp"

namespace orvane_supe::driver {

namespace {

constexpr std::uint32_t kRetryBaseMs = 300;
constexpr std::uint32_t kOwnBudgetMs = 1'000;

std::string tag_list(const Tag& t) { return fmt::format("[{}, {}, {}]", t[0], t[1], t[2]); }

// The ladder we share with a peer of that family at the radio's settings.
ladder::Ladder shared_ladder(const State& s, const Settings& r, std::uint8_t their_family) {
  const std::uint32_t widest = s.plan == plan::kEu863Index ? std::max(r.bandwidth, 500'000u) : r.bandwidth;
  return ladder::Ladder::build_versioned(s.plan, s.family, their_family, r.spreading_factor, r.bandwidth,
                                         widest);
}

}  // namespace

bool operator==(const Turn& a, const Turn& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Turn::Kind::Hailed:
    case Turn::Kind::HailedBack:
    case Turn::Kind::GaveUp: return a.tag == b.tag;
    case Turn::Kind::WantsBurst: return a.count == b.count;
    default: return true;
  }
}

std::string debug_text(const Turn& t) {
  using K = Turn::Kind;
  switch (t.kind) {
    case K::Idle: return "Idle";
    case K::Announced: return "Announced";
    case K::NothingToAnnounce: return "NothingToAnnounce";
    case K::Hailed: return "Hailed(" + tag_list(t.tag) + ")";
    case K::HailedBack: return "HailedBack(" + tag_list(t.tag) + ")";
    case K::SendRefused: return "SendRefused";
    case K::Listening: return "Listening";
    case K::Answered: return "Answered";
    case K::GaveUp: return "GaveUp(" + tag_list(t.tag) + ")";
    case K::WantsBurst: return fmt::format("WantsBurst {{ count: {} }}", t.count);
    case K::WantsEnd: return "WantsEnd";
    case K::Retuned: return "Retuned";
    case K::Closed: return "Closed";
  }
  return "?";
}

bool OurBurst::push(std::uint8_t header, std::span<const std::uint8_t> part) {
  if (count_ >= kSlots || part.empty() || part.size() > kMaxPart) return false;
  BurstFrame& f = frames_[count_];
  f = {};
  f.header = header;
  f.len = static_cast<std::uint16_t>(part.size() + 1);
  f.bytes[0] = header;
  std::copy(part.begin(), part.end(), f.bytes.begin() + 1);
  ids_[count_] = frame::crc8(std::span<const std::uint8_t>(f.bytes.data(), f.len));
  ++count_;
  return true;
}

const BurstFrame& OurBurst::frame(std::size_t i) const {
  static const BurstFrame none{};
  return i < count_ ? frames_[i] : none;
}

void OurBurst::clear() {
  count_ = 0;
  repair_pos_ = 0;
}

void State::prepare(State& s, std::uint32_t announce_interval_ms, HashFn hash) {
  s = State{};
  s.driver.announce_interval_ms = announce_interval_ms;
  s.hash = hash;
}

void State::turn_on(std::uint8_t plan_index, const peers::Entry& own_entry, std::int16_t home_power_dbm,
                    std::uint32_t announce_at) {
  const plan::Plan* p = plan::by_index(plan_index);
  if (p == nullptr) return;
  plan = plan_index;
  announce_version = plan_index;
  driver.engine.enabled = true;
  driver.engine.multi_channel = !p->channels.empty();
  announce_entries[0] = own_entry;
  announce_count = 1;
  home_power = home_power_dbm;
  driver.announce_at = announce_at;
  driver.announce_due = true;
}

std::optional<std::uint32_t> State::take_gave_up(std::uint64_t node_now) {
  auto& e = driver.engine;
  if (!e.gave_up_on) return std::nullopt;
  const Tag t = lookup_tag(*e.gave_up_on);
  e.gave_up_on.reset();
  const auto hold = peers.on_unanswered(t, node_now);
  if (hold) orvane_log::info("supe: {} did not answer — holding {} ms", orvane_core::hex(t), *hold);
  return hold;
}

Turn hail(State& s, Host& host, Xorshift32& rng, const HailContext& ctx, const Tag& tag, bool back,
          std::span<std::uint8_t, kFrameBuf> buf) {
  auto& e = s.driver.engine;
  const std::uint8_t held = s.held_now();
  auto idle = [&] {
    if (!back && held == 0 && e.phase.is(engine::Phase::Kind::Quiet) && e.hail_retry) e.hail_retry.reset();
    return Turn::of(Turn::Kind::Idle);
  };
  if (s.plan > plan::kEu863Index) return idle();

  frame::Hail h;
  h.version = s.plan;
  h.to = tag;
  h.power = s.home_power;
  if (s.announce_count > 0)
    h.from = Tag{s.announce_entries[0][0], s.announce_entries[0][1], s.announce_entries[0][2]};

  if (!back) {
    const peers::PeerRow* row = s.peers.known(s.lookup_tag(tag), ctx.node_now);
    if (row == nullptr || row->family > 4) return idle();
    const Settings& r = ctx.radio;
    const auto l = shared_ladder(s, r, row->family);
    std::uint8_t step = std::min(row->top, l.top_reachable(row->snr, r.bandwidth));
    step = hook::allowed_at_most(l, step, r, s.plan, ctx.antenna_gain);
    if (!l.has(step) || held == 0) return idle();
    const std::uint32_t budget = s.plan == plan::kEu863Index ? kOwnBudgetMs : 0;
    const std::uint16_t preamble =
        orvane_lora_toa::preamble_symbols(r.bandwidth, r.spreading_factor, r.coding_rate);
    const std::uint8_t fits = airtime::count_that_fits(budget, l[step], r.coding_rate, preamble);
    const std::uint8_t frames = std::min<std::uint8_t>({fits, held, meeting::kMaxBurst});
    const std::uint32_t units = (airtime::burst_ms(frames, l[step], r.coding_rate, preamble) + 4) / 5;
    if (units > 255) return idle();
    h.step = step;
    h.frames = frames;
    h.units = static_cast<std::uint8_t>(units);
  }
  h.nonce = static_cast<std::uint8_t>(rng.next());

  const auto len = frame::Frame{h}.encode(buf);
  if (!len.ok()) return idle();
  const auto bytes = std::span<const std::uint8_t>(buf.data(), *len);
  if (!host.tune(0, s.driver.calling_word, std::nullopt)) return Turn::of(Turn::Kind::Idle);
  if (!host.send(bytes)) return Turn::of(Turn::Kind::SendRefused);

  const std::uint32_t t = s.clock;
  const std::uint32_t r = rng.next();
  const std::uint32_t w = host.answer_window_ms();
  if (e.enabled) {
    if (e.hail_retry) {
      orvane_core::sat_inc(e.hail_retry->tries);
      e.hail_retry->next_at =
          t + kRetryBaseMs + static_cast<std::uint32_t>((std::uint64_t{r % 256} * 6'579'400) >> 23);
      // Two nodes that hail each other at once hear neither hail, and their
      // answer windows keep their retries in step. The higher tag sits out
      // two windows after its first hail, so that a later hail of the other
      // finds it at home and is answered.
      if (e.hail_retry->tries == 1 && h.from && tag < *h.from) e.hail_retry->next_at += 2 * w;
    }
    if (back) e.hail_back_sent(t, w);
    e.hail_sent_at = t;
    e.answer_window_ms = w;
    e.phase = engine::Phase::hailing(0);
    e.our_hail.reset();
  }
  if (s.hash != nullptr && e.enabled) {
    const Digest d = s.hash(bytes);
    e.our_hail = engine::OurHail{tag_of(d), h.step, h.frames};
  }
  return Turn::with_tag(back ? Turn::Kind::HailedBack : Turn::Kind::Hailed, tag);
}

std::optional<std::uint8_t> step_on_ready(const State& s, const HailContext& ctx, std::uint8_t ready_step) {
  const auto& e = s.driver.engine;
  const auto proposed = e.agreed_on_ready(ready_step);
  if (!proposed) return std::nullopt;
  const peers::PeerRow* row = s.peers.known(s.lookup_tag(e.partner), ctx.node_now);
  const auto l = shared_ladder(s, ctx.radio, row ? row->family : ladder::kFamilyUnknown);
  return hook::allowed_at_most(l, *proposed, ctx.radio, s.plan, ctx.antenna_gain);
}

}  // namespace orvane_supe::driver
