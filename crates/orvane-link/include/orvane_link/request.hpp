#pragma once

// The reader of a request that arrives on a link: msgpack [time as float64,
// 16-byte path hash, optional data].

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace orvane_link::request {

struct ParsedRequest {
  std::array<std::uint8_t, 16> path_hash{};
  double requested_at = 0.0;
  // The data element's raw msgpack bytes, inside the plaintext; absent for
  // a request of two elements or with a nil.
  std::optional<std::span<const std::uint8_t>> data;
};

// None when the plaintext is not a request.
std::optional<ParsedRequest> parse_request(std::span<const std::uint8_t> plaintext);

}  // namespace orvane_link::request
