#pragma once

// qvcfg browse: the node fetches a page of another node over the mesh and
// the tool prints it. qvcfg velder: the node's own page node, read or
// switched.

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvane_hostlink/clock.hpp"
#include "qvcfg/args.hpp"
#include "qvcfg/console.hpp"
#include "qvcfg/dest_hash.hpp"
#include "qvcfg/transact.hpp"

namespace qvcfg {

inline constexpr std::string_view kBrowseUsage = "qvcfg browse <PORT> <NODE> [PATH] [--identify]";
inline constexpr std::string_view kVelderUsage = "qvcfg velder <PORT> [get | on | off]";
inline constexpr std::string_view kDefaultPagePath = "/page/index.tvn";
// How long a browse waits for the page; answers that the fetch is under way
// do not stretch it.
inline constexpr std::uint64_t kBrowseWaitS = 90;

struct BrowseArgs {
  DestHash node{};
  std::string path{kDefaultPagePath};
  bool identify = false;
};

// The words after PORT, checked before any port is opened.
Res<BrowseArgs> parse_browse_args(Words words);
// The page request's data.
Bytes browse_request(const BrowseArgs& args);

Done cmd_browse(const std::string& port, Words rest);
Done browse_on(Port& port, const BrowseArgs& args,
               orvane_hostlink::Clock& clock = orvane_hostlink::system_clock());

Done cmd_velder(const std::string& port, Words rest);
Done velder_on(Port& port, Words rest);

}  // namespace qvcfg
