// Rendezvous meetings on the EU 863-870 plan with the meeting schedule, two
// real pondra nodes: after a few packets carried in meetings, the duty
// ledger each node stores holds, for every band slice, the airtime the
// medium saw it send on that slice's frequencies.

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/band_plan.hpp"
#include "supe_nodes.hpp"

namespace orvane_e2e {
namespace {

using namespace supe_nodes;

// Ledgers 0..11 for the plan's slices, 12 for frequencies outside it.
constexpr std::size_t kOther = tp::kSliceCount;

std::size_t slice_of(std::uint64_t hz) {
  const auto& plan = tp::band_plan();
  for (std::size_t k = 0; k < plan.size(); ++k)
    if (hz >= plan[k].low_hz && hz < plan[k].high_hz) return k;
  return kOther;
}

struct PerSlice {
  std::array<std::uint64_t, kOther + 1> us{};      // on the air, µs
  std::array<std::uint64_t, kOther + 1> frames{};  // frames on the air
  std::array<std::uint64_t, kOther + 1> stored{};  // in the stored ledger, ms
};

// What the node sent by the trace, and what its stored ledger keeps.
PerSlice of(const fs::path& dir, std::int32_t id) {
  PerSlice p;
  for_each_record(dir / "calvor.trace", [&](const nlohmann::json& j) {
    if (j.value("event", "") != "tx" || j.value("sender", 0) != id) return;
    const std::size_t k = slice_of(j.value("freq_hz", std::uint64_t{0}));
    p.us[k] += j.value("airtime_us", std::uint64_t{0});
    ++p.frames[k];
  });
  const Bytes rec = read_file(dir / "state" / "kv" / "10");
  if (rec.size() >= 2 && rec[0] == 1 && rec.size() == 2u + 9u * rec[1]) {
    for (std::size_t i = 0; i < rec[1]; ++i) {
      const std::uint32_t hz = orvane_core::load_be32(rec.data() + 3 + 9 * i);
      p.stored[hz == 0 ? kOther : slice_of(hz)] += orvane_core::load_be32(rec.data() + 7 + 9 * i);
    }
  }
  return p;
}

class SupeDuty : public Supe {
 protected:
  // Waits until the node's last tuning away was followed by its return.
  static bool wait_home(const Pondra& p) {
    const auto end = Clock::now() + kWait;
    while (Clock::now() < end) {
      std::ptrdiff_t away = -1;
      std::ptrdiff_t home = -1;
      const auto lines = p.lines();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.find("supe: at the meeting") != std::string::npos ||
            l.find("supe: Retuned") != std::string::npos ||
            l.find("supe: follow-up slot") != std::string::npos ||
            l.find(" in place — sent at") != std::string::npos)
          away = static_cast<std::ptrdiff_t>(i);
        if (l.find("supe: meeting over") != std::string::npos) home = static_cast<std::ptrdiff_t>(i);
      }
      if (home > away) return true;
      std::this_thread::sleep_for(Millis(50));
    }
    return false;
  }
};

TEST_F(SupeDuty, EverySliceStoresTheAirtimeItsMeetingsFlew) {
  const std::map<std::string, std::string> extra = {{"PONDRA_SUPE_SCHED", "1"}};
  Node a = start_one(1, "a", "plan1", extra);
  Node b = start_one(2, "b", "plan1", extra);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(a.proc->wait_for(peer_line(b))) << a.proc->transcript();
  ASSERT_TRUE(b.proc->wait_for(peer_line(a))) << b.proc->transcript();

  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(fmt::format("packet {}", i));
    const Bytes p = packet_for(b.tag, static_cast<std::uint8_t>(0x30 + i), 180);
    ASSERT_TRUE(send(a, p)) << a.proc->transcript();
    ASSERT_TRUE(hears(b, p)) << b.proc->transcript() << a.proc->transcript();
  }
  EXPECT_TRUE(a.proc->wait_for("supe: at the meeting — chan ")) << a.proc->transcript();
  // Each node stops at home, where the last pass has booked every meeting
  // frame, and saves its ledger as it stops.
  for (Node* n : {&a, &b}) {
    ASSERT_TRUE(wait_home(*n->proc)) << n->proc->transcript();
    const std::uint8_t guard[] = {tp::RESET_GUARD};
    ASSERT_TRUE(n->door->request(tp::CMD_RESET_REQ, guard)) << n->proc->transcript();
    const auto exit = n->proc->wait_exit();
    ASSERT_TRUE(exit && exit->exited) << n->proc->transcript();
  }

  std::size_t away = 0;
  for (const Node* n : {&a, &b}) {
    const PerSlice p = of(n->dir, n->id);
    for (std::size_t k = 0; k <= kOther; ++k) {
      SCOPED_TRACE(fmt::format("node {} slice {}: {} frames, {} us on the air, {} ms stored", n->id, k,
                               p.frames[k], p.us[k], p.stored[k]));
      // At least what flew, each frame rounded up to the millisecond, and
      // no more than that.
      const double air = static_cast<double>(p.us[k]) / 1000.0;
      const double slack = std::max(air / 100.0, static_cast<double>(p.frames[k]));
      EXPECT_GE(p.stored[k] * 1000, p.us[k]);
      EXPECT_LE(static_cast<double>(p.stored[k]), air + slack);
      if (k != slice_of(869'525'000)) away += p.frames[k];
    }
  }
  // The meetings did fly away from the calling slice.
  EXPECT_GT(away, 0u);
}

}  // namespace
}  // namespace orvane_e2e
