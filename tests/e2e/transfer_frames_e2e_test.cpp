// Long messages as transfers between real pondra nodes on a loss-free
// medium: what arrived is never sent again, and every message is proved,
// one hop away or three.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "boot_burst.hpp"
#include "host_link.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_resource/wire.hpp"
#include "pondra_harness.hpp"
#include "station.hpp"

namespace orvane_e2e {
namespace {

using namespace host_link;
namespace ores = orvane_resource;
using orvane_core::hex;

const std::string kDelivered = "delivered: the recipient proved it";

std::string text_of(std::size_t n) {
  std::string t;
  for (std::size_t i = 0; i < n; ++i) t.push_back(static_cast<char>('a' + i % 26));
  return t;
}

class TransferFrames : public StationTest {
 protected:
  void station(Station& s, std::int32_t id) { StationTest::station(s, id, true); }
};

// What the recipient's door saw of one transfer: the frames on the link,
// received and sent, in order.
struct TransferSeen {
  std::vector<Bytes> parts;
  std::vector<char> order;  // 'p'art, 'r'equest, 'a'dvertisement, pro'o'f
  std::size_t requests = 0;

  void add(const Bytes& p) {
    const auto s = seen(p);
    if (!s || s->dest_type != pk::kDestLink) return;
    if (s->packet_type == pk::kPacketProof && s->context == ores::kCtxProof) order.push_back('o');
    if (s->packet_type != pk::kPacketData) return;
    switch (s->context) {
      case ores::kCtxPart:
        parts.push_back(p);
        order.push_back('p');
        break;
      case ores::kCtxRequest:
        ++requests;
        order.push_back('r');
        break;
      case ores::kCtxAdvertisement: order.push_back('a'); break;
      default: return;
    }
  }

  std::size_t distinct_parts() const {
    std::set<std::string> distinct;
    for (const Bytes& p : parts) distinct.emplace(p.begin(), p.end());
    return distinct.size();
  }
  std::size_t count(char kind) const {
    return static_cast<std::size_t>(std::count(order.begin(), order.end(), kind));
  }
  std::size_t requests_after_last_part() const {
    const auto last = std::find(order.rbegin(), order.rend(), 'p');
    return static_cast<std::size_t>(std::count(order.rbegin(), last, 'r'));
  }
};

TEST_F(TransferFrames, AtOneHopNoPartOrRequestGoesTwice) {
  ether_.set_links("1 2 120\n");
  Station a, b;
  station(b, 2);
  station(a, 1);
  ASSERT_FALSE(HasFailure());
  announce_to(b, a);
  announce_to(a, b);
  ASSERT_FALSE(HasFailure());
  connect_modem(b);
  ASSERT_FALSE(HasFailure());

  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Pondra& tool = start(qvcfg_on(a, "send", {hex(b.delivery), text_of(1000)}));
    tool.close_stdin();
    // Every frame B's door shows while the tool runs: what B hears and
    // what B sends.
    TransferSeen t;
    const auto end = Clock::now() + std::chrono::minutes(3);
    while (tool.running() && Clock::now() < end) {
      if (const auto p = b.modem->next([](const Bytes&) { return true; }, Millis{100})) t.add(*p);
    }
    const auto exit = tool.wait_exit(Millis{1'000});
    ASSERT_TRUE(exit) << tool.transcript();
    const auto out = tool.lines();
    ASSERT_EQ(out.size(), 2u) << tool.transcript();
    EXPECT_EQ(out[1], kDelivered);
    // 1,112 bytes of envelope are three parts, one window: one request.
    EXPECT_EQ(t.parts.size(), 3u);
    EXPECT_EQ(t.distinct_parts(), t.parts.size());
    EXPECT_EQ(t.requests, 1u);
    EXPECT_EQ(t.requests_after_last_part(), 0u);
    EXPECT_EQ(t.count('a'), 1u);
    EXPECT_EQ(t.count('o'), 1u);
    EXPECT_EQ(std::string(t.order.begin(), t.order.end()), "arpppo");
  }
}

TEST_F(TransferFrames, OverThreeHopsEveryMessageIsProved) {
  // A—B—C—D, each hearing only its neighbours; B and C carry for the others
  // from before the ends boot. By default a relay whose announce cap is
  // closed drops the refresh of a destination it knows, and a second
  // announce of D that finds the first still held is such a refresh: the
  // relays hold every announce until their caps open.
  ether_.set_links("1 3 off\n1 4 off\n2 4 off\n");
  Station a, b, c, d;
  station(c, 3);
  station(b, 2);
  ASSERT_FALSE(HasFailure());
  for (Station* s : {&b, &c}) {
    ASSERT_TRUE(qvcfg(*s, "transport", {"on"}).exit.ok(0));
    ASSERT_TRUE(qvcfg(*s, "relay", {"hold=all"}).exit.ok(0));
  }
  station(a, 1);
  station(d, 4);
  ASSERT_FALSE(HasFailure());
  const std::string three = fmt::format("[qvs] rx announce peer-fp={} hops=3 ", hex4(d.identity));
  ASSERT_TRUE(a.proc->wait_for(
      [&](const std::string& l) {
        return l.find(three) != std::string::npos && l.find("kind=vesk") != std::string::npos;
      },
      Millis{120'000}))
      << "A never heard D's delivery destination over the two relays";
  connect_modem(d);
  ASSERT_FALSE(HasFailure());

  // Each message starts on a quiet line. A frame of the last link's close,
  // or an announce a relay passes on, can meet a frame of the next link's
  // set-up at a relay that hears two stations which do not hear each
  // other; nothing sends those set-up frames again. A relay whose cap is
  // closed holds its announces for seconds between sends, so the line is
  // quiet only once neither relay holds one.
  const auto holds_announce = [](const Pondra& p) {
    static const std::regex queued("\\[relay\\] queued rebroadcast of ([0-9a-f]{8})");
    static const std::regex ended(
        "\\[relay\\] completed announce processing for ([0-9a-f]{8})|"
        "\\[relay\\] ([0-9a-f]{8}) (?:passed on to another node|stood down)|"
        "\\[pr\\] ([0-9a-f]{8}): another node answered first|"
        "announce table full — (?:the rebroadcast of )?([0-9a-f]{8}) made way");
    std::map<std::string, bool> held;
    for (const std::string& l : p.lines()) {
      std::smatch m;
      if (std::regex_search(l, m, queued)) {
        held[m[1]] = true;
      } else if (std::regex_search(l, m, ended)) {
        for (std::size_t k = 1; k < m.size(); ++k) {
          if (m[k].matched) held[m[k]] = false;
        }
      }
    }
    return std::any_of(held.begin(), held.end(), [](const auto& e) { return e.second; });
  };
  const auto quiet = [&] {
    const auto sent = [&] {
      std::size_t n = 0;
      for (const Station* s : {&a, &b, &c, &d}) {
        std::ifstream in(s->dir / "calvor.trace");
        for (std::string l; std::getline(in, l);) n += l.find("\"event\":\"tx\"") != std::string::npos;
      }
      return n;
    };
    const auto end = Clock::now() + std::chrono::minutes(2);
    std::size_t before = sent();
    auto since = Clock::now();
    while (Clock::now() < end) {
      std::this_thread::sleep_for(Millis{200});
      const std::size_t now = sent();
      if (now != before) {
        before = now;
        since = Clock::now();
      } else if (Clock::now() - since >= Millis{3'000} && !holds_announce(*b.proc) &&
                 !holds_announce(*c.proc)) {
        return true;
      }
    }
    return false;
  };

  int proved = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(quiet()) << "the line never fell quiet";
    const Ran r = qvcfg(a, "send", {hex(d.delivery), text_of(1000)});
    const bool ok = r.exit.ok(0) && std::find(r.out.begin(), r.out.end(), kDelivered) != r.out.end();
    proved += ok;
    EXPECT_TRUE(ok) << i << ": " << describe(r);
  }
  EXPECT_EQ(proved, 10);
}

}  // namespace
}  // namespace orvane_e2e
