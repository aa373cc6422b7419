/*
 * Pins the wire form of the control frames: field values go through Frame::encode and are compared
 * with literal bytes, then Frame::decode has to give the fields back. Three helpers carry the
 * traffic, and each records a test failure and hands back a stand-by value when the result is not
 * the one expected. Decoding also takes an Expect, because the length of a mask depends on how
 * many frames the receiver is waiting for. Entries, ids and masks are borrowed from the input, so
 * a test that reads them keeps the byte vector in a named variable.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "orvane_supe/frame.hpp"

using namespace orvane_supe;
using namespace orvane_supe::frame;

namespace {

using Buf = std::array<std::uint8_t, kBufLen>;

// Encodes into a fixed buffer of kBufLen bytes and copies out just the length that encode reports,
// so comparisons see no trailing zeros. A refused frame gives an empty vector.
std::vector<std::uint8_t> enc(const Frame& f) {
  Buf buf{};
  auto r = f.encode(buf);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return {};
  return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r)};
}

// The frame returned may point into `bytes`, so the caller's vector must outlive any use of
// entries, ids or mask. The failure message guards bytes[0] because an empty input has no kind
// byte.
Frame dec(const std::vector<std::uint8_t>& bytes, Expect e = {}) {
  auto r = Frame::decode(bytes, e);
  EXPECT_TRUE(r.ok()) << "kind " << int(bytes.empty() ? 0 : bytes[0]) << " len " << bytes.size();
  return r.ok() ? *r : Frame{Bye{}};
}

// The reverse of dec: success is the failure here, and a default DecodeError is returned so that
// the caller's comparison can still run.
DecodeError dec_err(const std::vector<std::uint8_t>& bytes, Expect e = {}) {
  auto r = Frame::decode(bytes, e);
  EXPECT_FALSE(r.ok());
  return r.ok() ? DecodeError{} : r.error();
}

// Two announce entries of four bytes each; a run has to be a multiple of four.
const std::uint8_t kEntries[8] = {0xAA, 0xBB, 0xCC, 0x01, 0x10, 0x20, 0x30, 0x40};
const std::uint8_t kIds[3] = {0x11, 0x22, 0x33};
// Bits 0 and 2 set, which means frames 0 and 2 out of three.
const std::uint8_t kMask[1] = {0x05};

}  // namespace

// Every kind byte-exact both ways: the bytes a peer sends are fixed.
TEST(SupeFrame, EachKindEncodesByteExactAndReadsBack) {
  // Version and reserved share the second byte, version in the high nibble, so 1 and 0 give 0x10.
  // Power travels with 64 added: 14 becomes 78.
  Hail hail{1, 0, {0x0A, 0x0B, 0x0C}, 14, 0x5A, 3, 2, 84, Tag{0x01, 0x02, 0x03}};
  EXPECT_EQ(enc({hail}),
            (std::vector<std::uint8_t>{0xC2, 0x10, 0x0A, 0x0B, 0x0C, 78, 0x5A, 3, 2, 84, 1, 2, 3}));
  const Hail h = *dec(enc({hail})).get<Hail>();
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.to, (Tag{0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(h.power, 14);
  EXPECT_EQ(h.nonce, 0x5A);
  EXPECT_EQ(h.step, 3);
  EXPECT_EQ(h.frames, 2);
  EXPECT_EQ(h.units, 84);
  EXPECT_EQ(h.from, (Tag{1, 2, 3}));

  // The sender tag is optional and its presence shows in the length: 13 bytes with it, 10 without.
  // That is why 11 and 12 are refused further down.
  hail.from.reset();
  EXPECT_EQ(enc({hail}).size(), 10u);
  EXPECT_FALSE(dec(enc({hail})).get<Hail>()->from.has_value());

  // Family and top step share a byte, 4 and 9 giving 0x49. A power of -3 becomes 61, and the
  // entries follow the five-byte head.
  Announce ann{15, 0, 4, 9, -3, -3, kEntries};
  EXPECT_EQ(enc({ann}), (std::vector<std::uint8_t>{0xC3, 0xF0, 0x49, 61, 61, 0xAA, 0xBB, 0xCC, 0x01, 0x10,
                                                   0x20, 0x30, 0x40}));
  const auto ann_bytes = enc({ann});  // the decoded frame borrows these
  const Announce a = *dec(ann_bytes).get<Announce>();
  EXPECT_EQ(a.version, 15);
  EXPECT_EQ(a.family, 4);
  EXPECT_EQ(a.top, 9);
  EXPECT_EQ(a.power, -3);
  EXPECT_EQ(a.power_again, -3);
  EXPECT_EQ(std::vector<std::uint8_t>(a.entries.begin(), a.entries.end()),
            std::vector<std::uint8_t>(std::begin(kEntries), std::end(kEntries)));

  // The RSSI uses the same offset as power, in two's complement: -110 + 64 = -46, which is 0xD2.
  // The SNR has no offset, so -40 is 0xD8.
  Ready ready{{9, 8, 7}, 22, 5, 12, -110, -40};
  EXPECT_EQ(enc({ready}), (std::vector<std::uint8_t>{0xC5, 9, 8, 7, 86, 5, 12, 0xD2, 0xD8}));
  const Ready r = *dec(enc({ready})).get<Ready>();
  EXPECT_EQ(r.hail_id, (Tag{9, 8, 7}));
  EXPECT_EQ(r.power, 22);
  EXPECT_EQ(r.rssi, -110);
  EXPECT_EQ(r.snr, -40);

  Got got{{9, 8, 7}, 14, 2, 3, -90, 20, 4, 251, kMask};
  EXPECT_EQ(enc({got}), (std::vector<std::uint8_t>{0xC4, 9, 8, 7, 78, 2, 3, 0xE6, 20, 4, 251, 0x05}));
  const auto got_bytes = enc({got});
  // The first member of Expect is the frame count behind a GOT's mask. Three frames need one mask
  // byte, so this 12-byte frame is accepted.
  const Got g = *dec(got_bytes, Expect{3, {}}).get<Got>();
  EXPECT_EQ(g.own_frames, 4);
  EXPECT_EQ(g.units, 251);
  ASSERT_EQ(g.mask.size(), 1u);
  EXPECT_EQ(g.mask[0], 0x05);

  // No count is sent for the ids: they are whatever follows the five-byte head, here three bytes.
  End end{0, 0x77, -100, 8, kIds};
  EXPECT_EQ(enc({end}), (std::vector<std::uint8_t>{0xC6, 64, 0x77, 0xDC, 8, 0x11, 0x22, 0x33}));
  const auto end_bytes = enc({end});
  EXPECT_EQ(dec(end_bytes).get<End>()->ids.size(), 3u);

  EXPECT_EQ(enc({Bye{}}), std::vector<std::uint8_t>{0xC7});
  EXPECT_EQ(enc({Resend{kMask}}), (std::vector<std::uint8_t>{0xC8, 0x05}));
  const std::vector<std::uint8_t> resend_bytes = {0xC8, 0x05};
  // A RESEND is checked against the second member of Expect, not the first.
  EXPECT_EQ(dec(resend_bytes, Expect{{}, 3}).get<Resend>()->mask[0], 0x05);
}

TEST(SupeFrame, PowersAndSignalsAreHeldToWhatOneByteCarries) {
  struct Case {
    std::int32_t power;
    std::uint8_t byte;
    std::int16_t read_back;
  } cases[] = {{-200, 0x80, -192}, {-192, 0x80, -192}, {70, 0x7F, 63},
               {63, 0x7F, 63},     {0, 0x40, 0},       {-64, 0x00, -64}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode_power(c.power), c.byte) << c.power;
    EXPECT_EQ(decode_power(c.byte), c.read_back) << c.power;
  }
  // SNR is a plain signed byte, so values are cut to -128..127.
  EXPECT_EQ(decode_snr(encode_snr(-40)), -40);
  EXPECT_EQ(decode_snr(encode_snr(200)), 127);
  EXPECT_EQ(decode_snr(encode_snr(-300)), -128);

  // The writer clamps the frame's fields the same way.
  const Ready r = *dec(enc({Ready{{}, 300, 0, 0, -500, 999}})).get<Ready>();
  EXPECT_EQ(r.power, 63);
  EXPECT_EQ(r.rssi, -192);
  EXPECT_EQ(r.snr, 127);
}

TEST(SupeFrame, EncodeRefusesWhatDoesNotFitOrCannotBeSent) {
  Buf buf{};
  // Longer than the largest run tried, so first(n) stays within the array.
  std::array<std::uint8_t, 300> big{};
  auto end_with = [&](std::size_t n) { return Frame{End{0, 0, 0, 0, std::span(big).first(n)}}.encode(buf); };
  auto announce_with = [&](std::size_t n) {
    return Frame{Announce{1, 0, 0, 0, 0, 0, std::span(big).first(n)}}.encode(buf);
  };
  // 60 ids: 65 bytes, beyond the 64-byte buffer.
  EXPECT_EQ(end_with(60).error(), EncodeError::DoesNotFit);
  // The five-byte head plus 59 ids fills the 64-byte buffer exactly.
  EXPECT_EQ(end_with(59).value(), 64u);
  // 251 ids would make 256 bytes. The buffer is too small as well, but TooLong is the error that
  // must be reported.
  EXPECT_EQ(end_with(251).error(), EncodeError::TooLong);
  // An entry run that is not whole entries.
  EXPECT_EQ(announce_with(6).error(), EncodeError::TooLong);
  EXPECT_EQ(announce_with(0).value(), 5u);
}

TEST(SupeFrame, DecodeRefusesWrongLengthsAndUnexpectedMasks) {
  using K = DecodeError::Kind;
  // Needs n of at least 1, since the kind is written over the first byte.
  auto zeros = [](std::uint8_t kind, std::size_t n) {
    std::vector<std::uint8_t> v(n, 0);
    v[0] = kind;
    return v;
  };
  // The error carries the kind byte and the full length received. A mask with no expectation set
  // is NoMaskExpected; one of the wrong size is BadLength.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Expect expect;
    DecodeError err;
  } cases[] = {
      {"hail of 11", zeros(kHail, 11), {}, {K::BadLength, kHail, 11}},
      {"hail of 12", zeros(kHail, 12), {}, {K::BadLength, kHail, 12}},
      {"announce of 4", zeros(kAnnounce, 4), {}, {K::BadLength, kAnnounce, 4}},
      {"announce with 6 after the head", zeros(kAnnounce, 11), {}, {K::BadLength, kAnnounce, 11}},
      {"got with mask unexpected", zeros(kGot, 12), {}, {K::NoMaskExpected, kGot, 12}},
      {"got with a mask too long", zeros(kGot, 13), {3, {}}, {K::BadLength, kGot, 13}},
      {"got too short", zeros(kGot, 10), {3, {}}, {K::BadLength, kGot, 10}},
      {"ready of 10", zeros(kReady, 10), {}, {K::BadLength, kReady, 10}},
      {"end of 4", zeros(kEnd, 4), {}, {K::BadLength, kEnd, 4}},
      {"bye of 2", zeros(kBye, 2), {}, {K::BadLength, kBye, 2}},
      {"resend outside a meeting", zeros(kResend, 2), {}, {K::NoMaskExpected, kResend, 2}},
      {"resend with the wrong mask", zeros(kResend, 3), {{}, 5}, {K::BadLength, kResend, 3}},
      {"plain header byte", zeros(0x00, 20), {}, {K::BadKind, 0x00, 20}},
      {"kind past the range", zeros(0xC9, 5), {}, {K::BadKind, 0xC9, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(dec_err(c.bytes, c.expect), c.err) << c.name;
}

TEST(SupeFrame, DecodeAcceptsTheLengthsTheExpectationAllows) {
  // The GOT head is 11 bytes, so the twelfth is the mask.
  std::vector<std::uint8_t> got(12, 0);
  got[0] = kGot;
  EXPECT_EQ(dec(got, Expect{3, {}}).get<Got>()->mask.size(), 1u);
  got.resize(11);
  // A GOT without a mask is fine whether one is expected or not.
  EXPECT_TRUE(dec(got).get<Got>()->mask.empty());
  EXPECT_TRUE(dec(got, Expect{12, {}}).get<Got>()->mask.empty());
  std::vector<std::uint8_t> resend = {kResend, 0x01, 0x08};
  // Twelve frames need two mask bytes, eight bits in the first and four in the second.
  EXPECT_EQ(dec(resend, Expect{{}, 12}).get<Resend>()->mask.size(), 2u);
  // Reserved nibbles and versions are the users' to judge.
  const Hail h = *dec({kHail, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}).get<Hail>();
  EXPECT_EQ(h.version, 15);
  EXPECT_EQ(h.reserved, 15);
  const std::vector<std::uint8_t> empty_announce = {kAnnounce, 0, 0, 0, 0};
  EXPECT_EQ(dec(empty_announce).get<Announce>()->entries.size(), 0u);
}

TEST(SupeFrame, Crc8IsThePlainPolynomial) {
  // CRC-8/SMBUS check value of "123456789".
  const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // This variant uses polynomial 0x07, starts from zero and has no reflection or final XOR, so
  // empty input gives 0.
  EXPECT_EQ(crc8(check), 0xF4);
  EXPECT_EQ(crc8({}), 0x00);
}
