#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane_core {

// Lower-case hex of the bytes.
std::string hex(std::span<const std::uint8_t> bytes);

// Lower-case hex of the first min(n, size) bytes; log lines show a hash by
// its first 4 bytes.
std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t n = 4);

// Parses hex (either case) of exactly out.size() bytes; false on any other input.
bool parse_hex(std::string_view text, std::span<std::uint8_t> out);

}  // namespace orvane_core
