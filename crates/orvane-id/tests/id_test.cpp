/*
 * Tests keys, signatures, hashes and error texts against fixed vectors, then repeats key work with
 * a table of curve operations installed in accel::INSTALLED. The pointer is process-wide state:
 * software results are computed while it is null, then compared with what the same calls give once
 * a table is set. A table may decline a key or signing operation, which falls back to software,
 * but its answer to a verification counts as the verdict. The last part builds secret-holding
 * objects in raw storage, destroys them and reads the bytes left behind.
 */
#include <gtest/gtest.h>

#include <array>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "orvane_crypto/curve.hpp"
#include "orvane_id/error.hpp"
#include "orvane_id/hash.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_testsupport/hexutil.hpp"

using namespace orvane_id;
using namespace orvane_id::softcrypto;

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view hex) {
  auto v = unhex(hex);
  // The length check has to come before the copy, which writes v.size() bytes into a: 66 hex
  // digits would give 33 bytes and run past an array of 32, and a shorter string would leave the
  // tail unset.
  if (v.size() != N) throw std::invalid_argument("wrong length");
  std::array<std::uint8_t, N> a;
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// RFC 7748 section 6.1 (Alice, Bob) and RFC 8032 section 7.1 (TEST 1, TEST 2).
const char* const kAlice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* const kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* const kBobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const char* const kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
const char* const kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* const kPk1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* const kSeed2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
const char* const kPk2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const char* const kSig2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

// A public key is 64 bytes, X25519 in 0 to 31 and Ed25519 in 32 to 63, so the given key is copied
// in at offset 32.
PublicKey with_ed_half(std::string_view ed_hex) {
  PublicKey pk;
  pk.fill(0x99);  // the X25519 half plays no part in a signature check
  auto ed = arr<32>(ed_hex);
  std::copy(ed.begin(), ed.end(), pk.begin() + 32);
  return pk;
}

}  // namespace

TEST(IdError, DebugTextsAndTags) {
  struct Case {
    IdError e;
    std::uint32_t tag;
    std::string text;
  };
  const std::vector<Case> cases = {
      {IdError::store_read_failed(), 0, "StoreReadFailed"},
      {IdError::store_write_failed(), 1, "StoreWriteFailed"},
      {IdError::random_failed(), 2, "RandomFailed"},
      {IdError::verify_failed(), 3, "VerifyFailed"},
      {IdError::bad_length(), 4, "BadLength"},
      {IdError::crypto_backend(-7), 5, "CryptoBackend(-7)"},
  };
  for (const auto& c : cases) {
    // Both the number and the text are pinned, so reordering the kinds fails here even when the
    // printed names stay the same.
    EXPECT_EQ(static_cast<std::uint32_t>(c.e.kind), c.tag);
    EXPECT_EQ(fmt::format("{}", c.e), c.text);
  }
}

TEST(Hex, ShowsLowercaseDigitsWithoutSeparators) {
  const std::uint8_t id[] = {0x00, 0xAB, 0x10, 0xFF, 0x77};
  // The array has a fifth byte, 0x77, outside the span: it must not show up. The leading 0x00 must
  // still print as two digits.
  EXPECT_EQ(fmt::format("{}", Hex{std::span(id).first(4)}), "00ab10ff");
  EXPECT_EQ(fmt::format("[link] id={}", Hex{{}}), "[link] id=");
}

TEST(Identity, DerivesItsKeysAndHashFromTheStoredBytes) {
  std::array<std::uint8_t, 64> stored;
  auto x = arr<32>(kAlice);
  auto seed = arr<32>(kSeed1);
  // Stored form is the X25519 secret in bytes 0 to 31 and the Ed25519 seed in bytes 32 to 63.
  // Changing this order would turn bytes already saved into a different identity with a different
  // hash.
  std::copy(x.begin(), x.end(), stored.begin());
  std::copy(seed.begin(), seed.end(), stored.begin() + 32);

  const Identity id = Identity::from_stored(stored);
  EXPECT_EQ(hexof(id.public_key()), std::string(kAlicePub) + kPk1);
  EXPECT_EQ(hexof(id.hash()), "48f7e3807dce41a286611331ddfbe99d");
  EXPECT_EQ(id.hash(), identity_hash(id.public_key()));

  // A restart reads the same 64 bytes and finds the same identity.
  std::array<std::uint8_t, 64> saved{};
  id.to_stored(saved);
  EXPECT_EQ(saved, stored);
  const Identity again = Identity::from_stored(saved);
  EXPECT_EQ(again.hash(), id.hash());
  EXPECT_EQ(again.public_key(), id.public_key());

  auto shared = id.x25519().compute_shared(arr<32>(kBobPub));
  // ASSERT rather than EXPECT, because the next line reads the value and a failed result holds
  // none.
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(hexof(shared->span()), kShared);
}

TEST(Identity, HashOfTheFirstBlockOnly) {
  // sha256_compute is plain SHA-256 whatever the caller's length.
  EXPECT_EQ(hexof(sha256_compute(text_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 64 bytes fill one SHA-256 block exactly, so the padding and length go into a second block;
  // "abc" above fits with its padding in a single one.
  std::vector<std::uint8_t> block(64, 'a');
  EXPECT_EQ(hexof(sha256_compute(block)), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

TEST(EphemeralX25519, PublicKeyAndExchange) {
  const EphemeralX25519 alice(arr<32>(kAlice));
  EXPECT_EQ(hexof(alice.public_key()), kAlicePub);
  auto k = alice.compute_shared(arr<32>(kBobPub));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(hexof(k->span()), kShared);

  // These are points of small order. A clamped X25519 scalar is a multiple of 8, so the product is
  // all zeros whatever Alice's secret is, and the exchange must report an error instead of handing
  // out a key anyone can predict.
  for (const char* small : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    auto r = alice.compute_shared(arr<32>(small));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), IdError::verify_failed());
  }
}

TEST(SoftwareSigner, SignsAndVerifiesWithTheEd25519HalfOfTheKey) {
  const auto signer = SoftwareSigner::from_seed(arr<32>(kSeed2));
  EXPECT_EQ(hexof(signer.public_key()), kPk2);
  const std::uint8_t msg[] = {0x72};
  auto sig = signer.sign(msg);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(hexof(*sig), kSig2);

  // The checks go through the base class, so they cover the virtual interface that callers holding
  // a Signer use.
  const Signer& s = signer;
  EXPECT_TRUE(s.verify(with_ed_half(kPk2), msg, *sig).ok());
  // The Ed25519 key in the first half is not looked at.
  PublicKey swapped{};
  auto ed = arr<32>(kPk2);
  std::copy(ed.begin(), ed.end(), swapped.begin());
  EXPECT_EQ(s.verify(swapped, msg, *sig).error(), IdError::verify_failed());
}

namespace {

struct VerdictCase {
  std::string name;
  PublicKey key;
  std::vector<std::uint8_t> msg;
  Signature sig;
  bool valid;
};

// Signs with kSeed1 and derives the bad cases from that one good signature, so each differs from a
// valid triple in a known way. Signing goes through the table when one is installed, so the caller
// decides whether to call this before or after installing it.
std::vector<VerdictCase> verdict_cases() {
  const auto signer = SoftwareSigner::from_seed(arr<32>(kSeed1));
  const auto msg = text_bytes("proof of a packet");
  const Signature good = *signer.sign(msg);
  Signature s_plus_l = good;  // S + L, a malleated copy
  {
    // Adds L to S little-endian; S < L, so the sum fits 256 bits.
    const auto l = arr<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // Byte-wise addition with carry, lowest byte first. If the first S byte were 0x20, 0x20 + 0xed
    // = 0x10d would store 0x0d and carry 1. The largest sum is 255 + 255 + 1 = 511, so the carry
    // never exceeds 1.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      unsigned v = s_plus_l[32 + i] + l[i] + carry;
      s_plus_l[32 + i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
  }
  Signature bent = good;
  bent[0] ^= 0x80;
  // Verification compares S*B with R + h*A. With A neutral the h*A term vanishes and the equation
  // becomes B = B for any message, so only a check that refuses small-order keys can turn this one
  // down.
  Signature forged{};  // neutral key, R = B, S = 1
  auto base = arr<32>("5866666666666666666666666666666666666666666666666666666666666666");
  std::copy(base.begin(), base.end(), forged.begin());
  // S is little-endian in bytes 32 to 63, so setting its first byte gives the value 1.
  forged[32] = 1;
  auto other_msg = msg;
  other_msg.back() ^= 1;
  return {
      {"good", with_ed_half(kPk1), msg, good, true},
      {"other message", with_ed_half(kPk1), other_msg, good, false},
      {"bent R", with_ed_half(kPk1), msg, bent, false},
      {"S + L", with_ed_half(kPk1), msg, s_plus_l, false},
      {"other key", with_ed_half(kPk2), msg, good, false},
      {"undecodable key", with_ed_half("0200000000000000000000000000000000000000000000000000000000000000"),
       msg, good, false},
      {"small-order key", with_ed_half("0100000000000000000000000000000000000000000000000000000000000000"),
       msg, forged, false},
  };
}

// Declines every computation and answers verification with the library's
// strict check, as a host that only charges time does.
class DecliningOps final : public accel::CurveOps {
 public:
  // The counters are mutable because the overridden operations are const. They prove that the
  // table was really asked, which equal results alone would not show.
  mutable int x25519_calls = 0, public_calls = 0, sign_calls = 0, verify_calls = 0;
  bool x25519(std::span<const std::uint8_t, 32>, std::optional<std::span<const std::uint8_t, 32>>,
              std::span<std::uint8_t, 32>) const override {
    ++x25519_calls;
    // False means "not computed": the output span is left untouched and the caller must do the
    // work itself.
    return false;
  }
  bool ed25519_public(std::span<const std::uint8_t, 32>, std::span<std::uint8_t, 32>) const override {
    ++public_calls;
    return false;
  }
  bool ed25519_sign(std::span<const std::uint8_t, 64>, std::span<const std::uint8_t>,
                    std::span<std::uint8_t, 64>) const override {
    ++sign_calls;
    return false;
  }
  bool ed25519_verify(std::span<const std::uint8_t, 32> pk, std::span<const std::uint8_t> msg,
                      std::span<const std::uint8_t, 64> sig) const override {
    ++verify_calls;
    // There is no way to decline here, since the returned bool is the verdict itself. Returning
    // false as the other operations do would reject valid signatures.
    return orvane_crypto::ed25519_verify(pk, msg, sig);
  }
};

// Answers every X25519 with all zeros: the identity code must still refuse it.
class ZeroOps final : public accel::CurveOps {
 public:
  bool x25519(std::span<const std::uint8_t, 32>, std::optional<std::span<const std::uint8_t, 32>>,
              std::span<std::uint8_t, 32> out) const override {
    std::fill(out.begin(), out.end(), 0);
    // True claims the output is filled in, so the caller gets no software fallback and has to
    // judge the zeros itself.
    return true;
  }
  bool ed25519_public(std::span<const std::uint8_t, 32>, std::span<std::uint8_t, 32>) const override {
    return false;
  }
  bool ed25519_sign(std::span<const std::uint8_t, 64>, std::span<const std::uint8_t>,
                    std::span<std::uint8_t, 64>) const override {
    return false;
  }
  bool ed25519_verify(std::span<const std::uint8_t, 32>, std::span<const std::uint8_t>,
                      std::span<const std::uint8_t, 64>) const override {
    return false;
  }
};

class CostHook : public ::testing::Test {
 protected:
  // The tables are locals of the test bodies, so a pointer left behind would refer to a destroyed
  // object in the next test. TearDown also runs when an ASSERT leaves the body early.
  void TearDown() override { accel::INSTALLED.store(nullptr); }
};

}  // namespace

TEST_F(CostHook, DecliningTableGivesTheSoftwareResults) {
  // The software values must be taken before the table is installed, otherwise both sides of the
  // comparisons would come from the same path.
  const EphemeralX25519 alice(arr<32>(kAlice));
  const auto pub_sw = alice.public_key();
  const auto shared_sw = alice.compute_shared(arr<32>(kBobPub));
  const auto link_sw = LinkSigningKey::from_seed(arr<32>(kSeed2));
  const std::uint8_t msg[] = {0x72};
  const auto sig_sw = *link_sw.sign(msg);

  DecliningOps ops;
  accel::INSTALLED.store(&ops);
  EXPECT_EQ(alice.public_key(), pub_sw);
  const auto shared_hook = alice.compute_shared(arr<32>(kBobPub));
  ASSERT_TRUE(shared_hook.ok());
  EXPECT_EQ(hexof(shared_hook->span()), hexof(shared_sw->span()));
  // One call from public_key() and one from compute_shared(): the ephemeral public key is computed
  // on request, not kept from construction.
  EXPECT_EQ(ops.x25519_calls, 2);

  const auto link_hook = LinkSigningKey::from_seed(arr<32>(kSeed2));
  EXPECT_EQ(link_hook.public_key(), link_sw.public_key());
  // Only from_seed asks the table for the public key; the public_key() call just above adds
  // nothing to the count.
  EXPECT_EQ(ops.public_calls, 1);
  EXPECT_EQ(*link_hook.sign(msg), sig_sw);
  EXPECT_EQ(hexof(sig_sw), kSig2);
  const auto identity_signer = SoftwareSigner::from_seed(arr<32>(kSeed2));
  EXPECT_EQ(*identity_signer.sign(msg), sig_sw);
  // One signature by the link key and one by the identity signer: both kinds offer signing to the
  // table.
  EXPECT_EQ(ops.sign_calls, 2);
  EXPECT_EQ(ops.public_calls, 1);  // the identity's own key is not offered
}

TEST_F(CostHook, VerifyEntryGivesTheSoftwareVerdicts) {
  const auto cases = verdict_cases();
  const auto signer = SoftwareSigner::from_seed(arr<32>(kSeed2));
  // Verdicts recorded with no table installed, in case order, so that software[i] belongs to
  // cases[i] in the second loop.
  std::vector<bool> software;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ok = signer.verify(c.key, c.msg, c.sig).ok();
    EXPECT_EQ(ok, c.valid);
    software.push_back(ok);
  }
  DecliningOps ops;
  accel::INSTALLED.store(&ops);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(signer.verify(cases[i].key, cases[i].msg, cases[i].sig).ok(), software[i]);
    // The free function takes only the 32-byte Ed25519 half, where the signer takes the whole
    // 64-byte key; both must reach the table and agree.
    EXPECT_EQ(ed25519_verify(std::span(cases[i].key).last<32>(), cases[i].msg, cases[i].sig), software[i]);
  }
  // Two verifications per case, so seven cases make 14 calls. A lower count would mean some path
  // had skipped the table.
  EXPECT_EQ(ops.verify_calls, static_cast<int>(2 * cases.size()));
}

TEST_F(CostHook, AnAllZeroResultFromTheTableIsStillRefused) {
  ZeroOps ops;
  accel::INSTALLED.store(&ops);
  const EphemeralX25519 alice(arr<32>(kAlice));
  auto r = alice.compute_shared(arr<32>(kBobPub));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IdError::verify_failed());
  // With the table installed its verdict is final, for the signer's check too.
  const auto cases = verdict_cases();
  EXPECT_FALSE(
      SoftwareSigner::from_seed(arr<32>(kSeed1)).verify(cases[0].key, cases[0].msg, cases[0].sig).ok());
}

namespace {

// Builds T in raw storage, lets `fill` run, destroys it and returns the bytes
// the object occupied, with the offsets of its secrets reported by `where`.
template <class T, class Make, class Where>
std::vector<std::uint8_t> bytes_after_destruction(Make make, Where where,
                                                  std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  alignas(T) unsigned char storage[sizeof(T)];
  // The factory's result is constructed directly in the storage, with no copy or move, which is
  // why types that cannot be copied work here.
  T* obj = new (storage) T(make());
  // Offsets are collected while the object is alive, since the accessors cannot be called after
  // its destructor. They are meaningful only for secrets held inside the object itself, not behind
  // a pointer.
  for (auto [ptr, len] : where(*obj)) {
    spans.emplace_back(static_cast<std::size_t>(ptr - storage), len);
  }
  // Destroyed by hand because the storage outlives the object; that leaves its bytes in place to
  // be read.
  obj->~T();
  return std::vector<std::uint8_t>(storage, storage + sizeof(T));
}

void expect_zero(const std::vector<std::uint8_t>& bytes,
                 const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  // With no spans the loop would check nothing and the test would pass without proving a wipe.
  ASSERT_FALSE(spans.empty());
  for (auto [at, len] : spans) {
    // Keeps the loop inside the copied bytes if a reported secret reaches past the end of the
    // object.
    ASSERT_LE(at + len, bytes.size());
    for (std::size_t i = 0; i < len; ++i) EXPECT_EQ(bytes[at + i], 0) << "offset " << at + i;
  }
}

}  // namespace

TEST(Secrets, AreNotCopyableAndAreWipedWhenDropped) {
  // Checked at compile time: an implicit copy would put the secret in a second place with its own
  // lifetime.
  static_assert(!std::is_copy_constructible_v<EphemeralX25519>);
  static_assert(!std::is_copy_assignable_v<EphemeralX25519>);
  static_assert(!std::is_copy_constructible_v<SoftwareSigner>);
  static_assert(!std::is_copy_constructible_v<LinkSigningKey>);
  static_assert(!std::is_copy_constructible_v<Identity>);
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  using Ptr = const unsigned char*;
  {
    Spans spans;
    auto bytes = bytes_after_destruction<EphemeralX25519>(
        [] { return EphemeralX25519(arr<32>(kAlice)); },
        [](const EphemeralX25519& e) {
          return std::vector<std::pair<Ptr, std::size_t>>{{e.secret().data(), 32}};
        },
        spans);
    expect_zero(bytes, spans);
  }
  {
    Spans spans;
    auto bytes = bytes_after_destruction<SoftwareSigner>(
        [] { return SoftwareSigner::from_seed(arr<32>(kSeed1)); },
        [](const SoftwareSigner& s) {
          // The working key: the seed and, behind it, its public half.
          return std::vector<std::pair<Ptr, std::size_t>>{{s.seed().data(), 64}};
        },
        spans);
    expect_zero(bytes, spans);
  }
  {
    Spans spans;
    auto bytes = bytes_after_destruction<Identity>(
        [] {
          std::array<std::uint8_t, 64> stored;
          // A nonzero fill matters: with zeros stored, the secret bytes would read as zero
          // afterwards even if nothing had wiped them.
          stored.fill(0x5a);
          return Identity::from_stored(stored);
        },
        [](const Identity& id) {
          // Two separate regions, 32 and 64 bytes: destroying an identity has to wipe the secrets
          // of both its members.
          return std::vector<std::pair<Ptr, std::size_t>>{{id.x25519().secret().data(), 32},
                                                          {id.signer().seed().data(), 64}};
        },
        spans);
    expect_zero(bytes, spans);
  }
  {
    // A shared secret handed out is wiped when its holder drops it.
    Spans spans;
    // The Result is moved from so that value() can hand over the secret, which is then the object
    // under test; the temporary key pair and Result are gone before it is destroyed.
    auto bytes = bytes_after_destruction<orvane_core::Secret<32>>(
        [] { return std::move(EphemeralX25519(arr<32>(kAlice)).compute_shared(arr<32>(kBobPub))).value(); },
        [](const orvane_core::Secret<32>& s) {
          return std::vector<std::pair<Ptr, std::size_t>>{{s.data(), 32}};
        },
        spans);
    expect_zero(bytes, spans);
  }
}
