#pragma once

// A node of a process test: the identity its store holds, its two
// destinations, and the test's host on its socket door as a modem.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot_burst.hpp"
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

// A process test over stations, each on the fast radio with a socket door,
// started once its boot burst is out, so a link set up next loses no frame
// to it.
class StationTest : public PondraTest {
 protected:
  void station(Station& s, std::int32_t id, bool host_keeps_mail = false) {
    s.dir = node_dir("n" + std::to_string(id));
    Options o = node(id, s.dir);
    fast_socket_node(o, s.dir);
    if (host_keeps_mail) o.env["PONDRA_HOST_KEEPS_MAIL"] = std::string("1");
    s.proc = &start_node(o);
    read_identity(s);
    ASSERT_TRUE(boot_burst_done(*s.proc));
  }

  // The tool on a door the test's host does not hold.
  Ran qvcfg(const Station& s, const std::string& sub, const std::vector<std::string>& words) {
    auto r = run(qvcfg_on(s, sub, words), std::chrono::minutes(4));
    return r ? *r : Ran{};
  }

  // Until the hearer has heard the speaker's delivery destination, the
  // speaker told to announce again each round.
  void announce_until_heard(const Station& speaker, const Station& hearer,
                            const std::function<void()>& announce, Millis wait) {
    const std::string heard = "[qvs] rx announce peer-fp=" + host_link::hex4(speaker.identity);
    for (int round = 0; round < 6; ++round) {
      announce();
      if (::testing::Test::HasFatalFailure()) return;
      if (hearer.proc
              ->wait_for(
                  [&](const std::string& l) {
                    return l.find(heard) != std::string::npos && l.find("kind=vesk") != std::string::npos;
                  },
                  wait)
              .has_value())
        return;
    }
    FAIL() << "never heard\n" << hearer.proc->transcript();
  }

  void announce_to(const Station& speaker, const Station& hearer, Millis wait = Millis{20'000}) {
    announce_until_heard(
        speaker, hearer,
        [&] {
          const Ran r = qvcfg(speaker, "announce", {"now"});
          ASSERT_TRUE(r.exit.ok(0)) << describe(r);
        },
        wait);
  }
};

}  // namespace orvane_e2e
