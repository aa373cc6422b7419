#pragma once

// Interface addressing, number and hex arguments, and the value renderings
// that several commands share.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvcfg/console.hpp"
#include "qvcfg/transact.hpp"

namespace qvcfg {

using Words = std::span<const std::string>;

// The word at i, or an empty one past the end.
std::string_view word_at(Words words, std::size_t i);

// One entry of the board's interface list; its position is its number.
struct Iface {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;  // bit 0: live

  bool live() const { return (flags & 0x01) != 0; }
};

inline constexpr std::uint8_t kKindLoraSubGhz = 2;
inline constexpr std::uint8_t kKindLora24 = 3;
inline constexpr std::uint8_t kKindTcp = 4;
inline constexpr std::uint8_t kKindBle = 5;

Res<std::vector<Iface>> get_iface_list(Port& port);
Res<std::vector<Iface>> decode_iface_list(std::span<const std::uint8_t> reply);
std::string_view iface_kind_name(std::uint8_t kind);

// Interface modes and the path expiry each gives.
std::string_view mode_name(std::uint8_t mode);
std::string_view mode_expiry(std::uint8_t mode);

// Only interface options allowed; the last value wins.
Res<std::optional<std::uint8_t>> parse_iface_flag(Words words);
// Other words allowed, except unknown "--" flags.
Res<std::optional<std::uint8_t>> parse_iface_flag_lenient(Words words);
std::vector<std::string> strip_iface_positional(Words words);

Res<std::uint64_t> parse_num(std::string_view text);
Res<std::uint32_t> parse_u32(std::string_view text);
Res<std::uint8_t> parse_u8(std::string_view text);

Res<Bytes> decode_hex(std::string_view text);
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hexrep(std::span<const std::uint8_t> bytes);
// "[12, 0a]": a byte list as two-digit hex numbers.
std::string hex_list(std::span<const std::uint8_t> bytes);

Res<std::string> format_interval(std::span<const std::uint8_t> reply);
Res<std::uint32_t> parse_interval_arg(std::string_view word);
Done print_prop(std::span<const std::uint8_t> reply);

std::string format_tcp_config(std::span<const std::uint8_t> reply);
std::string ipv4(std::span<const std::uint8_t, 4> addr);
std::string antenna_text(std::int8_t gain_tenth_dbd);
std::string greet_str(std::uint8_t v);
std::string interval_str(std::span<const std::uint8_t> reply);
std::string repeats_str(std::uint8_t v);
std::string ble_phy_name(std::uint8_t v);

}  // namespace qvcfg
