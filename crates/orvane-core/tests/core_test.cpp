/*
 * Checks the small building blocks at their edges: arithmetic at its maximum, byte readers and
 * writers at the end of their buffer, hex of the wrong shape, results in both states, and secrets
 * after destruction or a move.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

#include "orvane_core/bytes.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_core/result.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_core/wipe.hpp"

using namespace orvane_core;

TEST(Saturating, StopsAtTheEnds) {
  constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(sat_add<std::uint32_t>(max32 - 1, 5), max32);
  EXPECT_EQ(sat_add<std::uint32_t>(1, 2), 3u);
  EXPECT_EQ(sat_sub<std::uint32_t>(2, 5), 0u);
  // The product is 2^40, beyond 32 bits.
  EXPECT_EQ(sat_mul<std::uint32_t>(1u << 20, 1u << 20), max32);
  // Plain truncation would give 70000 - 65536 = 4464.
  EXPECT_EQ(sat_cast<std::uint16_t>(std::uint64_t{70000}), 65535);
  EXPECT_EQ(sat_cast<std::uint16_t>(std::uint64_t{7}), 7);
  std::uint32_t c = max32;
  sat_inc(c);
  EXPECT_EQ(c, max32);
}

TEST(Bytes, ReaderRefusesToReadPastTheEnd) {
  const std::uint8_t in[] = {0x12, 0x34, 0x56, 0x78, 0x9a};
  Reader r(in);
  EXPECT_EQ(r.be16(), 0x1234);
  // A refused read consumes nothing, so the next u8() still finds 0x56.
  EXPECT_EQ(r.be32(), std::nullopt);  // only 3 left
  EXPECT_EQ(r.remaining(), 3u);
  EXPECT_EQ(r.u8(), 0x56);
  EXPECT_EQ(r.be16(), 0x789a);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.u8(), std::nullopt);
}

TEST(Bytes, WriterStopsAtTheFirstWriteThatDoesNotFit) {
  std::uint8_t out[5] = {};
  Writer w(out);
  // be16 needs two bytes and one is left. The u8 would fit there, but it is refused too because an
  // earlier write failed.
  w.be32(0xdeadbeef).be16(0x0102).u8(9);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.len(), 4u);
  EXPECT_EQ(out[0], 0xde);
  EXPECT_EQ(out[4], 0);  // the cut write left nothing behind
}

TEST(Hex, FormatsAndParses) {
  const std::uint8_t b[] = {0x00, 0xab, 0x10, 0xff, 0x7e};
  EXPECT_EQ(hex(b), "00ab10ff7e");
  EXPECT_EQ(hex_prefix(b), "00ab10ff");
  std::uint8_t out[2];
  EXPECT_TRUE(parse_hex("aBcD", out));
  EXPECT_EQ(out[0], 0xab);
  EXPECT_EQ(out[1], 0xcd);
  // An odd length fails the size check, while "zz00" has the right length and fails on its digits.
  EXPECT_FALSE(parse_hex("abc", out));
  EXPECT_FALSE(parse_hex("zz00", out));
}

TEST(Result, CarriesValueOrError) {
  enum class E { Bad };
  Result<int, E> good(5);
  Result<int, E> bad(E::Bad);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), E::Bad);
  Status<E> s;
  EXPECT_TRUE(s.ok());
  EXPECT_FALSE(Status<E>(E::Bad).ok());
}

TEST(Secret, IsWipedWhenDestroyed) {
  static_assert(!std::is_copy_constructible_v<Secret<32>>);
  // Placement new into a separate array lets the test look at the bytes after the destructor has
  // run.
  alignas(Secret<32>) unsigned char storage[sizeof(Secret<32>)];
  auto* s = new (storage) Secret<32>();
  // Values 1 to 32 leave no byte zero beforehand, so each must be cleared for the test to pass.
  for (std::size_t i = 0; i < 32; ++i) s->data()[i] = static_cast<std::uint8_t>(i + 1);
  s->~Secret<32>();
  for (unsigned char c : storage) EXPECT_EQ(c, 0);
}

TEST(Secret, MovedFromIsWiped) {
  Secret<4> a;
  a.data()[0] = 9;
  Secret<4> b(std::move(a));
  EXPECT_EQ(b.data()[0], 9);
  EXPECT_EQ(a.data()[0], 0);  // NOLINT(bugprone-use-after-move)
}
