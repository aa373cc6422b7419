// The duty ledger of a running node across restarts: airtime kept from a
// stored ledger closes the gate, and what the node saved before a SIGKILL
// comes back to the millisecond.

#include <csignal>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "boot_burst.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/duty_record.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

// The store file of the duty ledger.
constexpr const char* kLedgerFile = "10";
// The centre of the band-plan slice that holds the default channel.
constexpr std::uint32_t kDefaultSliceHz = 869'525'000;

Bytes ledger_record(std::uint32_t freq_hz, std::uint32_t ms) {
  Bytes b{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  orvane_core::store_be32(b.data() + 3, freq_hz);
  orvane_core::store_be32(b.data() + 7, ms);
  return b;
}

// The milliseconds of a stored ledger, summed over its entries; none while
// the file is absent or not a whole record.
std::optional<std::uint64_t> stored_ms(const fs::path& file) {
  const Bytes b = read_file(file);
  if (b.size() < 2 || b[0] != 1 || b.size() != 2u + 9u * b[1]) return std::nullopt;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < b[1]; ++i) sum += orvane_core::load_be32(b.data() + 2 + 9 * i + 5);
  return sum;
}

Bytes be64(std::uint64_t v) {
  Bytes b(8);
  orvane_core::store_be64(b.data(), v);
  return b;
}

class DutyLedger : public PondraTest {
 protected:
  Options options(const fs::path& dir) {
    Options o = node(1, dir);
    o.env["PONDRA_DOOR"] = "unix";
    return o;
  }

  // The airtime in the window of interface 0's own channel.
  std::optional<std::uint32_t> spent_ms(Kiss& door) {
    const std::uint8_t iface0[] = {0};
    const auto r = door.request(tp::CMD_DUTY_STATS, iface0);
    if (!r || r->cmd != tp::CMD_DUTY_STATS) return std::nullopt;
    const auto rec = tp::DutyRecord::decode(r->data);
    if (!rec) return std::nullopt;
    return rec->spent_ms;
  }

  // Waits until the store holds a ledger of exactly ms.
  bool wait_stored(const fs::path& file, std::uint64_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (stored_ms(file) == ms) return true;
      std::this_thread::sleep_for(Millis(20));
    }
    return false;
  }

  // Runs a node until its boot burst is out, moves its wall clock on by
  // `ahead` seconds, waits for the ledger it then saves, kills it and
  // starts it again: the new boot keeps the same milliseconds.
  void kill_after_save(std::uint64_t ahead) {
    const fs::path dir = node_dir("duty");
    const fs::path file = dir / "state" / "kv" / kLedgerFile;
    Pondra& p = start_node(options(dir));
    ASSERT_TRUE(boot_burst_done(p));
    if (HasFatalFailure()) return;
    auto door = Kiss::connect_socket(dir / "kiss");
    ASSERT_TRUE(door);
    const auto spent = spent_ms(*door);
    ASSERT_TRUE(spent) << p.transcript();
    ASSERT_GT(*spent, 0u);

    const auto clock = door->request(tp::CMD_CLOCK_GET, {});
    ASSERT_TRUE(clock && clock->data.size() == 9) << p.transcript();
    const std::uint64_t epoch = orvane_core::load_be64(clock->data.data());
    ASSERT_TRUE(door->request(tp::CMD_CLOCK_SET, be64(epoch + ahead))) << p.transcript();
    ASSERT_TRUE(wait_stored(file, *spent)) << "stored: " << stored_ms(file).value_or(0) << "\n"
                                           << p.transcript();
    // Nothing went out meanwhile, so the node and its store agree.
    EXPECT_EQ(spent_ms(*door), spent);
    door.reset();

    ASSERT_TRUE(p.signal(SIGKILL));
    const auto exit = p.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->exited) << describe(*exit);

    Pondra& again = start_node(options(dir));
    EXPECT_TRUE(
        again.wait_for(fmt::format("[duty] {} ms of airtime kept from the last boot, in 1 band(s)", *spent)))
        << again.transcript();
  }
};

TEST_F(DutyLedger, ARestoredFullLedgerClosesTheGate) {
  const fs::path dir = node_dir("full");
  const fs::path kv = dir / "state" / "kv";
  fs::create_directories(kv);
  fs::permissions(dir / "state", fs::perms::owner_all);
  fs::permissions(kv, fs::perms::owner_all);
  // A whole hour of airtime on the default channel's slice: more than any
  // budget allows.
  {
    const Bytes rec = ledger_record(kDefaultSliceHz, 3'600'000);
    FILE* f = std::fopen((kv / kLedgerFile).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(rec.data(), 1, rec.size(), f), rec.size());
    std::fclose(f);
  }
  Pondra& p = start_node(node(1, dir));
  EXPECT_TRUE(p.wait_for("[duty] 3600000 ms of airtime kept from the last boot, in 1 band(s)", Millis(0)))
      << p.transcript();
  // The boot burst is refused at the gate, announce by announce.
  const auto gated = p.wait_index("[duty] iface0 gated: ");
  ASSERT_TRUE(gated) << p.transcript();
  EXPECT_TRUE(p.wait_for("(announce broadcast) skipped iface0", kWait, *gated)) << p.transcript();
  for (const auto& line : p.lines()) {
    const auto l = parse_log_line(line);
    if (!l || l->message.rfind("[qvs] tx ", 0) != 0) continue;
    EXPECT_NE(l->message.find(" skipped iface0"), std::string::npos) << line;
  }
}

// A node killed again and again soon after each boot keeps the airtime of
// every boot burst: the store holds it as soon as the burst is out, long
// before a minute has passed, so the next boot starts from it.
TEST_F(DutyLedger, BootBurstsAreKeptAcrossKillsSoonAfterEachBoot) {
  const fs::path dir = node_dir("duty");
  const fs::path file = dir / "state" / "kv" / kLedgerFile;
  std::uint64_t kept = 0;
  for (int boot = 1; boot <= 3; ++boot) {
    SCOPED_TRACE(boot);
    Pondra& p = start_node(options(dir));
    if (boot > 1) {
      EXPECT_TRUE(
          p.wait_for(fmt::format("[duty] {} ms of airtime kept from the last boot, in 1 band(s)", kept)))
          << p.transcript();
    }
    ASSERT_TRUE(boot_burst_done(p));
    auto door = Kiss::connect_socket(dir / "kiss");
    ASSERT_TRUE(door);
    const auto spent = spent_ms(*door);
    ASSERT_TRUE(spent) << p.transcript();
    ASSERT_GT(*spent, kept);
    ASSERT_TRUE(wait_stored(file, *spent)) << "stored: " << stored_ms(file).value_or(0) << "\n"
                                           << p.transcript();
    // By the node's own clock, well inside the minute after which a grown
    // ledger would be saved anyway.
    const auto boot_line = p.wait_message("[clock] boot epoch=");
    ASSERT_TRUE(boot_line);
    const std::uint64_t booted = std::stoull(boot_line->substr(boot_line->find('=') + 1));
    const auto clock = door->request(tp::CMD_CLOCK_GET, {});
    ASSERT_TRUE(clock && clock->data.size() == 9) << p.transcript();
    EXPECT_LT(orvane_core::load_be64(clock->data.data()) - booted, 60u);
    door.reset();
    ASSERT_TRUE(p.signal(SIGKILL));
    ASSERT_TRUE(p.wait_exit());
    kept = *spent;
  }
  Pondra& last = start_node(options(dir));
  EXPECT_TRUE(
      last.wait_for(fmt::format("[duty] {} ms of airtime kept from the last boot, in 1 band(s)", kept)))
      << last.transcript();
}

TEST_F(DutyLedger, KeptAcrossAKillAfterThePeriodicSave) { kill_after_save(700); }

TEST_F(DutyLedger, KeptAcrossAKillAfterTheSaveOfAGrownLedger) { kill_after_save(120); }

}  // namespace
}  // namespace orvane_e2e
