/*
 * Pins the encoder and decoder to exact bytes, positions and errors. The encoder tests write into
 * small buffers and compare the result as hex, including what is left after a refused write. The
 * decoder tests feed hand-made byte sequences to single reads and to the skip, covering form
 * boundaries, truncation, refused markers and the depth limit. One test joins both sides by
 * encoding a nested value and decoding it at each possible cut.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "orvane_core/hex.hpp"
#include "orvane_msgpack/msgpack.hpp"

using namespace orvane_msgpack;

namespace {

// Taking a span lets arrays, vectors and written() be printed by the same call.
std::string hex(std::span<const std::uint8_t> b) { return orvane_core::hex(b); }

// n arrays of one element around the integer 1, which makes n + 1 bytes: nested_arrays(2) is 91 91
// 01. The integer is then enclosed in n containers.
std::vector<std::uint8_t> nested_arrays(int n) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n), 0x91);
  v.push_back(0x01);
  return v;
}

}  // namespace

TEST(Encoder, UintTakesTheSmallestForm) {
  struct Case {
    std::uint64_t v;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {0, "00"},
      {127, "7f"},
      {128, "cc80"},
      {255, "ccff"},
      {256, "cd0100"},
      {65535, "cdffff"},
      {65536, "ce00010000"},
      {4294967295u, "ceffffffff"},
      {4294967296u, "cf0000000100000000"},
      {UINT64_MAX, "cfffffffffffffffff"},
  };
  for (const auto& c : cases) {
    // Nine bytes is the longest form, a marker with an eight-byte value.
    std::array<std::uint8_t, 9> buf{};
    Encoder e(buf);
    ASSERT_TRUE(e.write_uint(c.v).ok());
    EXPECT_EQ(hex(e.written()), c.bytes) << c.v;
  }
}

TEST(Encoder, BinHeadersAtTheirBoundaries) {
  struct Case {
    std::size_t n;
    std::string head;
  };
  for (Case c : {Case{0, "c400"}, Case{255, "c4ff"}, Case{256, "c50100"}, Case{65535, "c5ffff"},
                 Case{65536, "c600010000"}}) {
    // Five spare bytes hold the largest header, a marker with a four-byte length.
    std::vector<std::uint8_t> data(c.n, 0x5a), buf(c.n + 5);
    Encoder e(buf);
    ASSERT_TRUE(e.write_bin(data).ok());
    // The expected header is hex text, two characters to a byte, hence the halving.
    EXPECT_EQ(hex(e.written().first(c.head.size() / 2)), c.head);
    EXPECT_EQ(e.len(), c.head.size() / 2 + c.n);
  }
}

// 2^32 is the first length that four bytes cannot express. The length is judged before the room,
// so the answer is TooLong and not BufferFull although the buffer has only 8 bytes.
TEST(Encoder, BinOf4GiBIsTooLongAndWritesNothing) {
  std::array<std::uint8_t, 8> buf{};
  Encoder e(buf);
  // Only the length is looked at before the refusal.
  const std::span<const std::uint8_t> huge(buf.data(), std::size_t{1} << 32);
  EXPECT_EQ(e.write_bin(huge).error(), MsgpackError::too_long());
  EXPECT_EQ(e.len(), 0u);
}

TEST(Encoder, AFormThatDoesNotFitLeavesTheBufferAsItWas) {
  std::array<std::uint8_t, 4> buf{};
  // A filler other than zero makes any stray write show up in the comparison below.
  buf.fill(0xee);
  Encoder e(buf, 1);  // one byte of hand-written prefix
  const std::uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(e.write_bin(three).error(), MsgpackError::buffer_full());  // needs 5
  // 65536 needs a marker and four bytes, and only three bytes are free.
  EXPECT_EQ(e.write_uint(65536).error(), MsgpackError::buffer_full());
  EXPECT_EQ(e.len(), 1u);
  EXPECT_EQ(hex(buf), "eeeeeeee");
  const std::uint8_t one[] = {1};
  ASSERT_TRUE(e.write_bin(one).ok());  // exactly fills it
  EXPECT_EQ(hex(buf), "eec40101");
  // With no byte free even a one-byte form is refused.
  EXPECT_EQ(e.write_nil().error(), MsgpackError::buffer_full());
  EXPECT_EQ(e.remaining(), 0u);

  std::array<std::uint8_t, 2> tiny{};
  Encoder t(tiny, 9);  // a prefix beyond the buffer leaves no room
  EXPECT_EQ(t.len(), 2u);
  EXPECT_EQ(t.write_uint(0).error(), MsgpackError::buffer_full());
}

TEST(Encoder, HandWrittenForms) {
  std::array<std::uint8_t, 64> buf{};
  Encoder e(buf);
  ASSERT_TRUE(e.write_array_header(2).ok());
  // 1.5 is 3ff8000000000000 as a float64, written behind the marker cb.
  ASSERT_TRUE(e.write_f64(1.5).ok());
  ASSERT_TRUE(e.write_map_header(1).ok());
  ASSERT_TRUE(e.write_str("t").ok());
  ASSERT_TRUE(e.write_nil().ok());
  ASSERT_TRUE(e.write_bool(true).ok());
  ASSERT_TRUE(e.write_bool(false).ok());
  const std::uint8_t raw[] = {0x93, 0x01, 0x02, 0x03};
  // Raw bytes get no header of their own; the array appears in the output as it stands here.
  ASSERT_TRUE(e.write_raw(raw).ok());
  EXPECT_EQ(hex(e.written()),
            "92cb3ff8000000000000"
            "81a174c0c3c2"
            "93010203");
}

TEST(Decoder, ReadUintAcceptsOnlyUnsignedForms) {
  struct Ok {
    std::vector<std::uint8_t> in;
    std::uint64_t v;
  };
  for (const auto& c : std::vector<Ok>{{{0x00}, 0},
                                       {{0x7f}, 127},
                                       {{0xcc, 0x80}, 128},
                                       {{0xcd, 0x01, 0x00}, 256},
                                       {{0xce, 0x00, 0x01, 0x00, 0x00}, 65536},
                                       {{0xcf, 0, 0, 0, 1, 0, 0, 0, 0}, 4294967296u}}) {
    Decoder d(c.in);
    auto r = d.read_uint();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.v);
    EXPECT_TRUE(d.at_end());
  }
  // Signed forms are refused even when the value is not negative.
  for (std::vector<std::uint8_t> in : {std::vector<std::uint8_t>{0xd0, 0x05},
                                       {0xe0},
                                       {0xd3, 0, 0, 0, 0, 0, 0, 0, 1},
                                       {0xc0},
                                       {0xca, 0, 0, 0, 0},
                                       {0xcb, 0, 0, 0, 0, 0, 0, 0, 0},
                                       {0xa1, 0x31}}) {
    Decoder d(in);
    // The error carries the first byte of the input, since the marker alone decides the mismatch.
    EXPECT_EQ(d.read_uint().error(), MsgpackError::type_mismatch(in[0], "uint")) << hex(in);
  }
  // A two-byte value with one byte present: the error reports 2, the width of the whole field.
  const std::uint8_t cut[] = {0xcd, 0x01};
  Decoder d(cut);
  EXPECT_EQ(d.read_uint().error(), MsgpackError::unexpected_end(2));
}

TEST(Decoder, ReadBytesTakesStrAndBinAlike) {
  const std::vector<std::vector<std::uint8_t>> forms = {
      {0xa3, 'a', 'b', 'c'},
      {0xd9, 0x03, 'a', 'b', 'c'},
      {0xda, 0x00, 0x03, 'a', 'b', 'c'},
      {0xdb, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'},
      {0xc4, 0x03, 'a', 'b', 'c'},
      {0xc5, 0x00, 0x03, 'a', 'b', 'c'},
      {0xc6, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'},
  };
  for (const auto& in : forms) {
    Decoder d(in);
    auto r = d.read_bytes();
    ASSERT_TRUE(r.ok()) << hex(in);
    EXPECT_EQ(std::string(r->begin(), r->end()), "abc");
    EXPECT_EQ(r->data(), in.data() + in.size() - 3);  // a view, not a copy
    EXPECT_TRUE(d.at_end());
  }
  const std::uint8_t short_payload[] = {0xd9, 0x05, 'a', 'b'};
  // Five bytes were announced and two are there; the error gives the announced length.
  EXPECT_EQ(Decoder(short_payload).read_bytes().error(), MsgpackError::unexpected_end(5));
  const std::uint8_t short_len[] = {0xc5, 0x01};
  // Here the length field itself is cut, so its width of 2 is reported and the payload is not
  // reached.
  EXPECT_EQ(Decoder(short_len).read_bytes().error(), MsgpackError::unexpected_end(2));
  const std::uint8_t not_bytes[] = {0x90};
  EXPECT_EQ(Decoder(not_bytes).read_bytes().error(), MsgpackError::type_mismatch(0x90, "str|bin"));
}

TEST(Decoder, ArrayHeaders) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::uint32_t n;
  };
  // The headers stand alone without their elements; reading a header does not check that the
  // elements follow.
  for (const auto& c : std::vector<Case>{
           {{0x90}, 0}, {{0x9f}, 15}, {{0xdc, 0x00, 0x10}, 16}, {{0xdd, 0x00, 0x01, 0x00, 0x00}, 65536}}) {
    Decoder d(c.in);
    EXPECT_EQ(*d.read_array_header(), c.n);
  }
  const std::uint8_t nil[] = {0xc0};
  EXPECT_EQ(Decoder(nil).read_array_header().error(), MsgpackError::type_mismatch(0xc0, "array"));
  const std::uint8_t map[] = {0x80};
  EXPECT_EQ(Decoder(map).read_array_header().error(), MsgpackError::type_mismatch(0x80, "array"));
}

TEST(Decoder, EmptyInputEndsEveryRead) {
  // One decoder serves all the reads because a read at the end of input leaves the position where
  // it was. The missing byte is the marker, hence 1 each time.
  Decoder d(std::span<const std::uint8_t>{});
  EXPECT_EQ(d.read_uint().error(), MsgpackError::unexpected_end(1));
  EXPECT_EQ(d.read_bytes().error(), MsgpackError::unexpected_end(1));
  EXPECT_EQ(d.read_array_header().error(), MsgpackError::unexpected_end(1));
  EXPECT_EQ(d.skip_value_depth(0).error(), MsgpackError::unexpected_end(1));
  EXPECT_EQ(d.read_map_header().error(), MsgpackError::unexpected_end(1));
  EXPECT_EQ(d.read_f64().error(), MsgpackError::unexpected_end(1));
  // Taking a nil has no error to give; the end of input is simply no nil.
  EXPECT_FALSE(d.take_nil());
}

// Every marker byte, followed by enough zero bytes for any payload: the
// subset is skipped whole, everything else is refused with its byte.
TEST(Decoder, SkipKnowsEveryMarker) {
  // The length a whole value should have when only zeros follow its marker, or nothing for a
  // marker outside the subset. Str, bin and container forms with a separate length field read a
  // length of 0 there, so they end right after that field.
  auto expected_len = [](std::uint8_t b) -> std::optional<std::size_t> {
    if (b <= 0x7f) return 1;
    if (b <= 0x8f) return 1 + 2 * std::size_t(b & 0x0f);  // fixmap of zeros
    if (b <= 0x9f) return 1 + std::size_t(b & 0x0f);      // fixarray of zeros
    if (b <= 0xbf) return 1 + std::size_t(b & 0x1f);      // fixstr
    switch (b) {
      case 0xc0:
      case 0xc2:
      case 0xc3: return 1;
      case 0xc4:
      case 0xd9:
      case 0xcc: return 2;
      case 0xc5:
      case 0xda:
      case 0xcd:
      case 0xdc:
      case 0xde: return 3;
      case 0xc6:
      case 0xdb:
      case 0xce:
      case 0xdd:
      case 0xdf: return 5;
      case 0xcb:
      case 0xcf: return 9;
      default: return std::nullopt;
    }
  };
  for (int m = 0; m <= 0xff; ++m) {
    const auto b = static_cast<std::uint8_t>(m);
    // The longest case is a fixstr of 31 bytes, 32 with its marker, so no value runs out of input
    // and an UnexpectedEnd cannot mask the result.
    std::vector<std::uint8_t> in(41, 0);
    in[0] = b;
    Decoder d(in);
    auto s = d.skip_value_depth(0);
    if (auto len = expected_len(b)) {
      ASSERT_TRUE(s.ok()) << std::hex << m;
      // The position matters as much as the success: a skip that goes too far or too short would
      // misread whatever follows.
      EXPECT_EQ(d.pos(), *len) << std::hex << m;
    } else {
      ASSERT_FALSE(s.ok()) << std::hex << m;
      EXPECT_EQ(s.error(), MsgpackError::unsupported_marker(b));
    }
  }
}

TEST(Decoder, SkipsAMapEntryByEntry) {
  // A map with key 1 and value [nil, true], then a 7 that belongs to the next value and must stay
  // unread, so the position ends at 5.
  const std::uint8_t in[] = {0x81, 0x01, 0x92, 0xc0, 0xc3, 0x07};
  Decoder d(in);
  ASSERT_TRUE(d.skip_value_depth(0).ok());
  EXPECT_EQ(d.pos(), 5u);
  const std::uint8_t float32[] = {0xca, 0, 0, 0, 0};
  EXPECT_EQ(Decoder(float32).skip_value_depth(0).error(), MsgpackError::unsupported_marker(0xca));
  // A refused marker deep inside a container refuses the whole value.
  const std::uint8_t inner[] = {0x92, 0x01, 0x81, 0xa1, 'k', 0xd0, 0x01};
  EXPECT_EQ(Decoder(inner).skip_value_depth(0).error(), MsgpackError::unsupported_marker(0xd0));
}

TEST(Decoder, ThirtyOneContainersDeepIsTheLimit) {
  // The integer inside has depth 31, the last one allowed; one more array puts it at 32.
  auto ok = nested_arrays(31);
  Decoder d(ok);
  EXPECT_TRUE(d.skip_value_depth(0).ok());
  EXPECT_TRUE(d.at_end());
  auto deep = nested_arrays(32);
  EXPECT_EQ(Decoder(deep).skip_value_depth(0).error(), MsgpackError::depth_exceeded());
  // Maps count as containers too, and a caller's own depth adds to it.
  std::vector<std::uint8_t> maps(32, 0x81);
  // Slips a key of 0 behind each map marker, giving 81 00 81 00 and so on. Each map's value is
  // then the next map, and the byte pushed afterwards is the innermost value.
  for (int i = 0; i < 32; ++i) maps.insert(maps.begin() + 1 + 2 * i, 0x00);
  maps.push_back(0x00);
  EXPECT_EQ(Decoder(maps).skip_value_depth(0).error(), MsgpackError::depth_exceeded());
  // The same 31 arrays that passed from depth 0 fail when the caller already stands inside one
  // container.
  EXPECT_EQ(Decoder(ok).skip_value_depth(1).error(), MsgpackError::depth_exceeded());
  const std::uint8_t one[] = {0x01};
  EXPECT_TRUE(Decoder(one).skip_value_depth(31).ok());
  // The limit applies to a plain integer too, not only to containers.
  EXPECT_EQ(Decoder(one).skip_value_depth(32).error(), MsgpackError::depth_exceeded());
}

TEST(Decoder, EveryCutOfAValueEndsUnexpectedly) {
  // [1.5, "title", bin(3), {}, [nil, true, 300]]
  std::array<std::uint8_t, 64> buf{};
  Encoder e(buf);
  const std::uint8_t b3[] = {1, 2, 3};
  ASSERT_TRUE(e.write_array_header(5).ok());
  ASSERT_TRUE(e.write_f64(1.5).ok());
  ASSERT_TRUE(e.write_str("title").ok());
  ASSERT_TRUE(e.write_bin(b3).ok());
  ASSERT_TRUE(e.write_map_header(0).ok());
  ASSERT_TRUE(e.write_array_header(3).ok());
  ASSERT_TRUE(e.write_nil().ok());
  ASSERT_TRUE(e.write_bool(true).ok());
  ASSERT_TRUE(e.write_uint(300).ok());
  const auto whole = e.written();
  // Runs from the empty input to one byte short of the whole 28. A cut that falls between two
  // elements fails as well, because the outer array still waits for the rest of its five.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    auto s = Decoder(whole.first(n)).skip_value_depth(0);
    ASSERT_FALSE(s.ok()) << n;
    EXPECT_EQ(s.error().kind, MsgpackError::Kind::UnexpectedEnd) << n;
  }
  Decoder d(whole);
  auto raw = d.read_raw_value();
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), whole.size());

  // Reads the same bytes piece by piece, in the order they were written.
  Decoder r(whole);
  EXPECT_EQ(*r.read_array_header(), 5u);
  EXPECT_EQ(*r.read_f64(), 1.5);
  EXPECT_EQ(r.read_bytes()->size(), 5u);
  EXPECT_EQ(r.read_bytes()->size(), 3u);
  EXPECT_EQ(*r.read_map_header(), 0u);
  EXPECT_EQ(*r.read_array_header(), 3u);
  EXPECT_TRUE(r.take_nil());
  // The next value is true, so nothing is taken, and the read below still finds its marker c3.
  EXPECT_FALSE(r.take_nil());
  EXPECT_EQ(r.read_f64().error(), MsgpackError::type_mismatch(0xc3, "float64"));
}

// Goes through the fmt formatter, so it covers both that and debug_text. Only the kinds with
// details print them, and markers appear as two hex digits.
TEST(MsgpackError, DebugTexts) {
  EXPECT_EQ(fmt::format("{}", MsgpackError::buffer_full()), "BufferFull");
  EXPECT_EQ(fmt::format("{}", MsgpackError::unexpected_end(5)), "UnexpectedEnd(5)");
  EXPECT_EQ(fmt::format("{}", MsgpackError::unsupported_marker(0xca)), "UnsupportedMarker(0xca)");
  EXPECT_EQ(fmt::format("{}", MsgpackError::type_mismatch(0xd0, "uint")), "TypeMismatch(0xd0, uint)");
  EXPECT_EQ(fmt::format("{}", MsgpackError::too_long()), "TooLong");
  EXPECT_EQ(fmt::format("{}", MsgpackError::depth_exceeded()), "DepthExceeded");
}
