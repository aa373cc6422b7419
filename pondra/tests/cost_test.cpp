/*
 * Checks how a cost string becomes virtual-time charges for curve operations and radio services.
 * The string goes through parse into a Costs value, and apply copies that into process-wide
 * settings, logs one line and, for curve costs, points INSTALLED at the CHARGED table. Later tests
 * run the environment path, the carrying of sub-millisecond service debt, and signature checks
 * made through the installed table. As the settings are global, the fixture puts them back after
 * each test.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cost.hpp"
#include "orvane_crypto/curve.hpp"
#include "test_util.hpp"

namespace cost = pondra::cost;
using orvane_id::softcrypto::accel::INSTALLED;
using pondra_test::CaptureLog;

namespace {

class PondraCost : public ::testing::Test {
 protected:
  // The table pointer and the debt are cleared by hand because applying default costs is no
  // request to install a table and the debt is running state, not a setting. Left over, either
  // would leak into the next test.
  ~PondraCost() override {
    INSTALLED.store(nullptr);
    cost::apply(cost::Costs{});
    cost::SERVICE_DEBT_US = 0;
  }
  CaptureLog log_;
};

}  // namespace

TEST_F(PondraCost, CurveCostsAreSetLoggedAndInstalled) {
  cost::apply(cost::parse("sign=900, verify=1500"));
  EXPECT_EQ(cost::SIGN_US, 900u);
  EXPECT_EQ(cost::VERIFY_US, 1500u);
  EXPECT_EQ(INSTALLED.load(), &cost::CHARGED);
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{
                "INFO [boot] curve operations charged in virtual time: x25519 0 µs, public 0 µs, "
                "sign 900 µs, verify 1500 µs"});
}

TEST_F(PondraCost, AServiceCostAloneInstallsNoTable) {
  cost::apply(cost::parse("service=250"));
  EXPECT_EQ(cost::SERVICE_US, 250u);
  EXPECT_EQ(INSTALLED.load(), nullptr);
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"INFO [boot] radio services charged in virtual time: 250 µs each"});
}

TEST_F(PondraCost, BadItemsAreWarnedAboutAndSkipped) {
  // The value is judged before the name: "bogus=x" is reported for its value, while "Sign=5" has a
  // good value and fails on its case-sensitive name. Spaces around a number are accepted, spaces
  // inside it are not.
  const auto c = cost::parse("sign=-5,sign, Sign=5 ,bogus=x,x25519=+,public=1 2,verify= 7 ,=3");
  EXPECT_EQ(c.sign_us, 0u);
  EXPECT_EQ(c.verify_us, 7u);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "WARN [boot] PONDRA_COSTS: sign=-5: not name=microseconds, ignored",
                "WARN [boot] PONDRA_COSTS: sign: not name=microseconds, ignored",
                "WARN [boot] PONDRA_COSTS: Sign: not x25519, public, sign, verify or service, ignored",
                "WARN [boot] PONDRA_COSTS: bogus=x: not name=microseconds, ignored",
                "WARN [boot] PONDRA_COSTS: x25519=+: not name=microseconds, ignored",
                "WARN [boot] PONDRA_COSTS: public=1 2: not name=microseconds, ignored",
                "WARN [boot] PONDRA_COSTS: : not x25519, public, sign, verify or service, ignored",
            }));
}

TEST_F(PondraCost, ACurveCostOnceSetKeepsTheTableEvenWhenSetBackToZero) {
  // The last item for a name wins, so the cost ends at 0, yet having named a curve cost at all is
  // what installs the table.
  cost::apply(cost::parse("sign=5,sign=0"));
  EXPECT_EQ(cost::SIGN_US, 0u);
  EXPECT_EQ(INSTALLED.load(), &cost::CHARGED);
}

TEST_F(PondraCost, EmptyItemsAreSkippedSilently) {
  const auto c = cost::parse(",,service=+7,");
  EXPECT_EQ(c.service_us, 7u);
  EXPECT_FALSE(c.curve);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PondraCost, UnsetOrNonUtf8ValueChangesNothing) {
  // The cast gives both list elements the same type, without which the loop's list type cannot be
  // deduced. The byte 0xFF never occurs in valid UTF-8.
  for (const char* v : {static_cast<const char*>(nullptr), "sign=\xFF"}) {
    pondra_test::ScopedEnv env("PONDRA_COSTS", v);
    cost::apply_env();
    EXPECT_EQ(INSTALLED.load(), nullptr);
    EXPECT_TRUE(log_.lines().empty());
  }
  pondra_test::ScopedEnv env("PONDRA_COSTS", "verify=3");
  cost::apply_env();
  EXPECT_EQ(cost::VERIFY_US, 3u);
}

TEST_F(PondraCost, ServiceChargeCarriesItsDebt) {
  struct Case {
    std::uint64_t us;
    std::vector<std::uint64_t> ms;
  };
  // Calls return whole milliseconds and keep the remainder. At 300 µs the debt runs 300, 600, 900,
  // 1200, so the fourth call returns 1 and leaves 200; three calls later 1100 gives the next 1.
  const Case cases[] = {
      {300, {0, 0, 0, 1, 0, 0, 1, 0, 0, 1}},
      {2500, {2, 3, 2, 3}},
      {0, {0, 0, 0}},
      {1000, {1, 1}},
  };
  for (const auto& c : cases) {
    cost::SERVICE_US = c.us;
    cost::SERVICE_DEBT_US = 0;
    std::vector<std::uint64_t> slept;
    for (std::size_t i = 0; i < c.ms.size(); ++i) slept.push_back(cost::service_charge());
    EXPECT_EQ(slept, c.ms) << c.us;
  }
}

TEST_F(PondraCost, TheChargedVerifierGivesTheStrictVerdict) {
  cost::apply(cost::parse("verify=1000"));
  ASSERT_EQ(INSTALLED.load(), &cost::CHARGED);
  std::array<std::uint8_t, 32> seed{}, pk{};
  seed[0] = 7;
  std::array<std::uint8_t, 64> sk{}, sig{};
  orvane_crypto::ed25519_seed_keypair(seed, pk, sk);
  const std::array<std::uint8_t, 3> msg = {1, 2, 3};
  orvane_crypto::ed25519_sign(sk, msg, sig);
  // Every check of the node goes through the installed table.
  EXPECT_TRUE(orvane_id::softcrypto::ed25519_verify(pk, msg, sig));
  auto bad = sig;
  // Byte 5 lies in the R half of the signature, so S stays in range and the refusal comes from the
  // verification itself.
  bad[5] ^= 1;
  EXPECT_FALSE(orvane_id::softcrypto::ed25519_verify(pk, msg, bad));
  // S >= L is refused by the strict check.
  auto high_s = sig;
  // Bytes 32 to 63 hold S in little-endian order, so this sets it to the largest 256-bit value,
  // far above L.
  for (int i = 32; i < 64; ++i) high_s[i] = 0xFF;
  EXPECT_FALSE(cost::ed25519_verify(pk, msg, high_s));
  // A key that is not a curve point.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point.fill(0xFF);
  EXPECT_FALSE(cost::ed25519_verify(not_a_point, msg, sig));

  // The other entries decline, so the software result stands.
  std::array<std::uint8_t, 32> out{};
  EXPECT_FALSE(cost::x25519(seed, std::nullopt, out));
  EXPECT_FALSE(cost::ed25519_public(seed, out));
  std::array<std::uint8_t, 64> out64{};
  EXPECT_FALSE(cost::ed25519_sign(sk, msg, out64));
}
