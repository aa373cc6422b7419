#pragma once

// The header every node packet on the air begins with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvane_core/result.hpp"

namespace orvane_packet {

inline constexpr std::size_t kHashLen = 16;
inline constexpr std::size_t kMinLenOneAddr = 19;
inline constexpr std::size_t kMinLenTwoAddr = 35;

using Hash16 = std::array<std::uint8_t, kHashLen>;

// Destination types.
inline constexpr std::uint8_t kDestSingle = 0;
inline constexpr std::uint8_t kDestGroup = 1;
inline constexpr std::uint8_t kDestPlain = 2;
inline constexpr std::uint8_t kDestLink = 3;

// Packet types.
inline constexpr std::uint8_t kPacketData = 0;
inline constexpr std::uint8_t kPacketAnnounce = 1;
inline constexpr std::uint8_t kPacketLinkRequest = 2;
inline constexpr std::uint8_t kPacketProof = 3;

// Context bytes the network layer acts on. The resource contexts (1 to 7)
// are the resource layer's own.
inline constexpr std::uint8_t kCtxNone = 0;
inline constexpr std::uint8_t kCtxRequest = 0x09;
inline constexpr std::uint8_t kCtxResponse = 0x0A;
inline constexpr std::uint8_t kCtxPathResponse = 0x0B;
inline constexpr std::uint8_t kCtxKeepalive = 250;
inline constexpr std::uint8_t kCtxIdentify = 251;
inline constexpr std::uint8_t kCtxLinkClose = 252;
inline constexpr std::uint8_t kCtxLinkRtt = 254;
inline constexpr std::uint8_t kCtxLinkProof = 255;

enum class HeaderError : std::uint8_t { Short = 0, BufferTooSmall = 1, MissingTransportId = 2 };

std::string_view debug_name(HeaderError e);

// Either Header(<HeaderError>) or BufferTooSmall.
struct BuilderError {
  enum class Kind : std::uint8_t { Header, BufferTooSmall };
  Kind kind;
  HeaderError header = HeaderError::Short;  // when kind is Header

  static BuilderError of_header(HeaderError e) { return {Kind::Header, e}; }
  static BuilderError buffer_too_small() { return {Kind::BufferTooSmall, HeaderError::Short}; }

  friend bool operator==(const BuilderError&, const BuilderError&) = default;
};

// "Header(MissingTransportId)", "BufferTooSmall".
std::string debug_text(const BuilderError& e);

// The first byte of a header, split into its fields.
struct HeaderFlags {
  std::uint8_t high_flag = 0;
  std::uint8_t header_type = 0;
  std::uint8_t context_flag = 0;
  std::uint8_t transport_type = 0;
  std::uint8_t destination_type = 0;
  std::uint8_t packet_type = 0;

  static constexpr HeaderFlags of(std::uint8_t b) {
    return {static_cast<std::uint8_t>((b >> 7) & 1), static_cast<std::uint8_t>((b >> 6) & 1),
            static_cast<std::uint8_t>((b >> 5) & 1), static_cast<std::uint8_t>((b >> 4) & 1),
            static_cast<std::uint8_t>((b >> 2) & 3), static_cast<std::uint8_t>(b & 3)};
  }
  // Length of the header alone: 19, or 35 in the two-address form.
  constexpr std::size_t header_len() const { return header_type ? kMinLenTwoAddr : kMinLenOneAddr; }
  // Where the destination begins: after the transport id in the two-address
  // form.
  constexpr std::size_t destination_at() const { return header_type ? 2 + kHashLen : 2; }
  // The flag bits a relay keeps, so the ones a packet's hash covers: it
  // rewrites the upper ones (and clears them for the one-address form).
  static constexpr std::uint8_t hashed_bits(std::uint8_t b) { return b & 0x0F; }
};

// The flags and the context byte of a header, read in place: none when the
// bytes are too short for the header they declare. Header::decode's first
// step, and all a sorter of received frames needs, without copying the
// addresses.
struct HeaderPeek {
  HeaderFlags flags;
  std::uint8_t context = 0;
};

constexpr std::optional<HeaderPeek> peek_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const HeaderFlags flags = HeaderFlags::of(bytes[0]);
  if (bytes.size() < flags.header_len()) return std::nullopt;
  return HeaderPeek{flags, bytes[flags.header_len() - 1]};
}

struct Header {
  std::uint8_t high_flag = 0;
  std::uint8_t context_flag = 0;
  std::uint8_t header_type = 0;
  std::uint8_t transport_type = 0;
  std::optional<Hash16> transport_id;
  std::uint8_t destination_type = 0;
  std::uint8_t packet_type = 0;
  std::uint8_t hops = 0;
  Hash16 destination_hash{};
  std::uint8_t context = 0;
  // Borrowed: the bytes after the context byte in the decoded input.
  std::span<const std::uint8_t> payload;

  static orvane_core::Result<Header, HeaderError> decode(std::span<const std::uint8_t> bytes);

  // Length of the header alone: 19, or 35 in the two-address form.
  std::size_t header_len() const { return HeaderFlags{.header_type = header_type}.header_len(); }
};

// The header of a packet on a link: one address (the link id), no
// transport id, destination type link.
inline Header link_header(const Hash16& link_id, std::uint8_t packet_type, std::uint8_t context) {
  Header h;
  h.destination_type = kDestLink;
  h.packet_type = packet_type;
  h.destination_hash = link_id;
  h.context = context;
  return h;
}

// Writes header and payload to the start of out and answers the length.
orvane_core::Result<std::size_t, BuilderError> encode_packet(const Header& header,
                                                             std::span<const std::uint8_t> payload,
                                                             std::span<std::uint8_t> out);

}  // namespace orvane_packet

template <>
struct fmt::formatter<orvane_packet::HeaderError> : fmt::formatter<std::string_view> {
  auto format(orvane_packet::HeaderError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_packet::debug_name(e), ctx);
  }
};

template <>
struct fmt::formatter<orvane_packet::BuilderError> : fmt::formatter<std::string_view> {
  auto format(const orvane_packet::BuilderError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_packet::debug_text(e), ctx);
  }
};
