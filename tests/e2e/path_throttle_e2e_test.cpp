// Messages between two real pondra nodes while the path-request throttle
// holds: a message never fails on a request its node did not make for it,
// and a retry whose path was dropped goes out once the path is back.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "boot_burst.hpp"
#include "host_link.hpp"
#include "orvane_core/hex.hpp"
#include "pondra_harness.hpp"
#include "station.hpp"

namespace orvane_e2e {
namespace {

using namespace host_link;
using orvane_core::hex;

const std::string kAsking = "asking  : the board has no path yet and is asking for one, holding the message";
const std::string kDelivered = "delivered: the recipient proved it";
const std::string kNoPath = "error: send: no path to that destination";

class PathThrottle : public StationTest {
 protected:
  void station(Station& s, std::int32_t id) { StationTest::station(s, id); }

  void announce_to(const Station& speaker, const Station& hearer) {
    StationTest::announce_to(speaker, hearer, Millis{10'000});
  }

  void meet(Station& a, Station& b) {
    announce_to(b, a);
    announce_to(a, b);
  }
};

TEST_F(PathThrottle, AMessageSentWhileAnotherAsksIsDeliveredAndTheOtherProvedOnItsThirdAttempt) {
  ether_.set_links("1 2 120\n");
  Station a, b;
  station(b, 2);
  station(a, 1);
  ASSERT_FALSE(HasFailure());
  // B's interval announce falls due at its phase, anywhere in its first half
  // hour; one while A holds the second message would hand A the path it must
  // ask for itself.
  ASSERT_TRUE(qvcfg(b, "announce", {"interval", "set", "86400"}).exit.ok(0));
  meet(a, b);
  ASSERT_FALSE(HasFailure());
  const std::string to_b = hex4(b.delivery);

  // B takes messages from its admin list only: the first is refused.
  ASSERT_TRUE(qvcfg(b, "mbox", {"access", "write=admin"}).exit.ok(0));
  const Ran first = qvcfg(a, "send", {"--no-wait", hex(b.delivery), "first"});
  ASSERT_TRUE(first.exit.ok(0)) << describe(first);
  ASSERT_FALSE(first.out.empty());
  ASSERT_EQ(first.out[0].rfind("sent    : ", 0), 0u) << describe(first);
  const std::string first_id = first.out[0].substr(10);
  ASSERT_TRUE(b.proc->wait_for("opportunistic from src=" + hex4(a.delivery) +
                               ": refused by the write rule — not proven"))
      << b.proc->transcript();
  ASSERT_TRUE(qvcfg(b, "auth", {"add", hex(a.identity)}).exit.ok(0));

  // A's first retry and the path request that follows it are lost.
  ether_.set_links("1 2 off\n");
  const std::size_t mark = a.proc->line_count();
  ASSERT_TRUE(a.proc->wait_for("[vesk] no proof yet for the message to " + to_b + " — attempt 2 of 5",
                               Millis{40'000}, mark))
      << a.proc->transcript();
  ASSERT_TRUE(a.proc->wait_for("[pr] requested path to " + to_b, Millis{5'000}, mark))
      << a.proc->transcript();
  ether_.set_links("1 2 120\n");

  // A second message finds no path and the request out: it waits for the
  // throttle, asks itself and goes.
  const std::size_t second_mark = a.proc->line_count();
  const Ran second = qvcfg(a, "send", {hex(b.delivery), "second"});
  EXPECT_TRUE(second.exit.ok(0)) << describe(second) << a.proc->transcript();
  ASSERT_EQ(second.out.size(), 3u) << describe(second);
  EXPECT_EQ(second.out[0], kAsking);
  EXPECT_EQ(second.out[1].rfind("sent    : ", 0), 0u);
  EXPECT_EQ(second.out[2], kDelivered);
  EXPECT_TRUE(
      a.proc->wait_for("[vesk] no path to " + to_b + " — a request was already out and holding the message",
                       kWait, second_mark));
  EXPECT_TRUE(a.proc->wait_for("[pr] requested path to " + to_b, kWait, second_mark));

  // The first, its path back, goes on its third attempt and is proved.
  EXPECT_TRUE(a.proc->wait_for("[vesk] msg " + first_id + " delivered", Millis{60'000}))
      << a.proc->transcript();
  EXPECT_TRUE(a.proc->wait_for("[vesk] no proof yet for the message to " + to_b + " — attempt 3 of 5"));
  for (const auto& l : a.proc->lines())
    EXPECT_EQ(l.find("could not go out: no path or no key"), std::string::npos) << l;
}

// Waiting sends both ways over a lossy channel: whoever hears the other
// never reports that nobody answered, though requests and answers are lost.
TEST_F(PathThrottle, WaitingSendsOverALossyChannelNeverEndWithoutAPath) {
  ether_.set_links("1 2 120 drop=0.2\n");
  Station a, b;
  station(b, 2);
  station(a, 1);
  ASSERT_FALSE(HasFailure());
  meet(a, b);
  ASSERT_FALSE(HasFailure());

  // A send here can take minutes of retries: four each way keep the run
  // within the time the suite gives a test.
  constexpr int kSends = 4;
  struct Tally {
    int delivered = 0;
    int unproved = 0;
    int no_path = 0;
    std::vector<std::string> other;
  };
  const fs::path errs = node_dir("errs");
  // One send each way at a time, both on the air together.
  const auto begin = [&](const Station& from, const Station& to, int i) -> Pondra& {
    Options o = qvcfg_on(from, "send", {hex(to.delivery), fmt::format("message {} of {}", i + 1, kSends)});
    o.stderr_path = errs / fmt::format("{}-{}", from.dir.filename().string(), i);
    Pondra& p = start(o);
    p.close_stdin();
    return p;
  };
  const auto end = [&](Pondra& p, const fs::path& err, Tally& t) {
    const auto exit = p.wait_exit(std::chrono::minutes(4));
    const Bytes e = read_file(err);
    const std::string text(e.begin(), e.end());
    const auto out = p.lines();
    if (!exit) {
      t.other.push_back("still running\n" + p.transcript());
      p.stop();
    } else if (exit->ok(0) && std::find(out.begin(), out.end(), kDelivered) != out.end()) {
      ++t.delivered;
    } else if (exit->ok(0) && out.size() == 2 && out[0].rfind("sent    : ", 0) == 0) {
      ++t.unproved;
    } else if (text.rfind(kNoPath, 0) == 0) {
      ++t.no_path;
    } else {
      t.other.push_back(describe(*exit) + "\n" + p.transcript() + text);
    }
  };
  Tally ab, ba;
  for (int i = 0; i < kSends; ++i) {
    Pondra& x = begin(a, b, i);
    Pondra& y = begin(b, a, i);
    end(x, errs / fmt::format("{}-{}", a.dir.filename().string(), i), ab);
    end(y, errs / fmt::format("{}-{}", b.dir.filename().string(), i), ba);
  }
  EXPECT_EQ(ab.no_path, 0) << a.proc->transcript();
  EXPECT_EQ(ba.no_path, 0) << b.proc->transcript();
  // An unproved end (the tool's note) is allowed on this channel; any other
  // failure is not.
  for (const auto& o : ab.other) ADD_FAILURE() << "A to B: " << o;
  for (const auto& o : ba.other) ADD_FAILURE() << "B to A: " << o;
  RecordProperty("a_to_b", fmt::format("{} delivered, {} unproved", ab.delivered, ab.unproved));
  RecordProperty("b_to_a", fmt::format("{} delivered, {} unproved", ba.delivered, ba.unproved));
}

}  // namespace
}  // namespace orvane_e2e
