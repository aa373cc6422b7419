// A host reset over either door: the node saves its settings and its duty
// ledger, answers, and ends with status 0; the next start keeps the airtime.

#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

class Reset : public PondraTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool socket() const { return GetParam(); }

  Options options(const fs::path& dir) {
    Options o = node(1, dir);
    if (socket()) o.env["PONDRA_DOOR"] = "unix";
    return o;
  }

  std::unique_ptr<Kiss> open_door(const fs::path& dir) {
    return socket() ? Kiss::connect_socket(dir / "kiss") : Kiss::open_pty(dir / "kiss");
  }
};

TEST_P(Reset, SavesTheLedgerAndEndsWithStatusZero) {
  const fs::path dir = node_dir("reset");
  const fs::path kv = dir / "state" / "kv";
  Pondra& p = start_node(options(dir));
  // Airtime spent, so the ledger has something to keep.
  ASSERT_TRUE(p.wait_for("[qvs] tx orvane.node (announce broadcast)")) << p.transcript();
  auto door = open_door(dir);
  ASSERT_TRUE(door);

  // A wrong guard is refused and changes nothing.
  const std::uint8_t wrong[] = {0x01};
  const auto refused = door->request(tp::CMD_RESET_REQ, wrong);
  ASSERT_TRUE(refused) << p.transcript();
  EXPECT_EQ(refused->cmd, tp::CMD_REFUSED);
  EXPECT_EQ(refused->data, (Bytes{tp::REFUSE_BAD_VALUE}));
  EXPECT_TRUE(p.running());

  const std::uint8_t guard[] = {tp::RESET_GUARD};
  const auto reply = door->request(tp::CMD_RESET_REQ, guard);
  ASSERT_TRUE(reply) << p.transcript();
  EXPECT_EQ(reply->cmd, tp::CMD_RESET_REQ);
  EXPECT_EQ(reply->data, (Bytes{0x00}));

  const auto exit = p.wait_exit();
  ASSERT_TRUE(exit) << p.transcript();
  EXPECT_TRUE(exit->ok(0)) << describe(*exit) << "\n" << p.transcript();
  const auto lines = p.lines();
  ASSERT_FALSE(lines.empty());
  const auto last = parse_log_line(lines.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->message, "[boot] reboot requested, exiting");
  EXPECT_TRUE(p.wait_for("[cfg] reset requested — reboot", Millis(0)));

  // Version 1, n entries of 9 bytes, at least one.
  const Bytes ledger = read_file(kv / "10");
  ASSERT_GE(ledger.size(), 11u);
  EXPECT_EQ(ledger[0], 1);
  EXPECT_GE(ledger[1], 1);
  EXPECT_EQ(ledger.size(), 2u + 9u * ledger[1]);
  EXPECT_FALSE(read_file(kv / "5").empty());
  for (const auto& e : fs::directory_iterator(kv)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  Pondra& again = start_node(options(dir));
  EXPECT_TRUE(again.wait_for("[boot] #2 reset=unknown", Millis(0))) << again.transcript();
  EXPECT_TRUE(again.wait_for("ms of airtime kept from the last boot, in ", Millis(0))) << again.transcript();
}

INSTANTIATE_TEST_SUITE_P(Doors, Reset, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Socket" : "Pty"; });

}  // namespace
}  // namespace orvane_e2e
