// The send gate of rendezvous control frames: the plan's limits and the
// regulator's duty as the state checks them, listen-before-talk with polite
// pacing, and what a frame that went out is charged to.

#include <algorithm>
#include <array>

#include "internal.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_radio/supe_hook.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_supe/ladder.hpp"
#include "orvane_supe/plan.hpp"
#include "orvane_sx1262/commands.hpp"

namespace orvane_lora_radio::iface::supe_hook {

namespace supe = orvane_supe;
using orvane_sx1262::Sx1262Radio;
using supe::driver::HeldBack;
using supe::driver::Settings;

namespace {

// The shortest listen, in µs, that the EU863 branch of listen_allows accepts from the plan; under
// a shorter one it holds back the frames it gets to judge.
constexpr std::uint32_t kPoliteListenUs = 160;
// 100·log10(B) − 1320 deci-dBm: −81 dBm at 125 kHz.
constexpr std::int32_t kListenOffsetDdbm = 1320;
constexpr std::uint32_t kBackoffBaseMs = 10;
// A remainder modulo 41 is 0 to 40, so a back-off lasts 10 to 50 ms.
constexpr std::uint32_t kBackoffSpreadMs = 41;
constexpr std::size_t kEndRecordMax = supe::driver::EndRecord::kMaxLen;

// The order must match the by-kind line that Tick::statistics logs. GOT and READY share the answer
// counter, and RESEND and BYE fall to the last one.
std::size_t kind_index(std::uint8_t kind) {
  switch (kind) {
    case supe::frame::kAnnounce: return 0;
    case supe::frame::kHail: return 1;
    case supe::frame::kGot:
    case supe::frame::kReady: return 2;
    case supe::frame::kEnd: return 3;
    default: return 4;
  }
}

}  // namespace

supe::schedule::Schedule meeting_schedule_of(const State& s, std::span<const std::uint8_t> hail,
                                             std::uint8_t sf) {
  return s.meeting_schedule(hail, sf);
}

// True only when the radio reports the frame sent. A refusal by the gate leaves reception
// untouched, but the call is already counted by then.
bool IfaceHost::send(std::span<const std::uint8_t> frame) {
  LoRaIface& iface = rv_.iface();
  iface.count_tx_call();
  // Booked for the time it flies: a meeting sends the calling preamble at
  // its own SF.
  const std::uint32_t t = iface.radio().flight_ms(frame.size());

  // The empty check comes first because gate_allows reads frame[0].
  if (frame.empty() || !gate_allows(frame, t)) return false;

  // Read before transmitting, so that charge can count from the start of the flight.
  const std::uint32_t start = iface.clock_now();
  const bool sent = iface.transmit_frame(frame) == Sx1262Radio::kTxSent;
  if (sent) charge(frame, t, start);
  iface.restart_rx();
  return sent;
}

// Sends at most one frame per call, at the current repair position. It checks airtime but does not
// listen first, and a false return leaves the position where it was, so a later tick tries the
// same frame.
bool IfaceHost::send_repair_frame() {
  auto& e = s_.driver().engine();
  const std::uint8_t p = s_.burst().repair_pos();
  if (p >= s_.repair().count) return false;
  const std::uint8_t i = s_.repair().index[p];
  const auto& f = s_.burst().frame(i);
  if (f.len == 0) return false;
  const auto frame = std::span<const std::uint8_t>(f.bytes.data(), std::min<std::size_t>(f.len, kFullFrame));
  const std::uint32_t t = rv_.iface().radio().flight_ms(frame.size());
  if (!s_.airtime_allowed(rv_.iface().radio().settings(), view_.now, t)) return false;
  const std::array<std::span<const std::uint8_t>, 1> frames = {frame};
  if (!rv_.iface().exchange_send(frames).ok()) return false;
  s_.burst().repair_frame_sent();
  if (s_.burst().repair_pos() >= e.sender().resend) e.on_burst_sent();
  charge_airtime(t);
  orvane_log::info("supe: burst frame {} away (repair, position {})", s_.burst().repair_pos(), i);
  return true;
}

// Airtime binds every frame, but only a HAIL, an ANNOUNCE or a frame sent while an answer is
// pending has to listen. An END within a meeting normally goes out on the airtime check alone.
bool IfaceHost::gate_allows(std::span<const std::uint8_t> frame, std::uint32_t t) {
  if (!s_.airtime_allowed(rv_.iface().radio().settings(), view_.now, t)) return false;
  const std::uint8_t kind = frame[0];
  const bool opens = kind == supe::frame::kHail || kind == supe::frame::kAnnounce;
  if (!opens && !s_.answer_pending()) return true;
  // While an answer is pending even a HAIL counts as no opener: it listens, but neither waits out
  // a back-off nor starts one.
  return listen_allows(opens && !s_.answer_pending());
}

bool IfaceHost::listen_allows(bool opens) {
  LoRaIface& iface = rv_.iface();
  const std::uint32_t now = view_.now;

  if (opens) {
    // A frame that opens an exchange waits out its back-off quietly.
    if (s_.backing_off(now)) return false;
    s_.backoff_over();
  }

  std::optional<HeldBack> held;
  const std::uint8_t lock = iface.read_rx_lock();
  if (lock == Sx1262Radio::kRxHeader) {
    held = HeldBack::BusyBand;
  } else if (lock == Sx1262Radio::kRxPreamble) {
    // A bare preamble blocks only for the header margin. The unsigned difference stays right when
    // the millisecond clock wraps.
    if (now - s_.preamble_since(now) < view_.header_margin_ms) {
      held = HeldBack::BusyBand;
    } else {
      // A preamble that never showed a header: noise, or a frame for others.
      iface.clear_flags(orvane_sx1262::irq::kPreambleDetected | orvane_sx1262::irq::kSyncWordValid);
      s_.preamble_gone();
    }
  } else {
    s_.preamble_gone();
  }

  const supe::plan::Plan* p = supe::plan::by_index(s_.plan());
  const std::uint32_t bw = iface.radio().settings().bandwidth;
  // The level is measured only if nothing holds the frame yet. A zero bandwidth is kept out
  // because the threshold takes its logarithm.
  if (!held && p != nullptr && p->listen_dbm != 0 && bw != 0) {
    const std::int32_t level = iface.channel_level_ddbm(p->polite);
    if (s_.plan() == supe::plan::kEu863Index) {
      // At 250 kHz this is about 540 − 1320 = −780, or −78 dBm: doubling the bandwidth raises the
      // threshold by 3 dB.
      const std::int32_t threshold = supe::ladder::log10_deci_x10(bw) - kListenOffsetDdbm;
      const auto& polite = s_.polite();
      if (p->polite < kPoliteListenUs) {
        held = HeldBack::Other;
      } else if (level >= threshold) {
        s_.band_busy(now);
        held = HeldBack::BusyBand;
      } else {
        s_.band_quiet(now);
        // One quiet reading is not enough: the frame still waits while busy_until lies ahead.
        if (polite.busy && supe::is_ahead(now, polite.busy_until)) {
          held = HeldBack::Other;
        } else if (polite.sent && p->quiet_gap_ms != 0 &&
                   supe::is_ahead(now, polite.sent_at + p->quiet_gap_ms)) {
          held = HeldBack::ReuseGap;
        }
      }
    }
  }
  if (!held) return true;

  s_.count_held_back(*held);
  iface.count_backoff();
  // With now 5000 and a random 100, the wait ends at 5000 + 10 + 18 = 5028. An answer gets no
  // back-off, since Tick::settle_answer gives it up 21 ms after it was due and a wait could
  // outlast that.
  if (opens) s_.back_off(now + kBackoffBaseMs + iface.next_random() % kBackoffSpreadMs);
  return false;
}

// Books on the frequency the radio stands at, so it must run before any retune.
void IfaceHost::charge_airtime(std::uint32_t t) {
  s_.book_airtime(rv_.iface().radio().settings().frequency, view_.now, t, true);
}

void IfaceHost::charge(std::span<const std::uint8_t> frame, std::uint32_t t, std::uint32_t start) {
  const Settings& r = rv_.iface().radio().settings();
  // The peer counts from the frame it heard: what the frame fixes counts
  // from when it flew, never from an older view of the clock.
  const std::uint32_t now = static_cast<std::int32_t>(start - view_.now) > 0 ? start : view_.now;
  charge_airtime(t);
  s_.count_airtime(kind_index(frame[0]), t);

  // The size limit keeps the copy below within the record's bytes; a longer END is sent but not
  // kept.
  if (frame[0] == supe::frame::kEnd && frame.size() <= kEndRecordMax) {
    supe::driver::EndRecord e;
    e.settings = r;
    e.until = now + t;
    std::copy(frame.begin(), frame.end(), e.bytes.begin());
    e.len = static_cast<std::uint8_t>(frame.size());
    s_.keep_end_record(e);
  }

  if (frame[0] == supe::frame::kHail && s_.plan() <= supe::plan::kEu863Index && s_.hash() != nullptr) {
    const auto sched = meeting_schedule_of(s_, frame, r.spreading_factor);
    // An empty schedule leaves the hail without an appointment, and sched[0] must not be read
    // then.
    if (sched.count() > 0) {
      const auto& first = sched[0];
      orvane_log::info("supe: hail implies t+{} ms, chan {}, sync {:#04x}, {} queued", first.offset_ms,
                       first.channel, first.word, view_.held);
      if (s_.schedule_option()) {
        const std::uint32_t t1 = now + orvane_lora_toa::tarvik_frame_ms(frame.size(), r.spreading_factor,
                                                                        r.bandwidth, r.coding_rate);
        supe::driver::Appointment a;
        // Without a slot, Tick drops the appointment when an arriving frame blocks it, instead of
        // skipping to another slot.
        if (const auto at = supe::schedule::SlotAt::of(sched, t1))
          a.slot = supe::driver::Appointment::Slot{at->at, at->channel, at->word};
        a.answering = 0;
        a.target = supe::hook::Target{supe::hook::Target::ViaPartner, {}};
        // Offsets run from the end of the hail: sent at 10000 with 50 ms of flight and an offset
        // of 200, the meeting is at 10250. As answering is 0, Tick enters it 40 ms early, at
        // 10210.
        a.at = t1 + first.offset_ms;
        a.channel = first.channel;
        a.word = first.word;
        a.rate = first.raw;
        s_.appoint(a);
      }
    }
  }

  s_.polite_sent(now);
}

}  // namespace orvane_lora_radio::iface::supe_hook
