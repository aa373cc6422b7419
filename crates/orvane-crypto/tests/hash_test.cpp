/*
 * Checks SHA-256, HMAC-SHA-256 and HKDF against published vectors, and checks that the different
 * ways of calling them agree. Hash inputs go through the one-shot function and again through a
 * stream in chunks; copies of a stream and the provider's list of parts are held to the same
 * digests. The HMAC and HKDF tests add the key-size boundary and the output limit, where behaviour
 * changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvane_crypto/hmac.hpp"
#include "orvane_crypto/provider.hpp"
#include "orvane_crypto/sha256.hpp"
#include "orvane_testsupport/hexutil.hpp"

using namespace orvane_crypto;

namespace {

struct HashCase {
  std::string name;
  std::vector<std::uint8_t> input;
  std::string digest;
};

// The lengths around 55 and 64 bytes cover the points where padding spills into another block and
// where a block fills exactly.
std::vector<HashCase> sha_cases() {
  return {
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", text_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", text_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       text_bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
                  "nopqrsmnopqrstnopqrstu"),
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // 55 bytes is the most that fits one block with its length; 56 needs a second block.
      {"55 a", std::vector<std::uint8_t>(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 a", std::vector<std::uint8_t>(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"63 a", std::vector<std::uint8_t>(63, 'a'),
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 a", std::vector<std::uint8_t>(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"65 a", std::vector<std::uint8_t>(65, 'a'),
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"million a", std::vector<std::uint8_t>(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

}  // namespace

TEST(Sha256, PublishedAndBoundaryVectors) {
  for (const auto& c : sha_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hexof(sha256(c.input)), c.digest);
    // Fed in uneven chunks, the stream gives the same digest.
    Sha256 h;
    std::size_t at = 0;
    // Steps grow 1, 4, 13, 40, so chunks end at varied offsets within a block. For 65 bytes they
    // are 1, 4, 13, 40 and a last 7. The empty input skips the loop, which tests finish without an
    // update.
    for (std::size_t step = 1; at < c.input.size(); step = step * 3 + 1) {
      std::size_t n = std::min(step, c.input.size() - at);
      h.update(std::span<const std::uint8_t>(c.input).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(hexof(h.finish()), c.digest);
  }
}

// Copying must duplicate the whole state, so a shared prefix can be hashed once and continued in
// different ways.
TEST(Sha256, CopyCarriesTheAbsorbedPrefix) {
  Sha256 prefix;
  prefix.update(text_bytes("ab"));
  Sha256 a = prefix;
  Sha256 b = prefix;
  EXPECT_EQ(hexof(a.update(text_bytes("c")).finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(b.update(text_bytes("d")).finish(), sha256(text_bytes("abd")));
  // Finishing both copies must leave the original stream untouched, so it still gives the digest
  // of its own two bytes.
  EXPECT_EQ(prefix.finish(), sha256(text_bytes("ab")));
}

TEST(Sha256, ProviderJoinsItsParts) {
  SoftwareCrypto sw;
  // Called through the base reference, so the test goes through the interface that other code
  // would use.
  const CryptoProvider& p = sw;
  auto a = text_bytes("abcdbcdecdefdefgefgh");
  auto b = text_bytes("fghighijhijkijkljklmklmnlmnomnopnopq");
  // The empty middle part must add nothing: the two outer parts together are the 448-bit message
  // used above.
  std::span<const std::uint8_t> parts[] = {a, {}, b};
  EXPECT_EQ(hexof(p.sha256_parts(parts)), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Cases 6 and 7 use a 131-byte key, longer than the 64-byte block, so the key is hashed before
// use.
TEST(HmacSha256, Rfc4231Cases1To7) {
  struct Case {
    std::vector<std::uint8_t> key, data;
    std::string mac;  // case 5 is published cut to 128 bits
  };
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>(20, 0x0b), text_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<std::uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<std::uint8_t>(20, 0x0c), text_bytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {std::vector<std::uint8_t>(131, 0xaa),
       text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<std::uint8_t>(131, 0xaa),
       text_bytes("This is a test using a larger than block-size key and a larger than block-size "
                  "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("RFC 4231 case " + std::to_string(i + 1));
    const auto& c = cases[i];
    // Cuts the computed code to the length of the expected one: 32 hex digits for case 5, all 64
    // for the others.
    EXPECT_EQ(hexof(hmac_sha256(c.key, c.data)).substr(0, c.mac.size()), c.mac);
  }
}

TEST(HmacSha256, StreamingMatchesOneShot) {
  auto key = std::vector<std::uint8_t>(32, 0x42);
  auto msg = text_bytes("an iv and a ciphertext, fed as two parts");
  Digest d;
  // Splitting after 5 bytes shows that the boundary between updates does not affect the code.
  HmacSha256(key).update(std::span(msg).first(5)).update(std::span(msg).subspan(5)).finish(d);
  EXPECT_EQ(d, hmac_sha256(key, msg));
  // A 64-byte key is used as it is, a 65-byte key is hashed first.
  auto k64 = std::vector<std::uint8_t>(64, 1);
  auto k65 = std::vector<std::uint8_t>(65, 1);
  auto hashed = sha256(k65);
  // Passing the 32-byte digest as the key must match passing the 65-byte key itself.
  EXPECT_EQ(hmac_sha256(k65, msg), hmac_sha256(hashed, msg));
  EXPECT_NE(hmac_sha256(k64, msg), hmac_sha256(k65, msg));
}

TEST(Hkdf, Rfc5869A1ToA3) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> ikm, salt, info;
    std::string prk, okm;
  };
  // The end is excluded and the bounds are int, so range(0xb0, 0x100) can reach 0xff; a byte-sized
  // bound could not hold 0x100.
  auto range = [](int from, int to) {
    std::vector<std::uint8_t> v;
    for (int i = from; i < to; ++i) v.push_back(static_cast<std::uint8_t>(i));
    return v;
  };
  const std::vector<Case> cases = {
      {"A.1", std::vector<std::uint8_t>(22, 0x0b), range(0, 13), range(0xf0, 0xfa),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3",
       std::vector<std::uint8_t>(22, 0x0b),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Digest prk;
    // Mind the argument order: extract takes the salt first, while hkdf_sha256 below takes the
    // input key material first.
    hkdf_extract(c.salt, c.ikm, prk);
    EXPECT_EQ(hexof(prk), c.prk);
    // The output length comes from the expected text, two digits a byte. A.2 asks for 82 bytes,
    // which takes three blocks of 32, 32 and 18.
    std::vector<std::uint8_t> okm(c.okm.size() / 2);
    ASSERT_TRUE(hkdf_sha256(c.ikm, c.salt, c.info, okm));
    EXPECT_EQ(hexof(okm), c.okm);
  }
}

// HKDF numbers its blocks with one byte starting at 1, which is why 255 blocks is the limit. The
// longest permitted output must work and one byte more must fail.
TEST(Hkdf, RefusesMoreThan255Blocks) {
  Digest prk{};
  // The oversized buffer starts as 0x55, so finding zeros later shows that the refused call
  // cleared it.
  std::vector<std::uint8_t> ok(kHkdfMaxOutput), too_long(kHkdfMaxOutput + 1, 0x55);
  EXPECT_TRUE(hkdf_expand(prk, {}, ok));
  EXPECT_FALSE(hkdf_expand(prk, {}, too_long));
  // ASSERT stops at the first wrong byte instead of reporting thousands.
  for (auto b : too_long) ASSERT_EQ(b, 0);
}
