#pragma once

// Errors of the transfer engine. Log lines print the variant names, so the
// names and their order are fixed.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvane_resource {

// A resource packet that does not read, or a control packet that cannot be built.
enum class ResourceError : std::uint8_t {
  Truncated = 0,
  BufferTooSmall = 1,
  HashMismatch = 2,
  TooLarge = 3,
  PartOutOfRange = 4,
  InvalidState = 5,
};

// Why a sender cannot be built.
enum class SenderError : std::uint8_t {
  TooLarge = 0,
  Empty = 1,
  HashmapCollision = 2,
};

// Why a receiver refuses an advertisement.
struct AcceptError {
  enum class Kind : std::uint8_t {
    BadAdvertisement = 0,  // `parse` says why
    MultiSegment = 1,
    TooLarge = 2,
    Empty = 3,
    SduMismatch = 4,
    BadHashmap = 5,
  };
  Kind kind = Kind::BadAdvertisement;
  ResourceError parse = ResourceError::Truncated;

  static constexpr AcceptError bad_advertisement(ResourceError e) { return {Kind::BadAdvertisement, e}; }
  static constexpr AcceptError of(Kind k) { return {k, ResourceError::Truncated}; }

  friend bool operator==(const AcceptError& a, const AcceptError& b) {
    return a.kind == b.kind && (a.kind != Kind::BadAdvertisement || a.parse == b.parse);
  }
};

// Why a transfer ended without success. The values double as the node's
// transfer event codes.
enum class FailReason : std::uint8_t {
  Timeout = 0,
  RemoteCancelled = 1,
  SendFailed = 2,
  Sequencing = 3,
};

// Why the last step of a receiver did not deliver.
enum class FinalizeError : std::uint8_t {
  InvalidState = 0,
  Corrupt = 1,
  SendFailed = 2,
  Refused = 3,  // the owner would not take the data: cancelled, not proved
};

std::string_view debug_name(ResourceError e);
std::string_view debug_name(SenderError e);
std::string_view debug_name(AcceptError::Kind k);
std::string_view debug_name(FailReason r);
std::string_view debug_name(FinalizeError e);
// "MultiSegment", "BadAdvertisement(Truncated)".
std::string debug_text(const AcceptError& e);

}  // namespace orvane_resource

template <>
struct fmt::formatter<orvane_resource::ResourceError> : fmt::formatter<std::string_view> {
  auto format(orvane_resource::ResourceError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_resource::debug_name(e), ctx);
  }
};

template <>
struct fmt::formatter<orvane_resource::SenderError> : fmt::formatter<std::string_view> {
  auto format(orvane_resource::SenderError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_resource::debug_name(e), ctx);
  }
};

template <>
struct fmt::formatter<orvane_resource::FailReason> : fmt::formatter<std::string_view> {
  auto format(orvane_resource::FailReason e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_resource::debug_name(e), ctx);
  }
};

template <>
struct fmt::formatter<orvane_resource::FinalizeError> : fmt::formatter<std::string_view> {
  auto format(orvane_resource::FinalizeError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_resource::debug_name(e), ctx);
  }
};

template <>
struct fmt::formatter<orvane_resource::AcceptError> : fmt::formatter<std::string_view> {
  auto format(const orvane_resource::AcceptError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_resource::debug_text(e), ctx);
  }
};
