#pragma once

// The engine loop: one service pass of the node after another, each followed
// by a wait that lasts the receive window the pass asked for. The wait is cut
// into steps after each of which the radio is serviced, ends early when host
// bytes arrive and, with event-driven waits, sleeps on the wake-up pipe when
// nothing needs the steps.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "door.hpp"
#include "orvane_lora_radio/iface.hpp"
#include "orvane_node/node.hpp"

namespace pondra::engine {

using orvane_lora_radio::LoRaIface;
using orvane_node::Node;

// An environment lookup: the value, or nullopt when unset or not UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

inline constexpr std::size_t kHostBytesPerPass = 256;
inline constexpr std::uint32_t kStepMs = 25;
inline constexpr std::uint32_t kFineStepMs = 1;
inline constexpr std::uint32_t kDefaultFloorMs = 2;
inline constexpr std::uint32_t kDefaultSupeAnnounceMs = 1'800'000;
inline constexpr std::uint64_t kMaxWindows = 7200;
inline constexpr std::uint32_t kRebootDelayMs = 50;

// ---- settings ----

struct Settings {
  std::uint32_t supe_announce_ms = kDefaultSupeAnnounceMs;
  std::optional<std::uint8_t> supe_plan;  // 0 single channel, 1 EU 863-870
  bool supe_schedule = false;
  bool supe_band = false;
  bool event_wake = false;
  bool poll_skip = false;
  bool poll_check = false;
  bool poll_trace = false;
};

// PONDRA_SUPE_ANN_S as milliseconds: trimmed, an optional "+" and digits
// that fit 32 bits, times 1000 saturating; anything else the default, with
// a Warn line.
std::uint32_t parse_supe_announce_ms(const std::optional<std::string>& value);
// PONDRA_WINDOW_FLOOR_MS: an optional "+" and digits that fit 32 bits, no
// blanks; anything else 2, with a Warn line.
std::uint32_t parse_window_floor(const std::optional<std::string>& value);

// The rendezvous settings (announce interval, plan, schedule, band) and the
// wait settings (event wake, poll skip and its check, poll trace), read and
// logged in the order start-up gives them. The rendezvous and prediction
// switches only turn on when their code is installed (see Hooks).
void read_rendezvous_settings(const EnvLookup& env, Settings& s);
void read_wait_settings(const EnvLookup& env, Settings& s);

// PONDRA_WINDOW_FLOOR_MS, read on first use and kept for the process.
std::uint32_t window_floor_ms();

// SHA-256 of a byte slice: the rendezvous state's hash hook.
std::array<std::uint8_t, 32> supe_sha256(std::span<const std::uint8_t> bytes);

// The rendezvous protocol is on in this interface.
bool rendezvous_on(LoRaIface& iface);

// ---- where later parts of the loop join in ----

// A prediction of the earliest node time at which a pass could act.
struct Prediction {
  std::uint64_t due = 0;
  std::uint64_t windows = 1;  // 1 to kMaxWindows
};

// The node's next work, from now in windows of w ms: the windows the next
// wait may cover, 1 to kMaxWindows (a w of 0 counts as 1); none when the
// node may act at any time.
std::optional<Prediction> predict(const Node& node, LoRaIface& iface, std::uint64_t now_ms, std::uint32_t w);
std::optional<Prediction> prediction_of(std::optional<std::uint64_t> due, std::uint64_t now_ms,
                                        std::uint32_t w);

// What a pass is checked against: the node time before which the last
// prediction said no pass could act. A prediction covers no more than its
// due, and no more than the windows the wait may sleep; without one nothing
// is claimed.
std::uint64_t quiet_until_of(const std::optional<Prediction>& p, std::uint64_t now_ms, std::uint32_t w);

// A pass the check has to report: it acted although it ended before the
// last prediction's quiet time, with nothing from the host or the radio
// that it could have acted on. One that began just before that time and
// reached it is not skipped work.
struct PassSeen {
  bool checkable = false;  // not the first pass, and the last wait not cut short
  bool host_bytes = false;
  bool radio_input = false;  // received frames waited in the interface, or came during the pass
  bool acted = false;        // a frame sent, or the activity count moved
  std::uint64_t end_ms = 0;
};
bool pass_contradicts(const PassSeen& pass, std::uint64_t quiet_until);

// The rendezvous protocol, the stamp job's slices and the poll-skip
// prediction are installed here by their own code. While a hook is empty
// its feature is off: a plan setting cannot turn the protocol on, the
// service step ends after the stamp work, and PONDRA_POLL_SKIP and
// PONDRA_POLL_CHECK are not read.
using HashFn = std::array<std::uint8_t, 32> (*)(std::span<const std::uint8_t>);
struct Hooks {
  // The rendezvous state (tables empty, driver idle) with the announce
  // interval and the hash hook; made at set-up whether or not a plan is
  // chosen. The protocol is on while its `enabled()` holds.
  std::unique_ptr<orvane_lora_radio::iface::Rendezvous> (*rendezvous_make)(std::uint32_t announce_interval_ms,
                                                                           HashFn hash) = nullptr;
  // Turns the protocol on with the chosen plan and logs its line.
  void (*rendezvous_turn_on)(LoRaIface& iface, Node& node, const Settings& settings) = nullptr;
  // The meeting engine is not quiet or an appointment is pending: the wait
  // takes 1-ms steps.
  bool (*rendezvous_busy)(LoRaIface& iface) = nullptr;
  // The rendezvous clock, set before the interface's upkeep.
  void (*rendezvous_clock)(LoRaIface& iface, std::uint32_t now_ms) = nullptr;
  // The protocol's part of the service step after the stamp work (hour
  // ledgers, drain, driver tick and upkeep), with the step's time.
  void (*rendezvous_service)(LoRaIface& iface, Node& node, std::uint32_t now_ms) = nullptr;
  // One slice of the node's stamp job.
  void (*stamp_step)(Node& node) = nullptr;
  // The earliest node time a pass could act, or none.
  std::optional<Prediction> (*predict)(const Node& node, LoRaIface& iface, std::uint64_t now_ms,
                                       std::uint32_t w) = nullptr;
};
extern Hooks HOOKS;

// ---- host bytes ----

// Host bytes from the door's channel, released to the node in order once
// their arrival instant has passed.
class HostRx {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit HostRx(door::HostReceiver receiver) : receiver_(std::move(receiver)) {}

  // Takes every waiting item, then releases the pending items that arrived
  // strictly before now, oldest first, stopping at the first that did not.
  void pump() { pump_at(std::chrono::steady_clock::now()); }
  void pump_at(Instant now);
  // Takes every waiting item into pending without releasing anything. A
  // new host's mark drops everything queued before it.
  void collect();
  // The oldest min(max, queued) released bytes.
  std::size_t take(std::span<std::uint8_t> out);
  // The newest host to take the door since the last call, if one did: the
  // node's deframer must start afresh before it sees that host's bytes.
  std::optional<std::uint64_t> take_new_host();

  bool bytes_empty() const { return bytes_.empty(); }
  std::size_t bytes_queued() const { return bytes_.size(); }
  bool pending_empty() const { return pending_.empty(); }
  std::optional<Instant> oldest_pending() const;

 private:
  door::HostReceiver receiver_;
  std::deque<door::HostItem> pending_;
  std::deque<std::uint8_t> bytes_;
  std::optional<std::uint64_t> new_host_;
};

// Milliseconds from START to an instant; 0 for one before START.
std::uint64_t node_ms_of(std::chrono::steady_clock::time_point at);

// ---- waits ----

// What a wait works with. The loop's own runs on the monotonic clock, the
// host receiver, the radio service step and the wake-up pipe; tests script
// one.
class WaitPort {
 public:
  virtual ~WaitPort() = default;
  // Node time in ms.
  virtual std::uint64_t now_ms() = 0;
  virtual void sleep_ms(std::uint64_t ms) = 0;
  // While DIO1 stays high no edge wakes the wait: sleeps until the chip may
  // have more to tell (a preamble's header, at the radio's rate), at most ms,
  // or until host bytes arrive.
  virtual void look_again(std::uint64_t ms) = 0;
  virtual void service(bool fine) = 0;
  // Moves what the chip has completed into the interface; nothing else.
  virtual void drain_radio() = 0;
  // Released host bytes wait that the last pass had no room for.
  virtual bool host_backlog() = 0;
  // 25, or 1 while a rendezvous exchange is under way.
  virtual std::uint32_t step_ms() = 0;
  // The rendezvous protocol is on or stamp work is present.
  virtual bool needs_steps() = 0;
  // HostRx::pump; true when released bytes wait.
  virtual bool pump_released() = 0;
  // Takes waiting items into pending; the node time of the oldest pending
  // arrival, if any.
  virtual std::optional<std::uint64_t> oldest_pending_ms() = 0;
  virtual bool dio1_high() = 0;
  // Blocks at most ms for the wake-up pipe and empties it (without a pipe,
  // sleeps min(ms, 25)).
  virtual void await_event(std::uint64_t ms) = 0;
  // As await_event, but a rise of DIO1 that a preamble causes may end it
  // when that frame's header is due instead, though within the window the
  // rise falls in (windows of w ms, counted in steps of step ms from start).
  // The node time DIO1 rose at, when it rose.
  virtual std::optional<std::uint64_t> await_header(std::uint64_t ms, std::uint64_t start, std::uint32_t step,
                                                    std::uint64_t w) {
    (void)start;
    (void)step;
    (void)w;
    await_event(ms);
    return std::nullopt;
  }

  // When DIO1 was first seen high, while it has stayed high since.
  std::optional<std::uint64_t> dio1_high_since;
};

// While DIO1 stays high after it rose (a preamble seen, its header not yet)
// the wait looks at the radio again every look_again, for at most this long;
// past it the wait's steps take over. A header comes well within it at every
// setting whose second half of a split packet could end inside one step.
inline constexpr std::uint64_t kRadioWatchMs = 250;

// How long after a preamble was seen the wait looks at the radio again: half
// the preamble and a few symbols, so that a header is seen within about three
// looks, and a frame that ended meanwhile is read long before the shortest
// frame after it can end (the chip holds one frame).
std::uint64_t preamble_look_us(std::uint8_t sf, std::uint32_t bandwidth_hz, std::uint8_t cr);

// Sleeps until node time t (not at all when it has passed). A frame the chip
// completes meanwhile is drained at once, not at the end of the step: the
// chip holds one frame, and the second half of a split packet can end within
// a few milliseconds of the first. With DIO1 low the wait blocks until it
// rises (a frame completed, or a preamble seen) or t comes; it never spins
// on the clock. While it stays high the radio is drained every look_again.
void rest_until(WaitPort& port, std::uint64_t t);

// While DIO1 stays high, drains the chip when its next event is due (a
// preamble's header, at the radio's rate) until DIO1 falls or t comes
// (Fell). Stuck when it is still high past the watch, Host when host data
// is pending: the wait's steps take over then.
enum class Followed : std::uint8_t { Fell, Stuck, Host };
Followed follow_radio(WaitPort& port, std::uint64_t t);

// The plain wait of w ms; true when host bytes ended it early.
bool plain_wait(WaitPort& port, std::uint32_t w);
// The event-driven wait of up to windows × w ms (windows only counts when
// skipping and nothing needs steps); true when it was marked early.
bool event_wait(WaitPort& port, std::uint32_t w, std::uint64_t windows, bool skipping);
// Either wait is no more than one service step when host bytes are left
// over from the last pass: the next pass takes them at once.

// ---- the loop ----

// One radio service step between waits; fine is true on 1-ms steps.
void service(LoRaIface& iface, Node& node, bool fine);

// The radio interface's wait for DIO1: blocks on the wake-up pipe until DIO1
// rises or ms pass; none at once when DIO1 is high (or there is no pipe).
std::optional<std::uint32_t> await_dio1(std::uint32_t ms);

// Flushes standard output and leaves the process without running static
// destructors under live threads.
[[noreturn]] void leave_process(int status);

// Set-up, then passes and waits for ever; the only way out is the reboot
// exit with status 0. Owns what it is given until the process ends.
[[noreturn]] void run(std::unique_ptr<Node> node, std::unique_ptr<LoRaIface> iface,
                      door::HostReceiver receiver);

}  // namespace pondra::engine
