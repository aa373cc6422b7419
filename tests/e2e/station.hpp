#pragma once

// A node of a process test: the identity its store holds, its two
// destinations, and the test's host on its socket door as a modem.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host_link.hpp"
#include "node_store.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {

struct Station {
  Pondra* proc = nullptr;
  std::filesystem::path dir;
  std::unique_ptr<host_link::Modem> modem;
  host_link::Hash16 identity{};
  std::array<std::uint8_t, 64> public_key{};
  host_link::Hash16 node_dest{};
  host_link::Hash16 delivery{};
};

// The process tests' usual node: it boots on the fast radio, with a socket
// door and the event-driven wait.
inline void fast_socket_node(Options& o, const std::filesystem::path& dir) {
  plant_fast_lora(dir);
  o.env["PONDRA_DOOR"] = "unix";
  o.env["PONDRA_EVENT_WAKE"] = "1";
}

// An identity the test's host holds, from a fixed pattern of key bytes.
inline orvane_id::Identity host_identity(std::uint8_t first = 0x61, std::uint8_t step = 1) {
  std::array<std::uint8_t, 64> stored{};
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(first + step * i);
  return orvane_id::Identity::from_stored(stored);
}

// What the started node keeps of itself.
inline void read_identity(Station& s) {
  const auto stored = stored_identity(s.dir);
  ASSERT_TRUE(stored) << s.proc->transcript();
  s.identity = stored->hash();
  s.public_key = stored->public_key();
  s.node_dest = host_link::destination_of("orvane.node", s.identity);
  s.delivery = host_link::destination_of("vesk.delivery", s.identity);
}

// qvcfg on a station's door, with a reply timeout that a busy machine
// does not run into.
inline Options qvcfg_on(const Station& s, const std::string& sub, const std::vector<std::string>& words) {
  Options o;
  o.program = qvcfg_path();
  o.args = {sub, (s.dir / "kiss").string()};
  o.args.insert(o.args.end(), words.begin(), words.end());
  o.env["QVCFG_TIMEOUT_MS"] = "20000";
  return o;
}

// The test's host takes the door. The node takes a host on before it passes
// it anything, so one answered request comes first.
inline void connect_modem(Station& s) {
  auto door = Kiss::connect_socket(s.dir / "kiss");
  ASSERT_TRUE(door) << s.proc->transcript();
  const Bytes hello = {orvane_tarvik_proto::DETECT_HANDSHAKE};
  ASSERT_TRUE(door->request(orvane_tarvik_proto::CMD_DETECT, hello)) << s.proc->transcript();
  s.modem = std::make_unique<host_link::Modem>(std::move(door));
}

}  // namespace orvane_e2e
