/*
 * Checks how raw frames are sorted into kinds, how errors and kinds are printed, and how wide the
 * value of each radio parameter is. The sorting is tested with a table of chosen headers, with one
 * frame whose two possible context bytes disagree, and with a sweep that compares the classifier
 * against a second one written out by hand. These tests build plain byte vectors with the flags in
 * byte 0 and the context in byte 18 or 34, depending on bit 6 of the flags. A change to the
 * sorting rules has to be made in the hand-written classifier too, or the sweep fails. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "orvane_node/classify.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/radio_phy.hpp"

using namespace orvane_node;

// The rules apply in this order: length, packet type, destination type, context. So a frame of 34
// bytes with flags 0x41 is Data although its type says announce: the two-address form needs 35
// bytes.
TEST(Classify, FirstRuleThatApplies) {
  struct Case {
    const char* name;
    std::size_t len;
    std::uint8_t flags;
    std::uint8_t context;
    FrameKind want;
  };
  // flags: packet type in bits 1..0, destination type in bits 3..2, form in bit 6.
  const Case cases[] = {
      {"one byte", 1, 0x01, 0, FrameKind::Data},
      {"34 bytes in the two-address form", 34, 0x41, 0, FrameKind::Data},
      {"announce", 19, 0x01, 0, FrameKind::Beacon},
      {"announce, two-address", 35, 0x41, 0, FrameKind::Beacon},
      {"link request", 19, 0x02, 0, FrameKind::LinkRequest},
      {"proof with context 255", 19, 0x03, 255, FrameKind::LinkProof},
      {"proof to a link with context 255", 19, 0x0F, 255, FrameKind::LinkProof},
      {"proof with context 0", 19, 0x03, 0, FrameKind::LinkData},
      {"data to a link, context 254", 19, 0x0C, 254, FrameKind::LinkRtt},
      {"data to a link, context 252", 19, 0x0C, 252, FrameKind::LinkClose},
      {"data to a link, context 250", 19, 0x0C, 250, FrameKind::LinkData},
      {"data to a link, two-address, context 254", 35, 0x4C, 254, FrameKind::LinkRtt},
      {"data to PLAIN, context 254", 19, 0x08, 254, FrameKind::Data},
      {"data to GROUP", 19, 0x04, 0, FrameKind::Data},
      {"data to one identity", 40, 0x00, 3, FrameKind::Data},
  };
  for (const auto& c : cases) {
    // The filler 0xAA is none of the contexts with a kind of their own, so a context read from the
    // wrong byte shows up as a wrong kind.
    std::vector<std::uint8_t> bytes(c.len, 0xAA);
    bytes[0] = c.flags;
    const std::size_t ctx_at = (c.flags & 0x40) ? 34 : 18;
    // The one-byte and 34-byte cases are too short to hold a context byte.
    if (bytes.size() > ctx_at) bytes[ctx_at] = c.context;
    EXPECT_EQ(engine::classify_frame(bytes), c.want) << c.name;
  }
}

TEST(Classify, ContextIsReadAtTheFormsOffset) {
  // A two-address link packet whose byte 18 says "RTT" but whose context
  // (byte 34) does not.
  std::vector<std::uint8_t> bytes(35, 0);
  // 0x4C sets bit 6 for the two-address form and 3 in bits 3..2 for a link, and leaves packet type
  // 0, which is data.
  bytes[0] = 0x4C;
  bytes[18] = 254;
  // Context 1 has no kind of its own, so the frame has to come out as plain link data.
  bytes[34] = 1;
  EXPECT_EQ(engine::classify_frame(bytes), FrameKind::LinkData);
}

// The classifier as it was when it masked the flags byte and applied the
// length rule itself: the packet decoder it now takes must sort every frame
// the same.
FrameKind classify_by_hand(std::span<const std::uint8_t> bytes) {
  namespace pk = orvane_packet;
  // Also keeps the next line from reading byte 0 of an empty frame.
  if (bytes.size() < 2) return FrameKind::Data;
  const bool two = (bytes[0] >> 6) & 1;
  const std::size_t min = two ? pk::kMinLenTwoAddr : pk::kMinLenOneAddr;
  if (bytes.size() < min) return FrameKind::Data;
  // The context is the last byte of the header, so the minimum length gives its place: 19 - 1 = 18
  // or 35 - 1 = 34.
  const std::uint8_t context = bytes[min - 1];
  const std::uint8_t packet_type = bytes[0] & 3;
  const std::uint8_t dest_type = (bytes[0] >> 2) & 3;
  // These three types are settled without looking at the destination; only data goes on to the
  // link check below.
  switch (packet_type) {
    case pk::kPacketAnnounce: return FrameKind::Beacon;
    case pk::kPacketLinkRequest: return FrameKind::LinkRequest;
    case pk::kPacketProof: return context == pk::kCtxLinkProof ? FrameKind::LinkProof : FrameKind::LinkData;
    default: break;
  }
  // Context values count only for links: 254 sent to a PLAIN destination stays Data.
  if (dest_type != pk::kDestLink) return FrameKind::Data;
  if (context == pk::kCtxLinkRtt) return FrameKind::LinkRtt;
  if (context == pk::kCtxLinkClose) return FrameKind::LinkClose;
  return FrameKind::LinkData;
}

// Tries 256 flag bytes, 11 lengths and 36 pairs of context bytes, 101'376 frames in all.
TEST(Classify, EveryFlagsByteAndLengthSortsAsByHand) {
  // Around both header lengths, and past the largest frame.
  const std::size_t lens[] = {0, 1, 2, 18, 19, 20, 34, 35, 36, 255, 600};
  // Bytes 18 and 34 hold the context of the one- and two-address forms.
  const std::uint8_t contexts[] = {0, 1, 250, 252, 254, 255};
  // The counter is wider than a byte because a std::uint8_t would wrap from 255 to 0 and the loop
  // would never end.
  for (unsigned flags = 0; flags < 256; ++flags) {
    for (const std::size_t len : lens) {
      for (const std::uint8_t at18 : contexts) {
        for (const std::uint8_t at34 : contexts) {
          std::vector<std::uint8_t> bytes(len, 0x5A);
          if (len > 0) bytes[0] = static_cast<std::uint8_t>(flags);
          if (len > 18) bytes[18] = at18;
          if (len > 34) bytes[34] = at34;
          // Stops at the first difference, so one broken rule does not print thousands of
          // failures.
          ASSERT_EQ(engine::classify_frame(bytes), classify_by_hand(bytes))
              << "flags " << flags << ", " << len << " bytes, " << int{at18} << " at 18, " << int{at34}
              << " at 34";
        }
      }
    }
  }
}

// Platform and node errors print as names and radio errors as short phrases; the backend forms add
// their signed code.
TEST(InterfaceTexts, DebugAndDisplayForms) {
  EXPECT_EQ(fmt::format("{}", PlatformError::random()), "Random");
  EXPECT_EQ(fmt::format("{}", PlatformError::store_read()), "StoreRead");
  EXPECT_EQ(fmt::format("{}", PlatformError::store_write()), "StoreWrite");
  EXPECT_EQ(fmt::format("{}", PlatformError::backend(-7)), "Backend(-7)");
  EXPECT_EQ(fmt::format("{}", PlatformError::store_long()), "StoreLong");

  EXPECT_EQ(fmt::format("{}", RadioError::payload_too_large()), "payload too large");
  EXPECT_EQ(fmt::format("{}", RadioError::channel_busy()), "channel busy");
  EXPECT_EQ(fmt::format("{}", RadioError::unsupported_param()), "unsupported param");
  EXPECT_EQ(fmt::format("{}", RadioError::bad_value()), "bad value");
  EXPECT_EQ(fmt::format("{}", RadioError::backend(-3)), "backend error -3");

  EXPECT_EQ(fmt::format("{}", NodeError::TooManyIfaces), "TooManyIfaces");
  EXPECT_EQ(fmt::format("{}", NodeError::NoIfaces), "NoIfaces");
  EXPECT_EQ(fmt::format("{}", NodeError::Identity), "Identity");

  // The position in this list is the kind's number, 0 for Beacon up to 6 for Data, so reordering
  // the enum fails here.
  const char* kinds[] = {"Beacon", "LinkRequest", "LinkProof", "LinkRtt", "LinkData", "LinkClose", "Data"};
  for (std::uint8_t v = 0; v < 7; ++v) {
    auto k = frame_kind_from(v);
    // Has to stop the test on an empty result, since the next line dereferences it.
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(fmt::format("{}", *k), kinds[v]);
  }
  EXPECT_FALSE(frame_kind_from(7).has_value());
  EXPECT_FALSE(frame_kind_from(kNoFrame).has_value());
}

TEST(RadioParam, PayloadWidthsFollowTheId) {
  using W = RadioParam::Width;
  // Lists each id from 0 to 17; the check after the loop makes sure that 18 has no width.
  const std::pair<std::uint8_t, W> cases[] = {
      {0, W::U16}, {1, W::U32}, {2, W::U8},  {3, W::U8},  {4, W::U32},  {5, W::U32},
      {6, W::U8},  {7, W::U8},  {8, W::I8},  {9, W::I8},  {10, W::U8},  {11, W::U8},
      {12, W::U8}, {13, W::U8}, {14, W::I8}, {15, W::U8}, {16, W::U16}, {17, W::U8},
  };
  for (const auto& [id, w] : cases) EXPECT_EQ(RadioParam::width_of(id), w) << int(id);
  EXPECT_FALSE(RadioParam::width_of(18).has_value());
  // A negative value has to keep its sign on the way in and out. Transmit power is id 8, which the
  // table lists as I8.
  auto p = RadioParam::i8(ParamId::LoraTxPower, -9);
  EXPECT_EQ(p.as_i8(), -9);
  EXPECT_EQ(p.id, 8);
}
