// Rendezvous reception: control frames, the frames of a burst we receive,
// and what the address book learns from plain packets. Nothing here
// transmits; the driver tick answers from the state left behind.

#include <algorithm>
#include <array>

#include "internal.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_radio/supe_hook.hpp"
#include "orvane_supe/addr.hpp"
#include "orvane_supe/plan.hpp"

namespace orvane_lora_radio::iface::supe_hook {

namespace supe = orvane_supe;
namespace fr = orvane_supe::frame;
using orvane_core::hex;
using supe::driver::Settings;
using supe::engine::HailRecord;
using supe::engine::Phase;
using supe::hook::FollowUp;
using supe::hook::Target;
using supe::meeting::Step;

namespace {

// Once an END is read this many milliseconds late, 40 included, and we hold packets, on_end() no
// longer turns the meeting around but plans a separate one.
constexpr std::uint32_t kLateEndMs = 40;
// An announced version that on_announce() treats as not meeting us, even if our own plan had the
// same number.
constexpr std::uint8_t kForeignPlan = 15;

// Frames a missing mask over `frames` frames names.
std::uint8_t missing_in(std::span<const std::uint8_t> mask, std::uint8_t frames) {
  // Bits count from the lowest of the first byte. Mask 0x05 over 3 frames gives 2, over 2 frames
  // gives 1. Frames beyond the end of a short mask count as not missing.
  std::uint8_t n = 0;
  for (std::uint8_t i = 0; i < frames && i / 8 < mask.size(); ++i)
    n = static_cast<std::uint8_t>(n + ((mask[i / 8] >> (i % 8)) & 1));
  return n;
}

// The chip's RSSI in half-dB steps as the dBm a control frame carries.
std::int16_t rssi_dbm(std::int16_t half_db) { return static_cast<std::int16_t>(half_db / 2); }

}  // namespace

// A tag is ours if one of our announced entries begins with it, or if the address book still has
// it as live at this time.
bool SupeRendezvous::answers_for(const Tag& t, std::uint64_t node_now) const {
  const State& s = *state_;
  for (const auto& entry : s.announce_entries()) {
    if (supe::starts_with(entry, t)) return true;
  }
  return s.book().tags().live(t, node_now);
}

supe::driver::HailContext SupeRendezvous::hail_context(std::uint64_t node_now) const {
  return {home_settings(), iface_->antenna_gain(), node_now};
}

// Resolves a step number into a rate for the engine's partner, from the home rate. An unknown
// partner counts as having no family, unlike in IfaceHost::resolve_step, which falls back to our
// own. The callers take an empty result as room for no frames.
std::optional<supe::RateStep> SupeRendezvous::partner_step(std::uint8_t i, std::uint64_t node_now) const {
  const State& s = *state_;
  const supe::peers::PeerRow* row = s.peers().known(s.lookup_tag(s.driver().engine().partner()), node_now);
  const Settings& home = home_settings();
  return supe::hook::resolve_rate_step(s.plan(), s.family(), row ? row->family : supe::peers::kNoFamily,
                                       home.bandwidth, home.spreading_factor, i);
}

// Bit i says that burst frames i and i + 1 are the halves of one packet. With a whole packet in
// frame 0 and a split one in frames 1 and 2, the result is 2. The repair lists use it to bring
// both halves back together.
std::uint16_t SupeRendezvous::split_pairs() const {
  const State& s = *state_;
  std::uint16_t pairs = 0;
  for (std::uint8_t i = 0; i + 1 < s.burst().count(); ++i) {
    const auto& a = s.burst().frame(i);
    const auto& b = s.burst().frame(i + 1);
    // Only a first half fills a whole frame; its second half follows it
    // with the same header byte.
    if ((a.header & kSplitBit) && a.len == kFullFrame && b.len > 0 && b.header == a.header) {
      pairs = static_cast<std::uint16_t>(pairs | (1u << i));
      // Steps over the second half, so it cannot be taken as the start of another pair.
      ++i;
    }
  }
  return pairs;
}

// Plans the next meeting with the same partner from the bytes of the END, counted from t0. The
// partner, hail target and rate step are read from the state as it stands, so this has to run
// before the engine or the state moves on from the meeting.
void SupeRendezvous::seed_followup(std::span<const std::uint8_t> frame, std::uint32_t t0,
                                   std::uint32_t bandwidth, std::uint8_t sf, bool ours, std::int16_t rssi,
                                   std::int16_t snr) {
  State& s = *state_;
  const auto& e = s.driver().engine();
  supe::hook::SeedContext ctx;
  ctx.hash = s.hash();
  ctx.plan = s.plan();
  ctx.schedule_option = s.schedule_option();
  ctx.band_option = s.band_option();
  ctx.calling_word = s.driver().calling_word();
  ctx.partner = e.partner();
  ctx.hail_target = s.hail_target();
  // As sender the step is the one our burst uses; otherwise it is the one from the hail we
  // answered, and 0 if there is neither.
  ctx.rate_step = !e.sender().idle() ? e.sender().rate_step : e.answered_hail() ? e.answered_hail()->step : 0;
  s.slot().seed_followup(frame, frame.size(), t0, bandwidth, sf, ours, rssi, snr, ctx);
}

// Seeds from the END we sent ourselves, with the time and the settings recorded for it instead of
// the radio's present ones, which may have changed since. Without a record nothing is planned.
void SupeRendezvous::seed_from_end_record() {
  State& s = *state_;
  const auto end = s.take_end_record();
  if (!end) return;
  seed_followup(std::span<const std::uint8_t>(end->bytes.data(), end->len), end->until,
                end->settings.bandwidth, end->settings.spreading_factor, true, s.peer_rssi(), s.peer_snr());
}

// Entry point for received control frames: decodes one, stamps it with a single time and passes it
// to the handler for its kind. A frame that is too long or does not decode is dropped without
// touching the meeting.
void SupeRendezvous::on_control_frame(std::span<const std::uint8_t> frame, std::int16_t rssi,
                                      std::int16_t snr) {
  State& s = *state_;
  const auto& e = s.driver().engine();
  std::array<std::uint8_t, kFullFrame> buf{};
  if (frame.size() > buf.size()) {
    orvane_log::warn("supe: a control frame of {} B does not fit — dropped", frame.size());
    return;
  }
  const std::size_t n = frame.size();
  std::copy_n(frame.begin(), n, buf.begin());
  // This views the local buffer, and so does rx.bytes, so no handler may keep it beyond the call.
  const std::span<const std::uint8_t> bytes(buf.data(), n);

  fr::Expect expect;
  // Masks are read against the number of frames in our own burst. A RESEND is expected just while
  // we have a sender running, since otherwise there is nothing to repair.
  expect.got_mask_over = s.burst().count();
  if (!e.sender().idle()) expect.resend_over = s.burst().count();
  const auto decoded = fr::Frame::decode(bytes, expect);
  if (!decoded.ok()) return;

  Rx rx;
  rx.bytes = bytes;
  rx.rssi = rssi;
  rx.snr = snr;
  // Quarter dB into tenths: 10 becomes 25 (2.5 dB), and -5 becomes -12, as the division cuts
  // towards zero.
  rx.snr_deci = static_cast<std::int16_t>(snr * 10 / 4);
  // Taken once, so every step of a handler judges by the same time.
  rx.now = now();
  rx.node_now = node_now(rx.now);

  const fr::Frame& f = *decoded;
  if (const auto* h = f.get<fr::Hail>()) on_hail(*h, rx);
  if (const auto* a = f.get<fr::Announce>()) on_announce(*a, rx);
  if (const auto* r = f.get<fr::Ready>()) on_ready(*r, rx);
  if (const auto* g = f.get<fr::Got>()) on_got(*g, rx);
  if (const auto* d = f.get<fr::End>()) on_end(*d, rx);
  if (f.get<fr::Bye>() != nullptr) on_bye(rx);
  if (const auto* r = f.get<fr::Resend>()) on_resend(*r, rx);
}

// Answers a hail if it names us and we are free. The checks go from cheap to binding: note the
// sender as heard, see whether the hail is for us, settle a crossing, turn it down if busy, agree
// on a rate, and then let the engine take it. The state and the appointment follow the engine's
// consent.
void SupeRendezvous::on_hail(const fr::Hail& h, const Rx& rx) {
  State& s = *state_;
  auto& e = s.driver().engine();
  // Any named hailer is noted as heard, even if the hail is for somebody else.
  if (h.from) s.peers().on_heard(*h.from, rx.node_now);
  if (!answers_for(h.to, rx.node_now)) return;

  if (h.from) {
    const supe::addr::PeerDirectory directory(s.peers(), s.sources());
    // The hailer's tag may lead to a node known under another one; that node counts as heard too,
    // and its misses start over.
    if (const auto node = s.book().relay_hop(*h.from, rx.node_now, directory)) {
      supe::peers::PeerRow& r = s.peers().on_heard(*node, rx.node_now);
      r.misses = 0;
    }
  }

  // The partner is compared both as stored and as looked up, since the peer may name itself by a
  // different tag than the one we hailed.
  if (e.phase().is(Phase::Kind::Hailing) && h.from &&
      (e.partner() == *h.from || s.lookup_tag(e.partner()) == *h.from)) {
    // Both hailed at once: the one hailed answers, so ours gives way.
    e.on_hail_crossed();
    // The schedule came from our own hail, which no longer stands. This has to happen before the
    // Quiet test below, which judges the phase that on_hail_crossed() left.
    s.forget_meeting_schedule();
    orvane_log::info("supe: our hail crossed one from {} — answering theirs", hex(*h.from));
  }

  if (!e.enabled() || !e.phase().is(Phase::Kind::Quiet)) {
    if (h.from) {
      e.on_hail_unanswerable(*h.from, rx.now);
      orvane_log::info("supe: hailed at {} by {},                          busy — owing it a hail-back",
                       hex(h.to), hex(*h.from));
    } else {
      orvane_log::info(
          "supe: hailed at {} by an anonymous peer, busy —                          nothing owed, it cannot "
          "be hailed back",
          hex(h.to));
    }
    return;
  }

  if (s.hash() == nullptr) return;  // no hail id without the host's hash
  // The hail's id comes from a hash over its whole frame. Both sides have the same bytes, so later
  // frames can name this hail without carrying it.
  const supe::Digest digest = s.hash()(rx.bytes);
  const supe::peers::PeerRow* row = h.from ? s.peers().known(*h.from, rx.node_now) : nullptr;
  // Without a known row, as with an anonymous hailer, the answer stays at step 0, the calling
  // rate.
  const std::uint8_t step =
      row ? supe::hook::agree_rate_step(s.plan(), s.family(), row->family, home_settings(), rx.snr_deci,
                                        row->top, h.step, iface_->antenna_gain())
          : 0;
  orvane_log::info("supe: hailed at {}, answering at rate step {}", hex(h.to), step);

  std::optional<supe::schedule::Schedule> sched;
  if (s.plan() <= supe::plan::kEu863Index) {
    const auto derived = meeting_schedule_of(s, rx.bytes, home_settings().spreading_factor);
    // An empty schedule, or one while the option is off, leaves sched unset. The hail can still be
    // taken, but no appointment is made.
    if (s.schedule_option() && derived.count() > 0) {
      sched = derived;
      s.keep_meeting_schedule(derived);
      orvane_log::info("supe: meeting at t+{} ms, chan {}, sync {:#04x}", derived[0].offset_ms,
                       derived[0].channel, derived[0].word);
    }
  }

  const Tag hailer = h.from.value_or(supe::kAnonymous);
  // An anonymous hailer has no tag to address, so it is reachable just as the partner of this
  // meeting.
  const Target target = h.from ? Target{Target::Direct, hailer} : Target{Target::ViaPartner, hailer};
  const HailRecord hail{rssi_dbm(rx.rssi), rx.snr, supe::tag_of(digest), step, h.frames};
  // Tells the engine whether we have packets of our own for the hailer. An anonymous one counts as
  // none without asking the slots.
  const bool holding = h.from && s.slot().held_for(target, hailer) > 0;
  const bool taken =
      holding ? e.on_hailed_holding(hail, rx.now, hailer) : e.on_hailed_by(hail, rx.now, hailer);
  // If the engine declines, neither the hail nor an appointment is recorded.
  if (!taken) return;
  s.take_hail(target, hail);
  if (sched) {
    // The slots count from when the hail was heard: a drain inside a long
    // wait of ours reads it later than the tick's time says.
    const std::uint32_t heard_at = iface_->clock_now();
    supe::driver::Appointment a;
    if (const auto at = supe::schedule::SlotAt::of(*sched, heard_at)) {
      a.slot = supe::driver::Appointment::Slot{at->at, at->channel, at->word};
    }
    a.answering = 1;
    a.hail = hail;
    a.target = target;
    // The first slot of the schedule: heard at 50,000 with an offset of 300 ms, the appointment is
    // at 50,300.
    a.at = heard_at + (*sched)[0].offset_ms;
    a.channel = (*sched)[0].channel;
    a.word = (*sched)[0].word;
    a.peer = hailer;
    a.rate = (*sched)[0].raw;
    s.appoint(a);
  }
}

// Stores what a peer announces about itself, or, if its version differs from our plan, notes it as
// having no family and gives up whatever was arranged with it.
void SupeRendezvous::on_announce(const fr::Announce& a, const Rx& rx) {
  State& s = *state_;
  auto& e = s.driver().engine();
  if (a.version == kForeignPlan || a.version != s.plan()) {
    supe::peers::Announced none;
    none.family = supe::peers::kNoFamily;
    s.peers().take_announce(a.entries, none, rx.node_now);
    // Four bytes make one entry, and both the tag below and the log line need a full first one.
    if (a.entries.size() < 4) return;
    const Tag first = supe::tag_of(a.entries);
    // A hail waiting for another try is pointless with a peer that cannot meet us. The target is
    // unbound too, so later packets are not matched with it and held.
    if (s.hail_target().tag == first && e.phase().is(Phase::Kind::Quiet) && e.hail_retry()) {
      e.drop_hail_retry();
      s.bind_hail_target(Target{Target::ViaPartner, {}});
    }
    const FollowUp& f = s.slot().followup();
    // The same for a planned follow-up, or packets for this peer would go on being held for it by
    // route().
    if (f.state != FollowUp::Gone &&
        (f.target.cls == Target::Direct ? f.target.tag == first : f.peer == first)) {
      s.slot().followup_gone();
    }
    orvane_log::info("supe: {:02x}{:02x}{:02x}{:02x} does not meet us (plan {:#x}) — plain framing",
                     a.entries[0], a.entries[1], a.entries[2], a.entries[3], a.version);
    return;
  }
  supe::peers::Announced figures;
  figures.family = a.family;
  figures.top = a.top;
  figures.power = a.power;
  figures.power_again = a.power_again;
  figures.snr_deci = rx.snr_deci;
  s.peers().take_announce(a.entries, figures, rx.node_now);
  // Every full entry shares the one set of figures. Leftover bytes are passed over: 10 bytes give
  // entries at 0 and 4.
  for (std::size_t at = 0; at + 4 <= a.entries.size(); at += 4) {
    orvane_log::info("supe: peer {} fam={} top={} snr={}dB{}", hex(a.entries.subspan(at, 3)), a.family, a.top,
                     rx.snr_deci / 10, a.family > 4 ? " (family unknown, not stored)" : "");
  }
}

// A READY means one of two things, depending on the phase: the answer to our hail, or the
// confirmation of our GOT. Either way it must carry the matching hail id, and it opens our burst
// at the agreed step. In other phases it does nothing.
void SupeRendezvous::on_ready(const fr::Ready& r, const Rx& rx) {
  State& s = *state_;
  auto& e = s.driver().engine();
  const Settings& radio = iface_->radio().settings();
  if (e.phase().is(Phase::Kind::Hailing)) {
    if (!e.our_hail() || e.our_hail()->id != r.hail_id) {
      orvane_log::info("supe: a READY naming another hail, ignored");
      return;
    }
    const std::uint8_t held = s.held_now();
    orvane_log::info("supe: answered — rate step {}, at most {} frames                      (we hold {})",
                     r.step, r.frames, held);
    // No usable step falls back to 0, which means staying at the calling rate.
    const std::uint8_t agreed = supe::driver::step_on_ready(s, hail_context(rx.node_now), r.step).value_or(0);
    s.peers().on_answered(s.lookup_tag(e.partner()), rx.node_now);
    e.on_answered(rx.now);
    s.heard_peer(rssi_dbm(rx.rssi), rx.snr);
    // The burst is emptied before the new one opens; frames left from an earlier meeting would be
    // counted and flown in this one.
    s.burst().clear();
    const auto step = partner_step(agreed, rx.node_now);
    const std::uint8_t fits = step ? s.burst_fit(radio, *step) : 0;
    // The burst is bounded both by what fits at the agreed step and by what the peer accepts, the
    // latter capped at kMaxBurst.
    if (!e.open_burst(fits, std::min(r.frames, supe::meeting::kMaxBurst), agreed)) {
      orvane_log::info("supe: nothing left to send — the meeting closes empty");
    } else if (agreed > 0) {
      orvane_log::info("supe: rate step {} agreed — SF{} BW{} for the burst", agreed, step->sf,
                       step->bandwidth);
      e.retune_to(*step);
    } else {
      orvane_log::info("supe: staying at the calling rate — step 0 agreed");
    }
    return;
  }
  if (e.phase().is(Phase::Kind::AwaitingConfirm)) {
    if (!e.hail_id() || *e.hail_id() != r.hail_id) {
      orvane_log::info("supe: a READY naming another hail, ignored");
      return;
    }
    s.burst().clear();
    const std::uint8_t held = s.held_now();
    const auto step = partner_step(r.step, rx.node_now);
    const std::uint8_t fits = step ? s.burst_fit(radio, *step) : 0;
    const bool opened = e.on_got_confirmed(r.step, r.frames, fits, rx.now);
    // The meeting that the follow-up was planned for is now this one, so the plan is dropped
    // whether or not the burst opened.
    s.slot().followup_gone();
    // The hailer retuned to the step its READY confirms when it sent it; our
    // burst must fly at that step too.
    if (opened && r.step > 0 && step) e.retune_to(*step);
    if (opened) {
      orvane_log::info("supe: our GOT confirmed — rate step {}, at most {} frames (we hold {})", r.step,
                       r.frames, held);
    } else {
      orvane_log::info(
          "supe: our GOT confirmed at rate step {}, above our proposal or with nothing left to send — the "
          "meeting "
          "closes",
          r.step);
    }
  }
}

// A GOT can answer our END, open a planned follow-up, or answer our hail. The phase tells these
// apart, and the latter two must also match the hail id. One that fits none of them is just
// logged.
void SupeRendezvous::on_got(const fr::Got& g, const Rx& rx) {
  State& s = *state_;
  auto& e = s.driver().engine();
  const FollowUp& f = s.slot().followup();

  if (e.phase().is(Phase::Kind::Sending) && !e.sender().idle() && e.sender().step.is(Step::Kind::SendEnd)) {
    // A missing half of a split packet brings both halves back.
    const std::uint16_t pairs = split_pairs();
    // The engine may decline the GOT; then the burst and the follow-up stay as they are.
    const auto resend = e.on_answering_got(g.mask, pairs);
    if (!resend) return;
    // The meeting goes on here with the roles reversed, so the follow-up planned from our END must
    // not start as well.
    s.slot().followup_gone();
    s.heard_peer(rssi_dbm(rx.rssi), rx.snr);
    s.start_repairs(supe::meeting::repair_list(g.mask, s.burst().count(), pairs));
    orvane_log::info("supe: GOT — the meeting turns around, {} frame(s) coming, {} of ours to resend",
                     g.own_frames, *resend);
    return;
  }

  if (e.phase().is(Phase::Kind::Quiet) && f.state != FollowUp::Gone && f.hail_id == g.hail_id) {
    const supe::peers::PeerRow* row = s.peers().known(f.peer, rx.node_now);
    const std::uint8_t step =
        row ? supe::hook::agree_rate_step(s.plan(), s.family(), row->family, home_settings(), rx.snr_deci,
                                          row->top, g.step, iface_->antenna_gain())
            : 0;
    const HailRecord hail{rssi_dbm(rx.rssi), rx.snr, g.hail_id, step, g.own_frames};
    if (!e.on_followup_got(hail, rx.now, f.peer)) return;
    // f refers into the slot, so its target has to be used before followup_gone() clears it.
    s.take_hail(f.target, hail);
    s.slot().followup_gone();
    s.end_slot_listen();
    orvane_log::info(
        "supe: a GOT at the follow-up — {} frame(s) coming; confirming rate step {} of {} proposed",
        g.own_frames, step, g.step);
    return;
  }

  if (e.phase().is(Phase::Kind::Hailing) && e.our_hail() && e.our_hail()->id == g.hail_id) {
    const std::uint8_t agreed = supe::driver::step_on_ready(s, hail_context(rx.node_now), g.step).value_or(0);
    // Noted before the engine decides: the peer has answered our hail even if the meeting then
    // does not open.
    s.peers().on_answered(s.lookup_tag(e.partner()), rx.node_now);
    const HailRecord hail{rssi_dbm(rx.rssi), rx.snr, g.hail_id, agreed, g.own_frames};
    if (!e.on_opened_with_got(hail, rx.now)) return;
    s.heard_peer(hail.rssi, hail.snr);
    orvane_log::info("supe: answered with a GOT — {} frame(s) coming; confirming rate step {} of {} proposed",
                     g.own_frames, agreed, g.step);
    return;
  }

  if (e.phase().is(Phase::Kind::Sending)) {
    orvane_log::info("supe: a GOT answering no END of ours, ignored");
  } else {
    orvane_log::info("supe: a GOT naming another hail, ignored");
  }
}

// Closes the peer's burst. The outcome is a request for missing frames, a GOT if we have packets
// to send back, or a BYE with a follow-up planned. An END read late while we hold packets gets a
// separate path, because our burst no longer fits this meeting.
void SupeRendezvous::on_end(const fr::End& d, const Rx& rx) {
  State& s = *state_;
  auto& e = s.driver().engine();
  // A follow-up keeps the meeting's rate, as the sender's END record does.
  const Settings& here = iface_->radio().settings();
  const std::uint8_t held = s.held_now();
  const auto gap = iface_->drain_gap_ms();
  if (gap && *gap >= kLateEndMs && held > 0) {
    // Read too late for our burst in this meeting: what we hold goes in one
    // of its own. Frames of theirs still missing are asked for first, so
    // our BYE never tells the peer it has delivered what it has not.
    std::optional<Step> next;
    // False tells the engine we have nothing to send in this meeting, although we do hold packets,
    // so it does not choose a turnaround.
    if (e.receiver()) next = e.on_end_received(d.ids, false, rx.now);
    // Marked as ours, so we speak first in the follow-up, unlike the ordinary case at the end of
    // this function.
    seed_followup(rx.bytes, iface_->clock_now(), here.bandwidth, here.spreading_factor, true,
                  rssi_dbm(rx.rssi), rx.snr);
    if (next && e.receiver() && e.receiver()->missing_count > 0) {
      orvane_log::info("supe: END over {} frames, {} missing → {}", e.receiver()->count,
                       e.receiver()->missing_count, *next);
      // The step the engine chose stands, and the missing frames are asked for; the follow-up
      // planned above remains.
      return;
    }
    orvane_log::info(
        "supe: END read {} ms after it ended: BYE, and what we hold goes in a meeting of its own", *gap);
    e.answer_bye();
    return;
  }
  if (!e.receiver()) {
    orvane_log::info("supe: END for a burst we were not receiving, ignored");
    return;
  }
  // Here the engine learns whether we hold anything, which lets it answer with a GOT and turn the
  // meeting around.
  const auto next = e.on_end_received(d.ids, held > 0, rx.now);
  if (!next || !e.receiver()) return;
  orvane_log::info("supe: END over {} frames, {} missing → {}", e.receiver()->count,
                   e.receiver()->missing_count, *next);
  // The sender keeps the same follow-up from its END once we answer it, and
  // speaks at its first slot when more waits for us: we listen there, or it
  // would speak to nobody. A turnaround goes on in this meeting instead.
  if (!next->is(Step::Kind::SendGot)) {
    seed_followup(rx.bytes, iface_->clock_now(), here.bandwidth, here.spreading_factor, false,
                  rssi_dbm(rx.rssi), rx.snr);
  }
}

void SupeRendezvous::on_bye(const Rx&) {
  auto& e = state_->driver().engine();
  // A BYE that answers nothing of ours is some other meeting's.
  if (!e.awaits_answer()) return;
  // Planned before on_bye_received(), because seed_followup() reads the partner and the rate step
  // from the engine. After a repair round on_resend() has already done this, so just the step that
  // awaits the first answer counts.
  if (e.sender().step.is(Step::Kind::SendEnd)) seed_from_end_record();
  // A receiver still missing frames after the repairs never says BYE.
  (void)e.on_bye_received();
  orvane_log::info("supe: BYE — the peer has everything");
}

// The first RESEND after our END starts the repair round. A later one is taken as the peer's final
// word on what is lost, and if the engine does not accept it as that either, it is ignored.
void SupeRendezvous::on_resend(const fr::Resend& r, const Rx& rx) {
  State& s = *state_;
  auto& e = s.driver().engine();
  const auto list = supe::meeting::repair_list(r.mask, s.burst().count(), split_pairs());
  if (!e.on_resend(list.count)) {
    // After our repair round it names what still never arrived.
    const std::uint8_t lost = missing_in(r.mask, s.burst().count());
    if (e.on_verdict(lost)) {
      s.count_lost_ours(lost);
      orvane_log::warn("supe: RESEND after our repairs — {} frame(s) of ours never arrived", lost);
      return;
    }
    orvane_log::info("supe: a second RESEND, ignored");
    return;
  }
  s.start_repairs(list);
  // The repairs fly after the pause, as after any frame that turns a meeting.
  e.arm_listen(rx.now + supe::engine::Engine::kAnswerPauseMs);
  // The follow-up still counts from our END, not from the repairs, so it is planned now from that
  // record.
  seed_from_end_record();
  orvane_log::info("supe: RESEND — flying the repair round, {} frame(s)", list.count);
}

// Counts a data frame towards the burst we are receiving; without a receiver it means nothing to
// the meeting.
void SupeRendezvous::on_plain_frame(std::span<const std::uint8_t> frame) {
  auto& e = state_->driver().engine();
  if (!e.receiver() || frame.empty()) return;
  using Half = supe::meeting::Receiver::Half;
  // Only split frames have halves, and the length tells them apart, since a first half fills its
  // frame completely. A full-length frame without the split bit is a whole packet.
  const Half half = (frame[0] & kSplitBit) == 0  ? Half::Whole
                    : frame.size() == kFullFrame ? Half::FirstHalf
                                                 : Half::SecondHalf;
  // The checksum covers the entire frame, header byte included.
  e.on_burst_frame(fr::crc8(frame), half);
}

void SupeRendezvous::learn_received(std::span<const std::uint8_t> packet, std::int16_t, std::int16_t) {
  State& s = *state_;
  const auto& e = s.driver().engine();
  if (s.hash() == nullptr) return;
  const std::uint64_t node = node_now(now());
  std::optional<Tag> from;
  // A packet is credited to the partner just while we receive in a live meeting. Outside one there
  // is no telling who sent it, so the book learns without a sender.
  if (e.receiver() && !e.phase().is(Phase::Kind::Quiet)) from = s.lookup_tag(e.partner());
  s.book().learn_received(packet, from, node, s.hash());
  supe::addr::learn_announce(packet, s.sources(), s.hash());
}

}  // namespace orvane_lora_radio::iface::supe_hook
