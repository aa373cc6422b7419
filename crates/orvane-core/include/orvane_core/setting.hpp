#pragma once

// How the programs of this tree read a setting from their environment, so
// that pondra and the simulated radio under it take one variable alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane_core {

// The variable's value; nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_value(const char* name);

// A switch: set, not empty and not exactly "0".
bool switch_on(const std::optional<std::string>& value);

// An optional "+" and one or more decimal digits, nothing else, and at most
// max; nullopt otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace orvane_core
