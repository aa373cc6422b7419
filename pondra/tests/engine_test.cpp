// The engine loop's parts on a scripted clock: the two kinds of wait, the
// release of host bytes and the loop's settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "test_util.hpp"

using namespace pondra::engine;

namespace {

struct Service {
  std::uint64_t at;
  bool fine;
  bool operator==(const Service&) const = default;
};

// A wait port on a clock that moves only when the wait sleeps.
class ScriptPort final : public WaitPort {
 public:
  std::uint64_t t = 0;
  std::uint32_t step = kStepMs;
  bool steps_needed = false;
  std::vector<std::uint64_t> arrivals;    // host items, by node time
  std::vector<std::uint64_t> dio1_rises;  // DIO1 goes high at these times
  // Before this time a drain leaves DIO1 high: a preamble whose header has
  // not come yet.
  std::uint64_t dio1_held_until = 0;
  bool backlog = false;       // released host bytes left over from the pass
  std::uint64_t look_ms = 1;  // how long a look at a high DIO1 sleeps at most
  std::vector<Service> services;
  std::vector<std::uint64_t> drains;       // drains outside the service steps
  std::vector<std::uint64_t> event_waits;  // the remaining ms of each
  std::vector<std::uint64_t> looks;        // when the wait looked again at a high DIO1

  std::uint64_t now_ms() override { return t; }
  void sleep_ms(std::uint64_t ms) override { t += ms; }
  void look_again(std::uint64_t ms) override {
    looks.push_back(t);
    std::uint64_t until = t + std::min(ms, look_ms);
    for (auto a : arrivals) {
      if (a > t) until = std::min(until, a);
    }
    t = until;
  }
  void service(bool fine) override {
    services.push_back({t, fine});
    clear_dio1();
  }
  void drain_radio() override {
    drains.push_back(t);
    clear_dio1();
  }
  bool host_backlog() override { return backlog; }
  std::uint32_t step_ms() override { return step; }
  bool needs_steps() override { return steps_needed; }
  bool pump_released() override {
    return std::any_of(arrivals.begin(), arrivals.end(), [&](auto a) { return a < t; });
  }
  std::optional<std::uint64_t> oldest_pending_ms() override {
    std::optional<std::uint64_t> oldest;
    for (auto a : arrivals) {
      if (a <= t && (!oldest || a < *oldest)) oldest = a;
    }
    return oldest;
  }
  bool dio1_high() override {
    return std::any_of(dio1_rises.begin(), dio1_rises.end(), [&](auto r) { return r <= t; });
  }
  void await_event(std::uint64_t ms) override {
    event_waits.push_back(ms);
    std::uint64_t until = t + ms;
    for (auto a : arrivals) {
      if (a > t) until = std::min(until, a);
    }
    for (auto r : dio1_rises) {
      if (r > t) until = std::min(until, r);
    }
    t = until;
  }

  std::vector<std::uint64_t> service_times() const {
    std::vector<std::uint64_t> out;
    for (const auto& s : services) out.push_back(s.at);
    return out;
  }
  // The first time at or after `from` that the chip was drained, by a
  // service step or on its own.
  std::optional<std::uint64_t> drained_from(std::uint64_t from) const {
    std::optional<std::uint64_t> first;
    auto see = [&](std::uint64_t at) {
      if (at >= from && (!first || at < *first)) first = at;
    };
    for (const auto& s : services) see(s.at);
    for (auto d : drains) see(d);
    return first;
  }

 private:
  // The interface drains the chip, which clears the interrupt.
  void clear_dio1() {
    if (t < dio1_held_until) return;
    dio1_rises.erase(std::remove_if(dio1_rises.begin(), dio1_rises.end(), [&](auto r) { return r <= t; }),
                     dio1_rises.end());
  }
};

std::vector<std::uint64_t> every(std::uint64_t step, std::uint64_t until) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t v = step; v <= until; v += step) out.push_back(v);
  return out;
}

}  // namespace

TEST(PlainWait, AWindowIsCutIntoServicedSteps) {
  struct Case {
    std::uint32_t w;
    std::vector<std::uint64_t> times;
  };
  auto with_tail = [](std::vector<std::uint64_t> v, std::uint64_t last) {
    v.push_back(last);
    return v;
  };
  const std::vector<Case> cases = {
      {500, every(25, 500)},
      {1000, every(25, 1000)},
      {530, with_tail(every(25, 525), 530)},
      {10, {10}},
      {0, {}},
  };
  for (const auto& c : cases) {
    ScriptPort port;
    EXPECT_FALSE(plain_wait(port, c.w)) << c.w;
    EXPECT_EQ(port.service_times(), c.times) << c.w;
    EXPECT_TRUE(std::none_of(port.services.begin(), port.services.end(), [](auto s) { return s.fine; }))
        << "a short last step is still a 25-ms step";
  }
}

TEST(PlainWait, HostBytesEndItBeforeTheNextStep) {
  ScriptPort port;
  port.arrivals = {60};
  EXPECT_TRUE(plain_wait(port, 500));
  EXPECT_EQ(port.service_times(), (std::vector<std::uint64_t>{25, 50, 75}));
}

TEST(PlainWait, RendezvousStepsAreFine) {
  ScriptPort port;
  port.step = kFineStepMs;
  plain_wait(port, 3);
  EXPECT_EQ(port.services, (std::vector<Service>{{1, true}, {2, true}, {3, true}}));
}

TEST(EventWait, AnIdleWindowIsOneBlockingWaitAndOneService) {
  ScriptPort port;
  EXPECT_FALSE(event_wait(port, 500, 1, false));
  EXPECT_EQ(port.event_waits, (std::vector<std::uint64_t>{500}));
  EXPECT_EQ(port.service_times(), (std::vector<std::uint64_t>{500}));
}

TEST(EventWait, HostBytesEndItAtTheFirstStepAfterTheirArrival) {
  ScriptPort port;
  port.arrivals = {130};
  EXPECT_TRUE(event_wait(port, 500, 1, false));
  EXPECT_EQ(port.service_times(), (std::vector<std::uint64_t>{150}));
}

TEST(EventWait, SkippingSpansWindowsUntilHostDataCutsTheWindowShort) {
  ScriptPort idle;
  EXPECT_FALSE(event_wait(idle, 500, 10, true));
  EXPECT_EQ(idle.event_waits, (std::vector<std::uint64_t>{5000}));
  EXPECT_EQ(idle.t, 5000u);

  ScriptPort port;
  port.arrivals = {3210};
  EXPECT_TRUE(event_wait(port, 500, 10, true));
  EXPECT_EQ(port.service_times(), (std::vector<std::uint64_t>{3225}));

  // Without skipping the windows count for nothing.
  ScriptPort one;
  EXPECT_FALSE(event_wait(one, 500, 10, false));
  EXPECT_EQ(one.t, 500u);
}

TEST(EventWait, ARadioInterruptEndsItAtTheEndOfItsWindow) {
  ScriptPort port;
  port.dio1_rises = {700};
  EXPECT_TRUE(event_wait(port, 500, 4, true));
  EXPECT_EQ(port.service_times(), (std::vector<std::uint64_t>{700, 1000}));
}

// A preamble at 100 whose header comes at 140, looked at when it is due.
TEST(EventWait, WhileDio1IsHighOneSleepUntilTheChipsNextEventReplacesTheSteps) {
  ScriptPort port;
  port.dio1_rises = {100};
  port.dio1_held_until = 140;
  port.look_ms = 40;
  EXPECT_TRUE(event_wait(port, 500, 4, true));
  EXPECT_EQ(port.looks, (std::vector<std::uint64_t>{100}));
  EXPECT_EQ(port.drains, (std::vector<std::uint64_t>{100, 140}));
  EXPECT_EQ(port.service_times(), (std::vector<std::uint64_t>{140, 500})) << "ends where its steps would";

  // Without it, the steps drain the chip as before.
  ScriptPort plain = port;
  plain.t = 0;
  plain.dio1_rises = {100};
  plain.looks.clear();
  plain.drains.clear();
  plain.services.clear();
  plain_wait(plain, 500);
  EXPECT_EQ(plain.service_times(), every(25, 500));
}

TEST(EventWait, HostBytesWhileDio1IsHighEndItAtTheStepAfterTheirArrival) {
  ScriptPort port;
  port.dio1_rises = {100};
  port.dio1_held_until = 140;
  port.look_ms = 40;
  port.arrivals = {110};
  EXPECT_TRUE(event_wait(port, 500, 4, true));
  EXPECT_EQ(port.service_times(), (std::vector<std::uint64_t>{125}));
}

TEST(EventWait, WorkThatNeedsStepsIsSteppedLikeThePlainWait) {
  ScriptPort port;
  port.steps_needed = true;
  EXPECT_FALSE(event_wait(port, 500, 10, true));
  // Nothing blocks for longer than a step.
  EXPECT_TRUE(
      std::all_of(port.event_waits.begin(), port.event_waits.end(), [](auto ms) { return ms <= kStepMs; }));
  EXPECT_EQ(port.service_times(), every(25, 500));
}

TEST(EventWait, AZeroWindowIsNoWait) {
  ScriptPort port;
  port.arrivals = {0};
  port.dio1_rises = {0};
  EXPECT_FALSE(event_wait(port, 0, 7200, true));
  EXPECT_TRUE(port.services.empty());
  EXPECT_EQ(port.t, 0u);
}

TEST(EventWait, AOneMillisecondFloorStillEndsOnItsWindow) {
  // With W = 1 every window boundary is a millisecond; a host item that
  // arrived before the wait began ends it at once.
  ScriptPort port;
  port.t = 40;
  port.arrivals = {10};
  EXPECT_TRUE(event_wait(port, 1, 100, true));
  EXPECT_EQ(port.service_times(), (std::vector<std::uint64_t>{41}));
}

// ---- what both waits share ----

namespace {

enum class Wait { Plain, Event };

bool wait_once(Wait kind, ScriptPort& port, std::uint32_t w) {
  return kind == Wait::Plain ? plain_wait(port, w) : event_wait(port, w, 1, false);
}

}  // namespace

TEST(BothWaits, AFrameTheChipCompletesIsDrainedAtOnceNotAtTheStepsEnd) {
  // The second half of a split packet can end a few milliseconds after the
  // first: the first must be out of the chip by then.
  for (const Wait kind : {Wait::Plain, Wait::Event}) {
    ScriptPort port;
    port.dio1_rises = {310, 312};
    wait_once(kind, port, 500);
    EXPECT_EQ(port.drained_from(310), 310u) << static_cast<int>(kind);
    EXPECT_EQ(port.drained_from(311), 312u) << static_cast<int>(kind);
    EXPECT_EQ(port.t, 500u) << "the window still lasts its length";
  }
}

TEST(BothWaits, AnInterruptThatStaysHighIsLookedAtAgainForAWhile) {
  for (const Wait kind : {Wait::Plain, Wait::Event}) {
    // A preamble at 100 whose header comes at 104: drained at each look
    // (a millisecond apart on this port) until the header clears it.
    ScriptPort header;
    header.dio1_rises = {100};
    header.dio1_held_until = 104;
    wait_once(kind, header, 500);
    EXPECT_EQ(header.drains, (std::vector<std::uint64_t>{100, 101, 102, 103, 104})) << static_cast<int>(kind);

    // One that never clears is watched closely only so long; then the steps
    // take over.
    ScriptPort stuck;
    stuck.dio1_rises = {100};
    stuck.dio1_held_until = UINT64_MAX;
    wait_once(kind, stuck, 2000);
    const auto& d = stuck.drains;
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.front(), 100u);
    const auto close = std::count_if(d.begin(), d.end(), [](auto at) { return at < 100 + kRadioWatchMs; });
    EXPECT_EQ(close, static_cast<std::ptrdiff_t>(kRadioWatchMs)) << static_cast<int>(kind);
    const auto late = std::count_if(d.begin(), d.end(), [](auto at) { return at >= 100 + kRadioWatchMs; });
    EXPECT_LE(late, static_cast<std::ptrdiff_t>((2000 - 100 - kRadioWatchMs) / kStepMs + 1))
        << static_cast<int>(kind);
  }
}

TEST(BothWaits, BetweenTheEdgesOfAFrameTheWaitBlocks) {
  // A header at 210 (cleared by its drain), the first half of a packet done
  // at 230 and the second at 233: each is read at its edge, and in between
  // the wait blocks on the wake-up pipe instead of asking the chip again.
  for (const Wait kind : {Wait::Plain, Wait::Event}) {
    ScriptPort port;
    port.dio1_rises = {210, 230, 233};
    wait_once(kind, port, 500);
    EXPECT_EQ(port.drains, (std::vector<std::uint64_t>{210, 230, 233})) << static_cast<int>(kind);
    EXPECT_TRUE(port.looks.empty()) << static_cast<int>(kind);
    EXPECT_EQ(port.t, 500u);
  }
}

TEST(PreambleLook, AFrameDoneDuringALookIsReadBeforeTheNextCanEnd) {
  // At every setting: a look comes within half the shortest frame after
  // any edge it covers, and a few looks see a preamble through its header.
  for (std::uint8_t sf = 5; sf <= 12; ++sf) {
    for (const std::uint32_t bw : {7'810u, 62'500u, 125'000u, 250'000u, 500'000u}) {
      for (std::uint8_t cr = 5; cr <= 8; ++cr) {
        const std::uint64_t look = preamble_look_us(sf, bw, cr);
        const std::uint64_t shortest_us =
            std::uint64_t{orvane_lora_toa::tarvik_frame_ms(2, sf, bw, cr)} * 1000;
        const std::uint64_t symbol_us = (std::uint64_t{1'000'000} << sf) / bw;
        const std::uint64_t to_header_us =
            (std::uint64_t{orvane_lora_toa::preamble_symbols(bw, sf, cr)} + 15) * symbol_us;
        const auto at = fmt::format("sf {} bw {} cr {}", sf, bw, cr);
        EXPECT_LE(2 * look, shortest_us) << at;
        EXPECT_GE(4 * look, to_header_us) << at;
      }
    }
  }
}

TEST(BothWaits, HostBytesLeftOverFromThePassMakeTheNextPassRunAtOnce) {
  for (const Wait kind : {Wait::Plain, Wait::Event}) {
    ScriptPort port;
    port.t = 40;
    port.backlog = true;
    EXPECT_TRUE(wait_once(kind, port, 500)) << static_cast<int>(kind);
    EXPECT_EQ(port.t, 40u) << "no sleep";
    EXPECT_TRUE(port.event_waits.empty());
    // The radio is still serviced between the passes of a long backlog.
    EXPECT_EQ(port.services, (std::vector<Service>{{40, false}})) << static_cast<int>(kind);
  }
}

// ---- host bytes ----

namespace {

pondra::door::HostItem item(std::chrono::steady_clock::time_point at, std::size_t n, std::uint8_t fill) {
  return {at, std::vector<std::uint8_t>(n, fill)};
}

}  // namespace

TEST(HostRx, ReleasesItemsThatArrivedStrictlyBeforeNowInOrder) {
  auto [tx, rxe] = pondra::door::host_channel();
  HostRx rx(std::move(rxe));
  const auto t0 = std::chrono::steady_clock::now();
  using std::chrono::milliseconds;
  ASSERT_TRUE(tx.send(item(t0, 2, 0xA1)));
  ASSERT_TRUE(tx.send(item(t0 + milliseconds(10), 1, 0xB2)));
  ASSERT_TRUE(tx.send(item(t0 + milliseconds(5), 1, 0xC3)));  // behind a later one

  rx.pump_at(t0);
  EXPECT_TRUE(rx.bytes_empty()) << "an item of this very instant waits";
  EXPECT_EQ(rx.oldest_pending(), t0);

  rx.pump_at(t0 + milliseconds(6));
  std::array<std::uint8_t, 8> out{};
  ASSERT_EQ(rx.take(out), 2u) << "the release stops at the first item not yet due";
  EXPECT_EQ(out[0], 0xA1);

  rx.pump_at(t0 + milliseconds(11));
  ASSERT_EQ(rx.take(out), 2u);
  EXPECT_EQ(out[0], 0xB2);
  EXPECT_EQ(out[1], 0xC3);
  EXPECT_TRUE(rx.pending_empty());
}

TEST(HostRx, ThreeHundredBytesReachTheNodeOverTwoPasses) {
  auto [tx, rxe] = pondra::door::host_channel();
  HostRx rx(std::move(rxe));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(tx.send(item(t0, 300, 0x11)));
  rx.pump_at(t0 + std::chrono::milliseconds(1));
  std::array<std::uint8_t, kHostBytesPerPass> pass{};
  EXPECT_EQ(rx.take(pass), 256u);
  EXPECT_EQ(rx.take(pass), 44u);
  EXPECT_EQ(rx.take(pass), 0u);
}

TEST(HostRx, CollectTakesItemsWithoutReleasingThem) {
  auto [tx, rxe] = pondra::door::host_channel();
  HostRx rx(std::move(rxe));
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  ASSERT_TRUE(tx.send(item(past, 3, 1)));
  rx.collect();
  EXPECT_FALSE(rx.pending_empty());
  EXPECT_TRUE(rx.bytes_empty());
  rx.pump();
  EXPECT_EQ(rx.bytes_queued(), 3u);
}

TEST(HostRx, ANewHostsMarkDropsEverythingBeforeItAndFreesItsRoom) {
  auto [tx, rxe] = pondra::door::host_channel();
  HostRx rx(std::move(rxe));
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  ASSERT_TRUE(tx.send(item(past, 5, 0x01)));
  rx.pump();
  ASSERT_TRUE(tx.send(item(past, 7, 0x02)));
  ASSERT_TRUE(tx.send({past, {}, 3}));
  ASSERT_TRUE(tx.send(item(past, 2, 0x04)));
  EXPECT_EQ(tx.held(), 14u);
  EXPECT_FALSE(rx.take_new_host());

  rx.pump();
  EXPECT_EQ(rx.take_new_host(), std::optional<std::uint64_t>(3));
  EXPECT_FALSE(rx.take_new_host()) << "told once";
  EXPECT_EQ(tx.held(), 2u) << "the dropped bytes no longer count";
  std::array<std::uint8_t, 8> out{};
  ASSERT_EQ(rx.take(out), 2u);
  EXPECT_EQ(out[0], 0x04);
  EXPECT_EQ(tx.held(), 0u);
}

// ---- settings ----

namespace {

struct Env {
  std::map<std::string, std::string> vars;
  EnvLookup lookup() const {
    return [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

void fake_turn_on(LoRaIface&, Node&, const Settings&) {}
std::optional<Prediction> fake_predict(const Node&, LoRaIface&, std::uint64_t, std::uint32_t) {
  return std::nullopt;
}

// Installs hooks for the life of the value.
struct WithHooks {
  explicit WithHooks(Hooks h) : saved(HOOKS) { HOOKS = h; }
  ~WithHooks() { HOOKS = saved; }
  Hooks saved;
};

}  // namespace

TEST(EngineSettings, RendezvousAnnounceInterval) {
  const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> cases = {
      {std::nullopt, 1'800'000}, {"5000000", 4'294'967'295u}, {"abc", 1'800'000}, {" +7\t", 7000}, {"0", 0},
      {"4294967296", 1'800'000}, {"-5", 1'800'000},           {"", 1'800'000},
  };
  for (const auto& [value, ms] : cases)
    EXPECT_EQ(parse_supe_announce_ms(value), ms) << value.value_or("unset");
}

TEST(EngineSettings, WindowFloor) {
  const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> cases = {
      {std::nullopt, 2}, {"1000", 1000}, {"+530", 530}, {"0", 0},
      {" 5", 2},         {"5 ", 2},      {"", 2},       {"4294967295", 4'294'967'295u},
      {"4294967296", 2},
  };
  for (const auto& [value, ms] : cases) EXPECT_EQ(parse_window_floor(value), ms) << value.value_or("unset");
}

TEST(EngineSettings, RendezvousPlans) {
  pondra_test::CaptureLog log;
  Settings s;
  Env env{{{"PONDRA_SUPE", "plan2"}}};
  read_rendezvous_settings(env.lookup(), s);
  EXPECT_FALSE(s.supe_plan);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARN [boot] PONDRA_SUPE=plan2: not off, plan0 or plan1; ignored"}));

  log.clear();
  // Empty means unset, as for every setting.
  env.vars = {{"PONDRA_SUPE", ""}};
  read_rendezvous_settings(env.lookup(), s);
  EXPECT_FALSE(s.supe_plan);
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());

  log.clear();
  // Without a plan they shape nothing, so a 1 is refused too.
  env.vars = {{"PONDRA_SUPE", " off "}, {"PONDRA_SUPE_SCHED", " 1 "}, {"PONDRA_SUPE_BAND", "yes"}};
  read_rendezvous_settings(env.lookup(), s);
  EXPECT_FALSE(s.supe_plan);
  EXPECT_FALSE(s.supe_schedule);
  EXPECT_FALSE(s.supe_band);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN [boot] PONDRA_SUPE_SCHED= 1 : needs a rendezvous plan (PONDRA_SUPE), ignored",
                "WARN [boot] PONDRA_SUPE_BAND=yes: not 0 or 1, ignored"}));

  log.clear();
  env.vars = {{"PONDRA_SUPE_ANN_S", "abc"}, {"PONDRA_SUPE_SCHED", " 0\t"}};
  read_rendezvous_settings(env.lookup(), s);
  EXPECT_EQ(s.supe_announce_ms, kDefaultSupeAnnounceMs);
  EXPECT_FALSE(s.supe_schedule);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"WARN [boot] PONDRA_SUPE_ANN_S=abc: not a number of seconds, ignored"}));
  log.clear();

  // Without the protocol's code a plan cannot turn it on, and says so.
  env.vars = {{"PONDRA_SUPE", " plan1 "}};
  read_rendezvous_settings(env.lookup(), s);
  EXPECT_FALSE(s.supe_plan);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARN [boot] PONDRA_SUPE= plan1 : ", 0), 0u) << log.lines()[0];

  log.clear();
  Hooks h;
  h.rendezvous_turn_on = fake_turn_on;
  WithHooks installed(h);
  read_rendezvous_settings(env.lookup(), s);
  EXPECT_EQ(s.supe_plan, 1);
  EXPECT_TRUE(log.lines().empty());
}

TEST(EngineSettings, WaitSwitches) {
  pondra_test::CaptureLog log;
  Settings s;
  Env env{{{"PONDRA_POLL_SKIP", "1"}, {"PONDRA_POLL_CHECK", "1"}}};
  {
    Hooks h;
    h.predict = fake_predict;
    WithHooks installed(h);
    read_wait_settings(env.lookup(), s);
    EXPECT_FALSE(s.event_wake);
    EXPECT_FALSE(s.poll_skip) << "skipping needs event-driven waits";
    EXPECT_FALSE(s.poll_check);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN [boot] PONDRA_POLL_SKIP=1: needs PONDRA_EVENT_WAKE=1, ignored",
                               "WARN [boot] PONDRA_POLL_CHECK=1: needs PONDRA_EVENT_WAKE=1, ignored",
                           }));
    log.clear();

    env.vars["PONDRA_EVENT_WAKE"] = "1";
    env.vars["PONDRA_POLL_TRACE"] = "1";
    read_wait_settings(env.lookup(), s);
    EXPECT_TRUE(s.event_wake && s.poll_skip && s.poll_check && s.poll_trace);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO [boot] event-driven waits (PONDRA_EVENT_WAKE=1)",
                               "INFO [boot] polls that cannot act are slept through (PONDRA_POLL_SKIP=1)",
                               "INFO [boot] polls that should not act are checked (PONDRA_POLL_CHECK=1)",
                           }));
  }
  // Without a prediction there is nothing to skip by or to check.
  log.clear();
  read_wait_settings(env.lookup(), s);
  EXPECT_TRUE(s.event_wake);
  EXPECT_FALSE(s.poll_skip || s.poll_check);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO [boot] event-driven waits (PONDRA_EVENT_WAKE=1)"}));

  // Untrimmed: a blank makes it another value.
  log.clear();
  env.vars = {{"PONDRA_EVENT_WAKE", "1 "}, {"PONDRA_POLL_TRACE", "0"}};
  read_wait_settings(env.lookup(), s);
  EXPECT_FALSE(s.event_wake);
  EXPECT_FALSE(s.poll_trace);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN [boot] PONDRA_EVENT_WAKE=1 : not 0 or 1, ignored"}));
}

TEST(EngineSettings, SupeHashIsSha256) {
  const std::array<std::uint8_t, 3> abc = {'a', 'b', 'c'};
  const auto d = supe_sha256(abc);
  EXPECT_EQ(d[0], 0xBA);
  EXPECT_EQ(d[1], 0x78);
  EXPECT_EQ(d[31], 0xAD);
}

// ---- the prediction's windows and its check ----

TEST(PollSkip, WindowsCoverTheTimeToTheDueOne) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> due;
    std::uint64_t now;
    std::uint32_t w;
    std::uint64_t windows;
  };
  const Case cases[] = {
      {"591 windows of 500 ms", 1'000 + 295'500, 1'000, 500, 591},
      {"a part window counts whole", 1'000 + 295'501, 1'000, 500, 592},
      {"due already past", 0, 50'000, 500, 1},
      {"due now", 50'000, 50'000, 500, 1},
      {"capped at 7200", 10'000'000, 0, 500, 7200},
      {"far future", std::numeric_limits<std::uint64_t>::max(), 5, 500, 7200},
      {"window of 0 counts as 1 ms", 40, 10, 0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = prediction_of(c.due, c.now, c.w);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->due, *c.due);
    EXPECT_EQ(p->windows, c.windows);
  }
  EXPECT_FALSE(prediction_of(std::nullopt, 10, 500));
}

TEST(PollSkip, TheCheckHoldsAPassToTheDueTimeAndNoFurther) {
  // The claim ends at the due time, not at the end of its window.
  EXPECT_EQ(quiet_until_of(Prediction{1'750, 2}, 1'000, 500), 1'750u);
  // Capped windows claim no more than they sleep.
  EXPECT_EQ(quiet_until_of(Prediction{9'000'000, 7200}, 0, 500), 3'600'000u);
  // No prediction claims nothing.
  EXPECT_EQ(quiet_until_of(std::nullopt, 1'000, 500), 1'000u);
  EXPECT_EQ(quiet_until_of(Prediction{40, 30}, 10, 0), 10u);

  PassSeen quiet_act;
  quiet_act.checkable = true;
  quiet_act.acted = true;
  quiet_act.end_ms = 1'200;
  EXPECT_TRUE(pass_contradicts(quiet_act, 1'750));
  struct Case {
    const char* name;
    std::function<void(PassSeen&)> change;
  };
  const Case excused[] = {
      {"did nothing", [](PassSeen& p) { p.acted = false; }},
      {"first pass or cut-short wait", [](PassSeen& p) { p.checkable = false; }},
      {"host bytes handed in", [](PassSeen& p) { p.host_bytes = true; }},
      {"a frame came in during the pass", [](PassSeen& p) { p.radio_input = true; }},
      {"reached the due time while it ran", [](PassSeen& p) { p.end_ms = 1'750; }},
  };
  for (const Case& c : excused) {
    PassSeen p = quiet_act;
    c.change(p);
    EXPECT_FALSE(pass_contradicts(p, 1'750)) << c.name;
  }
}
