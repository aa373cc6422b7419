#pragma once

// Reading the process environment. Every setting of this program is read
// through here, so a value that is not valid UTF-8 counts as unset everywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pondra {

bool valid_utf8(std::string_view text);

// The variable's value; nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Set, valid UTF-8, not empty and not exactly "0".
bool env_switch(const char* name);
bool switch_value(const std::optional<std::string>& value);

// Text without leading and trailing white space (the Unicode White_Space
// characters). The text is expected to be valid UTF-8.
std::string_view trim_ws(std::string_view text);

// An optional "+" and one or more decimal digits, nothing else, and at most
// max; nullopt otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// An optional "+" or "-" and one or more decimal digits within the signed
// 32-bit range; nullopt otherwise.
std::optional<std::int32_t> parse_i32(std::string_view text);

// The text of an operating-system error number.
std::string os_error_text(int err);

}  // namespace pondra
