#pragma once

// The node's display name and the index page generated from it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane_node {

inline constexpr std::size_t kNodeNameMax = 32;
inline constexpr std::string_view kDefaultNodeName = "emcomm orvane node";
// Stored: [length 1..32][name, zero-padded to 32].
inline constexpr std::size_t kNodeNameStoredLen = 1 + kNodeNameMax;

inline constexpr std::size_t kPageMax = 256;
// Stored: [length u16][page].
inline constexpr std::size_t kPageStoredMax = 2 + kPageMax;

// What follows ">" and the name in the generated page.
inline constexpr std::string_view kDefaultPageText =
    "\n\nAutomated public Orvane node. No operator monitors this link.\n\n"
    "Conditions of use: best-effort relay. Be considerate of the shared airtime.";
static_assert(1 + kNodeNameMax + kDefaultPageText.size() <= kPageMax);

// Valid UTF-8 without C0 or C1 control characters or DEL, judged by code
// point so that names like "ā" pass. Says nothing of the length.
bool node_name_text_ok(std::span<const std::uint8_t> name);

}  // namespace orvane_node
