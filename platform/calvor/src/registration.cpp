/*
 * Writes and parses the name of a station's file and the line inside it. The parsers take what the
 * writers produce and refuse a number with other characters after it.
 */
#include "registration.hpp"

#include <charconv>

namespace calvor {

namespace {

constexpr std::string_view kPrefix = "station.";

}  // namespace

std::string registration_text(pid_t pid, const Address& addr) {
  return std::to_string(pid) + " " + addr.host() + " " + std::to_string(addr.port()) + "\n";
}

bool parse_registration(std::string_view s, Address& out) {
  std::size_t a = s.find(' ');
  if (a == std::string_view::npos) return false;
  std::size_t b = s.find(' ', a + 1);
  if (b == std::string_view::npos) return false;
  std::size_t e = s.find('\n', b + 1);
  // The newline is required, so a text cut short is refused: port 8080 cut to 80 is not taken for
  // port 80.
  if (e == std::string_view::npos) return false;
  std::string host(s.substr(a + 1, b - a - 1));
  unsigned port = 0;
  auto [p, ec] = std::from_chars(s.data() + b + 1, s.data() + e, port);
  // The range is checked while port is still wide, as 65537 would become 1 in 16 bits.
  if (ec != std::errc() || p != s.data() + e || port == 0 || port > 65535) return false;
  return Address::parse(host, static_cast<std::uint16_t>(port), out);
}

std::string station_file_name(std::int32_t id) { return std::string(kPrefix) + std::to_string(id); }

bool parse_node_file(const char* name, std::int32_t& id) {
  std::string_view s(name);
  if (s.substr(0, kPrefix.size()) != kPrefix) return false;
  s.remove_prefix(kPrefix.size());
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace calvor
