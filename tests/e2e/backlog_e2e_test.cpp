// A host whose bytes queue up ahead of its request: each pass takes only
// part of them, and the passes that follow must take the rest without
// waiting for anything else to happen, with either engine wait.

#include <cstdint>

#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

class HostBacklog : public PondraTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostBacklog, ARequestBehindSixteenKibibytesIsAnswered) {
  const fs::path dir = node_dir("n1");
  Options o = node(1, dir);
  o.env["PONDRA_DOOR"] = "unix";
  // A std::string, not a literal: GCC 12 at -O3 takes assigning a literal
  // to the optional for an overlapping copy (-Wrestrict).
  if (GetParam()) o.env["PONDRA_EVENT_WAKE"] = std::string("1");
  Pondra& p = start_node(o);
  ASSERT_TRUE(p.wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << p.transcript();
  auto door = Kiss::connect_socket(dir / "kiss");
  ASSERT_TRUE(door);
  const std::uint8_t hello[] = {tp::DETECT_HANDSHAKE};
  ASSERT_TRUE(door->request(tp::CMD_DETECT, hello)) << p.transcript();

  // 16 KiB of frame ends, which hold no frame, then one request, in one
  // write: the node chews through all of it before it can answer.
  Bytes all(16 * 1024, 0xC0);
  all.insert(all.end(), {tp::CMD_IDENTITY_HASHES, 0xC0});
  ASSERT_TRUE(door->send_raw(all));
  const auto r = door->recv_cmd(tp::CMD_IDENTITY_HASHES, kWait);
  ASSERT_TRUE(r) << p.transcript();
  EXPECT_GE(r->data.size(), 48u);
}

INSTANTIATE_TEST_SUITE_P(Waits, HostBacklog, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EventWake" : "PlainWait"; });

}  // namespace
}  // namespace orvane_e2e
