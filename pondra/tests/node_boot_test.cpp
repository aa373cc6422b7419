// A real node booted on this program's platform: the store files it leaves
// and the policies applied to it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_setup.hpp"
#include "orvane_node/node.hpp"
#include "platform.hpp"
#include "relay.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using pondra_test::TempDir;

namespace {

// A file that is missing or cannot be opened gives an empty vector, the same as an empty file, so
// callers check a size before they compare two results.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The directory must exist beforehand. Failure is recorded here and returned as null, since ASSERT
// cannot be used in a function with a result; callers that go on to use the node assert on it.
std::unique_ptr<orvane_node::Node> boot(const fs::path& kv, pondra::Entropy entropy) {
  auto node =
      orvane_node::Node::create(std::make_unique<pondra::SimPlatform>(std::move(entropy), kv.string()));
  EXPECT_TRUE(node.ok());
  if (!node.ok()) return nullptr;
  return std::move(node).value();
}

}  // namespace

TEST(PondraNodeBoot, StoreFilesAreWholeOwnerOnlyAndARestartKeepsTheIdentity) {
  TempDir dir;
  const fs::path kv = dir.path() / "state" / "kv";
  fs::create_directories(kv);
  pondra_test::CaptureLog log;
  {
    auto node = boot(kv, pondra::Entropy::with_seed("boot", 3));
    ASSERT_TRUE(node);
  }
  // Read after the node is gone, so this is what a restart would find.
  const auto identity = read_file(kv / "1");
  EXPECT_EQ(identity.size(), 64u);
  // The boot counter, most significant byte first: 1 after this boot, 2 after the next.
  EXPECT_EQ(read_file(kv / "8"), (std::vector<std::uint8_t>{0, 0, 0, 1}));
  for (const auto& e : fs::directory_iterator(kv)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // Only the permission bits are compared; st_mode also carries the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  {
    // Unseeded this time: the identity comes from the store, not the source.
    auto node = boot(kv, pondra::Entropy::from_os());
    ASSERT_TRUE(node);
  }
  EXPECT_EQ(read_file(kv / "1"), identity);
  EXPECT_EQ(read_file(kv / "8"), (std::vector<std::uint8_t>{0, 0, 0, 2}));
}

TEST(PondraNodeBoot, TheSeedAndNodeIdDecideTheIdentity) {
  TempDir dir;
  // Each name gets an empty store of its own. With a shared one, the second boot would load the
  // first identity and the seed would decide nothing.
  auto identity_of = [&](const char* name, std::int32_t id) {
    const fs::path kv = dir.path() / name / "state" / "kv";
    fs::create_directories(kv);
    (void)boot(kv, pondra::Entropy::with_seed("mesh", id));
    return read_file(kv / "1");
  };
  pondra_test::CaptureLog log;
  const auto a = identity_of("a", 4);
  // Without this, two missing files would compare equal on the next line.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(identity_of("b", 4), a);
  EXPECT_NE(identity_of("c", 5), a);
}

TEST(PondraNodeBoot, PoliciesApplyToTheBootedNode) {
  TempDir dir;
  const fs::path kv = dir.path() / "state" / "kv";
  fs::create_directories(kv);
  pondra_test::CaptureLog log;
  auto node = boot(kv, pondra::Entropy::with_seed("p", 1));
  ASSERT_TRUE(node);
  // The state before, so that the checks after relay_policies show a change and not a default.
  EXPECT_EQ(node->relay_policy().relay_hold, std::nullopt);
  EXPECT_EQ(node->relay_policy().snr_order.records()[0].state, 2u);
  // A frame watched as the node watches one it sent, while repeats are on.
  orvane_node::RelayPolicy repeats = node->relay_policy();
  repeats.hop_repeat = 1;
  node->set_relay_policy(repeats);
  node->hop_watch_add({}, 0, orvane_node::FrameKind::LinkRequest, std::array<std::uint8_t, 20>{});
  // There must be a watch in place, or the free slots found below would prove nothing about
  // turning repeats off.
  ASSERT_TRUE(node->transport().hop_watch().any());
  // These four overrides have to be alive while relay_policies runs, as it takes its choices from
  // the environment.
  pondra_test::ScopedEnv hold("PONDRA_RELAY_HOLD", "news");
  pondra_test::ScopedEnv order("PONDRA_REBROADCAST_ORDER", "snr");
  pondra_test::ScopedEnv repeat("PONDRA_HOP_REPEAT", "0");
  pondra_test::ScopedEnv rotate("PONDRA_ANNOUNCE_ROTATE_EVERY", "7");
  // Drops the lines of the boot, which leaves one line for each of the four policies to be
  // counted.
  log.clear();
  pondra::relay_policies(*node);
  EXPECT_EQ(node->relay_policy().relay_hold, orvane_node::RelayHold::News);
  // The first record was in state 2 before.
  for (const auto& r : node->relay_policy().snr_order.records()) EXPECT_EQ(r.state, 0u);
  for (const auto& s : node->transport().hop_watch().slots()) EXPECT_TRUE(s.is_free());
  EXPECT_EQ(node->relay_policy().rotate_every, std::optional<std::uint32_t>(7));
  EXPECT_EQ(node->announces().schedule().interval_announces(), 0u);
  EXPECT_EQ(log.lines().size(), 4u);
}

TEST(PondraNodeBoot, FinishingTheNodeGivesItWhatStartUpGives) {
  TempDir dir;
  const fs::path kv = dir.path() / "state" / "kv";
  fs::create_directories(kv);
  pondra_test::CaptureLog log;
  auto node = boot(kv, pondra::Entropy::with_seed("f", 2));
  ASSERT_TRUE(node);
  // Before finish_node the node has no deferral, allows no transfers and plans no boot announce.
  EXPECT_EQ(node->deferral(), nullptr);
  EXPECT_EQ(node->transfers().limit(), 0u);
  EXPECT_EQ(node->announces().schedule().boot_burst_at(), std::nullopt);
  // Taken before the call, as the lower bound for the burst.
  const std::uint64_t now = node->platform().now_ms();
  // The spread is read before the boot announce is planned with it.
  pondra::finish_node(*node, [](const char* name) -> std::optional<std::string> {
    // The settings come from this function, so the process environment plays no part. The view
    // compares the text and not the pointers.
    if (std::string_view(name) == "PONDRA_BOOT_SPREAD_MS") return "1";
    return std::nullopt;
  });
  ASSERT_NE(node->deferral(), nullptr);
  for (std::size_t i = 0; i < orvane_node::DeferralPair::kCapacity; ++i)
    EXPECT_TRUE((*node->deferral())[i].is_free());
  EXPECT_EQ(node->transfers().limit(), pondra::kResourceLimit);
  EXPECT_EQ(node->relay_policy().boot_spread_ms, std::optional<std::uint64_t>(1));
  ASSERT_TRUE(node->announces().schedule().boot_burst_at());
  EXPECT_GE(*node->announces().schedule().boot_burst_at(), now);
  // This bound leans on the 1 ms spread: with a wider one, the burst could lie ahead of the clock.
  EXPECT_LE(*node->announces().schedule().boot_burst_at(), node->platform().now_ms());
}
