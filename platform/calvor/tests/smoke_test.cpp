/*
 * Checks that a fresh virtual chip can be added and answers a status command.
 */
#include <gtest/gtest.h>

#include "calvor/sim.hpp"

TEST(Smoke, Builds) {
  calvor::VirtualEther ether;
  auto* a = ether.add(1);
  ASSERT_NE(a, nullptr);
  auto st = a->command({0xC0, 0x00});
  EXPECT_EQ(st[1], 0x20);
}
