#pragma once

// Reading the process environment. Every setting of this program is read
// through here, so a value that is not valid UTF-8 counts as unset everywhere
// and every value refused is named the same way.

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

// ---- settings that are refused rather than stopping the start ----

// Names a refused value in its one Warn line: "[boot] NAME=value: why, ignored".
void refuse_setting(std::string_view name, std::string_view value, std::string_view why);

// Whether a value is taken as it is or with the blanks around it trimmed.
enum class Blanks : std::uint8_t { Kept, Trimmed };

// "1" on, "0" off; unset or empty off and silent; anything else off and
// refused.
bool setting_flag(std::string_view name, const std::optional<std::string>& value,
                  Blanks blanks = Blanks::Kept);

// An optional "+" and digits within max; unset or empty nullopt and silent;
// anything else nullopt and refused with why.
std::optional<std::uint64_t> setting_number(std::string_view name, const std::optional<std::string>& value,
                                            std::uint64_t max, std::string_view why,
                                            Blanks blanks = Blanks::Kept);

// An optional "+" or "-" and one or more decimal digits within the signed
// 32-bit range; nullopt otherwise.
std::optional<std::int32_t> parse_i32(std::string_view text);

// The text of an operating-system error number.
std::string os_error_text(int err);

}  // namespace pondra
