/*
 * Lists, renews and drops entries of a node's path table. Requests pass through paths_request,
 * which rewords the refusal of a board without the command. Listing gathers the rows page by page,
 * then sorts and prints them; renew and drop send one hash and read the outcome from flag bytes in
 * the answer.
 */
#include <algorithm>

#include "orvane_core/bytes.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/dest_hash.hpp"
#include "qvcfg/network.hpp"
#include "qvcfg/ports.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

std::string_view path_kind_name(std::uint8_t kind) {
  switch (kind) {
    case 1: return "DECT";
    case 2: return "LoRa";
    case 3: return "LoRa 2.4";
    case 4: return "TCP";
    case 5: return "BLE";
    case 6: return "WiFi mesh";
    case 7: return "FLRC";
    case 8: return "FSK";
    case 9: return "802.15.4";
    default: return "?";
  }
}

// Each unit runs until its number would pass two digits, except hours, which end at 48. Division
// rounds down: 99 gives "99 s", 100 gives "1 min", 6000 gives "1 h" and 172800 gives "2 d".
std::string path_age(std::uint32_t s) {
  if (s < 100) return fmt::format("{} s", s);
  if (s < 6000) return fmt::format("{} min", s / 60);
  if (s < 172'800) return fmt::format("{} h", s / 3600);
  return fmt::format("{} d", s / 86'400);
}

std::string path_row(const PathWire& p) {
  // A next hop equal to the destination means that no other node lies between.
  const bool direct = std::equal(p.next_hop.begin(), p.next_hop.end(), p.destination.begin());
  const std::string via = direct ? std::string("direct") : "via " + orvane_core::hex(p.next_hop);
  return fmt::format("  {}  {} hop{:<2} {:<9} iface {} {:<14} {:>6} ago{}\n", orvane_core::hex(p.destination),
                     p.hops, p.hops == 1 ? "" : "s", path_kind_name(p.iface_kind), p.iface, via,
                     path_age(p.age_s), p.unresponsive ? "  unresponsive" : "");
}

namespace {

constexpr std::string_view kPathsUsage = "qvcfg paths <PORT> [list | renew <HASH> | drop <HASH>]";

// A board without the command refuses it as a bad value.
Res<Bytes> paths_request(Port& port, std::span<const std::uint8_t> payload) {
  auto r = transact(port, proto::CMD_PATHS, payload, proto::CMD_PATHS);
  if (!r) {
    // The refusal is recognised by its message text, in either spelling; other errors pass through
    // unchanged.
    const std::string& m = r.error().message;
    if (m.find("bad value") != std::string::npos || m.find("BAD_VALUE") != std::string::npos) {
      return fail("paths: this board's firmware has no path table command; update it");
    }
  }
  return r;
}

Done list_paths(Port& port) {
  std::vector<PathWire> rows;
  std::uint16_t start = 0;
  for (;;) {
    std::uint8_t req[3] = {proto::PATHS_LIST, 0, 0};
    orvane_core::store_be16(req + 1, start);
    auto r = paths_request(port, req);
    if (!r) return r.error();
    const auto page = proto::PathsPage::decode_header(*r);
    if (!page) return fail("paths: a list answer too short");
    // An empty page must end the loop, since start would not move and the same request would
    // repeat.
    if (page->count == 0) break;
    const std::size_t present = proto::PathsPage::rows_present(*r, page->count);
    for (std::size_t i = 0; i < present; ++i) rows.push_back(*proto::PathsPage::row(*r, i));
    // The node's count moves the page on even when fewer rows came.
    start = orvane_core::sat_cast<std::uint16_t>(std::uint32_t{start} + page->count);
    if (start >= page->total) break;
  }
  // Fewest hops come first, then the most recent; ties keep the node's order.
  std::stable_sort(rows.begin(), rows.end(), [](const PathWire& a, const PathWire& b) {
    if (a.hops != b.hops) return a.hops < b.hops;
    return a.age_s < b.age_s;
  });
  say("{} path{}\n", rows.size(), rows.size() == 1 ? "" : "s");
  for (const auto& p : rows) say("{}", path_row(p));
  return {};
}

}  // namespace

Done paths_on(Port& port, std::string_view port_name, Words rest) {
  if (rest.empty() || (rest.size() == 1 && rest[0] == "list")) return list_paths(port);
  if (rest.size() != 2 || (rest[0] != "renew" && rest[0] != "drop")) return fail("{}", kPathsUsage);

  const std::string& typed = rest[1];
  auto hash = parse_dest_hash(typed);
  if (!hash) return hash.error();
  const bool renew = rest[0] == "renew";
  Bytes req = {renew ? proto::PATHS_RENEW : proto::PATHS_DROP};
  req.insert(req.end(), hash->begin(), hash->end());
  auto r = paths_request(port, req);
  if (!r) return r.error();
  // Byte 1 tells whether a path was removed, byte 2 whether a renew sent its request. A reply too
  // short to hold the byte counts as no, so a truncated renew answer is reported as a failure.
  const auto byte_is_one = [&r](std::size_t i) { return r->size() > i && (*r)[i] == 1; };
  if (!renew) {
    if (byte_is_one(1)) {
      say("dropped the path to {}\n", typed);
    } else {
      say("there was no path to {}\n", typed);
    }
    return {};
  }
  if (!byte_is_one(2)) return fail("renew: the path request did not go out");
  say("{} asked the network for {}; `qvcfg paths {}` shows it when it comes\n",
      byte_is_one(1) ? "forgot the path and" : "had no path;", typed, port_name);
  return {};
}

Done cmd_paths(const std::string& port, Words rest) {
  return with_port(port, [&port, rest](Port& p) { return paths_on(p, port, rest); });
}

}  // namespace qvcfg
