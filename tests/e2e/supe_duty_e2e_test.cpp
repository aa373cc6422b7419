// Rendezvous meetings on the EU 863-870 plan with the meeting schedule, two
// real pondra nodes: after a few packets carried in meetings, the duty
// ledger each node stores holds, for every band slice, the airtime the
// medium saw it send on that slice's frequencies; and slices that boot all
// but spent under polite access stay within their budget.

#include <array>
#include <cstdint>
#include <fstream>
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
  // Waits until the node's last tuning away, if any, was followed by its
  // return.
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
      if (away < 0 || home > away) return true;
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

// A stored duty ledger record for interface 0: each entry a frequency
// inside its slice and the airtime kept there.
Bytes ledger_record(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
  Bytes b{1, static_cast<std::uint8_t>(entries.size())};
  for (const auto& [hz, ms] : entries) {
    std::uint8_t e[9] = {0};
    orvane_core::store_be32(e + 1, hz);
    orvane_core::store_be32(e + 5, ms);
    b.insert(b.end(), e, e + 9);
  }
  return b;
}

// Each slice a meeting may fly in holds, before the node boots, all but
// 50 ms of its polite-access budget. Meetings then cannot take any slice
// past that budget, before or after a restart halfway, and every packet
// still arrives: plainly, where no meeting can carry it.
TEST_F(SupeDuty, SlicesStoredNearTheirPoliteBudgetAreNotPassedByMeetingsAcrossARestart) {
  const std::map<std::string, std::string> extra = {{"PONDRA_SUPE_SCHED", "1"}};
  // 863-865, 865-868, 868.0-868.6 and 868.7-869.2: every channel of the
  // plan; 27 per mille of the hour under polite access.
  constexpr std::array<std::uint32_t, 4> kInside = {864'000'000, 866'500'000, 868'300'000, 868'950'000};
  constexpr std::uint32_t kBudgetMs = 97'200;
  constexpr std::uint32_t kStoredMs = kBudgetMs - 50;
  const fs::path dir = node_dir("a");
  fs::create_directories(dir / "state" / "kv");
  {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    for (std::uint32_t hz : kInside) entries.emplace_back(hz, kStoredMs);
    const Bytes rec = ledger_record(entries);
    std::ofstream(dir / "state" / "kv" / "10", std::ios::binary)
        .write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(rec.size()));
  }

  Node b = start_one(2, "b", "plan1", extra);
  std::vector<PerSlice> runs;
  std::uint8_t marker = 0x40;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("boot {}", round));
    Node a = start_one(1, "a", "plan1", extra);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(a.proc->wait_for(peer_line(b))) << a.proc->transcript();
    ASSERT_TRUE(b.proc->wait_for(peer_line(a), kWait)) << b.proc->transcript();
    for (int i = 0; i < 5; ++i, ++marker) {
      SCOPED_TRACE(fmt::format("packet {:#04x}", marker));
      const Bytes p = packet_for(b.tag, marker, 180);
      ASSERT_TRUE(send(a, p)) << a.proc->transcript();
      ASSERT_TRUE(hears(b, p)) << b.proc->transcript() << a.proc->transcript();
    }
    ASSERT_TRUE(wait_home(*a.proc)) << a.proc->transcript();

    // The node's own figures show no overrun.
    a.door.reset();
    Options o;
    o.program = qvcfg_path();
    o.args = {"duty", (dir / "kiss").string()};
    o.env["QVCFG_TIMEOUT_MS"] = "20000";
    const auto duty = run(o);
    ASSERT_TRUE(duty && duty->exit.ok(0)) << (duty ? describe(*duty) : std::string("qvcfg did not run"));
    for (const std::string& l : duty->out) EXPECT_FALSE(l.starts_with("overrun")) << l;

    a.door = Kiss::connect_socket(dir / "kiss");
    const Bytes hello = {tp::DETECT_HANDSHAKE};
    ASSERT_TRUE(a.door && a.door->request(tp::CMD_DETECT, hello)) << a.proc->transcript();
    const std::uint8_t guard[] = {tp::RESET_GUARD};
    ASSERT_TRUE(a.door->request(tp::CMD_RESET_REQ, guard)) << a.proc->transcript();
    const auto exit = a.proc->wait_exit();
    ASSERT_TRUE(exit && exit->exited) << a.proc->transcript();
    runs.push_back(of(dir, a.id));
    // The next boot's medium trace starts afresh.
    fs::rename(dir / "calvor.trace", dir / fmt::format("calvor.{}.trace", round));
  }

  for (std::uint32_t hz : kInside) {
    const std::size_t k = slice_of(hz);
    std::uint64_t flown_us = 0;
    std::uint64_t frames = 0;
    for (const PerSlice& r : runs) {
      flown_us += r.us[k];
      frames += r.frames[k];
    }
    SCOPED_TRACE(fmt::format("slice {}: {} frames, {} us on the air; stored {} then {} ms", k, frames,
                             flown_us, runs[0].stored[k], runs[1].stored[k]));
    for (const PerSlice& r : runs) EXPECT_LE(r.stored[k], kBudgetMs);
    EXPECT_LE(kStoredMs * 1000 + flown_us, std::uint64_t{kBudgetMs} * 1000);
  }
}

}  // namespace
}  // namespace orvane_e2e
