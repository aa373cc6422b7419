#pragma once

// The regulatory band plan: 12 frequency slices under the German SRD rules,
// and the pure functions that put a channel to them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvane_tarvik_proto {

// The polite-access terms a radio reports for its own channel plan.
struct PoliteCaps {
  std::uint32_t listen_time = 0;    // plan figure; polite access needs >= 160
  std::int16_t threshold_ddbm = 0;  // listen-before-talk threshold
  bool capable = false;

  friend bool operator==(const PoliteCaps&, const PoliteCaps&) = default;
};

struct Allowance {
  std::uint16_t access;  // 0 free, 1 duty cycle only, 2 polite access or duty cycle
  std::uint16_t duty_permille;
  std::uint32_t max_bandwidth;  // Hz, 0 = no limit
  std::int16_t power_ddbm;      // ceiling, deci-dBm e.r.p.
};

struct Slice {
  std::span<const Allowance> allowances;
  std::string_view name;
  std::string_view citation;
  std::uint32_t low_hz;   // inclusive
  std::uint32_t high_hz;  // exclusive
};

inline constexpr std::size_t kSliceCount = 12;

// The plan in table order; the index also names the slice's duty ledger.
const std::array<Slice, kSliceCount>& band_plan();

// The hertz a channel occupies, [low, high): half the width either side of
// the centre, clamped to the u32 range, and at least one hertz wide.
struct ChannelEdges {
  std::uint64_t low;
  std::uint64_t high;
};
ChannelEdges channel_edges(std::uint32_t centre_hz, std::uint32_t bandwidth_hz);

// A channel with these edges puts power into the slice.
bool touches(const Slice& s, const ChannelEdges& e);

// The highest power ceiling among a slice's allowances; none for a slice
// without allowances.
std::optional<std::int16_t> slice_max_power(std::uint8_t slice);

// Polite access counts when the caps are present, capable and their plan
// listens for at least 160.
bool polite_usable(const std::optional<PoliteCaps>& caps);

enum class RefuseReason : std::uint8_t {
  AlarmsOnly = 0,
  PowerAbove = 1,
  TooWide = 2,
  PastPlanEdge = 3,
};

// The text callers log for a refusal.
std::string_view reason_text(RefuseReason r);

struct SrdAllowed {
  std::uint8_t slice;
  std::uint16_t duty_permille;
  std::int16_t power_ddbm;
  bool polite;  // the duty rests on polite access
};

struct SrdRefused {
  RefuseReason reason;
  std::uint8_t slice = 0;           // not meaningful for PastPlanEdge
  std::int16_t max_power_ddbm = 0;  // PowerAbove: the highest ceiling
  std::uint32_t max_bandwidth = 0;  // TooWide: the bandwidth limit
};

struct SrdVerdict {
  enum class Kind : std::uint8_t { Allowed, Refused, NotApplicable };
  Kind kind = Kind::NotApplicable;
  SrdAllowed allowed{};
  SrdRefused refused{};

  bool is_allowed() const { return kind == Kind::Allowed; }
  bool is_refused() const { return kind == Kind::Refused; }
  // The slice name for a refusal's log line ("-" past the plan's edge).
  std::string_view refused_slice_name() const;
};

SrdVerdict srd_rule(std::uint32_t centre_hz, std::uint32_t bandwidth_hz, std::int16_t power_ddbm,
                    std::optional<PoliteCaps> polite);

struct SliceChoice {
  std::uint16_t duty_permille;   // effective
  std::uint16_t plain_permille;  // without polite access (1000 when free)
  std::int16_t power_ddbm;
};

struct SliceAllowance {
  bool ok = false;
  SliceChoice choice{};
  SrdRefused refused{};  // reason AlarmsOnly, PowerAbove or TooWide
};

SliceAllowance slice_allowance(std::uint8_t slice, std::uint32_t bandwidth_hz, std::int16_t power_ddbm,
                               bool polite);

struct SrdDuty {
  std::uint16_t duty_permille;
  std::string_view slice_name;
};

std::optional<SrdDuty> srd_duty_permille(std::uint32_t centre_hz, std::uint32_t bandwidth_hz);

std::int16_t psa_cca_threshold_ddbm(std::uint32_t bandwidth_hz, std::int16_t power_ddbm);

struct LoRaBandwidth {
  std::uint32_t nominal_hz;
  std::uint8_t code;
  std::uint8_t code_again;
};

// Snaps a bandwidth to the nearest LoRa bandwidth within 0.5 %.
std::optional<LoRaBandwidth> lora_bandwidth(std::uint32_t bandwidth_hz);

}  // namespace orvane_tarvik_proto
