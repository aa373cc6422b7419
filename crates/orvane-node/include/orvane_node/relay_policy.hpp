#pragma once

// The node's relay, path and announce policies: one value, set as a whole
// at start-up and read by the relay, path-request, announce and messaging
// code.

#include <cstdint>
#include <optional>

#include "orvane_node/tables.hpp"

namespace orvane_node {

enum class RelayHold : std::uint8_t { Drop = 0, News = 1, Unknown = 2, All = 3 };
enum class StandDown : std::uint8_t { Canon = 0, Siblings = 1, CloseSiblings = 2, SparingNews = 3 };
enum class PathAnswer : std::uint8_t { Canon = 0, OneIsEnough = 1, NearestFirst = 2 };
enum class Rediscover : std::uint8_t { Canon = 0, SecondFailure = 1, Never = 2 };
// Which destination an interval announce is for.
enum class AnnounceMode : std::uint8_t { Rotate = 0, Delivery = 1 };
// How delivery announces go ahead of others in the rebroadcast budget.
enum class RelayPriority : std::uint8_t { Off = 0, Hold = 1, Only = 2 };

struct RelayPolicy {
  // The four relay rules; none leaves the choice to the interface's default.
  std::optional<RelayHold> relay_hold;
  std::optional<StandDown> stand_down;
  std::optional<PathAnswer> path_answer;
  std::optional<Rediscover> rediscover;
  std::uint64_t path_settle_ms = 0;
  bool answer_first = false;
  AnnounceMode announce_mode = AnnounceMode::Delivery;
  bool keep_delivery = true;
  // Also keeps the running SNR averages once ordering by SNR is on.
  RebroadcastOrder snr_order;
  std::optional<std::uint64_t> path_retry_ms;
  std::optional<std::int16_t> next_hop_margin;  // quarter dB
  std::uint8_t path_response_shorter = 0;       // hops; 0 = off
  std::optional<std::uint32_t> rotate_every = 4;
  bool hop_repeat_proofs = false;
  std::uint8_t hop_repeat = 0;  // 0 = off
  std::optional<std::uint64_t> retry_reask_ms;
  std::optional<std::uint64_t> boot_spread_ms;
  bool ratchet_delivery_only = false;
  std::optional<std::uint64_t> path_reask_ms;
  RelayPriority relay_priority = RelayPriority::Off;
  std::optional<std::uint16_t> relay_share_permille;
  bool cap_jitter = false;
  bool announce_cap_enabled = true;

  // The rules in force on an interface, narrow (LoRa, BLE) or not: a narrow
  // link holds what it cannot send yet and gives way to its siblings.
  RelayHold hold_on(bool narrow) const {
    return relay_hold.value_or(narrow ? RelayHold::Unknown : RelayHold::Drop);
  }
  StandDown stand_down_on(bool narrow) const {
    return stand_down.value_or(narrow ? StandDown::Siblings : StandDown::Canon);
  }
  // Whether siblings' rebroadcasts may stand a rebroadcast down there: one
  // bringing news is spared under the sparing rule.
  bool stands_down(bool narrow, bool news) const {
    switch (stand_down_on(narrow)) {
      case StandDown::Canon: return false;
      case StandDown::Siblings:
      case StandDown::CloseSiblings: return true;
      case StandDown::SparingNews: return !news;
    }
    return false;
  }
  Rediscover rediscover_on(bool narrow) const {
    return rediscover.value_or(narrow ? Rediscover::SecondFailure : Rediscover::Canon);
  }
  PathAnswer path_answer_in_force() const { return path_answer.value_or(PathAnswer::NearestFirst); }

  // Delivery announces pass a closed cap, or alone go out at all.
  bool delivery_first() const { return relay_priority != RelayPriority::Off; }
  bool delivery_only() const { return relay_priority == RelayPriority::Only; }
};

}  // namespace orvane_node
