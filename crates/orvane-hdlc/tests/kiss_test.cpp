/*
 * Checks the KISS encoder and the host deframer separately, then joins them in a round trip.
 * Encoder tests compare exact bytes and try buffers that are too short. Deframer tests push byte
 * sequences through the feed helper, which collects finished frames, and cover framing rules, the
 * data limit and frames split across calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orvane_hdlc/kiss.hpp"

using namespace orvane_hdlc;
using Bytes = std::vector<std::uint8_t>;

TEST(KissEncode, EscapesDataButNeverTheCommandByte) {
  const std::uint8_t data[] = {0xC0, 0xDB, 0x01};
  std::uint8_t out[16];
  auto n = encode_frame_raw(0xC0, data, out);
  ASSERT_TRUE(n.ok());
  // The leading 0xC0 0xC0 is the opening FEND and the raw command. In the data, 0xC0 becomes DB DC
  // and 0xDB becomes DB DD, while 0x01 passes unchanged.
  EXPECT_EQ(Bytes(out, out + *n), (Bytes{0xC0, 0xC0, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xC0}));

  auto empty = encode_frame_raw(0x07, {}, out);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(Bytes(out, out + *empty), (Bytes{0xC0, 0x07, 0xC0}));
}

TEST(KissEncode, BufferTooSmallAtEveryBoundary) {
  const std::uint8_t data[] = {0xC0, 0xDB, 0x01};
  // The whole frame takes 8 bytes; every shorter buffer fails, including the
  // ones that cut an escape pair in half.
  for (std::size_t size = 0; size < 8; ++size) {
    Bytes out(size);
    auto r = encode_frame_raw(0xC0, data, out);
    ASSERT_FALSE(r.ok()) << size;
    EXPECT_EQ(r.error(), EncodeError::BufferTooSmall);
  }
  // Without data a frame still needs 3 bytes: FEND, command, FEND.
  for (std::size_t size = 0; size < 3; ++size) {
    Bytes out(size);
    EXPECT_FALSE(encode_frame_raw(0x01, {}, out).ok()) << size;
  }
  EXPECT_EQ(fmt::format("{}", EncodeError::BufferTooSmall), "BufferTooSmall");
}

TEST(KissEncode, WorstCaseFitsTheBound) {
  // Every byte needs escaping, so the frame takes 2 * 600 + 3 = 1203 bytes and fills the bound
  // exactly.
  Bytes data(600, 0xC0);
  Bytes out(max_encoded_len(data.size()));
  auto r = encode_frame_raw(0x00, data, out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, out.size());
}

namespace {

using Frames = std::vector<std::pair<std::uint8_t, Bytes>>;

// Copies each frame's data at once, because the view is only valid until the next push.
Frames feed(HostDeframer& d, const Bytes& input) {
  Frames got;
  for (std::uint8_t b : input) {
    if (auto f = d.push(b)) got.emplace_back(f->cmd, Bytes(f->data.begin(), f->data.end()));
  }
  return got;
}

}  // namespace

TEST(HostDeframer, ByteSequences) {
  struct Case {
    const char* name;
    Bytes input;
    Frames want;
  };
  const Case cases[] = {
      {"one byte of data", {0xC0, 0x01, 0x41, 0xC0}, {{0x01, {0x41}}}},
      {"repeated FENDs make nothing", {0xC0, 0xC0, 0xC0}, {}},
      {"a frame without data", {0xC0, 0x05, 0xC0}, {{0x05, {}}}},
      {"escapes", {0xC0, 0x02, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, {{0x02, {0xC0, 0xDB}}}},
      {"a bad escape aborts, the last FEND only opens", {0xC0, 0x02, 0x41, 0xDB, 0x42, 0x43, 0xC0}, {}},
      {"a FEND after a bad escape opens the next frame",
       {0xC0, 0x02, 0x41, 0xDB, 0xC0, 0x03, 0x44, 0xC0},
       {{0x03, {0x44}}}},
      {"the closing FEND does not open the next frame", {0xC0, 0x01, 0xC0, 0x02, 0xC0}, {{0x01, {}}}},
      {"FEND FEND separates frames", {0xC0, 0x01, 0xC0, 0xC0, 0x02, 0xC0}, {{0x01, {}}, {0x02, {}}}},
      {"bytes outside frames are ignored", {0x41, 0x42, 0xDB, 0xC0, 0x09, 0x01, 0xC0}, {{0x09, {0x01}}}},
      {"the command byte is taken unescaped", {0xC0, 0xDB, 0x10, 0xC0}, {{0xDB, {0x10}}}},
  };
  for (const auto& c : cases) {
    // A new deframer for each case keeps a frame left open by one from leaking into the next.
    HostDeframer d;
    EXPECT_EQ(feed(d, c.input), c.want) << c.name;
  }
}

TEST(HostDeframer, FrameLimit) {
  // The sizes sit just below, on and just above the limit of 1100, with 2000 well past it.
  for (std::size_t n : {1099u, 1100u, 1101u, 2000u}) {
    HostDeframer d;
    Bytes in{0xC0, 0x11};
    in.insert(in.end(), n, 0x55);
    in.push_back(0xC0);
    auto got = feed(d, in);
    if (n <= HostDeframer::kMaxData) {
      ASSERT_EQ(got.size(), 1u) << n;
      EXPECT_EQ(got[0].second.size(), n);
      EXPECT_EQ(d.oversize(), 0u) << n;
    } else {
      EXPECT_TRUE(got.empty()) << n;
      // Counted, so that the node can tell its host what became of it.
      EXPECT_EQ(d.oversize(), 1u) << n;
    }
    // The discarded frame leaves nothing behind: the next one is whole.
    EXPECT_EQ(feed(d, {0xC0, 0x12, 0x01, 0xC0}), (Frames{{0x12, {0x01}}})) << n;
  }
}

TEST(HostDeframer, AnEscapedByteThatOverflowsDiscardsTheFrame) {
  HostDeframer d;
  // A full buffer, then an escape pair that no longer fits.
  Bytes in(2 + HostDeframer::kMaxData + 3, 0x55);
  // The input is 1105 bytes: FEND, the command, 1100 data bytes that fill the buffer exactly, then
  // DB DC and the closing FEND. The escape pair decodes to one byte, the 1101st.
  in[0] = 0xC0;
  in[1] = 0x11;
  in[in.size() - 3] = 0xDB;
  in[in.size() - 2] = 0xDC;
  in[in.size() - 1] = 0xC0;
  EXPECT_TRUE(feed(d, in).empty());
  EXPECT_EQ(d.oversize(), 1u);
}

TEST(HostDeframer, AFrameMayArriveOverSeveralPasses) {
  HostDeframer d;
  // No frame yet: the command and first data byte must survive until the next call to feed.
  EXPECT_TRUE(feed(d, {0xC0, 0x01, 0x41}).empty());
  EXPECT_EQ(feed(d, {0x42, 0xC0}), (Frames{{0x01, {0x41, 0x42}}}));
  // An escape split across passes.
  EXPECT_TRUE(feed(d, {0xC0, 0x02, 0xDB}).empty());
  EXPECT_EQ(feed(d, {0xDC, 0xC0}), (Frames{{0x02, {0xC0}}}));
}

TEST(HostDeframer, DecodesWhatTheEncoderWrites) {
  Bytes data;
  // All 256 values include the two that need escaping, so the encoded frame is 256 + 2 + 3 = 261
  // bytes.
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<std::uint8_t>(i));
  Bytes out(max_encoded_len(data.size()));
  auto n = encode_frame_raw(0x42, data, out);
  ASSERT_TRUE(n.ok());
  // Cuts off the unused tail, so the deframer sees only the bytes the encoder wrote.
  out.resize(*n);
  HostDeframer d;
  EXPECT_EQ(feed(d, out), (Frames{{0x42, data}}));
}
