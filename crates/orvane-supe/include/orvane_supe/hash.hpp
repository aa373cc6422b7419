#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orvane_supe {

using Digest = std::array<std::uint8_t, 32>;

// The SHA-256 the interface installs; the rendezvous core links no crypto.
using HashFn = Digest (*)(std::span<const std::uint8_t> data);

}  // namespace orvane_supe
