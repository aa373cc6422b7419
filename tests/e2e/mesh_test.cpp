// Several processes on one ether: each hears the others' boot announces and
// learns their destinations, with either kind of engine wait; a station
// whose links are off hears nothing and is heard by no one.

#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

struct Station {
  Pondra* proc = nullptr;
  fs::path dir;
  Options options;
  std::string id;  // first 4 bytes of the identity hash, as the node logs them
};

class Mesh : public PondraTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool event_wake() const { return GetParam(); }

  void launch(Station& s) {
    s.proc = &start_node(s.options);
    if (event_wake()) {
      EXPECT_TRUE(s.proc->wait_for("[boot] event-driven waits (PONDRA_EVENT_WAKE=1)"));
    }
    const auto line = s.proc->wait_message("[qvs] transport id=");
    ASSERT_TRUE(line);
    const auto at = line->find("id=") + 3;
    s.id = line->substr(at, line->find(' ', at) - at);
  }

  // Stations on the test's ether, each of them listening before any other
  // began its boot burst: one that began too early, before a slow start of
  // another, boots again (it keeps its identity).
  std::vector<Station> start_mesh(std::initializer_list<std::int32_t> ids, bool socket = false) {
    std::vector<Station> mesh;
    for (const std::int32_t id : ids) {
      Station s;
      s.dir = node_dir(fmt::format("n{}", id));
      s.options = node(id, s.dir);
      s.options.env["PONDRA_SEED"] = "mesh";
      s.options.env["PONDRA_BOOT_SPREAD_MS"] = "3000";
      if (event_wake()) s.options.env["PONDRA_EVENT_WAKE"] = "1";
      if (socket) s.options.env["PONDRA_DOOR"] = "unix";
      mesh.push_back(std::move(s));
    }
    for (auto& s : mesh) launch(s);
    for (int round = 0; round < 5; ++round) {
      bool again = false;
      for (auto& speaker : mesh) {
        const auto burst = [&] {
          EXPECT_TRUE(speaker.proc->wait_for("[qvs] announcing after boot")) << speaker.proc->transcript();
          return speaker.proc->arrival("[qvs] announcing after boot");
        }();
        if (!burst) return mesh;
        for (const auto& listener : mesh) {
          const auto up = listener.proc->arrival("[qvs] boot announce in ");
          if (&listener != &speaker && (!up || *up >= *burst)) again = true;
        }
        if (again) {
          speaker.proc->stop();
          launch(speaker);
          break;
        }
      }
      if (!again) return mesh;
    }
    ADD_FAILURE() << "the stations never came up together";
    return mesh;
  }

  static std::string rx_text(const Station& from) {
    return "[qvs] rx announce peer-fp=" + from.id + " hops=1 ";
  }

  // The listener took one of the speaker's boot announces and entered its
  // destination in the path table. Not every announce of a burst gets
  // through: a station that is checking the channel before it sends misses
  // a frame that starts meanwhile, as a real radio would.
  static ::testing::AssertionResult learned(const Station& listener, const Station& speaker) {
    const std::string rx = rx_text(speaker);
    auto i = listener.proc->wait_index(rx);
    if (!i) return ::testing::AssertionFailure() << "no " << rx << "\n" << listener.proc->transcript();
    // The intake logs its path-table line before it takes the next announce.
    auto j = listener.proc->wait_index(
        [](const std::string& l) {
          return l.find("[qvs] paths: ") != std::string::npos ||
                 l.find("[qvs] rx announce") != std::string::npos;
        },
        kWait, *i + 1);
    if (!j || listener.proc->lines()[*j].find("[qvs] paths: +dest (now ") == std::string::npos) {
      return ::testing::AssertionFailure() << "no path entry after " << rx << "\n"
                                           << listener.proc->transcript();
    }
    return ::testing::AssertionSuccess();
  }

  static bool heard_from(const Station& listener, const Station& speaker) {
    for (const auto& l : listener.proc->lines()) {
      if (l.find(rx_text(speaker)) != std::string::npos) return true;
    }
    return false;
  }

  // One host request answered: every frame that reached the station's
  // radio before it was sent has been through a service pass.
  static void round_trip(const Station& s) {
    auto kiss = Kiss::connect_socket(s.dir / "kiss");
    ASSERT_TRUE(kiss);
    const std::uint8_t stats[] = {tp::LOG_RING_STATS};
    ASSERT_TRUE(kiss->request(tp::CMD_LOG_RING, stats)) << s.proc->transcript();
  }
};

TEST_P(Mesh, TwoStationsLearnEachOther) {
  const auto m = start_mesh({1, 2});
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(m[0].id, m[1].id);
  EXPECT_TRUE(learned(m[0], m[1]));
  EXPECT_TRUE(learned(m[1], m[0]));
}

TEST_P(Mesh, ThreeStationsLearnEachOther) {
  const auto m = start_mesh({1, 2, 3});
  ASSERT_FALSE(HasFailure());
  for (const auto& listener : m) {
    for (const auto& speaker : m) {
      if (&listener == &speaker) continue;
      EXPECT_TRUE(learned(listener, speaker));
    }
  }
}

TEST_P(Mesh, AStationWithItsLinksOffHearsNothing) {
  ether_.set_links("1 3 off\n2 3 off\n");
  const auto m = start_mesh({1, 2, 3}, true);
  ASSERT_FALSE(HasFailure());
  const Station& a = m[0];
  const Station& b = m[1];
  const Station& c = m[2];
  // Everyone has sent the whole boot burst, and the two linked stations
  // heard each other.
  for (const Station* s : {&a, &b, &c}) {
    ASSERT_TRUE(s->proc->wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << s->proc->transcript();
  }
  EXPECT_TRUE(learned(a, b));
  EXPECT_TRUE(learned(b, a));
  for (const Station* s : {&a, &b, &c}) round_trip(*s);

  for (const auto& l : c.proc->lines()) EXPECT_EQ(l.find("[qvs] rx announce"), std::string::npos) << l;
  EXPECT_FALSE(heard_from(a, c)) << a.proc->transcript();
  EXPECT_FALSE(heard_from(b, c)) << b.proc->transcript();
}

INSTANTIATE_TEST_SUITE_P(Waits, Mesh, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EventWake" : "PlainWait"; });

}  // namespace
}  // namespace orvane_e2e
