// The rendezvous state on the interface: budgets and caps the node reads,
// the transmit path's binding, bursts and held packets, and the hook's
// radio operations other than sending.

#include "orvane_lora_radio/supe_hook.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "internal.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_supe/ladder.hpp"
#include "orvane_supe/plan.hpp"
#include "orvane_supe/syncwords.hpp"

namespace orvane_lora_radio::iface::supe_hook {

namespace pk = orvane_packet;
namespace supe = orvane_supe;
using orvane_node::FrameKind;
using supe::driver::Settings;
using supe::engine::Phase;
using supe::hook::FollowUp;
using supe::hook::Target;
using supe::meeting::Step;

namespace {

// Fixed part of the wait in answer_window_ms. The airtime of a kAnswerProbeLen-byte frame at the
// radio's present settings is added to it, so the window stretches at slower rates while this
// share stays the same.
constexpr std::uint32_t kAnswerBaseMs = 535;
constexpr std::size_t kAnswerProbeLen = 9;

}  // namespace

// Puts back just the sync word and the channel note, together, so the state's idea of the channel
// matches the register. Frequency, bandwidth and spreading factor are left to the caller: tune()
// configures the home settings right after it.
void SupeRendezvous::calling_word_again() {
  iface_->write_sync_word(state_->driver().calling_word());
  state_->tuned_to_channel(0);
}

std::unique_ptr<Rendezvous> make_rendezvous(std::uint32_t announce_interval_ms, supe::HashFn hash) {
  return std::make_unique<SupeRendezvous>(announce_interval_ms, hash);
}

SupeRendezvous::SupeRendezvous(std::uint32_t announce_interval_ms, supe::HashFn hash)
    : state_(std::make_unique<State>()) {
  State::prepare(*state_, announce_interval_ms, hash);
}

// Prefers the time of the running tick and falls back on the clock when there is none. Each call
// also hands the time to the state, so the caller and the state work from the same value. Code
// that needs the real moment inside a long tick reads clock_now() itself, as on_hail and on_end
// do.
std::uint32_t SupeRendezvous::now() {
  const auto tick = iface_->tick_now();
  const std::uint32_t t = tick ? *tick : iface_->clock_now();
  state_->set_clock(t);
  return t;
}

// Widens the wrapping 32-bit millisecond clock into a 64-bit count that does not go backwards. The
// first call starts the count at the given time; later calls add the forward distance since the
// last one, and a time at or before the last leaves the count as it was.
std::uint64_t SupeRendezvous::node_now(std::uint32_t now) {
  if (!node_started_) {
    node_started_ = true;
    node_ms_ = now;
    node_last_ = now;
    return node_ms_;
  }
  // The unsigned difference survives the wrap: from 0xFFFFFFF0 to 0x10 it is 32, and the count
  // grows by 32 ms. Read as signed, a step backwards comes out negative and is skipped, so two
  // calls must lie less than 2^31 ms (about 24.8 days) apart.
  const auto d = static_cast<std::int32_t>(now - node_last_);
  if (d > 0) {
    node_ms_ += static_cast<std::uint64_t>(d);
    node_last_ = now;
  }
  return node_ms_;
}

std::uint32_t SupeRendezvous::home_bandwidth() {
  const auto& home = state_->meeting_return();
  return home ? home->bandwidth : iface_->radio().settings().bandwidth;
}

// During a meeting the radio's live settings are the meeting's, so the saved copy stands for home.
// The result is a reference into that copy or into the radio: take a copy before retuning if the
// old values are still needed afterwards.
const Settings& SupeRendezvous::home_settings() const {
  const auto& home = state_->meeting_return();
  return home ? *home : iface_->radio().settings();
}

std::optional<orvane_node::OwnAirtime> SupeRendezvous::take_own_airtime() {
  const auto r = state_->take_own_airtime();
  if (!r) return std::nullopt;
  return orvane_node::OwnAirtime{r->frequency, r->ms};
}

void SupeRendezvous::set_airtime_left(std::span<const std::uint32_t> left_ms) {
  state_->take_airtime_left(left_ms);
}

// The spent time is seeded against the home settings, even if a meeting has the radio tuned
// elsewhere at that moment.
void SupeRendezvous::seed_airtime_spent(std::span<const std::uint32_t> spent_ms) {
  state_->seed_hour_ledgers(home_settings(), now(), spent_ms);
}

std::optional<orvane_node::PoliteCaps> SupeRendezvous::polite_caps(std::uint32_t bandwidth_hz,
                                                                   std::int8_t antenna_gain) {
  // There are no caps for an index without a plan, for a plan whose listen_dbm is zero, or for
  // zero bandwidth, which would have no logarithm.
  const supe::plan::Plan* p = supe::plan::by_index(state_->plan());
  if (p == nullptr || p->listen_dbm == 0 || bandwidth_hz == 0) return std::nullopt;
  constexpr std::int32_t lo = std::numeric_limits<std::int16_t>::min();
  constexpr std::int32_t hi = std::numeric_limits<std::int16_t>::max();
  // The bandwidth term is counted from 510: where log10_deci_x10 gives 510 and listen_dbm is -80,
  // the threshold is 510 - 800 - 510 = -800. Clamping here and again after the antenna gain keeps
  // the later cast to 16 bits in range.
  std::int32_t t = std::clamp<std::int32_t>(
      supe::ladder::log10_deci_x10(bandwidth_hz) + 10 * std::int32_t{p->listen_dbm} - 510, lo, hi);
  t = std::clamp<std::int32_t>(t - antenna_gain, lo, hi);
  const std::uint64_t w = p->window_ms;
  // The duty share is compared by cross-multiplying in 64 bits, which avoids rounding: the budget
  // may be at most 100,000 ms per 3,600,000 ms of window. With a window of 3,600,000 a budget of
  // 100,000 passes and 100,001 fails. A plan that fails still gets its caps, with the last field
  // false.
  const bool polite = w != 0 && std::uint64_t{p->budget_ms} * 3'600'000 <= w * 100'000 &&
                      p->longest_tx_ms >= 1 && p->longest_tx_ms <= 1000 && p->longest_sequence_ms >= 1 &&
                      p->longest_sequence_ms <= 4000 && p->quiet_gap_ms >= 100;
  return orvane_node::PoliteCaps{p->polite, static_cast<std::int16_t>(t), polite};
}

bool SupeRendezvous::sensing_blocked() {
  const State& s = *state_;
  const auto& e = s.driver().engine();
  // An appointment or a phase other than Quiet counts just while the engine is enabled. Saved home
  // settings or a busy state block sensing even with the engine off, since the radio may then not
  // be on its home channel.
  return (e.enabled() && (!e.phase().is(Phase::Kind::Quiet) || s.appointment().has_value())) ||
         s.meeting_return() || s.busy();
}

bool SupeRendezvous::appointment_reached(std::uint32_t airtime_ms) {
  const auto& a = state_->appointment();
  if (!a) return false;
  // Asked for the end of the airtime, not its start: at 10,000 ms, a 400 ms packet against an
  // appointment at 10,300 counts as reached, because it would still be in the air then.
  return supe::has_come(now() + airtime_ms, a->when());
}

// Decides where an outgoing packet goes. An empty route means plain framing now; Burst means its
// frames were stored in the running burst; Held means a copy waits in a slot; Wait asks the node
// to keep it. The order counts: a running burst is tried first, then whether a meeting could carry
// the packet, then a hail, then holding. It acts as well as answers, since it may fill the burst,
// start a hail or take a slot.
TxRoute SupeRendezvous::route(FrameKind kind, std::span<const std::uint8_t> packet, std::uint8_t header) {
  State& s = *state_;
  auto& e = s.driver().engine();
  const std::uint32_t now = this->now();
  const std::uint64_t node = node_now(now);

  // Binding: only unicast node packets can wait for a meeting, and the
  // address book needs the host's hash.
  const auto h = pk::Header::decode(packet);
  if (s.hash() == nullptr || !h.ok() || h->packet_type == pk::kPacketAnnounce || h->high_flag != 0 ||
      h->destination_type == pk::kDestGroup || h->destination_type == pk::kDestPlain) {
    return {};
  }
  const supe::addr::PeerDirectory directory(s.peers(), s.sources());
  const supe::addr::Hop hop = s.book().relay_hop(packet, node, directory, s.hash());
  if (hop.kind == supe::addr::Hop::Kind::NotBound) return {};
  const Tag& t = hop.tag;
  // Whatever is bound but is not a peer itself goes through the partner. Such a target can join a
  // burst or be held, but it does not start a hail below.
  const Target target{hop.kind == supe::addr::Hop::Kind::Peer ? Target::Direct : Target::ViaPartner, t};

  // Burst: the meeting with this peer is sending and has room.
  const std::uint8_t frames = packet.size() > kFramePayload ? 2 : 1;
  // Airtime of all the frames the packet needs, each with one header byte on top of its payload. A
  // packet of kFramePayload + 10 bytes counts as one frame of kFramePayload + 1 and one of 11. The
  // sum saturates instead of wrapping, so an absurd length cannot look short.
  std::uint32_t flies = 0;
  for (std::uint8_t k = 0; k < frames; ++k)
    flies = orvane_core::sat_add(
        flies, iface_->radio().flight_ms(
                   std::min(kFramePayload, packet.size() - std::size_t{k} * kFramePayload) + 1));
  const auto& sender = e.sender();
  if (e.phase().is(Phase::Kind::Sending) && !sender.idle()) {
    const Target& ht = s.hail_target();
    // A direct target must match the hail target by class and tag; one that goes through the
    // partner is matched against the partner of the meeting.
    const bool its_peer =
        target.cls == Target::Direct ? ht.cls == Target::Direct && ht.tag == t : e.partner() == t;
    const bool open = sender.step.is(Step::Kind::SendBurst) || sender.step.is(Step::Kind::Closed);
    // A packet joins whole or not at all. With room for 4 and 3 frames stored, a split packet
    // would make 5, so it falls through to the hold rules below.
    const std::uint8_t room = std::min<std::uint8_t>(supe::driver::kBurstSlots, sender.frames);
    if (its_peer && e.burst_may_fly(now) && open && s.burst().count() + frames <= room) {
      // The appointment is checked before anything is stored: a packet that
      // waits must not leave frames in the burst that never flew.
      if (appointment_reached(iface_->airtime_estimate_ms(packet.size())))
        return {TxRoute::Kind::Wait, s.burst().count()};
      // So is the duty of the slice the burst flies in: a frame it cannot
      // take waits for plain sending at home.
      if (!s.airtime_allowed(iface_->radio().settings(), now, flies))
        return {TxRoute::Kind::Wait, s.burst().count()};
      // Both halves are pushed with the same header byte, one right after the other. split_pairs()
      // recognises a split packet by exactly that, so nothing may come between them.
      for (std::uint8_t k = 0; k < frames; ++k) {
        const std::size_t at = std::size_t{k} * kFramePayload;
        const std::size_t n = std::min(kFramePayload, packet.size() - at);
        (void)s.burst().push(header, packet.subspan(at, n));
      }
      // The engine hears the new total once, after the last frame is in, so it does not see half a
      // packet.
      e.on_burst_frames(s.burst().count());
      return {TxRoute::Kind::Burst, s.burst().count()};
    }
  }

  // A meeting that could carry none of it is not worth a hail or a wait:
  // the packet goes plainly now.
  if (!s.releasing() && !s.burst_could_fly(home_settings(), now, flies)) return {};

  // A follow-up slot planned with this peer is where the packet goes next.
  const FollowUp& f = s.slot().followup();
  // A direct follow-up is matched by its target's tag, one through a partner by the peer it was
  // planned with.
  const bool followup_peer =
      f.state != FollowUp::Gone && (f.target.cls == Target::Direct ? f.target.tag == t : f.peer == t);

  // Hail start: a directly bound packet for a known peer while nothing else
  // is under way.
  if (target.cls == Target::Direct && e.phase().is(Phase::Kind::Quiet) && !e.hail_retry()) {
    const supe::peers::PeerRow* row = s.peers().known(t, node);
    const bool appointed = s.appointment() && s.appointment()->peer == t;
    // No new hail if a follow-up or an appointment with this peer already gives the packet a
    // meeting. The phase is read again below, after the hail has started, so the very packet that
    // caused the hail can be held for it.
    if (row != nullptr && !followup_peer && !appointed && row->free_at(node)) s.start_hailing(t, target, now);
  }

  // Hold it for the meeting that is under way or being arranged with its
  // peer; a packet being released is never held again.
  const bool arranging = !e.phase().is(Phase::Kind::Quiet) || e.hail_retry().has_value();
  if (!s.releasing() && ((arranging && (t == s.hail_target().tag || t == e.partner())) || followup_peer)) {
    // The first empty slot that accepts the packet takes it; if hold() refuses, the next empty one
    // is tried. The kind is stored as a byte and cast back to FrameKind in release_held().
    for (std::size_t i = 0; i < supe::hook::SupeSlot::kHeldSlots; ++i) {
      if (!s.slot().slot(i).empty()) continue;
      if (s.slot().hold(i, packet, now, t, target, static_cast<std::uint8_t>(kind)))
        return {TxRoute::Kind::Held, 0};
    }
    // Every slot is taken: sent plainly now it would cross the meeting
    // being arranged for it, so the node keeps it for a later try.
    return {TxRoute::Kind::Wait, s.burst().count()};
  }
  return {};
}

bool SupeRendezvous::airtime_allows(std::uint32_t airtime_ms) {
  return state_->airtime_allowed(iface_->radio().settings(), now(), airtime_ms);
}

// Frequency and flight time come from the radio's live settings, so a frame has to be booked
// before the radio is retuned, or it lands on the wrong channel's account.
void SupeRendezvous::book_flown(std::size_t frame_len, bool own) {
  state_->book_airtime(iface_->radio().settings().frequency, now(), iface_->radio().flight_ms(frame_len),
                       own);
}

bool SupeRendezvous::meeting_under_way() {
  const auto& e = state_->driver().engine();
  return e.enabled() && !e.phase().is(Phase::Kind::Quiet);
}

void SupeRendezvous::learn_sent(std::span<const std::uint8_t> packet) {
  State& s = *state_;
  const std::uint32_t now = this->now();
  if (s.hash() == nullptr) return;
  const supe::addr::PeerDirectory directory(s.peers(), s.sources());
  const auto note = s.book().learn_sent(packet, node_now(now), directory, s.hash());
  if (!note.new_transport_id) return;
  // An announce entry is the first four bytes of the identity; build_announce() copies entries out
  // in fours.
  const supe::peers::Entry entry{(*note.new_transport_id)[0], (*note.new_transport_id)[1],
                                 (*note.new_transport_id)[2], (*note.new_transport_id)[3]};
  if (!s.add_announce_entry(entry)) return;
  orvane_log::info("supe: our transport identity {} joins the announcement", orvane_core::hex(entry));
}

// Takes the packet out of slot i and sends it through the normal transmit path. It comes back as
// Sent, or PutBack after a busy channel, or is dropped and counted; an empty slot changes nothing.
SupeRendezvous::Release SupeRendezvous::release_held(std::size_t i, bool into_burst) {
  State& s = *state_;
  const auto held = s.slot().release(i);
  if (!held) return Release::Empty;
  const auto packet = std::span<const std::uint8_t>(held->bytes.data(), static_cast<std::size_t>(held->len));
  // While this is set, route() neither holds the packet again nor turns it away as unfit for a
  // meeting; without it a released packet could land straight back in a slot. It must be cleared
  // before any return below.
  s.set_releasing(true);
  const auto sent = iface_->transmit(static_cast<FrameKind>(held->kind), packet);
  s.set_releasing(false);
  if (sent.ok()) {
    if (!into_burst) orvane_log::info("supe: released a queued packet — no rendezvous in time");
    return Release::Sent;
  }
  // Just a busy channel earns another try, and that needs the slot to take the packet back. Any
  // other error, or a refused put_back, ends in the drop below.
  if (sent.error().kind == orvane_node::RadioError::Kind::ChannelBusy && s.slot().put_back(i, *held))
    return Release::PutBack;
  s.count_held_dropped();
  orvane_log::warn("supe: a held packet of {} B for {} could not be sent — dropped", held->len,
                   orvane_core::hex(held->peer));
  return Release::Dropped;
}

// ---- IfaceHost ----

std::uint32_t IfaceHost::header_margin_ms(const Settings& r) {
  // Symbol time in microseconds, 2^SF / bandwidth: SF7 at 125,000 Hz gives 128,000,000 / 125,000 =
  // 1024. A zero bandwidth is raised to 1 to avoid dividing by zero.
  const std::uint64_t symbol_us =
      (std::uint64_t{1'000'000} << r.spreading_factor) / std::max<std::uint32_t>(1, r.bandwidth);
  const std::uint64_t p = orvane_lora_toa::preamble_symbols(r.bandwidth, r.spreading_factor, r.coding_rate);
  // Preamble plus 13 symbols, plus 25 ms. At 1024 us a symbol and a preamble of 8 symbols: 1024 *
  // 21 / 1000 = 21, and 46 ms in all.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(symbol_us * (p + 13) / 1000 + 25, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<supe::RateStep> IfaceHost::resolve_step(const Tag& peer, std::uint8_t step) {
  const Tag t = s_.lookup_tag(peer);
  const std::uint64_t node = rv_.node_now(view_.now);
  // Our own family stands in until a row for this peer, heard within its lifetime and with a known
  // family, replaces it.
  std::uint8_t theirs = s_.family();
  for (std::size_t k = 0; k < supe::peers::Peers::kSize; ++k) {
    const auto& r = s_.peers().slot(k);
    if (r && r->tag == t && r->family != supe::peers::kNoFamily &&
        r->heard_within(node, supe::peers::kPeerLifeMs)) {
      theirs = r->family;
      break;
    }
  }
  // A step number is resolved against the home rate, so it keeps its meaning while the radio is
  // already tuned to another step.
  const Settings& home = s_.meeting_return() ? *s_.meeting_return() : rv_.iface().radio().settings();
  return supe::hook::resolve_rate_step(s_.plan(), s_.family(), theirs, home.bandwidth, home.spreading_factor,
                                       step);
}

std::size_t IfaceHost::build_announce(std::span<std::uint8_t, supe::driver::kFrameBuf> out) {
  if (s_.announce_count() == 0) return 0;
  const Settings& r = rv_.iface().radio().settings();
  const std::uint8_t plan = s_.plan();
  const std::uint8_t family = s_.family();
  std::uint8_t top = 0;
  if (plan <= supe::plan::kEu863Index && family < 5 && r.bandwidth != 0 && r.spreading_factor >= 5 &&
      r.spreading_factor <= 12) {
    // On this plan the ladder may climb to at least 500 kHz, so a home bandwidth of 125 kHz gives
    // 500; on the others it stays at the home bandwidth.
    const std::uint32_t widest =
        plan == supe::plan::kEu863Index ? std::max(r.bandwidth, 500'000u) : r.bandwidth;
    const auto l =
        supe::ladder::Ladder::build_versioned(plan, family, family, r.spreading_factor, r.bandwidth, widest);
    // The highest step index, one less than the count: six rungs give 5. It stays 0 if the plan,
    // family or settings fall outside the ranges checked above.
    if (l.count() > 0) top = static_cast<std::uint8_t>(l.count() - 1);
  }
  // Entries beyond the frame's maximum are left out. Three entries make 12 bytes.
  const std::size_t n = std::min<std::size_t>(s_.announce_count(), supe::frame::kMaxAnnounceEntries);
  std::array<std::uint8_t, 4 * supe::frame::kMaxAnnounceEntries> entries{};
  for (std::size_t i = 0; i < n; ++i)
    std::copy_n(s_.announce_entries()[i].begin(), 4, entries.begin() + 4 * i);
  supe::frame::Announce a;
  a.version = s_.announce_version();
  a.family = family;
  a.top = top;
  a.power = s_.home_power();
  a.power_again = s_.home_power();
  // A view of the local array, so the frame has to be encoded before this function returns.
  a.entries = std::span<const std::uint8_t>(entries.data(), 4 * n);
  const auto len = supe::frame::Frame{a}.encode(out);
  return len.ok() ? *len : 0;
}

std::uint32_t IfaceHost::answer_window_ms() {
  const Settings& r = rv_.iface().radio().settings();
  const std::uint32_t w = orvane_lora_toa::frame_ms(
      kAnswerProbeLen, r.spreading_factor, r.bandwidth, r.coding_rate,
      orvane_lora_toa::preamble_symbols(r.bandwidth, r.spreading_factor, r.coding_rate), false,
      orvane_lora_toa::ldro_for(r.spreading_factor, r.bandwidth));
  // Airtime of the probe frame plus the base, and with an appointment also the time until it: 60 +
  // 535 + 2000 = 2595 ms for one 2000 ms ahead.
  std::uint32_t ms = w + kAnswerBaseMs;
  if (s_.appointment()) ms += s_.appointment()->when() - view_.now;
  return ms;
}

void IfaceHost::on_peer_answered(const Tag& peer) {
  s_.peers().on_answered(s_.lookup_tag(peer), rv_.node_now(view_.now));
}

// Channel 0 without a step means home if a meeting had changed the tuning, and otherwise just a
// change of word. Anything else builds new settings in c, checks them against the plan and then
// changes either the sending rate alone or the whole radio. False means the tuning was refused or
// the receiver did not restart.
bool IfaceHost::tune(std::uint8_t channel, std::uint8_t word, const std::optional<supe::RateStep>& step) {
  const auto& radio = rv_.iface().radio();
  const std::uint8_t calling = s_.driver().calling_word();

  if (channel == 0 && !step && s_.meeting_return()) {
    // Home: the calling settings and the calling word, whatever the meeting
    // left behind. The record goes with it, so no later change of the
    // settings is undone by a stale copy.
    const Settings home = *s_.leave_meeting_tuning();
    // The receiver is restarted last, so it listens with the word, the settings and the sending
    // side all back in place.
    rv_.calling_word_again();
    rv_.iface().configure_radio(home);
    rv_.iface().send_as_settings();
    return rv_.iface().restart_rx();
  }

  // A copy, because configure_radio() below changes the radio's settings while this is still
  // compared and kept as the way back.
  const Settings now_set = radio.settings();
  const Settings& home = s_.meeting_return() ? *s_.meeting_return() : now_set;
  Settings c = now_set;
  std::uint32_t channel_bw = 0;
  if (channel != 0) {
    // Channels count from 1 into the table, as 0 means the home channel; other plans have none to
    // offer.
    if (s_.plan() != supe::plan::kEu863Index || channel > supe::plan::kChannelsPerPlan) return false;
    const auto& ch = supe::plan::EU863_CHANS[channel - 1];
    channel_bw = ch.bandwidth;
    c.frequency = ch.frequency;
    c.bandwidth = std::min(ch.bandwidth, home.bandwidth);
    // An earlier step may have left another spreading factor on the radio, so the channel starts
    // from the home one; a step below overrides it.
    if (s_.meeting_return()) c.spreading_factor = s_.meeting_return()->spreading_factor;
  }

  std::uint8_t register_word = word;
  std::optional<std::uint16_t> preamble;
  if (step) {
    // The preamble length follows the home rate, not the step's.
    preamble = orvane_lora_toa::preamble_symbols(home.bandwidth, home.spreading_factor, home.coding_rate);
    if (channel == 0 && s_.meeting_tx_rate()) {
      const auto words = supe::syncwords::WordList::build(step->sf, calling);
      // The meeting's rate value picks the word by remainder: 10 with 4 words takes index 2. An
      // empty list falls back to the calling word.
      register_word =
          words.empty() ? calling : words[static_cast<std::uint8_t>(*s_.meeting_tx_rate() % words.count())];
    }
    c.spreading_factor = step->sf;
    c.bandwidth = channel == 0 ? step->bandwidth : std::min(channel_bw, step->bandwidth);
  }

  // The plan is asked before the chip is touched: a refused tuning changes
  // nothing.
  if ((step || channel != 0) &&
      !supe::hook::within_the_plan(c, s_.plan(), rv_.iface().antenna_gain(), channel != 0)) {
    return false;
  }

  // Away from home the register may hold an earlier meeting's word: it is
  // written whenever it matters, so it never lags behind the tuning.
  const bool word_away = register_word != calling;
  if (word_away || s_.meeting_return()) rv_.iface().write_sync_word(register_word);
  // A new rate step in place stays on the channel it was taken on: its
  // frames are that channel's to book.
  if (channel != 0 || c.frequency == home.frequency) s_.tuned_to_channel(channel);
  // The settings are unchanged here and just the word may differ. If it does, they are still kept,
  // because a kept record is what makes the next call for home write the calling word back.
  if (!step && channel == 0) {
    rv_.iface().send_as_settings();
    if (word_away) s_.keep_calling_settings(now_set);
    return true;
  }
  if (step) rv_.iface().send_preamble(*preamble);
  // Whatever leaves the calling settings is undone when the meeting ends.
  s_.keep_calling_settings(now_set);

  // If nothing but the spreading factor changes and the chip can hear the new one as it is, just
  // the sending side is switched. The receiver is neither reconfigured nor restarted, so it does
  // not miss a frame meanwhile.
  if (word == calling && c.frequency == now_set.frequency && c.bandwidth == now_set.bandwidth &&
      c.coding_rate == now_set.coding_rate && c.tx_power == now_set.tx_power &&
      c.spreading_factor != now_set.spreading_factor && c.spreading_factor >= 5 && c.spreading_factor <= 12 &&
      radio.hears_sf(c.spreading_factor)) {
    rv_.iface().send_at_sf(c.spreading_factor);
    orvane_log::info("supe: SF{} in place — sent at, heard as it is; the receiver stays at SF{}",
                     c.spreading_factor, now_set.spreading_factor);
    return true;
  }
  // A chip that did not take the meeting's settings has not tuned.
  rv_.iface().configure_radio(c);
  return rv_.iface().restart_rx();
}

std::uint32_t IfaceHost::burst_ms(std::uint8_t n) {
  // Without this, n - 1 below would wrap. Three full frames of 400 ms take 3 * 400 + 2 * 2 = 1204
  // ms, with 2 ms between neighbours.
  if (n == 0) return 0;
  const Settings& r = rv_.iface().radio().settings();
  const std::uint64_t t =
      orvane_lora_toa::tarvik_frame_ms(kFullFrame, r.spreading_factor, r.bandwidth, r.coding_rate);
  const std::uint64_t ms = std::uint64_t{n} * t + 2 * (std::uint64_t{n} - 1);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

std::size_t IfaceHost::build_got(const supe::driver::HailRecord& hail,
                                 std::optional<std::span<const std::uint8_t>> mask,
                                 std::span<std::uint8_t, supe::driver::kFrameBuf> out) {
  std::uint8_t a = view_.held;
  // With a mask, the offer is also limited to the frames that fit.
  if (mask) a = std::min(view_.held, view_.fits);
  const std::uint8_t n = s_.whole_offer(std::min<std::uint8_t>(a, supe::meeting::kMaxBurst));
  if (n == 0) return 0;
  // Burst time in units of 5 ms, rounded up: 1204 ms gives 241. The field is one byte, so a burst
  // above 1275 ms yields no frame, reported as length 0.
  const std::uint32_t units = (burst_ms(n) + 4) / 5;
  if (units > 255) return 0;
  supe::frame::Got g;
  g.hail_id = hail.id;
  g.power = s_.home_power();
  g.step = hail.step;
  g.frames = hail.frames;
  g.rssi = hail.rssi;
  g.snr = hail.snr;
  g.own_frames = n;
  g.units = static_cast<std::uint8_t>(units);
  if (mask) g.mask = *mask;
  const auto len = supe::frame::Frame{g}.encode(out);
  return len.ok() ? *len : 0;
}

}  // namespace orvane_lora_radio::iface::supe_hook
