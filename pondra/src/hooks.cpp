/*
 * Fills the engine loop's hook table and passes two small signals on to the libraries. Once
 * install_rendezvous_hooks has run, the loop reaches the supe rendezvous through that table: make
 * builds it, turn_on starts it from the settings, and busy, clock and service look it up again
 * from the interface at each call. Where the interface has no rendezvous, or one of another type,
 * they do nothing and busy answers false.
 */
#include "hooks.hpp"

#include <fmt/format.h>

#include "calvor/calvor.h"
#include "engine.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_radio/supe_hook.hpp"
#include "platform.hpp"
#include "pondra_hal/hal.hpp"

namespace pondra {

void report_host_activity(int active) { calvor_host_floor(active); }

void wake_engine() { pondra_hal::ATTENTION.notify(); }

namespace {

namespace sh = orvane_lora_radio::iface::supe_hook;
using engine::LoRaIface;
using engine::Node;

constexpr std::uint32_t kFirstAnnounceMs = 15'000;

sh::SupeRendezvous* supe_of(LoRaIface& iface) {
  return dynamic_cast<sh::SupeRendezvous*>(iface.rendezvous());
}

std::unique_ptr<orvane_lora_radio::iface::Rendezvous> make(std::uint32_t announce_ms, engine::HashFn hash) {
  return sh::make_rendezvous(announce_ms, hash);
}

void turn_on(LoRaIface& iface, Node& node, const engine::Settings& settings) {
  auto* rv = supe_of(iface);
  if (rv == nullptr || !settings.supe_plan) return;
  const auto& id = node.identity().hash();
  // The tag is the first four bytes of the identity hash, the same four the log line prints in
  // hex.
  const orvane_supe::peers::Entry tag{id[0], id[1], id[2], id[3]};
  // The first announcement falls 15,000 to 29,999 ms from now, spread at random so that nodes
  // started together do not all announce at once: a draw of 20,000 leaves 5,000 and gives 20,000
  // ms.
  const std::uint32_t first = clock_ms32() + kFirstAnnounceMs + iface.next_random() % kFirstAnnounceMs;
  auto& s = rv->state();
  s.turn_on(*settings.supe_plan, tag, iface.radio().settings().tx_power, first);
  s.set_schedule_option(settings.supe_schedule);
  s.set_band_option(settings.supe_band);
  orvane_log::info("supe: ON, plan {}, scheduled {}, band preference {}, announcing {:02x}{:02x}{:02x}{:02x}",
                   *settings.supe_plan, settings.supe_schedule, settings.supe_band, tag[0], tag[1], tag[2],
                   tag[3]);
}

bool busy(LoRaIface& iface) {
  auto* rv = supe_of(iface);
  return rv != nullptr && rv->wants_fine_steps();
}

void clock(LoRaIface& iface, std::uint32_t now) {
  if (auto* rv = supe_of(iface)) rv->state().set_clock(now);
}

void service(LoRaIface& iface, Node&, std::uint32_t now) {
  if (auto* rv = supe_of(iface)) rv->service(now);
}

// Between radio waits the loop works on the stamp too; the pass that sees
// it found sends the message.
void stamp_step(Node& node) {
  if (node.messaging().stamp_work() != nullptr) node.step_stamp_work();
}

}  // namespace

void install_rendezvous_hooks() {
  engine::HOOKS.stamp_step = stamp_step;
  engine::HOOKS.rendezvous_make = make;
  engine::HOOKS.rendezvous_turn_on = turn_on;
  engine::HOOKS.rendezvous_busy = busy;
  engine::HOOKS.rendezvous_clock = clock;
  engine::HOOKS.rendezvous_service = service;
}

void install_poll_skip_hooks() { engine::HOOKS.predict = engine::predict; }

}  // namespace pondra
