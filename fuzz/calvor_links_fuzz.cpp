// The simulated medium's link-table file: any text, then the links between
// the stations it names looked up both ways.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  calvor::LinkTable table;
  const auto refused = table.parse(text);
  for (std::size_t i = 1; i < refused.size(); ++i) {
    if (refused[i] <= refused[i - 1]) std::abort();
  }
  if (table.size() > calvor::LinkTable::kMaxEntries) std::abort();
  for (std::int32_t from = -1; from <= 3; ++from) {
    for (std::int32_t to = -1; to <= 3; ++to) {
      const calvor::Link l = table.between(from, to);
      if (l.loss_db < 0.0 || l.drop < 0.0 || l.drop > 1.0) std::abort();
      (void)calvor::drops(7, from, to, 1, l.drop);
    }
  }
  return 0;
}
