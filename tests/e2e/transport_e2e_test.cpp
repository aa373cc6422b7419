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
      // A burst that got through is taken within moments; this only bounds
      // the look before the speaker tries again.
      listener.proc->wait_for(
          [&](const std::string& l) {
            return l.find(rx) != std::string::npos && l.find(kind) != std::string::npos;
          },
          Millis{10'000});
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
  static bool logged_at_least(const Station& s, std::string_view text, std::size_t n,
                              Millis deadline = kWait) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (logged(s, text).size() < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(Millis{200});
    }
    return true;
  }

  Station a, b, c, d;
};

TEST_F(TransportLine, OnALineOfFourTheFarEndLearnsTheFirstAtThreeHops) {
  // A—B—C—D, each hearing only its neighbours; B and C become transport
  // nodes with the default relay settings once their own boot bursts are
  // over (passing those on would close their announce caps), before A boots.
  ether_.set_links("1 3 off\n1 4 off\n2 4 off\n");
  station(d, 4);
  station(c, 3);
  station(b, 2);
  ASSERT_FALSE(HasFailure());
  for (const Station* s : {&d, &c, &b}) {
    ASSERT_TRUE(s->proc->wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << s->proc->transcript();
  }
  set_transport(b, true);
  set_transport(c, true);
  station(a, 1);
  ASSERT_FALSE(HasFailure());

  const std::string three = "[qvs] rx announce peer-fp=" + a.id + " hops=3 ";
  // A burst that meets other traffic on the way is sent again.
  for (int round = 0; round < 3 && !d.proc->wait_for(three, Millis{20'000}); ++round) announce_now(a);
  const auto line = d.proc->wait_for(three, Millis{1});
  ASSERT_TRUE(line) << d.proc->transcript() << "\n---- C\n"
                    << c.proc->transcript() << "\n---- B\n"
                    << b.proc->transcript();
  // D enters A's destination in its path table: the intake logs its
  // path-table line before it takes the next announce.
  const auto i = d.proc->wait_index(three);
  ASSERT_TRUE(i);
  const auto j = d.proc->wait_index(
      [](const std::string& l) {
        return l.find("[qvs] paths: ") != std::string::npos ||
               l.find("[qvs] rx announce") != std::string::npos;
      },
      kWait, *i + 1);
  ASSERT_TRUE(j) << d.proc->transcript();
  EXPECT_NE(d.proc->lines()[*j].find("[qvs] paths: +dest (now "), std::string::npos) << d.proc->transcript();
  for (const auto& l : d.proc->lines()) {
    EXPECT_EQ(l.find("[qvs] rx announce peer-fp=" + a.id + " hops=1 "), std::string::npos) << l;
  }
}

TEST_F(TransportLine, TheMiddleRelaysOnlyOnceTransportIsOnAndThenUnderTheCap) {
  // A's second burst only refreshes paths B knows: by default B would drop
  // what meets a closed cap; told to hold everything, it spaces them out.
  start_line({{"PONDRA_RELAY_HOLD", "all"}});
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(b.proc->wait_for("[boot] relay hold forced: all"));
  ASSERT_TRUE(a.proc->wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << a.proc->transcript();
  ASSERT_TRUE(hears(b, a)) << b.proc->transcript();
  ASSERT_TRUE(hears(c, b)) << c.proc->transcript();

  set_transport(b, true);
  // Everything B did with A's announces before it became a transport node
  // was logged ahead of this line: it queued nothing to pass on, so C, out
  // of A's reach, cannot have heard A yet.
  {
    const auto lines = b.proc->lines();
    const auto on = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("[qvs] transport enabled=true") != std::string::npos;
    });
    ASSERT_NE(on, lines.end());
    for (auto l = lines.begin(); l != on; ++l) {
      EXPECT_EQ(l->find("[relay] queued rebroadcast"), std::string::npos) << *l;
      EXPECT_EQ(l->find("[relay] rebroadcast "), std::string::npos) << *l;
    }
  }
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
  const std::string answer =
      "[pr] answering path request for " + hex4(a.delivery) + " on iface0 — path is known (1 hops), in ";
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

  // Packets for a destination nobody announced: B asks for it with the
  // first, not with those that follow within 20 s, and again with the first
  // after that.
  Hash16 nowhere{};
  nowhere.fill(0xE7);
  const std::string no_path = "[relay] in transport but no path to dest=" + hex4(nowhere);
  const std::string asked = "[pr] requested path to " + hex4(nowhere);
  // Each packet is sent again until B has dropped one more: A's radio may
  // lose one to a busy channel.
  const auto dropped_one_more = [&](std::uint8_t tag) {
    const std::size_t before = logged(b, no_path).size();
    for (int round = 0; round < 3 && logged(b, no_path).size() == before; ++round) {
      inject(a, through(b, nowhere, tag));
      logged_at_least(b, no_path, before + 1, Millis{10'000});
    }
    return logged(b, no_path).size() > before;
  };
  ASSERT_TRUE(dropped_one_more(10)) << b.proc->transcript();
  ASSERT_TRUE(logged_at_least(b, asked, 1)) << b.proc->transcript();
  ASSERT_TRUE(dropped_one_more(11)) << b.proc->transcript();
  ASSERT_TRUE(dropped_one_more(12)) << b.proc->transcript();
  // B's clock runs with ours: once its first ask is 20 s old, the next
  // packet may ask again.
  const auto first_ask = b.proc->arrival(asked);
  ASSERT_TRUE(first_ask);
  std::this_thread::sleep_until(*first_ask + Millis{20'000});
  for (std::uint8_t tag = 20; tag < 23 && logged(b, asked).size() < 2; ++tag) {
    ASSERT_TRUE(dropped_one_more(tag)) << b.proc->transcript();
  }
  ASSERT_TRUE(logged_at_least(b, asked, 2)) << b.proc->transcript();

  // The lines come in order: between the two asks B dropped the two
  // packets it did not ask for, and the one it asked again with.
  const auto lines = b.proc->lines();
  std::vector<std::size_t> asks;
  std::size_t drops_between = 0;
  for (std::size_t i = 0; i < lines.size() && asks.size() < 2; ++i) {
    if (lines[i].find(asked) != std::string::npos) asks.push_back(i);
    if (asks.size() == 1 && lines[i].find(no_path) != std::string::npos) ++drops_between;
  }
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_GE(drops_between, 3u) << b.proc->transcript();
  const auto t0 = parse_log_line(lines[asks[0]]);
  const auto t1 = parse_log_line(lines[asks[1]]);
  ASSERT_TRUE(t0 && t1);
  EXPECT_GE(t1->t_ms - t0->t_ms, 20'000u) << lines[asks[0]] << "\n" << lines[asks[1]];
}

}  // namespace
}  // namespace orvane_e2e
