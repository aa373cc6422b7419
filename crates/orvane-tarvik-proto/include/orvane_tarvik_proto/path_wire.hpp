#pragma once

// The path table as it crosses the host link (CMD_PATHS): its sub-commands,
// one row, and the list page that carries up to ten rows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_tarvik_proto/records.hpp"

namespace orvane_tarvik_proto {

// First payload byte of a CMD_PATHS request; the reply repeats it.
inline constexpr std::uint8_t PATHS_LIST = 1;   // [start u16]
inline constexpr std::uint8_t PATHS_RENEW = 2;  // [destination 16] -> [dropped][request sent]
inline constexpr std::uint8_t PATHS_DROP = 3;   // [destination 16] -> [dropped]

inline constexpr std::size_t PATHS_PER_PAGE = 10;

// One path-table row.
struct PathWire {
  static constexpr std::size_t kWireLen = 28;

  Hash16 destination{};
  std::array<std::uint8_t, 4> next_hop{};  // first bytes of the next hop's transport id
  std::uint8_t hops = 0;
  std::uint8_t iface = 0;       // learned on
  std::uint8_t iface_kind = 0;  // 1..9 as in the interface list, 0 when not known
  std::uint32_t age_s = 0;
  bool unresponsive = false;

  void encode(std::span<std::uint8_t, kWireLen> out) const;
  static std::optional<PathWire> decode(std::span<const std::uint8_t> in);

  bool operator==(const PathWire&) const = default;
};

// Head of a list reply: [1][paths known u16][start u16][n u8], then n rows.
struct PathsPage {
  static constexpr std::size_t kHeaderLen = 6;
  static constexpr std::size_t kMaxLen = kHeaderLen + PATHS_PER_PAGE * PathWire::kWireLen;  // 286

  std::uint16_t total = 0;
  std::uint16_t start = 0;
  std::uint8_t count = 0;  // as the node gave it; the rows present may be fewer

  // None when shorter than the head or not a list reply.
  static std::optional<PathsPage> decode_header(std::span<const std::uint8_t> in);
  // The rows wholly present after the head, at most count of them.
  static std::size_t rows_present(std::span<const std::uint8_t> in, std::uint8_t count);
  static std::optional<PathWire> row(std::span<const std::uint8_t> in, std::size_t i);
};

// Writes a list reply; answers its length, or none when there are more than
// ten rows or out is too small.
std::optional<std::size_t> encode_paths_page(std::uint16_t total, std::uint16_t start,
                                             std::span<const PathWire> rows, std::span<std::uint8_t> out);

}  // namespace orvane_tarvik_proto
