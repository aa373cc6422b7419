/*
 * Checks AES-CBC against published vectors and PKCS#7 padding against hand-worked lengths. Each
 * CBC example runs into a separate buffer and then in place, and the error cases pin which
 * AesError comes back. The padding tests write a pad and read its length from the same buffer,
 * then give the reader hand-made final bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "orvane_crypto/aes.hpp"
#include "orvane_crypto/pkcs7.hpp"
#include "orvane_testsupport/hexutil.hpp"

using namespace orvane_crypto;

namespace {

// Four blocks, so the chaining is exercised beyond the IV: each later block depends on the
// ciphertext before it.
const std::string kPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

std::array<std::uint8_t, 16> iv_0_to_15() {
  std::array<std::uint8_t, 16> iv;
  for (std::size_t i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(i);
  return iv;
}

}  // namespace

// NIST SP 800-38A F.2.1/F.2.2 (AES-128) and F.2.5/F.2.6 (AES-256): the
// decrypt examples are the encrypt examples read backwards.
TEST(AesCbc, Sp800_38aExamples) {
  struct Case {
    std::string name, key, cipher;
  };
  const std::vector<Case> cases = {
      {"F.2.1/F.2.2 CBC-AES128", "2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
      {"F.2.5/F.2.6 CBC-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  const auto iv = iv_0_to_15();
  const auto plain = unhex(kPlain);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = unhex(c.key);
    const auto expected = unhex(c.cipher);
    std::vector<std::uint8_t> out(plain.size());
    ASSERT_TRUE(aes_cbc_encrypt(key, iv, plain, out).ok());
    EXPECT_EQ(out, expected);
    std::vector<std::uint8_t> back(plain.size());
    // Decrypts the published ciphertext rather than out, so the two directions are checked
    // independently.
    ASSERT_TRUE(aes_cbc_decrypt(key, iv, expected, back).ok());
    EXPECT_EQ(back, plain);
    // In place, as the token code does it.
    std::vector<std::uint8_t> buf = plain;
    ASSERT_TRUE(aes_cbc_encrypt(key, iv, buf, buf).ok());
    EXPECT_EQ(buf, expected);
    ASSERT_TRUE(aes_cbc_decrypt(key, iv, buf, buf).ok());
    EXPECT_EQ(buf, plain);
  }
}

TEST(AesCbc, RefusesBadArguments) {
  const auto iv = iv_0_to_15();
  // 24 bytes is a standard AES key size (AES-192), yet both functions must refuse it.
  std::vector<std::uint8_t> key24(24, 1), key16(16, 1), in(32, 0), out(32);
  EXPECT_EQ(aes_cbc_encrypt(key24, iv, in, out).error(), AesError::KeyLength);
  EXPECT_EQ(aes_cbc_decrypt(key24, iv, in, out).error(), AesError::KeyLength);
  // 17 is one block plus one byte. The cipher does not pad by itself, so callers must pad first.
  EXPECT_EQ(aes_cbc_encrypt(key16, iv, std::span(in).first(17), out).error(), AesError::NotBlockAligned);
  EXPECT_EQ(aes_cbc_encrypt(key16, iv, in, std::span(out).first(16)).error(), AesError::OutputTooSmall);
  EXPECT_TRUE(aes_cbc_encrypt(key16, iv, {}, {}).ok());
  EXPECT_EQ(fmt::format("{}", AesError::KeyLength), "KeyLength");
}

TEST(Pkcs7, PadsOneToSixteenBytes) {
  std::array<std::uint8_t, 48> buf{};
  struct Case {
    std::size_t n, padded;
    std::uint8_t value;
  };
  // A length already on a block boundary gains a whole block: 0 becomes 16 and 16 becomes 32. That
  // way there is a pad byte to read back at every length.
  for (Case c : {Case{0, 16, 16}, Case{1, 16, 15}, Case{15, 16, 1}, Case{16, 32, 16}, Case{31, 32, 1}}) {
    SCOPED_TRACE(c.n);
    // 0xee differs from the pad values in the table, so the loops below can tell untouched message
    // bytes from written padding.
    buf.fill(0xee);
    EXPECT_EQ(pkcs7_padded_len(c.n), c.padded);
    ASSERT_EQ(pkcs7_pad(buf, c.n), c.padded);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(buf[i], 0xee);
    for (std::size_t i = c.n; i < c.padded; ++i) EXPECT_EQ(buf[i], c.value);
    EXPECT_EQ(pkcs7_pad_len(std::span(buf).first(c.padded)), c.value);
  }
  EXPECT_EQ(pkcs7_pad(std::span(buf).first(31), 16), std::nullopt);  // needs 32
  // Here the message length alone already exceeds the buffer.
  EXPECT_EQ(pkcs7_pad(std::span(buf).first(16), 17), std::nullopt);
}

TEST(Pkcs7, PadLengthAsTokensReadIt) {
  std::array<std::uint8_t, 16> block{};
  block[15] = 17;
  EXPECT_EQ(pkcs7_pad_len(block), std::nullopt);
  block[15] = 0;  // taken: the whole block stays
  EXPECT_EQ(pkcs7_pad_len(block), 0u);
  block[15] = 16;  // the other pad bytes are not compared
  EXPECT_EQ(pkcs7_pad_len(block), 16u);
  EXPECT_EQ(pkcs7_pad_len({}), std::nullopt);
  // 5 would fit a block but exceeds the two bytes present, so the data size is a limit too.
  const std::uint8_t short_data[] = {1, 5};
  EXPECT_EQ(pkcs7_pad_len(short_data), std::nullopt);
}
