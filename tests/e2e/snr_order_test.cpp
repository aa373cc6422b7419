// A transport node that places its rebroadcasts by how weakly it heard each
// announce (PONDRA_REBROADCAST_ORDER=snr), with four nodes around it over
// links of 100, 110, 120 and 130 dB that do not hear each other: the SNR it
// reports falls with the loss until the radio's figure saturates, and what
// it heard weakest goes out soonest.

#include <algorithm>
#include <optional>
#include <regex>

#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

struct Station {
  Pondra* proc = nullptr;
  fs::path dir;
  std::unique_ptr<Kiss> door;
  std::string id;  // the identity hash's first 4 bytes, as the logs show it
};

// What the relay logged about one announce it took in.
struct Heard {
  std::string peer;
  int snr_db = 0;
  std::optional<long> delay_ms;  // when it queued a rebroadcast
};

// Polls a condition on what processes wrote until it holds or the deadline.
bool eventually(const std::function<bool()>& pred, Millis deadline = kWait) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(Millis{50});
  }
  return true;
}

class SnrOrder : public PondraTest {
 protected:
  void station(Station& s, std::int32_t id, const std::map<std::string, std::string>& env = {}) {
    s.dir = node_dir(fmt::format("n{}", id));
    Options o = node(id, s.dir);
    o.env["PONDRA_DOOR"] = "unix";
    // No boot burst while the test runs: each node announces when told to.
    // The burst falls at a point of the spread drawn from the identity, so
    // the spread must be far longer than the test for none to fall in it
    // (over an hour, one run in fifty had one).
    o.env["PONDRA_BOOT_SPREAD_MS"] = "4000000000";
    for (const auto& [k, v] : env) o.env[k] = v;
    s.proc = &start_node(o);
    s.door = Kiss::connect_socket(s.dir / "kiss");
    ASSERT_TRUE(s.door) << s.proc->transcript();
    const auto r = s.door->request(tp::CMD_IDENTITY_HASHES, {});
    ASSERT_TRUE(r && r->cmd == tp::CMD_IDENTITY_HASHES && r->data.size() >= 16) << s.proc->transcript();
    s.id = fmt::format("{:02x}{:02x}{:02x}{:02x}", r->data[0], r->data[1], r->data[2], r->data[3]);
  }

  void request(Station& s, std::uint8_t cmd, std::uint8_t value) {
    const std::uint8_t v[] = {value};
    const auto r = s.door->request(cmd, v);
    ASSERT_TRUE(r && r->cmd == cmd) << s.proc->transcript();
  }

  // The relay's account of the announces it took in, in order: each rx line
  // and the rebroadcast it queued for it, if any.
  static std::vector<Heard> heard(const Station& relay) {
    static const std::regex rx(R"(\[qvs\] rx announce peer-fp=([0-9a-f]{8}) hops=1 snr=(-?[0-9]+)dB)");
    static const std::regex queued(R"(\[relay\] queued rebroadcast of [0-9a-f]+ hops=1 in ([0-9]+)ms)");
    std::vector<Heard> out;
    for (const auto& l : relay.proc->lines()) {
      std::smatch m;
      if (std::regex_search(l, m, rx)) {
        out.push_back({m[1].str(), std::stoi(m[2].str()), std::nullopt});
      } else if (std::regex_search(l, m, queued) && !out.empty() && !out.back().delay_ms) {
        out.back().delay_ms = std::stol(m[1].str());
      }
    }
    return out;
  }
};

TEST_F(SnrOrder, WeakerHeardIsRebroadcastSooner) {
  ether_.set_links(
      "1 2 100\n1 3 110\n1 4 120\n1 5 130\n"
      "2 3 off\n2 4 off\n2 5 off\n3 4 off\n3 5 off\n4 5 off\n");
  Station relay;
  station(relay, 1, {{"PONDRA_REBROADCAST_ORDER", "snr"}});
  ASSERT_TRUE(relay.proc->wait_for("[boot] rebroadcasts placed weakest-heard first"))
      << relay.proc->transcript();
  request(relay, tp::CMD_TRANSPORT, 1);
  ASSERT_TRUE(relay.proc->wait_for("[qvs] transport enabled=true"));

  const int losses[] = {100, 110, 120, 130};
  std::vector<Station> leaves(4);
  for (std::size_t i = 0; i < leaves.size(); ++i) station(leaves[i], static_cast<std::int32_t>(i + 2));
  ASSERT_FALSE(HasFailure());

  // One burst at a time, strongest and weakest first; each node's burst is
  // over and heard before the next begins.
  const auto heard_from = [&](const std::string& peer) {
    std::size_t n = 0;
    for (const auto& h : heard(relay)) n += h.peer == peer ? 1 : 0;
    return n;
  };
  const std::size_t order[] = {0, 3, 1, 2};
  for (std::size_t i : order) {
    Station& leaf = leaves[i];
    const std::size_t from = leaf.proc->lines().size();
    request(leaf, tp::CMD_ANNOUNCE, 0);
    // The burst is out once all the announces it queued are.
    const auto queued = leaf.proc->wait_index("[qvs] announce burst queued (", kWait, from);
    ASSERT_TRUE(queued) << leaf.proc->transcript();
    const std::string q = leaf.proc->lines()[*queued];
    const int count = std::stoi(q.substr(q.find("queued (") + 8));
    std::size_t at = *queued;
    for (int k = 0; k < count; ++k) {
      const auto sent = leaf.proc->wait_index("(announce broadcast)", kWait, at + 1);
      ASSERT_TRUE(sent) << leaf.proc->transcript();
      at = *sent;
    }
    ASSERT_TRUE(eventually([&] { return heard_from(leaf.id) > 0; }))
        << "nothing heard from the node " << losses[i] << " dB away\n"
        << relay.proc->transcript();
  }

  // The SNR the relay reports falls with the loss, saturating at +12 dB.
  std::map<std::string, int> snr;
  for (const auto& h : heard(relay)) snr.try_emplace(h.peer, h.snr_db);
  std::vector<int> by_loss;
  for (const auto& leaf : leaves) {
    ASSERT_TRUE(snr.count(leaf.id)) << relay.proc->transcript();
    by_loss.push_back(snr[leaf.id]);
  }
  for (std::size_t i = 0; i < by_loss.size(); ++i) {
    EXPECT_LE(by_loss[i], 12) << losses[i] << " dB";
    if (i > 0) {
      EXPECT_LE(by_loss[i], by_loss[i - 1]) << losses[i] << " dB";
    }
  }
  EXPECT_LT(by_loss[3], by_loss[2]) << "130 dB against 120 dB";

  // Heard weaker than the relay's running level, an announce is placed
  // sooner: every rebroadcast of the weakest node before any of the
  // strongest, the relay's very first one (placed before it had a level)
  // aside.
  std::vector<Heard> placed;
  for (const auto& h : heard(relay)) {
    if (h.delay_ms) placed.push_back(h);
  }
  ASSERT_GE(placed.size(), 2u);
  long weakest_latest = -1;
  long strongest_soonest = -1;
  for (std::size_t k = 1; k < placed.size(); ++k) {
    const long d = *placed[k].delay_ms;
    if (placed[k].peer == leaves[3].id) weakest_latest = std::max(weakest_latest, d);
    if (placed[k].peer == leaves[0].id)
      strongest_soonest = strongest_soonest < 0 ? d : std::min(strongest_soonest, d);
  }
  ASSERT_GE(weakest_latest, 0) << relay.proc->transcript();
  ASSERT_GE(strongest_soonest, 0) << relay.proc->transcript();
  EXPECT_LT(weakest_latest, strongest_soonest) << relay.proc->transcript();
}

}  // namespace
}  // namespace orvane_e2e
