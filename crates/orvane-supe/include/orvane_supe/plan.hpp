#pragma once

// The two rendezvous plans: which channels a meeting may leave for, and the
// polite-access figures the interface answers and obeys.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane_supe::plan {

struct Channel {
  std::uint32_t frequency;  // Hz
  std::uint32_t bandwidth;  // Hz
};

struct Plan {
  std::string_view name;
  std::span<const Channel> channels;
  std::uint32_t longest_tx_ms;        // one transmission; 0: none
  std::uint32_t longest_sequence_ms;  // one sequence of transmissions
  std::uint32_t budget_ms;            // airtime per window; 0: no budget
  std::uint32_t window_ms;
  std::uint32_t quiet_gap_ms;
  std::uint32_t polite;  // listen time in us
  std::uint32_t polite_again;
  std::uint32_t backoff;
  std::int16_t listen_dbm;  // 0: no listen-before-talk
  std::int16_t listen_again_dbm;
  std::array<std::uint8_t, 2> two_bytes;
  std::uint8_t last_byte;
};

inline constexpr std::uint8_t kSingleIndex = 0;
inline constexpr std::uint8_t kEu863Index = 1;
inline constexpr std::uint8_t kChannelsPerPlan = 9;

inline constexpr std::array<Channel, 9> EU863_CHANS = {{
    {863'350'000, 500'000},
    {864'050'000, 500'000},
    {864'750'000, 500'000},
    {865'450'000, 500'000},
    {866'150'000, 500'000},
    {866'850'000, 500'000},
    {867'550'000, 500'000},
    {868'250'000, 500'000},
    {868'950'000, 500'000},
}};

inline constexpr Plan SINGLE{"Single Channel", {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {0, 0}, 1};
inline constexpr Plan EU863{"EU 863-870", EU863_CHANS, 1000, 4000, 100'000, 3'600'000, 100,
                            160,          160,         5,    -81,  -75,     {1, 14},   0};

// The plan of an index; none past the two.
inline const Plan* by_index(std::uint8_t index) {
  if (index == kSingleIndex) return &SINGLE;
  if (index == kEu863Index) return &EU863;
  return nullptr;
}

}  // namespace orvane_supe::plan
