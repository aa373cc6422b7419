/*
 * Drives the node's endless loop: a pass takes released host bytes, polls the node once with them,
 * then waits out a receive window while the radio is serviced. Host data goes from the door's
 * channel to a pending queue, then to a byte buffer and at last to the node, with the channel told
 * when bytes leave so that the door keeps reading. The wait is either a run of fixed steps or one
 * sleep ended by radio or host events, and with polls skipped it may span several windows in which
 * the node has nothing due. Both waits reach the clock, pin and radio through one port object.
 * Settings are read once, before the first pass, and the same thread then does the polling,
 * servicing and waiting.
 */
#include "engine.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "console.hpp"
#include "cost.hpp"
#include "env.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_crypto/sha256.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "platform.hpp"
#include "pondra_hal/hal.hpp"

namespace pondra::engine {

namespace {
// Times and counts in saturating u64 milliseconds.
std::uint64_t add64(std::uint64_t a, std::uint64_t b) { return orvane_core::sat_add<std::uint64_t>(a, b); }
// Stops at 0, so a deadline already past leaves no time to wait instead of a huge unsigned count.
std::uint64_t sub64(std::uint64_t a, std::uint64_t b) { return orvane_core::sat_sub<std::uint64_t>(a, b); }
std::uint64_t mul64(std::uint64_t a, std::uint64_t b) { return orvane_core::sat_mul<std::uint64_t>(a, b); }
}  // namespace

// A hook may be null; the code here tests for that before a call and then skips the step or leaves
// the setting off.
Hooks HOOKS;

std::optional<std::string> process_env(const char* name) { return env_text(name); }

// ---- settings ----

std::uint32_t parse_supe_announce_ms(const std::optional<std::string>& value) {
  // The setting is in seconds and the answer in milliseconds, so the product is capped to fit 32
  // bits: 5,000,000 s would be 5,000,000,000 ms and becomes 4,294,967,295.
  const auto s = setting_number("PONDRA_SUPE_ANN_S", value, std::numeric_limits<std::uint32_t>::max(),
                                "not a number of seconds", Blanks::Trimmed);
  if (!s) return kDefaultSupeAnnounceMs;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(mul64(*s, 1000), std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t parse_window_floor(const std::optional<std::string>& value) {
  const auto v = setting_number("PONDRA_WINDOW_FLOOR_MS", value, std::numeric_limits<std::uint32_t>::max(),
                                "not a number of milliseconds");
  return v ? static_cast<std::uint32_t>(*v) : kDefaultFloorMs;
}

// The plan is settled first because the schedule and band flags are judged against it.
void read_rendezvous_settings(const EnvLookup& env, Settings& s) {
  s.supe_announce_ms = parse_supe_announce_ms(env("PONDRA_SUPE_ANN_S"));
  // Starts from no plan, so an unset, empty, "off" or unknown value leaves none, whatever the
  // settings held before.
  s.supe_plan.reset();
  // Empty is unset, as for every setting; a Warn shows the value as given.
  if (auto v = env("PONDRA_SUPE"); v && !v->empty()) {
    const std::string_view t = trim_ws(*v);
    if (t == "plan0") {
      s.supe_plan = 0;
    } else if (t == "plan1") {
      s.supe_plan = 1;
    } else if (t != "off") {
      orvane_log::warn("[boot] PONDRA_SUPE={}: not off, plan0 or plan1; ignored", *v);
    }
    // Taking the plan back here, before the flags below are read, makes them refused as well:
    // plan1 with a schedule flag of 1 ends with all three off.
    if (s.supe_plan && HOOKS.rendezvous_turn_on == nullptr) {
      orvane_log::warn("[boot] PONDRA_SUPE={}: this build has no rendezvous protocol; it stays off", *v);
      s.supe_plan.reset();
    }
  }
  // Both only shape a rendezvous plan, so without one a 1 is refused too.
  const auto needs_plan = [&](const char* name) {
    const auto value = env(name);
    const bool on = setting_flag(name, value, Blanks::Trimmed);
    // The value is read only when the flag is on, which relies on an unset variable never counting
    // as on.
    if (on && !s.supe_plan) refuse_setting(name, *value, "needs a rendezvous plan (PONDRA_SUPE)");
    return on && s.supe_plan.has_value();
  };
  s.supe_schedule = needs_plan("PONDRA_SUPE_SCHED");
  s.supe_band = needs_plan("PONDRA_SUPE_BAND");
}

// Event-driven waits are read first, since skipping and checking polls depend on them.
void read_wait_settings(const EnvLookup& env, Settings& s) {
  s.event_wake = setting_flag("PONDRA_EVENT_WAKE", env("PONDRA_EVENT_WAKE"));
  if (s.event_wake) orvane_log::info("[boot] event-driven waits (PONDRA_EVENT_WAKE=1)");
  // Both only shape event-driven waits, so without them a 1 is refused too.
  const auto needs_event_wake = [&](const char* name) {
    const bool on = setting_flag(name, env(name));
    if (on && !s.event_wake) refuse_setting(name, "1", "needs PONDRA_EVENT_WAKE=1");
    // Without a predict hook both stay off too: there would be no prediction to sleep by or to
    // check against.
    return on && s.event_wake && HOOKS.predict != nullptr;
  };
  s.poll_skip = needs_event_wake("PONDRA_POLL_SKIP");
  s.poll_check = needs_event_wake("PONDRA_POLL_CHECK");
  // Tracing stands alone and works with either kind of wait.
  s.poll_trace = setting_flag("PONDRA_POLL_TRACE", env("PONDRA_POLL_TRACE"));
  if (s.poll_skip) orvane_log::info("[boot] polls that cannot act are slept through (PONDRA_POLL_SKIP=1)");
  if (s.poll_check) orvane_log::info("[boot] polls that should not act are checked (PONDRA_POLL_CHECK=1)");
}

std::uint32_t window_floor_ms() {
  // Read at the first call and kept for the life of the process; later changes to the environment
  // have no effect.
  static const std::uint32_t floor = parse_window_floor(env_text("PONDRA_WINDOW_FLOOR_MS"));
  return floor;
}

std::array<std::uint8_t, 32> supe_sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  orvane_crypto::Sha256().update(bytes).finish(out);
  return out;
}

// An interface may have no rendezvous object at all, which counts as off. Callers ask afresh
// instead of keeping the answer, as it can be turned on after start.
bool rendezvous_on(LoRaIface& iface) {
  auto* r = iface.rendezvous();
  return r != nullptr && r->enabled();
}

// ---- the prediction ----

std::optional<Prediction> prediction_of(std::optional<std::uint64_t> due, std::uint64_t now_ms,
                                        std::uint32_t w) {
  // No due time gives no prediction, and the loop then waits a single window, not an endless one.
  if (!due) return std::nullopt;
  const std::uint64_t wd = std::max<std::uint64_t>(w, 1);
  const std::uint64_t ahead = sub64(*due, now_ms);
  // Rounds up, so the last window reaches the due time: due 1000, now 900 and w 30 leave 100 ms,
  // three whole windows and 10 ms over, so 4. Work already overdue gives 0, which the clamp raises
  // to 1.
  const std::uint64_t windows = ahead / wd + (ahead % wd != 0 ? 1 : 0);
  return Prediction{*due, std::clamp<std::uint64_t>(windows, 1, kMaxWindows)};
}

std::optional<Prediction> predict(const Node& node, LoRaIface& iface, std::uint64_t now_ms, std::uint32_t w) {
  return prediction_of(node.next_work_due(now_ms, iface.may_record_airtime()), now_ms, w);
}

// The promise ends at the due time or at the end of the predicted windows, whichever is first.
// With now 900, due 1000 and w 30, four windows reach 1020 and the answer is 1000; were the count
// capped at 2, it would be 960. No prediction promises nothing, so the answer is now itself.
std::uint64_t quiet_until_of(const std::optional<Prediction>& p, std::uint64_t now_ms, std::uint32_t w) {
  if (!p) return now_ms;
  return std::min(p->due, add64(now_ms, mul64(p->windows, w)));
}

// Only a pass that acted without outside cause disproves a prediction. Host bytes, radio input or
// a wait cut short excuse it, and so does ending at or after the promised instant.
bool pass_contradicts(const PassSeen& pass, std::uint64_t quiet_until) {
  return pass.checkable && !pass.host_bytes && !pass.radio_input && pass.acted && pass.end_ms < quiet_until;
}

// ---- host bytes ----

std::uint64_t node_ms_of(std::chrono::steady_clock::time_point at) {
  const auto origin = START.instant();
  // An instant before the node's clock began would give a negative span, which turns into a huge
  // number as unsigned; it counts as 0.
  if (at < origin) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at - origin).count());
}

// Moves the channel's items to pending_ and applies the newest host mark among them. With 3 bytes
// in bytes_ and a batch of 10 bytes, a mark, then 5 bytes, the 3 and the 10 are dropped, 13 are
// released and the 5 stay pending.
void HostRx::collect() {
  const std::size_t before = pending_.size();
  // Searching from the back finds the last mark first, and one is enough since it discards what
  // came before it, older marks included. Items already pending before this call need no search:
  // their marks were handled when they came in.
  if (receiver_.take_all(pending_) == 0) return;
  // Nothing queued before a new host's mark is meant for that host.
  for (std::size_t i = pending_.size(); i > before; --i) {
    const auto& mark = pending_[i - 1];
    if (mark.new_host == 0) continue;
    new_host_ = mark.new_host;
    std::size_t dropped = bytes_.size();
    bytes_.clear();
    for (std::size_t k = 0; k < i; ++k) dropped += pending_[k].bytes.size();
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
    // Dropped bytes must be released like delivered ones, or they would count against kHeldMax for
    // good and the door could stop reading its host.
    receiver_.release(dropped);
    break;
  }
}

// Hands out the host's number once; the next call answers nothing until another mark arrives.
std::optional<std::uint64_t> HostRx::take_new_host() { return std::exchange(new_host_, std::nullopt); }

// Releases items that arrived strictly before now, oldest first, and stops at the first later one,
// so byte order is kept. The bytes still count as held in the channel until take hands them on.
void HostRx::pump_at(Instant now) {
  collect();
  while (!pending_.empty() && pending_.front().at < now) {
    const auto& b = pending_.front().bytes;
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    pending_.pop_front();
  }
}

// Copies at most out.size() bytes; the rest stay in bytes_ as a backlog, which makes the next wait
// serve one step without sleeping.
std::size_t HostRx::take(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size());
  std::copy_n(bytes_.begin(), n, out.begin());
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
  receiver_.release(n);
  return n;
}

std::optional<HostRx::Instant> HostRx::oldest_pending() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.front().at;
}

// ---- waits ----

namespace {

// Windows are divided by W; a W of 0 counts as 1.
std::uint64_t window_divisor(std::uint32_t w) { return std::max<std::uint64_t>(w, 1); }

// The largest timeout poll's int argument can hold; await_event caps its wait to it before
// await_pipe casts.
constexpr std::uint64_t kEventWaitMaxMs = 2'147'483'647;

}  // namespace

// Time between looks at a pin that stays high: half a preamble plus four symbols, but at least 250
// us. At spreading factor 7 and 125 kHz a symbol lasts 128,000,000 / 125,000 = 1024 us, so a
// preamble of 16 symbols gives 12 * 1024 = 12,288 us.
std::uint64_t preamble_look_us(std::uint8_t sf, std::uint32_t bandwidth_hz, std::uint8_t cr) {
  constexpr std::uint64_t kLeastUs = 250;
  // Guards the division by the bandwidth and keeps the shift below small.
  if (sf > 12 || bandwidth_hz == 0) return kLeastUs;
  const std::uint64_t symbol_us = (std::uint64_t{1'000'000} << sf) / bandwidth_hz;
  const std::uint64_t symbols = orvane_lora_toa::preamble_symbols(bandwidth_hz, sf, cr) / 2 + 4;
  return std::max(kLeastUs, symbols * symbol_us);
}

// Sleeps until node time t, draining the radio when its pin is high. The start of the high spell
// lives in the port, not here, so the watch runs on across successive steps instead of starting
// over in each one.
void rest_until(WaitPort& port, std::uint64_t t) {
  auto& high_since = port.dio1_high_since;
  for (std::uint64_t now = port.now_ms(); now < t; now = port.now_ms()) {
    if (port.dio1_high()) port.drain_radio();
    if (!port.dio1_high()) {
      // Its rise wakes this: a frame completed or a preamble began.
      high_since.reset();
      port.await_event(t - now);
      continue;
    }
    if (!high_since) high_since = now;
    // Short looks are made only during the watch. After it, a pin that will not fall no longer
    // costs repeated wake-ups within the step.
    if (sub64(now, *high_since) < kRadioWatchMs) {
      port.look_again(t - now);
    } else {
      // Still high after the watch: the steps drain the chip.
      port.await_event(t - now);
    }
  }
}

// Follows a high pin until it falls, host bytes arrive, the watch runs out or t comes. Fell is
// also the answer when t comes with the pin still high; event_wait then sees its limit reached and
// ends.
Followed follow_radio(WaitPort& port, std::uint64_t t) {
  auto& high_since = port.dio1_high_since;
  // A pin already past its watch is reported at once, without another drain, so the caller goes
  // back to plain steps.
  if (high_since && sub64(port.now_ms(), *high_since) >= kRadioWatchMs && port.dio1_high()) {
    return Followed::Stuck;
  }
  port.drain_radio();
  for (std::uint64_t now = port.now_ms(); port.dio1_high(); now = port.now_ms()) {
    if (!high_since) high_since = now;
    if (sub64(now, *high_since) >= kRadioWatchMs) return Followed::Stuck;
    if (port.oldest_pending_ms()) return Followed::Host;
    if (now >= t) return Followed::Fell;
    port.look_again(t - now);
    port.drain_radio();
  }
  // The pin is low, so the next rise begins a new watch. Host bytes still take precedence over the
  // fall.
  high_since.reset();
  return port.oldest_pending_ms() ? Followed::Host : Followed::Fell;
}

namespace {

// The wait when host bytes are left over: no sleep, one service step.
bool serve_backlog(WaitPort& port) {
  // Answers true, a wait cut short, so that the pass after it is not held against a prediction.
  port.service(port.step_ms() == kFineStepMs);
  return true;
}

}  // namespace

// Waits w in steps and answers whether host bytes cut it short. With w 25 and a step of 10 it
// rests 10, 10 and 5 ms, with a service after each; a w of 0 returns at once without any service.
bool plain_wait(WaitPort& port, std::uint32_t w) {
  std::uint64_t remaining = w;
  if (remaining > 0 && port.host_backlog()) return serve_backlog(port);
  for (bool first = true; remaining > 0; first = false) {
    // The first step skips this because the backlog was tested just above; later steps end the
    // wait as soon as bytes are released.
    if (!first && port.pump_released()) return true;
    const std::uint32_t step = port.step_ms();
    const std::uint64_t slept = std::min<std::uint64_t>(step, remaining);
    rest_until(port, add64(port.now_ms(), slept));
    port.service(step == kFineStepMs);
    // Only the planned rest is subtracted, so time spent in service lengthens the wait rather than
    // using up its steps.
    remaining -= slept;
  }
  return false;
}

// Waits as plain_wait does, but sleeps through to the next event where it can, then works out
// which step and window it would have been in. True means the wait ended for a reason other than
// its planned length.
bool event_wait(WaitPort& port, std::uint32_t w, std::uint64_t windows, bool skipping) {
  const std::uint64_t start = port.now_ms();
  const bool needs_steps = port.needs_steps();
  const std::uint64_t wd = window_divisor(w);
  // Several windows are joined only when skipping is on and nothing needs regular steps; otherwise
  // the wait is one window.
  std::uint64_t limit = skipping && !needs_steps ? mul64(windows, w) : w;
  if (limit == 0) return false;
  if (port.host_backlog()) return serve_backlog(port);
  bool early = false;
  // Host bytes that arrived end the wait at the end of their window.
  auto note_pending = [&] {
    if (auto at = port.oldest_pending_ms()) {
      const std::uint64_t a = sub64(*at, start);
      // With w 30, bytes that came 40 ms after the start lie in the second window, so the limit
      // becomes (40 / 30 + 1) * 30 = 60. It can only shrink, so an earlier end already set is
      // kept.
      limit = std::min(limit, mul64(a / wd + 1, wd));
      early = true;
    }
  };
  std::uint64_t elapsed = 0;
  for (;;) {
    if (elapsed != 0 && port.pump_released()) return true;
    note_pending();
    const std::uint32_t step = port.step_ms();
    std::uint64_t next = std::min(add64(elapsed, step), limit);
    // One long sleep is possible only with the pin low and no step work; otherwise the loop goes
    // on step by step.
    if (!needs_steps && !port.dio1_high()) {
      const std::uint64_t now = port.now_ms();
      const std::uint64_t end = add64(start, limit);
      const auto rose = port.await_header(std::min(sub64(end, now), kEventWaitMaxMs), start, kStepMs, wd);
      note_pending();
      // A rise taken at its header counts where it rose: the steps up to
      // then, and its window, are those of a wake at the rise.
      std::uint64_t after = port.now_ms();
      // Without this, the time from the rise to the header could push the wait into a later step
      // or window.
      if (rose && port.dio1_high()) after = std::min(after, *rose);
      while (add64(start, next) < after && next < limit) next = std::min(add64(next, kStepMs), limit);
      // The limit may have shrunk since next was worked out, as host bytes can arrive during the
      // sleep.
      next = std::min(next, limit);
    }
    if (port.dio1_high()) {
      // Ends the wait with the window the step falls in, rounding up: w 30 and next 40 give 60,
      // while next 60 stays 60.
      limit = std::min(limit, mul64((next + wd - 1) / wd, wd));
      early = true;
      // The steps while it stays high are one sleep until the chip's next
      // event or its fall; the wait still ends where its steps would.
      if (!needs_steps && follow_radio(port, add64(start, limit)) == Followed::Fell) {
        port.service(false);
        const std::uint64_t at = sub64(port.now_ms(), start);
        if (at >= limit) return early;
        // Rounded down to a whole step so that later steps stay on the grid counted from start;
        // the maximum keeps it from going back.
        elapsed = std::max(elapsed, at / kStepMs * kStepMs);
        continue;
      }
      // Following the radio may have taken several steps' time, so next catches up with the clock
      // before the rest below.
      const std::uint64_t after = port.now_ms();
      while (add64(start, next) < after && next < limit) next = std::min(add64(next, kStepMs), limit);
    }
    // The target counts from start, not from now, so a late wake-up does not shift the steps after
    // it.
    rest_until(port, add64(start, next));
    port.service(step == kFineStepMs);
    elapsed = next;
    if (elapsed >= limit) return early;
  }
}

namespace {

// Pin means that the sleep ended before its time with nothing in the pipe.
enum class Awoken : std::uint8_t { Timeout, Pipe, Pin };

// Waits up to ms for the wake-up pipe, draining it when it woke this. The
// chip's library holds the sleep where it can, and hands on there the pin
// changes that fall due, instead of waking a thread of its own for them.
Awoken await_pipe(int read_end, std::uint64_t ms) {
  console::write_held();
  // No answer means the chip's library did not hold the sleep, and poll does it instead.
  if (const auto slept = pondra_hal::sleep_in_chip(read_end, mul64(ms, 1000))) {
    if (slept->fd_ready) {
      // Bytes left in the pipe would keep it readable and end the next sleep at once.
      pondra_hal::ATTENTION.drain();
      return Awoken::Pipe;
    }
    return slept->us >= mul64(ms, 1000) ? Awoken::Timeout : Awoken::Pin;
  }
  pollfd p{read_end, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(ms));
  if (r == 0) return Awoken::Timeout;
  // A failed poll, such as one interrupted by a signal, also counts as a wake but drains nothing;
  // the waits go by the clock, so an early return is harmless to their length.
  if (r > 0) pondra_hal::ATTENTION.drain();
  return Awoken::Pipe;
}

// The loop's own wait port.
class LoopPort final : public WaitPort {
 public:
  LoopPort(LoRaIface& iface, Node& node, HostRx& rx) : iface_(iface), node_(node), rx_(rx) {}

  std::uint64_t now_ms() override { return node_time_ms(); }
  void sleep_ms(std::uint64_t ms) override { cost::sleep_us(mul64(ms, 1000)); }
  // One short sleep while the pin is high, never longer than ms.
  void look_again(std::uint64_t ms) override {
    const auto& s = iface_.radio().settings();
    std::uint64_t gap = preamble_look_us(s.spreading_factor, s.bandwidth, s.coding_rate);
    // A lone preamble flag is looked at once more, when its header is due:
    // then either the header is there or the drain notes the flag and DIO1
    // falls. The step's own end drains the chip too, and is look enough
    // when it comes in time.
    if (const auto look = iface_.lone_preamble_look()) {
      // If the step ends by the latest useful moment, its own drain does the look and the gap
      // covers the whole step. Otherwise the sleep aims at the header's due time; when that is
      // already here, the usual gap stands.
      if (ms <= look->latest_in_ms) {
        gap = mul64(ms, 1000);
      } else if (look->due_in_ms > 0) {
        gap = mul64(look->due_in_ms, 1000);
      }
    }
    gap = std::min(gap, mul64(ms, 1000));
    // Host bytes end the look: the wait they end goes by its steps.
    const pondra_hal::PipeEnds pipe = pondra_hal::attention_pipe();
    if (pipe.read_end >= 0) {
      console::write_held();
      if (const auto slept = pondra_hal::sleep_in_chip(pipe.read_end, gap)) {
        if (slept->fd_ready) pondra_hal::ATTENTION.drain();
        return;
      }
    }
    cost::sleep_us(gap);
  }
  void service(bool fine) override { engine::service(iface_, node_, fine); }
  void drain_radio() override { iface_.drain_radio(); }
  bool host_backlog() override { return !rx_.bytes_empty(); }
  // Asked again for each step, so a wait can change between coarse and fine steps midway.
  std::uint32_t step_ms() override {
    const bool busy =
        rendezvous_on(iface_) && HOOKS.rendezvous_busy != nullptr && HOOKS.rendezvous_busy(iface_);
    return busy ? kFineStepMs : kStepMs;
  }
  // Rendezvous timing and pending stamp work advance only in service calls, so either one rules
  // out sleeping past a step.
  bool needs_steps() override { return rendezvous_on(iface_) || node_.messaging().stamp_work() != nullptr; }
  bool pump_released() override {
    rx_.pump();
    return !rx_.bytes_empty();
  }
  // Collects without releasing, so the bytes stay pending and the wait can end at its window's
  // edge instead of at once.
  std::optional<std::uint64_t> oldest_pending_ms() override {
    rx_.collect();
    auto at = rx_.oldest_pending();
    if (!at) return std::nullopt;
    return node_ms_of(*at);
  }
  bool dio1_high() override { return pondra_hal::DIO1_HIGH.load(std::memory_order_acquire); }
  void await_event(std::uint64_t ms) override {
    const pondra_hal::PipeEnds pipe = pondra_hal::attention_pipe();
    if (pipe.read_end < 0) {
      // With no pipe nothing can end the sleep early, so it is kept to one step and the caller
      // looks at the pin again.
      sleep_ms(std::min<std::uint64_t>(ms, kStepMs));
      return;
    }
    await_pipe(pipe.read_end, std::min(ms, kEventWaitMaxMs));
  }
  // Sleeps up to ms and answers the node time at which the pin rose, or nothing when no rise was
  // reported or a fallback did the sleeping.
  std::optional<std::uint64_t> await_header(std::uint64_t ms, std::uint64_t start, std::uint32_t step,
                                            std::uint64_t w) override {
    const pondra_hal::PipeEnds pipe = pondra_hal::attention_pipe();
    if (pipe.read_end < 0) {
      await_event(ms);
      return std::nullopt;
    }
    console::write_held();
    // Time already spent in the wait, the step and the window, in microseconds, so the library can
    // place a rise on the wait's own grid.
    const pondra_hal::WaitGrid grid{mul64(sub64(now_ms(), start), 1000), mul64(step, 1000), mul64(w, 1000)};
    const auto slept =
        pondra_hal::sleep_in_chip(pipe.read_end, mul64(std::min(ms, kEventWaitMaxMs), 1000), &grid);
    if (!slept) {
      await_event(ms);
      return std::nullopt;
    }
    if (slept->fd_ready) pondra_hal::ATTENTION.drain();
    if (!slept->rose_ago_us) return std::nullopt;
    // The cap keeps the unsigned count within what the signed duration can hold.
    const auto ago =
        std::chrono::microseconds(std::min<std::uint64_t>(*slept->rose_ago_us, kEventWaitMaxMs * 1000));
    return node_ms_of(std::chrono::steady_clock::now() - ago);
  }

 private:
  LoRaIface& iface_;
  Node& node_;
  HostRx& rx_;
};

std::string due_text(const std::optional<std::uint64_t>& due) {
  return due ? fmt::format("Some({})", *due) : std::string("None");
}

}  // namespace

// ---- the loop ----

void service(LoRaIface& iface, Node& node, bool fine) {
  // One clock reading serves the tick, the transmit gap and the rendezvous clock, so they agree on
  // the time of this step.
  const std::uint32_t now = clock_ms32();
  iface.set_tick_now(now);
  iface.anchor_tx_gap(now);
  const bool on = rendezvous_on(iface);
  if (on && HOOKS.rendezvous_clock != nullptr) HOOKS.rendezvous_clock(iface, now);
  iface.service_once();
  cost::service_charge();
  // Stamp work is left out of fine steps, which are short because a rendezvous is busy.
  if (!fine && node.messaging().stamp_work() != nullptr && HOOKS.stamp_step != nullptr)
    HOOKS.stamp_step(node);
  // Asked again, not taken from on, so a change made by the steps above counts at once; the clock
  // is read afresh for the same reason.
  if (!rendezvous_on(iface) || HOOKS.rendezvous_service == nullptr) return;
  HOOKS.rendezvous_service(iface, node, clock_ms32());
}

// Answers the milliseconds waited, at most ms, or nothing when no wait took place because the pin
// was already high or there is no pipe.
std::optional<std::uint32_t> await_dio1(std::uint32_t ms) {
  if (pondra_hal::DIO1_HIGH.load(std::memory_order_acquire)) return std::nullopt;
  const pondra_hal::PipeEnds pipe = pondra_hal::attention_pipe();
  if (pipe.read_end < 0) return std::nullopt;
  const std::uint64_t start = node_time_ms();
  // Host bytes wake this too; the loop's wait finds them in the channel.
  if (await_pipe(pipe.read_end, ms) == Awoken::Timeout) return ms;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sub64(node_time_ms(), start), ms));
}

void leave_process(int status) {
  // _exit runs no destructors or exit handlers, so log lines still held would be lost without this
  // flush.
  console::LOGGER.flush();
  ::_exit(status);
}

namespace {

// The loop's state from pass to pass, and its steps.
class Loop {
 public:
  Loop(Node& node, LoRaIface& iface, door::HostReceiver receiver)
      : node_(node), iface_(iface), rx_(std::move(receiver)), port_(iface, node, rx_), radios_(radio_list_) {}

  // The plan must be known before it can be turned on, and the rendezvous object is prepared
  // before that too. It is prepared even without a plan, whenever the hook exists.
  void set_up() {
    const EnvLookup env = process_env;
    read_rendezvous_settings(env, settings_);
    if (HOOKS.rendezvous_make != nullptr) {
      iface_.prepare_rendezvous(HOOKS.rendezvous_make(settings_.supe_announce_ms, supe_sha256));
    }
    if (settings_.supe_plan && HOOKS.rendezvous_turn_on != nullptr)
      HOOKS.rendezvous_turn_on(iface_, node_, settings_);
    read_wait_settings(env, settings_);
  }

  [[noreturn]] void run() {
    for (;;) {
      // Uses the window and time of the last plan, so it must come before plan_wait replaces them.
      // The first pass has no plan behind it.
      if (!first_pass_) quiet_until_ = quiet_until_of(prediction_, last_now_, w_);
      const std::size_t n = take_host_bytes();
      poll_node(n);
      // Checked between poll and wait, so a request made during the poll does not sit through a
      // window.
      leave_if_reboot_requested();
      plan_wait();
      const bool cut =
          settings_.event_wake ? event_wait(port_, w_, windows_, settings_.poll_skip) : plain_wait(port_, w_);
      // Kept for the next pass: a wait that was cut short makes that pass uncheckable.
      early_ = early_ || cut;
      first_pass_ = false;
    }
  }

 private:
  // At most one pass's worth of released host bytes into host_.
  std::size_t take_host_bytes() {
    rx_.pump();
    if (auto fresh = rx_.take_new_host()) {
      // A half frame of the previous host must not swallow the new one's.
      node_.new_host();
      door::accept_host(*fresh);
    }
    return rx_.take(host_);
  }

  std::uint64_t radio_in() { return add64(iface_.counters().rx_frames, iface_.radio().rx_errors()); }

  // One service pass, checked against the last prediction when asked to.
  void poll_node(std::size_t n) {
    t0_ = node_time_ms();
    // Counters are read before the poll and compared after it; a difference is the sign that the
    // pass sent or did something.
    const std::uint32_t tx_before = iface_.counters().tx_frames;
    const std::uint64_t acts_before = ACTS.load(std::memory_order_relaxed);
    // Frames the wait drained from the chip, or any the pass drains itself,
    // are input the pass acts on.
    const bool rx_waiting = iface_.rx_queued();
    const std::uint64_t rx_before = radio_in();

    node_.poll(radios_, std::span<const std::uint8_t>(host_.data(), n));
    if (!settings_.poll_check) return;

    PassSeen pass;
    pass.checkable = !first_pass_ && !early_;
    pass.host_bytes = n != 0;
    pass.radio_input = rx_waiting || radio_in() != rx_before;
    pass.acted =
        iface_.counters().tx_frames != tx_before || ACTS.load(std::memory_order_relaxed) != acts_before;
    pass.end_ms = node_time_ms();
    if (pass_contradicts(pass, quiet_until_)) {
      orvane_log::warn("[poll-check] the poll at {} ms acted; the engine had said nothing could before {} ms",
                       t0_, quiet_until_);
    }
  }

  void leave_if_reboot_requested() {
    if (!REBOOT_REQUESTED.load(std::memory_order_relaxed)) return;
    port_.sleep_ms(kRebootDelayMs);
    orvane_log::info("[boot] reboot requested, exiting");
    // Does not return, so no further wait or pass follows.
    leave_process(0);
  }

  // The next wait's window and how many windows it may cover.
  void plan_wait() {
    // The window the interface asks for, raised to the configured floor when shorter.
    w_ = std::max(iface_.take_rx_window_ms(), window_floor_ms());
    const std::uint64_t now = node_time_ms();
    last_now_ = now;
    prediction_.reset();
    windows_ = 1;
    // Frames or host bytes already waiting are input for the next pass, so no prediction is made
    // and the wait keeps to one window.
    if (iface_.rx_queued()) {
      early_ = true;
    } else {
      rx_.pump();
      early_ = !rx_.pending_empty() || !rx_.bytes_empty();
      if (!early_ && (settings_.poll_skip || settings_.poll_check) && HOOKS.predict != nullptr) {
        prediction_ = HOOKS.predict(node_, iface_, now, w_);
        if (prediction_) {
          // A hook may answer any count; 0 would make the wait's limit 0, and the loop would spin
          // without resting.
          prediction_->windows = std::clamp<std::uint64_t>(prediction_->windows, 1, kMaxWindows);
          windows_ = prediction_->windows;
        }
      }
    }
    if (settings_.poll_trace) {
      std::optional<std::uint64_t> due;
      if (prediction_) due = prediction_->due;
      orvane_log::info("[poll-trace] poll {} start {} due {} windows {}", t0_, now, due_text(due), windows_);
    }
  }

  Node& node_;
  LoRaIface& iface_;
  HostRx rx_;
  Settings settings_;
  // Holds references to the interface, the node and rx_, and radios_ views radio_list_, so each
  // must stay declared after what it refers to.
  LoopPort port_;
  orvane_node::RadioPhy* radio_list_[1] = {&iface_};
  const orvane_node::Radios radios_;
  std::array<std::uint8_t, kHostBytesPerPass> host_{};

  bool first_pass_ = true;
  bool early_ = false;
  std::uint64_t t0_ = 0;
  std::uint64_t last_now_ = 0;
  std::uint64_t quiet_until_ = 0;
  std::uint32_t w_ = 0;
  std::uint64_t windows_ = 1;
  std::optional<Prediction> prediction_;
};

}  // namespace

// Keeps ownership of the node and interface while the loop uses them by reference; the loop never
// returns, so they last as long as the process.
void run(std::unique_ptr<Node> node_box, std::unique_ptr<LoRaIface> iface_box, door::HostReceiver receiver) {
  Loop loop(*node_box, *iface_box, std::move(receiver));
  loop.set_up();
  console::LOGGER.gather_on_this_thread();
  loop.run();
}

}  // namespace pondra::engine
