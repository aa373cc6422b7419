/*
 * Tests decoding and encoding of the packet header at its length limits, field by field, and
 * through a round trip over every flags byte. Most inputs come from counting(), whose bytes tell
 * their own position, so an expected value also shows which offset was read. The error tests fix
 * the order in which failures are reported and the texts that log lines print.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "orvane_packet/header.hpp"

using namespace orvane_packet;

namespace {

// Byte i holds i + 1, wrapping to 0 at offset 255, except that byte 0 is the flags.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t flags) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{1});
  if (n > 0) v[0] = flags;
  return v;
}

}  // namespace

TEST(HeaderDecode, ShortInputs) {
  struct Case {
    std::size_t len;
    std::uint8_t flags;
    bool ok;
    std::size_t payload;
  };
  // The lengths sit on both sides of each limit, 19 and 35. Flag 0x40 selects the two-address
  // form, so 34 bytes are too short with it but carry 15 payload bytes without it.
  const Case cases[] = {
      {0, 0x00, false, 0},  {1, 0x00, false, 0},  {18, 0x00, false, 0}, {19, 0x00, true, 0},
      {34, 0x40, false, 0}, {34, 0x00, true, 15}, {35, 0x40, true, 0},  {36, 0x40, true, 1},
  };
  for (const auto& c : cases) {
    auto bytes = counting(c.len, c.flags);
    auto r = Header::decode(bytes);
    // An assertion, because the branches below read the value or the error and each exists only in
    // its own case.
    ASSERT_EQ(r.ok(), c.ok) << "len " << c.len << " flags " << int(c.flags);
    if (c.ok) {
      EXPECT_EQ(r->payload.size(), c.payload);
    } else {
      EXPECT_EQ(r.error(), HeaderError::Short);
    }
  }
}

TEST(HeaderDecode, SplitsTheFlagsByteAndFields) {
  auto bytes = counting(40, 0xFF);  // every flag set, two-address form
  auto r = Header::decode(bytes);
  ASSERT_TRUE(r.ok());
  const Header& h = *r;
  EXPECT_EQ(h.high_flag, 1);
  EXPECT_EQ(h.header_type, 1);
  EXPECT_EQ(h.context_flag, 1);
  EXPECT_EQ(h.transport_type, 1);
  EXPECT_EQ(h.destination_type, 3);
  EXPECT_EQ(h.packet_type, 3);
  EXPECT_EQ(h.hops, 2);
  ASSERT_TRUE(h.transport_id.has_value());
  // The transport id starts at offset 2, hence 3; the destination at 18, hence 19; the context at
  // 34, hence 35.
  EXPECT_EQ((*h.transport_id)[0], 3);
  EXPECT_EQ(h.destination_hash[0], 19);
  EXPECT_EQ(h.context, 35);
  ASSERT_EQ(h.payload.size(), 5u);
  EXPECT_EQ(h.payload[0], 36);
  EXPECT_EQ(h.payload.data(), bytes.data() + 35);  // a view, not a copy

  auto one = Header::decode(counting(19, 0x09));  // dest type 2, packet type 1
  // 0x09 is binary 1001: bits 2 and 3 give 2, the low two bits give 1. The context is at offset
  // 18, hence 19 below.
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(one->transport_id.has_value());
  EXPECT_EQ(one->destination_type, 2);
  EXPECT_EQ(one->packet_type, 1);
  EXPECT_EQ(one->context, 19);
}

TEST(HeaderCodec, RoundTripsByteForByte) {
  // Every flags byte: the encoder packs each field apart, so a field the
  // decoder read from the wrong bits shows.
  for (unsigned flags = 0; flags < 256; ++flags) {
    for (std::size_t len : {19u, 35u, 36u, 100u, 500u}) {
      auto bytes = counting(len, static_cast<std::uint8_t>(flags));
      auto h = Header::decode(bytes);
      // Skips the 19-byte inputs whose flags declare the two-address form, the only ones here too
      // short to decode.
      if (!h.ok()) continue;
      // Exactly the packet's length, so an encoder that needed one byte more would fail.
      std::vector<std::uint8_t> out(len);
      auto n = encode_packet(*h, h->payload, out);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, len);
      EXPECT_EQ(out, bytes) << "flags " << int(flags) << " len " << len;
    }
  }
}

TEST(HeaderEncode, Errors) {
  Header two;
  two.header_type = 1;
  std::vector<std::uint8_t> out(35);
  // Too short is reported first, even without a transport id.
  auto r = encode_packet(two, {}, std::span(out).first(34));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), BuilderError::buffer_too_small());
  // At the full 35 bytes the size check passes and the missing transport id shows.
  r = encode_packet(two, {}, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), BuilderError::of_header(HeaderError::MissingTransportId));

  Header one;
  // Filled with 0xEE so that the zero flags byte checked below must come from the encoder.
  std::vector<std::uint8_t> nineteen(19, 0xEE);
  auto ok = encode_packet(one, {}, nineteen);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 19u);
  const std::uint8_t pl[] = {1, 2};
  // Needs 21 bytes, two more than there are.
  EXPECT_FALSE(encode_packet(one, pl, nineteen).ok());
  EXPECT_EQ(nineteen[0], 0x00);  // the earlier good encode, untouched by the failed one
}

TEST(HeaderEncode, FieldsAreMaskedToTheirWidths) {
  Header h;
  h.packet_type = 0x07;       // one bit too wide
  h.destination_type = 0x06;  // one bit too wide
  h.high_flag = 2;
  std::vector<std::uint8_t> out(19);
  ASSERT_TRUE(encode_packet(h, {}, out).ok());
  // 7 & 3 is 3, 6 & 3 is 2 and 2 & 1 is 0, so the byte is 11 and the high flag stays clear.
  EXPECT_EQ(out[0], (2 << 2) | 3);
}

TEST(HeaderErrors, DebugTexts) {
  EXPECT_EQ(fmt::format("{}", HeaderError::Short), "Short");
  EXPECT_EQ(fmt::format("{}", HeaderError::BufferTooSmall), "BufferTooSmall");
  EXPECT_EQ(fmt::format("{}", HeaderError::MissingTransportId), "MissingTransportId");
  // The nested form: the builder error wraps the name of the header error it carries.
  EXPECT_EQ(
      fmt::format("[pr] request pack fail {}", BuilderError::of_header(HeaderError::MissingTransportId)),
      "[pr] request pack fail Header(MissingTransportId)");
  EXPECT_EQ(fmt::format("{}", BuilderError::buffer_too_small()), "BufferTooSmall");
}
