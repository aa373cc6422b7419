/*
 * Checks X25519 and Ed25519 against the RFC vectors, then against inputs that a more lenient
 * implementation would accept. The vector tests derive keys, compute results and compare them as
 * hex. The refusal tests build low-order points and signatures that satisfy the verification
 * equation, and expect false from the library's wrappers. One of them calls libsodium directly to
 * construct its signature, because the signing function would not produce such a value.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "orvane_crypto/curve.hpp"
#include "orvane_crypto/init.hpp"
#include "orvane_crypto/sha256.hpp"
#include "orvane_testsupport/hexutil.hpp"
#include "rfc8032_test1024.hpp"

using namespace orvane_crypto;

namespace {

// Throws on a length mismatch, so a mistyped vector stops the test instead of being cut or padded
// to N bytes.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view hex) {
  auto v = unhex(hex);
  if (v.size() != N) throw std::invalid_argument("wrong length");
  std::array<std::uint8_t, N> a;
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

using K32 = std::array<std::uint8_t, 32>;
using Sig = std::array<std::uint8_t, 64>;

}  // namespace

// The second call returns the stored result of the first, which must still be true.
TEST(Init, RepeatsSafely) {
  EXPECT_TRUE(init());
  EXPECT_TRUE(init());
}

TEST(X25519, Rfc7748Section5_2) {
  struct Case {
    std::string scalar, u, out;
  };
  const std::vector<Case> cases = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    K32 out;
    ASSERT_TRUE(x25519(arr<32>(c.scalar), arr<32>(c.u), out));
    EXPECT_EQ(hexof(out), c.out);
  }
}

// Each round feeds the last result back as the scalar and the previous scalar as the point, so one
// wrong step spoils every later value. Both start as the base point's coordinate, 9.
TEST(X25519, Rfc7748IteratedOnceAndAThousandTimes) {
  K32 k{}, u{};
  k[0] = 9;
  u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    // A separate result is needed because the old k must move into u before k is overwritten.
    K32 r;
    ASSERT_TRUE(x25519(k, u, r));
    u = k;
    k = r;
    if (i == 1) {
      EXPECT_EQ(hexof(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hexof(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Each side combines its own secret with the other's public key, and both must reach the same
// published secret.
TEST(X25519, Rfc7748Section6_1DiffieHellman) {
  const auto a = arr<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto b = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  K32 pa, pb, ka, kb;
  x25519_base(a, pa);
  x25519_base(b, pb);
  EXPECT_EQ(hexof(pa), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexof(pb), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(x25519(a, pb, ka));
  ASSERT_TRUE(x25519(b, pa, kb));
  EXPECT_EQ(hexof(ka), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(ka, kb);
}

// A clamped scalar is a multiple of 8, so multiplying a point whose order divides 8 gives zero
// whatever the secret is. Such a result would let the peer fix the shared secret, so x25519 has to
// report failure.
TEST(X25519, AllZeroResultsAreRefused) {
  const auto secret = arr<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  // The points of small order, in canonical and non-canonical encodings.
  const std::vector<std::string> small_order = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
  };
  for (const auto& u : small_order) {
    SCOPED_TRACE(u);
    K32 out;
    // Filled with a non-zero pattern first, so the zero check proves that the refused call wrote
    // the output.
    out.fill(0xaa);
    EXPECT_FALSE(x25519(secret, arr<32>(u), out));
    EXPECT_TRUE(is_zero(out));
  }
}

// Each case derives the key pair from the seed, signs, and compares with the published bytes.
// Exact comparison is possible because Ed25519 signatures are deterministic.
TEST(Ed25519, Rfc8032Section7_1) {
  struct Case {
    std::string name, seed, pk, msg, sig;
  };
  const std::vector<Case> cases = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", kTest1024Message,
       kTest1024Signature},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
       "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msg = unhex(c.msg);
    K32 pk;
    std::array<std::uint8_t, 64> sk;
    ed25519_seed_keypair(arr<32>(c.seed), pk, sk);
    EXPECT_EQ(hexof(pk), c.pk);
    Sig sig;
    ed25519_sign(sk, msg, sig);
    EXPECT_EQ(hexof(sig), c.sig);
    EXPECT_TRUE(ed25519_verify(pk, msg, sig));

    auto other = msg;
    // Appending a byte changes the message even in TEST 1, where it is empty and there is no byte
    // to alter.
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify(pk, other, sig));
    Sig bent = sig;
    // Byte 10 lies in R, the first 32 bytes of the signature; S fills the other 32.
    bent[10] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(pk, msg, bent));
  }
}

namespace {
const char* const kTest1Pk = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* const kTest1Sig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
    "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
}  // namespace

// Every forged form here is paired with a reason it must fail other than a plain mismatch.
TEST(Ed25519, StrictVerificationRefusesMalleableAndDegenerateForms) {
  const auto pk = arr<32>(kTest1Pk);
  const auto good = arr<64>(kTest1Sig);
  // The unaltered signature has to pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(ed25519_verify(pk, {}, good));

  // S + L: the same point equation holds, so a lax verifier accepts it.
  auto s_plus_l = good;
  // This is S from the signature with the group order L added, little-endian. The first byte is
  // 0x5f + 0xed = 0x14c, stored as 4c with a carry, and the last is 0x0b + 0x10 = 0x1b.
  const auto s = arr<32>("4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b");
  std::copy(s.begin(), s.end(), s_plus_l.begin() + 32);
  EXPECT_FALSE(ed25519_verify(pk, {}, s_plus_l));

  // y = 2 has no x on the curve: the key does not decode.
  EXPECT_FALSE(
      ed25519_verify(arr<32>("0200000000000000000000000000000000000000000000000000000000000000"), {}, good));

  // A = the neutral point, R = B, S = 1: [S]B = R + [k]A for every message.
  const auto neutral = arr<32>("0100000000000000000000000000000000000000000000000000000000000000");
  // Starts zeroed, so setting byte 32 alone makes the little-endian S equal to 1.
  Sig forged{};
  const auto base = arr<32>("5866666666666666666666666666666666666666666666666666666666666666");
  std::copy(base.begin(), base.end(), forged.begin());
  forged[32] = 1;
  EXPECT_FALSE(ed25519_verify(neutral, text_bytes("anything"), forged));
}

// Rebuilds the private scalar a from the seed, hashes R, the key and the message into k, and sets
// S = k * a. S is reduced below L, so the range check on S cannot be what refuses the signature.
TEST(Ed25519, StrictVerificationRefusesSmallOrderR) {
  // With R the neutral point and S = k * a, [S]B = [k]A = R + [k]A holds: a
  // lax verifier would accept this signature, made without the nonce.
  const auto seed = arr<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto pk = arr<32>(kTest1Pk);
  const auto msg = text_bytes("small-order R");
  std::array<std::uint8_t, 64> h;
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  // Standard Ed25519 clamping: clear the low three bits, clear the top bit and set the one below
  // it. Without it, a would not match the public key.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  // The reduce call reads 64 bytes, so the 32-byte scalar is extended with zeros above it.
  std::array<std::uint8_t, 64> wide{};
  std::copy_n(h.begin(), 32, wide.begin());
  K32 a;
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());

  const auto neutral = arr<32>("0100000000000000000000000000000000000000000000000000000000000000");
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  // The order R, public key, message is fixed by Ed25519; any other order gives a k that the
  // verifier would not compute.
  crypto_hash_sha512_update(&st, neutral.data(), 32);
  crypto_hash_sha512_update(&st, pk.data(), 32);
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  crypto_hash_sha512_final(&st, wide.data());
  K32 k;
  crypto_core_ed25519_scalar_reduce(k.data(), wide.data());
  K32 s;
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());

  K32 sb, ka;
  // The noclamp forms are required: s and k are already reduced, and clamping would change their
  // values and break the equation.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), s.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), pk.data()), 0);
  ASSERT_EQ(sb, ka);  // the lax equation holds

  Sig forged;
  std::copy(neutral.begin(), neutral.end(), forged.begin());
  std::copy(s.begin(), s.end(), forged.begin() + 32);
  EXPECT_FALSE(ed25519_verify(pk, msg, forged));
}
