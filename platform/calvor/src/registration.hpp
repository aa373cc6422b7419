#pragma once

// The files by which stations find each other in an ether's directory: one
// file per station, named by its node id, that holds where it listens. Any
// process of the user may write there, so what they hold is read with care.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace calvor {

struct Address {
  sockaddr_storage ss{};
  socklen_t len = 0;

  int family() const { return ss.ss_family; }
  std::uint16_t port() const {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  void set_port(std::uint16_t p) {
    if (ss.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(p);
    else
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(p);
  }
  bool loopback() const {
    if (ss.ss_family == AF_INET) {
      return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
    }
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  std::string host() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    }
    return buf;
  }
  bool same(const Address& o) const {
    if (ss.ss_family != o.ss.ss_family || port() != o.port()) return false;
    if (ss.ss_family == AF_INET) {
      return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr ==
             reinterpret_cast<const sockaddr_in*>(&o.ss)->sin_addr.s_addr;
    }
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&o.ss)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  static bool parse(const std::string& host, std::uint16_t port, Address& out) {
    out = Address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      out.len = sizeof(sockaddr_in);
      return true;
    }
    out = Address{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      out.len = sizeof(sockaddr_in6);
      return true;
    }
    return false;
  }
};

// The most of a registration that is read; a longer one does not parse.
inline constexpr std::size_t kRegistrationMax = 128;

// "<pid> <host> <port>\n"
std::string registration_text(pid_t pid, const Address& addr);
bool parse_registration(std::string_view text, Address& out);

// "station.<id>"
std::string station_file_name(std::int32_t id);
bool parse_node_file(const char* name, std::int32_t& id);

}  // namespace calvor
