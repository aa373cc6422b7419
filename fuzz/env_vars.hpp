#pragma once

// The environment readers: any values under the variables pondra and the
// simulated-radio library read, through the process environment, into the
// settings of start-up, the engine loop, the relay policies and the costs.
// The seeds program runs its seeds here, to see what the readers log.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "calvor/sim.hpp"
#include "cost.hpp"
#include "engine.hpp"
#include "env.hpp"
#include "fuzz_input.hpp"
#include "node_fixture.hpp"
#include "platform.hpp"
#include "relay.hpp"

namespace orvane_fuzz::env {

inline constexpr const char* kNames[] = {
    "PONDRA_ANNOUNCE",
    "PONDRA_ANNOUNCE_ROTATE_EVERY",
    "PONDRA_ANSWER_FIRST",
    "PONDRA_BIND_ADDR",
    "PONDRA_BOOT_SPREAD_MS",
    "PONDRA_CAP_JITTER",
    "PONDRA_COSTS",
    "PONDRA_DOOR",
    "PONDRA_ETHER",
    "PONDRA_EVENT_WAKE",
    "PONDRA_HOP_REPEAT",
    "PONDRA_HOP_REPEAT_PROOFS",
    "PONDRA_HOST_KEEPS_MAIL",
    "PONDRA_MULTI_SF",
    "PONDRA_NEXT_HOP_MARGIN_DB",
    "PONDRA_NODE_DIR",
    "PONDRA_NODE_ID",
    "PONDRA_PATH_ANSWER",
    "PONDRA_PATH_KEEP",
    "PONDRA_PATH_REASK_MS",
    "PONDRA_PATH_RESPONSE_SHORTER",
    "PONDRA_PATH_RETRY_MS",
    "PONDRA_PATH_SETTLE_MS",
    "PONDRA_POLL_CHECK",
    "PONDRA_POLL_SKIP",
    "PONDRA_POLL_TRACE",
    "PONDRA_RATCHET",
    "PONDRA_REBROADCAST_ORDER",
    "PONDRA_REDISCOVER",
    "PONDRA_RELAY_HOLD",
    "PONDRA_RELAY_PRIORITY",
    "PONDRA_RELAY_SHARE_PERMILLE",
    "PONDRA_RETRY_REASK_MS",
    "PONDRA_SEED",
    "PONDRA_STAND_DOWN",
    "PONDRA_SUPE",
    "PONDRA_SUPE_ANN_S",
    "PONDRA_SUPE_BAND",
    "PONDRA_SUPE_SCHED",
    "PONDRA_WINDOW_FLOOR_MS",
    "CALVOR_DIR",
    "CALVOR_LINKS",
    "CALVOR_TRACE",
    "CALVOR_ALLOW_REMOTE",
    "CALVOR_SEED",
};
inline constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];

// What the simulated radio's readers made of the environment; pondra's own
// readers say what they took or refused in the log.
struct CalvorRead {
  calvor::StationOptions station;
  bool multi_sf = false;
  std::optional<bool> ether_valid;
};

inline CalvorRead run(Input& in) {
  orvane_fuzz::NodeFixture f;
  for (const char* name : kNames) ::unsetenv(name);
  while (!in.empty()) {
    // Which variable, then its value; the environment holds no NUL byte.
    const char* name = kNames[in.byte() % kCount];
    const auto v = in.chunk();
    std::string value(v.begin(), v.end());
    value = value.substr(0, value.find('\0'));
    ::setenv(name, value.c_str(), 1);
  }

  namespace pe = pondra::engine;
  (void)pondra::cost::parse(pondra::env_text("PONDRA_COSTS").value_or(""));
  if (const auto id = pondra::env_text("PONDRA_NODE_ID")) {
    (void)pondra::parse_i32(*id);
    (void)pondra::parse_unsigned(pondra::trim_ws(*id), 1'000'000);
  }
  (void)pondra::env_switch("PONDRA_MULTI_SF");
  (void)pondra::switch_value(pondra::env_text("PONDRA_HOST_KEEPS_MAIL"));
  pe::Settings settings;
  pe::read_rendezvous_settings(pe::process_env, settings);
  pe::read_wait_settings(pe::process_env, settings);
  (void)pe::parse_window_floor(pe::process_env("PONDRA_WINDOW_FLOOR_MS"));
  pondra::relay_policies(f.node());
  std::array<std::uint8_t, 8> random{};
  if (pondra::env_text("PONDRA_SEED")) (void)pondra::Entropy::from_env(-7).fill(random);

  CalvorRead read;
  read.station = calvor::StationOptions::from_env();
  read.multi_sf = calvor::multi_sf_from_env();
  if (const char* ether = std::getenv("PONDRA_ETHER")) read.ether_valid = calvor::valid_ether_name(ether);
  f.poll(250);
  return read;
}

}  // namespace orvane_fuzz::env
