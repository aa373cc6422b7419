#include "relay.hpp"

#include "env.hpp"

namespace pondra::relay_detail {

std::optional<std::string> read(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::uint8_t> word(std::string_view value, std::initializer_list<Word> words) {
  for (const auto& w : words) {
    if (w.text == value) return w.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number(std::string_view value, std::uint64_t max) {
  return parse_unsigned(value, max);
}

}  // namespace pondra::relay_detail
