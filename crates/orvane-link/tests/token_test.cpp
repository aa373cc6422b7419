/*
 * Checks the link token, laid out as a 16-byte IV, the AES-CBC ciphertext and a 32-byte
 * HMAC-SHA256 tag over both. Fixed keys and a fixed IV make the output repeatable, so it can be
 * compared with known answers, round-tripped and taken apart with the raw AES and HMAC calls.
 * Forged tokens with valid tags reach the checks that lie behind the tag check. The last tests
 * cover the HKDF output that keys a token, and the numbers and texts of the link errors.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "orvane_crypto/aes.hpp"
#include "orvane_crypto/hmac.hpp"
#include "orvane_link/error.hpp"
#include "orvane_link/token.hpp"
#include "orvane_testsupport/hexutil.hpp"

using namespace orvane_link;

namespace {

// Counts up from the start value and wraps at 256, so lengths beyond that repeat the pattern.
std::vector<std::uint8_t> seq(int from, int n) {
  std::vector<std::uint8_t> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(from + i));
  return v;
}

// Bytes a0 to af, easy to spot at the front of the expected tokens.
std::array<std::uint8_t, 16> iv_a0() {
  std::array<std::uint8_t, 16> iv;
  for (std::size_t i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(0xa0 + i);
  return iv;
}

// The two keys stay apart because token_encrypt and token_decrypt take them as separate arguments,
// HMAC first.
struct Keys {
  std::vector<std::uint8_t> hmac, enc;
};

// The encryption key continues where the HMAC key ends, so the two share no byte and using one for
// the other would show.
Keys aes256_keys() { return {seq(0, 32), seq(32, 32)}; }
Keys aes128_keys() { return {seq(0, 16), seq(16, 16)}; }

// A token built by hand from blocks whose plaintext the test chooses, with a
// valid tag, so the checks after the tag can be reached.
std::vector<std::uint8_t> forge(const Keys& k, std::span<const std::uint8_t> padded_plain,
                                std::size_t extra_tail = 0) {
  // The caller supplies the padding, so padded_plain must already be a multiple of 16 bytes long.
  // That is what lets a test choose a pad length the normal encrypt call would not write.
  const auto iv = iv_a0();
  std::vector<std::uint8_t> t(iv.begin(), iv.end());
  std::vector<std::uint8_t> ct(padded_plain.size());
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(orvane_crypto::aes_cbc_encrypt(k.enc, iv, padded_plain, ct).ok());
  t.insert(t.end(), ct.begin(), ct.end());
  // Added before the tag is computed, so the tag covers the tail and only the length of the token
  // is wrong.
  t.insert(t.end(), extra_tail, 0x33);
  const auto tag = orvane_crypto::hmac_sha256(k.hmac, t);
  t.insert(t.end(), tag.begin(), tag.end());
  return t;
}

}  // namespace

// Expected tokens computed by an independent AES and HMAC implementation.
TEST(Token, KnownAnswersForBothKeySizes) {
  struct Case {
    std::string name;
    Keys keys;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"AES-256", aes256_keys(),
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0a08db6779e3662b4a64541ec4e34072"
       "a7f749514ff1d50585b79fa0dce07234f50bf91e273600eeeeaa51ff54c6918e"},
      {"AES-128", aes128_keys(),
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeaffedcf57e331d82fab6b822833888eb18"
       "e3d3c2b60fcc5501cab7815849afc0440f9e90cb1e0a2c89938c294c63960d66"},
  };
  const auto plain = text_bytes("hello link");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "hello link" is 10 bytes and pads to one block: 16 of IV, 16 of ciphertext and 32 of tag
    // make 64.
    std::array<std::uint8_t, 64> out{};
    auto n = token_encrypt(c.keys.hmac, c.keys.enc, iv_a0(), plain, out);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 64u);
    EXPECT_EQ(hexof(out), c.token);
    // Decryption needs room for the whole padded block, although only 10 bytes of it are
    // plaintext.
    std::array<std::uint8_t, 16> back{};
    auto m = token_decrypt(c.keys.hmac, c.keys.enc, out, back);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + *m), plain);
  }
}

TEST(Token, RoundTripsEveryLengthAroundTheBlocks) {
  for (const Keys& k : {aes128_keys(), aes256_keys()}) {
    // The lengths sit on both sides of each block boundary, where the padding changes from one
    // byte to a full extra block.
    for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 448, 500}) {
      SCOPED_TRACE(std::to_string(k.enc.size()) + "-byte key, " + std::to_string(n) + " bytes");
      const auto plain = seq(7, static_cast<int>(n));
      std::vector<std::uint8_t> tok(token_len(n));
      auto len = token_encrypt(k.hmac, k.enc, iv_a0(), plain, tok);
      ASSERT_TRUE(len.ok());
      // Lengths 0 to 15 give 64 and 16 gives 80, since a full last block is followed by a block of
      // padding; 500 gives 16 * 31 + 64 = 560.
      EXPECT_EQ(*len, 16 * (n / 16) + 64);
      // Taking off the 16-byte IV and the 32-byte tag leaves the ciphertext length, which is the
      // room decryption asks for.
      std::vector<std::uint8_t> back(*len - 48);
      auto m = token_decrypt(k.hmac, k.enc, tok, back);
      ASSERT_TRUE(m.ok());
      back.resize(*m);
      EXPECT_EQ(back, plain);
    }
  }
}

TEST(Token, EmptyPlaintextIsOneBlockOfSixteenPadBytes) {
  const auto k = aes256_keys();
  std::array<std::uint8_t, 64> tok{};
  ASSERT_EQ(*token_encrypt(k.hmac, k.enc, iv_a0(), {}, tok), 64u);
  std::array<std::uint8_t, 16> block;
  // Decrypts the block with the raw cipher, because token_decrypt would strip the padding this
  // test wants to see.
  ASSERT_TRUE(orvane_crypto::aes_cbc_decrypt(k.enc, iv_a0(), std::span(tok).subspan(16, 16), block).ok());
  for (auto b : block) EXPECT_EQ(b, 0x10);
  // The tag covers the IV and the ciphertext, the first 32 bytes, and follows them directly.
  const auto tag = orvane_crypto::hmac_sha256(k.hmac, std::span(tok).first(32));
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), tok.begin() + 32));
  // A 16-byte plaintext (a link id in a close packet) takes a whole pad block.
  std::array<std::uint8_t, 80> tok16{};
  EXPECT_EQ(*token_encrypt(k.hmac, k.enc, iv_a0(), seq(0, 16), tok16), 80u);
}

TEST(Token, EncryptChecksRoomFirstThenTheKey) {
  const auto k = aes256_keys();
  const auto plain = seq(0, 20);  // needs 80 bytes
  // One byte too few and exactly enough.
  std::vector<std::uint8_t> small(79), exact(80);
  const std::vector<std::uint8_t> key24(24, 1);
  EXPECT_EQ(token_encrypt(k.hmac, k.enc, iv_a0(), plain, small).error(), LinkError::buffer_too_small());
  // Both the room and the key are wrong here, so the error shows which check comes first.
  EXPECT_EQ(token_encrypt(k.hmac, key24, iv_a0(), plain, small).error(), LinkError::buffer_too_small());
  EXPECT_EQ(token_encrypt(k.hmac, key24, iv_a0(), plain, exact).error(), LinkError::crypto_backend());
  EXPECT_TRUE(token_encrypt(k.hmac, k.enc, iv_a0(), plain, exact).ok());
}

TEST(Token, EncryptsAPlaintextThatSitsInTheOutputBuffer) {
  const auto k = aes256_keys();
  const auto plain = seq(1, 40);
  std::vector<std::uint8_t> expected(token_len(40));
  ASSERT_TRUE(token_encrypt(k.hmac, k.enc, iv_a0(), plain, expected).ok());
  // The output starts with the IV at 0 and the ciphertext at 16. With the plaintext at 0 the IV
  // falls on its first bytes, at 16 the ciphertext falls exactly on it, and at 30 the two overlap
  // off the block boundaries. Plaintext overwritten before it is read would change the token.
  for (std::size_t at : {0, 16, 30}) {
    std::vector<std::uint8_t> buf(at + 40 + 64, 0);
    std::copy(plain.begin(), plain.end(), buf.begin() + static_cast<std::ptrdiff_t>(at));
    auto n = token_encrypt(k.hmac, k.enc, iv_a0(), std::span(buf).subspan(at, 40), buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), expected)
        << at;
  }
}

// Each failure reached by a crafted token, and each check ahead of the next.
TEST(Token, DecryptFailsInItsOrder) {
  const auto k = aes256_keys();
  std::vector<std::uint8_t> out(512);
  // 24 bytes is a valid AES key size, but tokens take only 16 or 32.
  const std::vector<std::uint8_t> key24(24, 1);
  std::vector<std::uint8_t> good(64);
  ASSERT_TRUE(token_encrypt(k.hmac, k.enc, iv_a0(), text_bytes("x"), good).ok());

  // Under 64 bytes: Truncated, before any tag work (the bytes are of a good token).
  EXPECT_EQ(token_decrypt(k.hmac, k.enc, std::span(good).first(63), out).error(), LinkError::truncated());

  // A wrong tag is MacMismatch, however wrong the rest is.
  auto bad_tag = good;
  // The tag is at the end, so this changes the tag and leaves the ciphertext intact.
  bad_tag.back() ^= 1;
  EXPECT_EQ(token_decrypt(k.hmac, k.enc, bad_tag, out).error(), LinkError::mac_mismatch());
  EXPECT_EQ(token_decrypt(k.hmac, key24, bad_tag, out).error(), LinkError::mac_mismatch());
  EXPECT_EQ(token_decrypt(k.hmac, k.enc, bad_tag, std::span(out).first(1)).error(),
            LinkError::mac_mismatch());
  // The plaintext is a full block of padding, so the odd length is the only thing wrong with this
  // token.
  auto odd_len = forge(k, std::vector<std::uint8_t>(16, 16), 1);  // 65 bytes, tag valid
  auto odd_bad = odd_len;
  // Byte 20 lies in the ciphertext, so the unchanged tag no longer matches, and that is reported
  // ahead of the odd length.
  odd_bad[20] ^= 1;
  EXPECT_EQ(token_decrypt(k.hmac, k.enc, odd_bad, out).error(), LinkError::mac_mismatch());

  // A good tag but an unusable key: CryptoBackend, before the length checks.
  EXPECT_EQ(token_decrypt(k.hmac, key24, good, out).error(), LinkError::crypto_backend());
  // This token has two faults, the key and the length, and the key is reported.
  EXPECT_EQ(token_decrypt(k.hmac, key24, odd_len, out).error(), LinkError::crypto_backend());

  // Then Truncated: a length that is not a multiple of 16, or no room for the ciphertext.
  EXPECT_EQ(token_decrypt(k.hmac, k.enc, odd_len, out).error(), LinkError::truncated());
  // The plaintext is a single byte, yet 15 bytes of room are refused: the limit is the 16-byte
  // ciphertext.
  EXPECT_EQ(token_decrypt(k.hmac, k.enc, good, std::span(out).first(15)).error(), LinkError::truncated());
  EXPECT_TRUE(token_decrypt(k.hmac, k.enc, good, std::span(out).first(16)).ok());

  // Last, a pad length of 17 is PaddingInvalid and leaves nothing behind.
  std::vector<std::uint8_t> block(32, 0x41);
  // A block has 16 bytes, so 17 is the smallest pad length that cannot fit.
  block.back() = 17;
  auto pad17 = forge(k, block);
  // Filled with a nonzero value first, so the zeros checked below must have been written by the
  // failed call. They cover all 32 bytes of decrypted text.
  std::fill(out.begin(), out.end(), 0xee);
  EXPECT_EQ(token_decrypt(k.hmac, k.enc, pad17, out).error(), LinkError::padding_invalid());
  for (std::size_t i = 0; i < 32; ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST(Token, PadLengthZeroKeepsTheWholeBlock) {
  const auto k = aes128_keys();
  std::vector<std::uint8_t> block = seq(0x61, 16);
  // The last byte is the pad length: 16 - 0 keeps all 16 bytes here, and 16 - 2 keeps 14 in the
  // second half.
  block.back() = 0;
  std::vector<std::uint8_t> out(16);
  auto n = token_decrypt(k.hmac, k.enc, forge(k, block), out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 16u);
  EXPECT_EQ(out, block);
  // Pad bytes before the last are not compared: "..., 0x00, 0x02" gives 14 bytes.
  block[14] = 0;
  block[15] = 2;
  n = token_decrypt(k.hmac, k.enc, forge(k, block), out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 14u);
}

TEST(Token, KeysFromTheLinkHkdf) {
  const auto ikm = seq(1, 32);
  const auto salt = seq(0x40, 16);
  std::array<std::uint8_t, 64> okm{}, again{}, other{};
  hkdf_sha256(std::span<const std::uint8_t, 32>(ikm), std::span<const std::uint8_t, 16>(salt), okm);
  EXPECT_EQ(hexof(okm),
            "41b44c5fac1f498c961d038784a1c19d5fadb46a8c68893043e46462fa69baa8"
            "7b59cb9cad41d8b4276261f3d41d59a2b85081676a041c9e9341124e1795e106");
  // Equal input must give equal output, as both ends of a link derive their keys separately.
  hkdf_sha256(std::span<const std::uint8_t, 32>(ikm), std::span<const std::uint8_t, 16>(salt), again);
  EXPECT_EQ(okm, again);
  auto salt2 = salt;
  // A single changed bit in the salt must give other keys from the same secret.
  salt2[15] ^= 1;  // another link id
  hkdf_sha256(std::span<const std::uint8_t, 32>(ikm), std::span<const std::uint8_t, 16>(salt2), other);
  EXPECT_NE(okm, other);

  // The halves key a token: HMAC first, encryption second.
  std::array<std::uint8_t, 64> tok{};
  // 64 bytes of output split into two 32-byte keys, which selects AES-256.
  const auto hmac_half = std::span(okm).first(32);
  const auto enc_half = std::span(okm).last(32);
  ASSERT_TRUE(token_encrypt(hmac_half, enc_half, iv_a0(), text_bytes("rtt"), tok).ok());
  std::array<std::uint8_t, 16> back{};
  EXPECT_EQ(*token_decrypt(hmac_half, enc_half, tok, back), 3u);
  // Swapped halves fail at the tag, since it is checked with the HMAC key before anything is
  // decrypted.
  EXPECT_EQ(token_decrypt(enc_half, hmac_half, tok, back).error(), LinkError::mac_mismatch());
}

// Pins each kind's number as well as its text, so reordering the kinds fails here.
TEST(LinkError, DebugTexts) {
  struct Case {
    LinkError e;
    std::uint8_t tag;
    std::string text;
  };
  const std::vector<Case> cases = {
      {LinkError::truncated(), 0, "Truncated"},
      {LinkError::unknown_mode(2), 1, "UnknownMode(2)"},
      {LinkError::mac_mismatch(), 2, "MacMismatch"},
      {LinkError::padding_invalid(), 3, "PaddingInvalid"},
      {LinkError::proof_invalid(), 4, "ProofInvalid"},
      {LinkError::buffer_too_small(), 5, "BufferTooSmall"},
      {LinkError::crypto_backend(), 6, "CryptoBackend"},
      {LinkError::mode_refused(LinkMode::Aes128Cbc), 7, "ModeRefused(Aes128Cbc)"},
      {LinkError::non_contributory(), 8, "NonContributory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.e.kind), c.tag);
    EXPECT_EQ(fmt::format("{}", c.e), c.text);
  }
  EXPECT_EQ(fmt::format("{}", LinkMode::Aes256Cbc), "Aes256Cbc");
  EXPECT_EQ(key_len(LinkMode::Aes128Cbc), 16u);
  EXPECT_EQ(key_len(LinkMode::Aes256Cbc), 32u);
}
