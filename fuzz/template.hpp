#pragma once

// A tovan page from a page slot, rendered over variables and tables whose
// values come from the input too. The seeds program renders its seeds here.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "orvane_tovan_template/template.hpp"

namespace orvane_fuzz::page_template {

namespace tt = orvane_tovan_template;

// Every name is known; its value is a slice of the input picked by the
// name's length, and a table has as many rows as its name's first byte says.
class FuzzVars final : public tt::Vars {
 public:
  explicit FuzzVars(std::span<const std::uint8_t> values) : values_(values) {}
  std::optional<std::size_t> get(std::string_view name, std::span<std::uint8_t> out) const override {
    return fill(name.size(), out);
  }
  bool truthy(std::string_view name) const override { return name.size() % 2 == 0; }
  std::optional<std::size_t> rows(std::string_view table) const override {
    if (table.empty() || table[0] == 'x') return std::nullopt;
    return static_cast<std::size_t>(static_cast<unsigned char>(table[0]) % 7);
  }
  std::optional<std::size_t> row_get(std::string_view, std::size_t row, std::string_view field,
                                     std::span<std::uint8_t> out) const override {
    if (field == "none") return std::nullopt;
    return fill(row + field.size(), out);
  }

 private:
  std::size_t fill(std::size_t seed, std::span<std::uint8_t> out) const {
    if (values_.empty()) return 0;
    const std::size_t at = seed % values_.size();
    const std::size_t n = std::min({out.size(), values_.size() - at, tt::kValueMax});
    std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    return n;
  }
  std::span<const std::uint8_t> values_;
};

// The page as rendered.
inline std::string run(Input& in) {
  const auto values = in.chunk();
  const auto tmpl = in.rest();
  FuzzVars vars(values);
  std::array<std::uint8_t, tt::kOutputCap> out{};
  const tt::Rendered r = tt::render_marked(tmpl, vars, out);
  if (r.size > out.size()) std::abort();
  std::array<std::uint8_t, 64> escaped{};
  if (tt::escape_value(values, escaped) > escaped.size()) std::abort();
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.size));
}

}  // namespace orvane_fuzz::page_template
