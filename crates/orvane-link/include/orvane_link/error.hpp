#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvane_link {

// The cipher mode of a link. On the wire it is the top three bits of the
// first signalling byte; this node runs every link in Aes256Cbc.
enum class LinkMode : std::uint8_t {
  Aes128Cbc = 0,
  Aes256Cbc = 1,
};

std::string_view debug_name(LinkMode mode);

// Length of each key half for the mode: 16 or 32 bytes.
constexpr std::size_t key_len(LinkMode mode) { return 16 * static_cast<std::size_t>(mode) + 16; }

struct LinkError {
  enum class Kind : std::uint8_t {
    Truncated = 0,
    UnknownMode = 1,  // payload: the mode bits
    MacMismatch = 2,
    PaddingInvalid = 3,
    ProofInvalid = 4,
    BufferTooSmall = 5,
    CryptoBackend = 6,
    ModeRefused = 7,  // payload: a LinkMode
    NonContributory = 8,
  };
  Kind kind = Kind::Truncated;
  std::uint8_t payload = 0;

  static constexpr LinkError truncated() { return {Kind::Truncated}; }
  static constexpr LinkError unknown_mode(std::uint8_t mode) { return {Kind::UnknownMode, mode}; }
  static constexpr LinkError mac_mismatch() { return {Kind::MacMismatch}; }
  static constexpr LinkError padding_invalid() { return {Kind::PaddingInvalid}; }
  static constexpr LinkError proof_invalid() { return {Kind::ProofInvalid}; }
  static constexpr LinkError buffer_too_small() { return {Kind::BufferTooSmall}; }
  static constexpr LinkError crypto_backend() { return {Kind::CryptoBackend}; }
  static constexpr LinkError mode_refused(LinkMode mode) {
    return {Kind::ModeRefused, static_cast<std::uint8_t>(mode)};
  }
  static constexpr LinkError non_contributory() { return {Kind::NonContributory}; }

  friend bool operator==(const LinkError&, const LinkError&) = default;
};

std::string_view debug_name(LinkError::Kind kind);
// The variant name; "UnknownMode(2)"; "ModeRefused(Aes128Cbc)".
std::string debug_text(const LinkError& e);

}  // namespace orvane_link

template <>
struct fmt::formatter<orvane_link::LinkError> : fmt::formatter<std::string_view> {
  auto format(const orvane_link::LinkError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_link::debug_text(e), ctx);
  }
};

template <>
struct fmt::formatter<orvane_link::LinkMode> : fmt::formatter<std::string_view> {
  auto format(orvane_link::LinkMode m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_link::debug_name(m), ctx);
  }
};
