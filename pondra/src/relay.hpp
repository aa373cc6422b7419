#pragma once

// Relay, path and announce policies of the node, set per station from the
// environment once at start-up. Every accepted value is acknowledged by one
// Info line and every rejected one by one Warn line, so a run's log shows
// which policies differ from the defaults.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "env.hpp"
#include "orvane_log/log.hpp"

namespace pondra {

// An environment lookup: the value, or nullopt when unset or not UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

namespace relay_detail {

struct Word {
  std::string_view text;
  std::uint8_t value;
};

// The value of a set, non-empty variable.
std::optional<std::string> read(const EnvLookup& env, const char* name);
// The value of one of the listed words, matched exactly.
std::optional<std::uint8_t> word(std::string_view value, std::initializer_list<Word> words);
// An optional "+" and decimal digits, at most max.
std::optional<std::uint64_t> number(std::string_view value, std::uint64_t max);

}  // namespace relay_detail

// Applies the 22 policy variables, in their order, to a booted node (or
// anything with the node's policy fields).
template <class N>
void apply_relay_policies(N& node, const EnvLookup& env) {
  using namespace relay_detail;
  using orvane_log::info;
  using orvane_log::warn;

  if (auto v = read(env, "PONDRA_RELAY_HOLD")) {
    if (auto w = word(*v, {{"drop", 0}, {"news", 1}, {"unknown", 2}, {"all", 3}})) {
      node.relay_hold = *w;
      info("[boot] relay hold forced: {}", *v);
    } else {
      warn("[boot] PONDRA_RELAY_HOLD={}: not a rule, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_STAND_DOWN")) {
    if (auto w = word(*v, {{"canon", 0}, {"siblings", 1}, {"close", 2}, {"close-siblings", 2}, {"sparing-news", 3}})) {
      node.stand_down = *w;
      info("[boot] stand-down forced: {}", *v);
    } else {
      warn("[boot] PONDRA_STAND_DOWN={}: not a rule, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_PATH_ANSWER")) {
    if (auto w = word(*v, {{"canon", 0}, {"one", 1}, {"nearest", 2}})) {
      node.path_answer = *w;
      info("[boot] path answer forced: {}", *v);
    } else {
      warn("[boot] PONDRA_PATH_ANSWER={}: not a rule, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_PATH_SETTLE_MS")) {
    if (auto n = number(*v, UINT64_MAX)) {
      node.path_settle_ms = *n;
      info("[boot] a held message waits {} ms after its path arrives", *n);
    } else {
      warn("[boot] PONDRA_PATH_SETTLE_MS={}: not a number of milliseconds, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_ANSWER_FIRST")) {
    if (*v == "1") {
      node.answer_first = true;
      info("[boot] a path response may take a pending rebroadcast's row");
    } else if (*v != "0") {
      warn("[boot] PONDRA_ANSWER_FIRST={}: not 0 or 1, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_ANNOUNCE")) {
    if (*v == "delivery") {
      node.announce_mode = 1;
      info("[boot] every interval announce is vesk.delivery");
    } else if (*v == "rotate") {
      node.announce_mode = 0;
      info("[boot] interval announces rotate through every destination");
    } else {
      warn("[boot] PONDRA_ANNOUNCE={}: not delivery or rotate, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_PATH_KEEP")) {
    if (*v == "delivery") {
      node.keep_delivery = true;
      info("[boot] full path and identity tables give delivery destinations up last");
    } else if (*v == "oldest") {
      node.keep_delivery = false;
      info("[boot] full path and identity tables give up the oldest entry");
    } else {
      warn("[boot] PONDRA_PATH_KEEP={}: not delivery or oldest, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_REBROADCAST_ORDER")) {
    if (*v == "snr") {
      for (auto& rec : node.snr_order) rec.state = 0;
      info("[boot] rebroadcasts placed weakest-heard first");
    } else if (*v != "random") {
      warn("[boot] PONDRA_REBROADCAST_ORDER={}: not snr or random, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_PATH_RETRY_MS")) {
    if (auto n = number(*v, UINT64_MAX)) {
      node.path_retry_ms = *n == 0 ? std::nullopt : std::optional<std::uint64_t>(*n);
      info("[boot] a held message waits {} ms for its path, asking again as the throttle allows", *n);
    } else {
      warn("[boot] PONDRA_PATH_RETRY_MS={}: not a number of milliseconds, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_NEXT_HOP_MARGIN_DB")) {
    if (auto n = number(*v, UINT8_MAX)) {
      node.next_hop_margin = *n == 0 ? std::nullopt : std::optional<std::int16_t>(static_cast<std::int16_t>(4 * *n));
      info("[boot] a next hop heard {} dB better takes a path over", *n);
    } else {
      warn("[boot] PONDRA_NEXT_HOP_MARGIN_DB={}: not a number of dB, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_PATH_RESPONSE_SHORTER")) {
    if (auto n = number(*v, UINT8_MAX)) {
      node.path_response_shorter = static_cast<std::uint8_t>(*n);
      info("[boot] a path response {} hops shorter takes a path over", *n);
    } else {
      warn("[boot] PONDRA_PATH_RESPONSE_SHORTER={}: not a number of hops, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_ANNOUNCE_ROTATE_EVERY")) {
    if (auto n = number(*v, UINT32_MAX)) {
      node.rotate_every = *n <= 1 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
      node.interval_announces = 0;
      info("[boot] with delivery-only interval announces, every {}th is the rotation's", *n);
    } else {
      warn("[boot] PONDRA_ANNOUNCE_ROTATE_EVERY={}: not a count, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_HOP_REPEAT_PROOFS")) {
    if (*v == "1") {
      node.hop_repeat_proofs = true;
      info("[boot] this station's own proofs are watched for a repeat too");
    } else if (*v != "0") {
      warn("[boot] PONDRA_HOP_REPEAT_PROOFS={}: not 0 or 1, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_HOP_REPEAT")) {
    if (auto n = number(*v, UINT8_MAX)) {
      node.hop_repeat = static_cast<std::uint8_t>(*n);
      if (*n == 0) {
        for (auto& slot : node.hop_watch) slot = {};
      }
      info("[boot] a data frame or proof not heard passed on is repeated up to {} time(s)", *n);
    } else {
      warn("[boot] PONDRA_HOP_REPEAT={}: not a count, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_RETRY_REASK_MS")) {
    if (auto n = number(*v, UINT64_MAX)) {
      node.retry_reask_ms = *n == 0 ? std::nullopt : std::optional<std::uint64_t>(*n);
      info("[boot] a sent message without a path asks again unthrottled and retries after {} ms", *n);
    } else {
      warn("[boot] PONDRA_RETRY_REASK_MS={}: not a number of milliseconds, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_BOOT_SPREAD_MS")) {
    if (auto n = number(*v, UINT64_MAX)) {
      node.boot_spread_ms = *n == 0 ? std::nullopt : std::optional<std::uint64_t>(*n);
      info("[boot] announce bursts at boot and after tuning spread over {} ms", *n);
    } else {
      warn("[boot] PONDRA_BOOT_SPREAD_MS={}: not a number of milliseconds, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_RATCHET")) {
    if (*v == "delivery") {
      node.ratchet_delivery_only = true;
      info("[boot] only the vesk.delivery announce carries the ratchet");
    } else if (*v != "all") {
      warn("[boot] PONDRA_RATCHET={}: not delivery or all, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_PATH_REASK_MS")) {
    if (auto n = number(*v, UINT64_MAX)) {
      node.path_reask_ms = *n == 0 ? std::nullopt : std::optional<std::uint64_t>(*n);
      info("[boot] a held message asks for its path again every {} ms while it waits", *n);
    } else {
      warn("[boot] PONDRA_PATH_REASK_MS={}: not a number of milliseconds, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_RELAY_PRIORITY")) {
    if (auto w = word(*v, {{"off", 0}, {"hold", 1}, {"only", 2}})) {
      node.relay_priority = *w;
      info("[boot] delivery announces first in the rebroadcast budget: {}", *v);
    } else {
      warn("[boot] PONDRA_RELAY_PRIORITY={}: not off, hold or only, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_RELAY_SHARE_PERMILLE")) {
    auto n = number(*v, UINT16_MAX);
    if (n && *n >= 1 && *n <= 1000) {
      node.relay_share_permille = static_cast<std::uint16_t>(*n);
      info("[boot] rebroadcasts may use {} per mille of a duty budget", *n);
    } else {
      warn("[boot] PONDRA_RELAY_SHARE_PERMILLE={}: not 1 to 1000, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_CAP_JITTER")) {
    if (*v == "1") {
      node.cap_jitter = true;
      info("[boot] announce-cap windows jittered");
    } else if (*v != "0") {
      warn("[boot] PONDRA_CAP_JITTER={}: not 0 or 1, ignored", *v);
    }
  }
  if (auto v = read(env, "PONDRA_REDISCOVER")) {
    if (auto w = word(*v, {{"canon", 0}, {"second", 1}, {"never", 2}})) {
      node.rediscover = *w;
      info("[boot] rediscover forced: {}", *v);
    } else {
      warn("[boot] PONDRA_REDISCOVER={}: not a rule, ignored", *v);
    }
  }
}

// Start-up: the policies from the process environment, on the booted node.
template <class N>
void relay_policies(N& node) {
  apply_relay_policies(node, [](const char* name) { return env_text(name); });
}

}  // namespace pondra
