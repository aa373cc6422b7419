// The registration files in an ether's directory: a file name, then what
// the file holds, read as a station reads its peers. A registration that
// parses must say the same again when a station writes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "registration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::Input in(data, size);
  const auto name = in.chunk();
  // A directory entry's name ends at its first NUL.
  const std::string file(name.begin(), name.end());
  std::int32_t id = 0;
  if (calvor::parse_node_file(file.c_str(), id)) {
    std::int32_t again = 0;
    if (!calvor::parse_node_file(calvor::station_file_name(id).c_str(), again) || again != id) std::abort();
  }

  const auto rest = in.rest();
  const std::string_view text(reinterpret_cast<const char*>(rest.data()),
                              std::min(rest.size(), calvor::kRegistrationMax));
  calvor::Address addr;
  if (!calvor::parse_registration(text, addr)) return 0;
  if (addr.port() == 0) std::abort();
  calvor::Address back;
  if (!calvor::parse_registration(calvor::registration_text(1234, addr), back) || !back.same(addr))
    std::abort();
  (void)addr.loopback();
  return 0;
}
