// Real pondra processes on the line A—B—C, where A and C cannot hear each
// other: B relays nothing until transport is turned on over its door; then
// it passes A's announces on under the announce cap, answers C's path
// request for A from the announce it keeps, carries A's packets to C, and
// asks for a destination it does not know no more than once in 20 s.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orvane_crypto/sha256.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;
using Hash16 = std::array<std::uint8_t, 16>;

std::string hex4(const Hash16& h) { return fmt::format("{:02x}{:02x}{:02x}{:02x}", h[0], h[1], h[2], h[3]); }

// The PLAIN destination every path request goes to.
Hash16 path_request_destination() {
  const std::string_view aspect = "qvstransport.path.request";
  const auto name = orvane_crypto::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(aspect.data()), aspect.size()));
  const auto d = orvane_crypto::sha256(std::span<const std::uint8_t>(name.data(), 10));
  Hash16 out{};
  std::copy(d.begin(), d.begin() + 16, out.begin());
  return out;
}

struct Station {
  Pondra* proc = nullptr;
  fs::path dir;
  std::unique_ptr<Kiss> door;
  std::string id;  // the identity hash's first 4 bytes, as the logs show it
  Hash16 identity{};
  Hash16 delivery{};
};

class TransportLine : public PondraTest {
 protected:
  void station(Station& s, std::int32_t id, const std::map<std::string, std::string>& env = {}) {
    s.dir = node_dir(fmt::format("n{}", id));
    Options o = node(id, s.dir);
    o.env["PONDRA_DOOR"] = "unix";
    for (const auto& [k, v] : env) o.env[k] = v;
    s.proc = &start_node(o);
    s.door = Kiss::connect_socket(s.dir / "kiss");
    ASSERT_TRUE(s.door) << s.proc->transcript();
    const auto r = s.door->request(tp::CMD_IDENTITY_HASHES, {});
    ASSERT_TRUE(r && r->cmd == tp::CMD_IDENTITY_HASHES && r->data.size() >= 48) << s.proc->transcript();
    std::copy(r->data.begin(), r->data.begin() + 16, s.identity.begin());
    std::copy(r->data.begin() + 32, r->data.begin() + 48, s.delivery.begin());
    s.id = hex4(s.identity);
  }

  // C first, so that it listens when B announces after its boot.
  void start_line(const std::map<std::string, std::string>& b_env = {}) {
    ether_.set_links("1 3 off\n");
    station(c, 3);
    station(b, 2, b_env);
    station(a, 1);
  }

  void announce_now(Station& s) {
    const std::uint8_t now[] = {0};
    const auto r = s.door->request(tp::CMD_ANNOUNCE, now);
    ASSERT_TRUE(r && r->cmd == tp::CMD_ANNOUNCE) << s.proc->transcript();
  }

  void set_transport(Station& s, bool on) {
    const std::uint8_t v[] = {static_cast<std::uint8_t>(on ? 1 : 0)};
    const auto r = s.door->request(tp::CMD_TRANSPORT, v);
    ASSERT_TRUE(r && r->cmd == tp::CMD_TRANSPORT) << s.proc->transcript();
    EXPECT_EQ(r->data, Bytes{v[0]});
    EXPECT_TRUE(s.proc->wait_for(fmt::format("[qvs] transport enabled={}", on)));
  }

  // Whether the listener has taken an announce of the speaker directly; the
  // speaker announces again when its burst was missed (a burst can meet the
  // listener's own, or come before it listened).
  bool hears(const Station& listener, Station& speaker, std::string_view kind = "") {
    const std::string rx = "[qvs] rx announce peer-fp=" + speaker.id + " hops=1 ";
    const auto heard = [&] {
      for (const auto& l : listener.proc->lines()) {
        if (l.find(rx) != std::string::npos && l.find(kind) != std::string::npos) return true;
      }
      return false;
    };
    for (int round = 0; round < 3 && !heard(); ++round) {
      const std::size_t bursts = logged(speaker, "[qvs] tx veldergrid.node (announce broadcast)").size();
      announce_now(speaker);
      logged_at_least(speaker, "[qvs] tx veldergrid.node (announce broadcast)", bursts + 1);
      std::this_thread::sleep_for(Millis{1000});
    }
    return heard();
  }

  // Hands a packet to the station's radio as the host would.
  void inject(Station& s, const Bytes& packet) {
    ASSERT_TRUE(s.door->send(tp::CMD_DATA, packet));
    ASSERT_TRUE(s.door->recv_cmd(tp::CMD_DATA_ACK)) << s.proc->transcript();
  }

  Bytes path_request(const Hash16& wanted, std::uint8_t tag) {
    Bytes p = {0x08, 0x00};
    const Hash16 to = path_request_destination();
    p.insert(p.end(), to.begin(), to.end());
    p.push_back(0x00);
    p.insert(p.end(), wanted.begin(), wanted.end());
    p.insert(p.end(), 16, tag);
    return p;
  }

  // A data packet that names `via` as its transport node.
  static Bytes through(const Station& via, const Hash16& dest, std::uint8_t tag) {
    Bytes p = {0x40, 0x00};
    p.insert(p.end(), via.identity.begin(), via.identity.end());
    p.insert(p.end(), dest.begin(), dest.end());
    p.push_back(0x00);
    p.insert(p.end(), 40, tag);
    return p;
  }

  // The logged lines of a station holding text, with their times.
  static std::vector<LogLine> logged(const Station& s, std::string_view text) {
    std::vector<LogLine> out;
    for (const auto& l : s.proc->lines()) {
      const auto p = parse_log_line(l);
      if (p && p->message.find(text) != std::string::npos) out.push_back(*p);
    }
    return out;
  }

  // Waits until the station has logged text at least n times.
  static bool logged_at_least(const Station& s, std::string_view text, std::size_t n, Millis deadline = kWait) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (logged(s, text).size() < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(Millis{200});
    }
    return true;
  }

  Station a, b, c;
};

TEST_F(TransportLine, TheMiddleRelaysOnlyOnceTransportIsOnAndThenUnderTheCap) {
  // A's second burst only refreshes paths B knows: by default B would drop
  // what meets a closed cap; told to hold everything, it spaces them out.
  start_line({{"PONDRA_RELAY_HOLD", "all"}});
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(b.proc->wait_for("[boot] relay hold forced: all"));
  ASSERT_TRUE(a.proc->wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << a.proc->transcript();
  ASSERT_TRUE(hears(b, a)) << b.proc->transcript();
  ASSERT_TRUE(hears(c, b)) << c.proc->transcript();
  // Time for whatever B might still pass on.
  std::this_thread::sleep_for(Millis{3000});
  EXPECT_TRUE(logged(b, "[relay] rebroadcast ").empty()) << b.proc->transcript();
  EXPECT_TRUE(logged(c, "[qvs] rx announce peer-fp=" + a.id).empty()) << c.proc->transcript();

  set_transport(b, true);
  const std::size_t a_bursts = logged(a, "[qvs] tx veldergrid.node (announce broadcast)").size();
  announce_now(a);

  // C learns A's delivery destination through B, two hops away.
  EXPECT_TRUE(c.proc->wait_for([&](const std::string& l) {
    return l.find("[qvs] rx announce peer-fp=" + a.id + " hops=2 ") != std::string::npos &&
           l.find("kind=vesk") != std::string::npos;
  })) << c.proc->transcript()
      << "\n---- B\n"
      << b.proc->transcript();
  // A hears its own announce come back from B.
  EXPECT_TRUE(a.proc->wait_for("[qvs] rx-announce self-echo")) << a.proc->transcript();

  // The burst's announces reach B within two seconds; the cap lets them out
  // one at a time, never two within a second.
  EXPECT_TRUE(logged_at_least(b, "[relay] rebroadcast ", 2)) << b.proc->transcript();
  const auto sent = logged(b, "[relay] rebroadcast ");
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i].t_ms - sent[i - 1].t_ms, 1000u) << sent[i - 1].message << "\n" << sent[i].message;
  }
  EXPECT_FALSE(logged(b, "[relay] announce cap: iface0 closed for another ").empty()) << b.proc->transcript();

  // Once A is quiet, C asks for A's delivery destination, and B answers
  // from the announce in its path table. A lost request is asked again.
  ASSERT_TRUE(logged_at_least(a, "[qvs] tx veldergrid.node (announce broadcast)", a_bursts + 1))
      << a.proc->transcript();
  const std::string answer = "[pr] answering path request for " + hex4(a.delivery) + " on iface0 — path is known (1 hops), in ";
  for (std::uint8_t tag = 1; tag <= 3 && logged(b, answer).empty(); ++tag) {
    inject(c, path_request(a.delivery, tag));
    logged_at_least(b, answer, 1, Millis{10'000});
  }
  ASSERT_FALSE(logged(b, answer).empty()) << b.proc->transcript();
  EXPECT_TRUE(logged_at_least(b, "[relay] rebroadcast " + hex4(a.delivery) + " on iface0 hops=1 ctx=0x0b", 1))
      << b.proc->transcript();
}

TEST_F(TransportLine, TheMiddleCarriesPacketsAndAsksForUnknownDestinationsSparingly) {
  start_line();
  ASSERT_FALSE(HasFailure());
  set_transport(b, true);
  // B must know C's delivery destination.
  ASSERT_TRUE(c.proc->wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << c.proc->transcript();
  ASSERT_TRUE(hears(b, c, "kind=vesk")) << b.proc->transcript();
  ASSERT_TRUE(a.proc->wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << a.proc->transcript();

  // A packet A hands to B for C reaches C in the one-address form.
  const std::string forwarded = "[relay] forwarded ";
  const std::string to_c = "dest=" + hex4(c.delivery) + " iface0→iface0 hops=1 remaining=1";
  for (std::uint8_t tag = 1; tag <= 3 && logged(b, to_c).empty(); ++tag) {
    inject(a, through(b, c.delivery, tag));
    logged_at_least(b, to_c, 1, Millis{10'000});
  }
  const auto fw = logged(b, to_c);
  ASSERT_FALSE(fw.empty()) << b.proc->transcript();
  EXPECT_EQ(fw[0].message.rfind(forwarded, 0), 0u) << fw[0].message;
  // C's radio took it: its receive tap shows the frame to C's host.
  bool reached = false;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!reached && std::chrono::steady_clock::now() < until) {
    const auto f = c.door->recv_cmd(tp::CMD_DATA, Millis{5000});
    if (!f) continue;
    reached = f->data.size() > 18 && (f->data[0] & 0x40) == 0 && f->data[1] == 1 &&
              std::equal(c.delivery.begin(), c.delivery.end(), f->data.begin() + 2);
  }
  EXPECT_TRUE(reached) << c.proc->transcript();

  // Three packets for a destination nobody announced, two seconds apart:
  // B asks for it once.
  Hash16 nowhere{};
  nowhere.fill(0xE7);
  const std::string no_path = "[relay] in transport but no path to dest=" + hex4(nowhere);
  const std::string asked = "[pr] requested path to " + hex4(nowhere);
  for (std::uint8_t tag = 10; tag < 13; ++tag) {
    inject(a, through(b, nowhere, tag));
    std::this_thread::sleep_for(Millis{2000});
  }
  EXPECT_TRUE(logged_at_least(b, no_path, 2)) << b.proc->transcript();
  EXPECT_EQ(logged(b, asked).size(), 1u) << b.proc->transcript();
  // Once twenty seconds have passed it asks again.
  std::this_thread::sleep_for(Millis{20'000});
  const std::size_t before = logged(b, no_path).size();
  for (std::uint8_t tag = 20; tag < 23 && logged(b, no_path).size() == before; ++tag) {
    inject(a, through(b, nowhere, tag));
    logged_at_least(b, no_path, before + 1, Millis{5000});
  }
  EXPECT_TRUE(logged_at_least(b, asked, 2)) << b.proc->transcript();
}

}  // namespace
}  // namespace orvane_e2e
