// The packets of a transfer, byte by byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_link.hpp"
#include "orvane_msgpack/msgpack.hpp"
#include "orvane_resource/resource.hpp"
#include "orvane_testsupport/hexutil.hpp"

using namespace orvane_resource;

namespace {

const Nonce kNonce = {1, 2, 3, 4};

TEST(ResHashes, AreSha256OverTheDataAndTheNonceOrTheResourceHash) {
  const auto abc = text_bytes("abc");
  const auto h = resource_hash(abc, kNonce);
  EXPECT_EQ(hexof(h), "de74732628862fb67e55789673e84c574f5e9e6f53c7ae73dcbacd504533a947");
  // The map hash is the first 4 bytes of the resource hash taken over the same data and nonce, as
  // the two expected values show.
  EXPECT_EQ(hexof(map_hash(abc, kNonce)), "de747326");
  // The proof takes the resource hash in the nonce's place. The advertisement carries that hash,
  // but the data is needed as well, so having it is what gets proved.
  EXPECT_EQ(hexof(compute_proof(abc, h)), "2718b455e99369cebc736c3f5f7d39f52e3337a020ed00bdbcbdc24ba2aa05d0");
}

TEST(ResLinkHeader, IsTheOneAddressFormToTheLink) {
  orvane_packet::Hash16 link{};
  link.fill(0x11);
  std::array<std::uint8_t, 64> out{};
  for (auto [type, flags] :
       {std::pair{orvane_packet::kPacketData, 0x0C}, std::pair{orvane_packet::kPacketProof, 0x0F}}) {
    const auto len = orvane_packet::encode_packet(link_header(link, type, kCtxRequest), text_bytes("x"), out);
    ASSERT_TRUE(len.ok());
    // One byte of flags, one of hops, 16 of link id, one of context and one of payload.
    EXPECT_EQ(*len, 20u);
    // The two low bits hold the packet type, which is all that differs between 0x0C and 0x0F.
    EXPECT_EQ(out[0], flags);
    EXPECT_EQ(out[1], 0);  // hops
    EXPECT_EQ(out[2], 0x11);
    EXPECT_EQ(out[18], kCtxRequest);
  }
}

// An advertisement map written entry by entry, as a peer might.
struct Entry {
  std::string key;
  // Kept already encoded, so a test can put a value of the wrong type or length under a key.
  std::vector<std::uint8_t> value;  // msgpack
};

std::vector<std::uint8_t> mp_uint(std::uint64_t v) {
  // Room enough for the longest msgpack integer, 9 bytes; the encoder's length then cuts off the
  // rest.
  std::array<std::uint8_t, 16> b{};
  orvane_msgpack::Encoder e(b);
  (void)e.write_uint(v);
  return {b.begin(), b.begin() + static_cast<std::ptrdiff_t>(e.len())};
}
std::vector<std::uint8_t> mp_bin(std::size_t n, std::uint8_t fill) {
  // The 8 spare bytes cover the binary header, which takes at most 5.
  std::vector<std::uint8_t> b(n + 8);
  std::vector<std::uint8_t> data(n, fill);
  orvane_msgpack::Encoder e(b);
  (void)e.write_bin(data);
  b.resize(e.len());
  return b;
}

// The header counts the entries as given, so repeated and unknown keys are counted too and the map
// stays well formed.
std::vector<std::uint8_t> map_of(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> out(2048);
  orvane_msgpack::Encoder e(out);
  (void)e.write_map_header(static_cast<std::uint32_t>(entries.size()));
  for (const auto& en : entries) {
    (void)e.write_str(en.key);
    (void)e.write_raw(en.value);
  }
  out.resize(e.len());
  return out;
}

// A consistent advertisement: 3 parts go with 12 bytes of hashes, and 0xC0 is nil, meaning no
// request id. The order matters to a later test that changes the data size by its index, 1.
std::vector<Entry> good_entries() {
  return {{"t", mp_uint(1000)},   {"d", mp_uint(990)},     {"n", mp_uint(3)},      {"h", mp_bin(32, 0xAA)},
          {"r", mp_bin(4, 0x0B)}, {"o", mp_bin(32, 0xCC)}, {"i", mp_uint(1)},      {"l", mp_uint(1)},
          {"q", {0xC0}},          {"f", mp_uint(0x01)},    {"m", mp_bin(12, 0x77)}};
}

TEST(ResAdvertisement, WrittenBySenderReadsBack) {
  std::uint64_t clock = 5;
  fake::Io io(clock);
  ResourceMeta meta;
  meta.request_id = std::vector<std::uint8_t>(16, 0x42);
  meta.is_response = true;
  meta.flags = kFlagEncrypted;
  // The stream and the plaintext have different lengths on purpose, so a mix-up of transfer size
  // and data size would show.
  const auto stream = fake::pattern(100 * 464);
  const auto plain = fake::pattern(1000);
  auto s = ResourceSender::create(plain, stream, fake::config(), meta, io);
  ASSERT_TRUE(s.ok());
  std::array<std::uint8_t, kControlLen> buf{};
  auto len = s->encode_adv(buf);
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(buf[0], 0x8B);  // fixmap of 11
  // A string of length one, so each key costs two bytes.
  EXPECT_EQ(buf[1], 0xA1);
  EXPECT_EQ(buf[2], 't');

  auto a = parse_advertisement(std::span(buf).first(*len));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->transfer_size, stream.size());
  EXPECT_EQ(a->data_size, 1000u);
  EXPECT_EQ(a->parts, 100u);
  EXPECT_EQ(a->hash, s->hash());
  // A lone segment is its own first segment.
  EXPECT_EQ(a->first_segment_hash, s->hash());
  EXPECT_EQ(a->nonce, s->nonce());
  EXPECT_EQ(a->segment_index, 1u);
  EXPECT_EQ(a->total_segments, 1u);
  ASSERT_TRUE(a->request_id);
  EXPECT_EQ(a->request_id->size(), 16u);
  // The response bit was not in the flags given; the sender adds it because the meta says it is a
  // response.
  EXPECT_EQ(a->flags, kFlagEncrypted | kFlagResponse);
  // Only the first segment of the hash map.
  EXPECT_EQ(a->hashmap.size(), 74u * 4);
  EXPECT_EQ(hexof(a->hashmap.first(4)), hexof(map_hash(std::span(stream).first(464), s->nonce())));
}

TEST(ResAdvertisement, KeysInAnyOrderAndUnknownKeysReadAlike) {
  auto entries = good_entries();
  const auto plain = parse_advertisement(map_of(entries));
  ASSERT_TRUE(plain.ok());
  std::reverse(entries.begin(), entries.end());
  entries.push_back({"x", mp_bin(3, 1)});
  // This key begins like a known one, so keys must be compared whole; a match on the first letter
  // would turn the transfer size into 5.
  entries.push_back({"tt", mp_uint(5)});
  const auto shuffled = parse_advertisement(map_of(entries));
  ASSERT_TRUE(shuffled.ok());
  EXPECT_EQ(shuffled->transfer_size, 1000u);
  EXPECT_EQ(shuffled->parts, 3u);
  EXPECT_EQ(shuffled->hash, plain->hash);
  EXPECT_EQ(shuffled->hashmap.size(), 12u);
  EXPECT_FALSE(shuffled->request_id);
  // A key given twice: the last value holds.
  entries.push_back({"n", mp_uint(9)});
  // Nine parts now stand beside three hashes and the map is still read, so reading does not
  // compare the two.
  EXPECT_EQ(parse_advertisement(map_of(entries))->parts, 9u);
}

TEST(ResAdvertisement, Refusals) {
  struct Case {
    std::string name;
    std::string key;
    std::vector<std::uint8_t> value;
    ResourceError want;
  };
  // Each case changes one entry of a good map. A wrong type or length gives Truncated, a number
  // past its limit TooLarge. The limits are met just one above: 16,777,216 is the first value that
  // needs 25 bits.
  const std::vector<Case> cases = {
      {"ShortHash", "h", mp_bin(31, 1), ResourceError::Truncated},
      {"LongNonce", "r", mp_bin(5, 1), ResourceError::Truncated},
      {"HashmapNotInFours", "m", mp_bin(6, 1), ResourceError::Truncated},
      {"TransferOver24Bits", "t", mp_uint(16'777'216), ResourceError::TooLarge},
      {"PartsOver24Bits", "n", mp_uint(16'777'216), ResourceError::TooLarge},
      {"TransferOver32Bits", "t", mp_uint(0x1'0000'0000), ResourceError::TooLarge},
      {"DataSizeOverItsCeiling", "d", mp_uint(4'294'963'201), ResourceError::TooLarge},
      {"TransferAsText", "t", {0xA1, '1'}, ResourceError::Truncated},
      {"RequestIdAsNumber", "q", mp_uint(3), ResourceError::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = good_entries();
    for (auto& e : entries) {
      if (e.key == c.key) e.value = c.value;
    }
    const auto a = parse_advertisement(map_of(entries));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), c.want);
  }
  EXPECT_EQ(parse_advertisement({}).error(), ResourceError::Truncated);
  // An array of three where a map is due; the next input is a map16 header that lacks a byte of
  // its count.
  EXPECT_EQ(parse_advertisement(unhex("93 01 02 03")).error(), ResourceError::Truncated);
  EXPECT_EQ(parse_advertisement(unhex("de 00")).error(), ResourceError::Truncated);
  // A count beyond the entries present ends at the input's end.
  EXPECT_EQ(parse_advertisement(unhex("df ff ff ff ff a1 74 01")).error(), ResourceError::Truncated);
  // Data size at its ceiling and map16 are read.
  auto entries = good_entries();
  entries[1].value = mp_uint(4'294'963'200);
  auto bytes = map_of(entries);
  // Turns the one-byte header 0x8B into DE 00 0B: the old byte becomes the low byte of the count,
  // then the marker and the high byte go in front.
  bytes[0] = 0x0B;
  bytes.insert(bytes.begin(), {0xDE, 0x00});
  const auto wide = parse_advertisement(bytes);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->data_size, 4'294'963'200u);
}

TEST(ResHashmapUpdate, WritesAndReadsOneSegment) {
  ResourceHash h;
  h.fill(0x5C);
  const auto hashes = fake::pattern(74 * 4);
  std::array<std::uint8_t, kControlLen> out{};
  auto len = encode_hmu(h, 1, hashes, out);
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, 32u + 1 + 1 + 3 + 296);  // hash, 0x92, fixint 1, bin16 header
  EXPECT_EQ(out[32], 0x92);
  EXPECT_EQ(out[33], 0x01);
  EXPECT_EQ(out[34], 0xC5);
  auto u = parse_hmu(std::span(out).first(*len));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->hash, h);
  EXPECT_EQ(u->segment, 1u);
  EXPECT_EQ(hexof(u->hashes), hexof(hashes));

  // Five bytes are not a whole number of 4-byte hashes. In the next call 480 bytes of hashes and
  // 37 of framing make 517, more than the buffer holds.
  EXPECT_EQ(encode_hmu(h, 0, fake::pattern(5), out).error(), ResourceError::Truncated);
  EXPECT_EQ(encode_hmu(h, 0, fake::pattern(120 * 4), out).error(), ResourceError::BufferTooSmall);
}

TEST(ResHashmapUpdate, Refusals) {
  // 64 hex digits give a whole 32-byte hash, so what is refused is the body after it.
  const std::string hash(64, 'a');
  struct Case {
    std::string name;
    std::string body;
    ResourceError want;
  };
  const std::vector<Case> cases = {
      {"NoBody", "", ResourceError::Truncated},
      {"ThreeElements", "93 01 c4 04 00000000 01", ResourceError::Truncated},
      {"HashesNotInFours", "92 01 c4 06 000000000000", ResourceError::Truncated},
      {"SegmentAsText", "92 a1 31 c4 04 00000000", ResourceError::Truncated},
      {"SegmentOver32Bits", "92 cf 0000000100000000 c4 04 00000000", ResourceError::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = parse_hmu(unhex(hash + c.body));
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error(), c.want);
  }
  // Wider forms than needed are read as well: an array16, a uint32 for the segment, and the hashes
  // as a string instead of binary.
  EXPECT_TRUE(parse_hmu(unhex(hash + "dc 0002 ce 00000005 a4 01020304")).ok());
}

TEST(ResPartRequest, ReadsBothFormsAndRefusesOtherLengths) {
  const std::string hash(64, 'b');
  auto plain = parse_part_request(unhex("00" + hash + "01020304 05060708"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->exhausted);
  EXPECT_EQ(plain->wanted.size(), 8u);
  // The exhausted form puts the last known map hash, 4 bytes, between the flag and the resource
  // hash.
  auto ex = parse_part_request(unhex("ff 0a0b0c0d" + hash + "01020304"));
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->exhausted);
  EXPECT_EQ(hexof(ex->last_known), "0a0b0c0d");
  EXPECT_EQ(ex->wanted.size(), 4u);
  EXPECT_FALSE(parse_part_request(unhex("00" + hash + "01")));  // 34 bytes
  // 1 + 4 + 28 = 33 bytes would be enough for the plain form, but this form needs 37, so the
  // length must be judged after the flag.
  EXPECT_FALSE(parse_part_request(unhex("ff 0a0b0c0d" + hash.substr(0, 56))));
  EXPECT_FALSE(parse_part_request({}));
}

}  // namespace

namespace {

TEST(ResConfig, PartsFitTheInterfacesPacketAndNeverGoUnder64Bytes) {
  struct Case {
    std::size_t payload;
    std::uint64_t sdu;
  };
  // The part size is the payload less 36, held between 64 and 464: 255 gives 219, 1000 is cut to
  // 464, and 68 would give 32 but is raised to 64. A payload of 10 is less than what is taken off,
  // so the subtraction must not wrap.
  for (auto c :
       {Case{500, 464}, Case{1000, 464}, Case{255, 219}, Case{100, 64}, Case{68, 64}, Case{10, 64}}) {
    SCOPED_TRACE(c.payload);
    const auto cfg = ResourceConfig::for_link(c.payload, 300);
    EXPECT_EQ(cfg.sdu, c.sdu);
    EXPECT_EQ(cfg.rtt_ms, 300u);
    // Six round trips of 300 ms.
    EXPECT_EQ(cfg.adv_timeout_ms, 1800u);
    EXPECT_EQ(cfg.initial_rate_bps, 40'000u);
    EXPECT_EQ(cfg.initial_window, 4);
  }
}

}  // namespace
