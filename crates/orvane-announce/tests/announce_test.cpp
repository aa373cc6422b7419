/*
 * Checks announce encoding, parsing, signed bytes, error text and application data against layouts
 * worked out by hand, and the destination hash against libsodium. The helpers give each field its
 * own byte pattern, so a field at the wrong offset shows up. The signature is a filler of 0x5A
 * bytes: these tests cover where it sits, not whether it verifies.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <sodium.h>

#include "orvane_announce/announce.hpp"
#include "orvane_announce/app_data.hpp"
#include "orvane_id/hash.hpp"
#include "orvane_testsupport/hexutil.hpp"

using namespace orvane_announce;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A body whose destination follows from its key, as a real node's does.
AnnounceBody body_with(const PublicKey& pk, std::span<const std::uint8_t> app) {
  AnnounceBody b;
  b.public_key = pk;
  // Name hash bytes run from A0 to A9 and random hash bytes from 1 to 10, which makes the emission
  // time 0x060708090A.
  for (std::size_t i = 0; i < b.name_hash.size(); ++i) b.name_hash[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (std::size_t i = 0; i < b.random_hash.size(); ++i) b.random_hash[i] = static_cast<std::uint8_t>(i + 1);
  // Must come after the key and name hash are filled in; otherwise parse_fields would answer
  // DestinationMismatch.
  b.destination_hash = compute_destination_hash(b.name_hash, b.public_key);
  // Only a view is stored, so the caller's bytes must outlive the body.
  b.app_data = app;
  return b;
}

PublicKey some_key() {
  PublicKey pk;
  // Wraps past 255 from i = 37 on (259 becomes 3), yet all 64 bytes differ, so a key shifted by
  // one byte would not compare equal.
  for (std::size_t i = 0; i < pk.size(); ++i) pk[i] = static_cast<std::uint8_t>(i * 7);
  return pk;
}

Bytes encode(const AnnounceBody& b, std::uint8_t context = 0) {
  Signature sig;
  sig.fill(0x5A);
  Bytes out(kMaxPacket);
  auto n = encode_announce(b, sig, context, out);
  EXPECT_TRUE(n.ok());
  // Trims to the written length. After a failed encode the result is empty, so later size checks
  // fail too.
  out.resize(n.ok() ? n.value() : 0);
  return out;
}

}  // namespace

TEST(DestinationHash, IsTheHashOfNameHashAndIdentityHash) {
  const PublicKey pk = some_key();
  NameHash name{};
  name.fill(3);
  const auto id = orvane_id::identity_hash(pk);
  Bytes in(name.begin(), name.end());
  // Rebuilds the hash input separately and hashes it with libsodium directly, so a wrong field
  // order or a wrong cut to 16 bytes would show. The identity hash itself is taken as given.
  in.insert(in.end(), id.begin(), id.end());
  std::array<std::uint8_t, 32> d;
  crypto_hash_sha256(d.data(), in.data(), in.size());
  const Hash16 want = [&] {
    Hash16 h;
    std::memcpy(h.data(), d.data(), 16);
    return h;
  }();
  EXPECT_EQ(compute_destination_hash(name, pk), want);
}

TEST(RandomHash, CarriesTheLowFiveBytesOfTheSecond) {
  const std::array<std::uint8_t, 5> r = {1, 2, 3, 4, 5};
  // The second has eight different bytes, which shows that the top three, 11 22 33, are dropped
  // and the order is big-endian.
  const RandomHash h = make_random_hash(r, 0x1122334455667788ull);
  EXPECT_EQ(hexof(h), "01020304054455667788");
  EXPECT_EQ(emission_time(h), 0x4455667788ull);
}

TEST(Encode, LayoutWithAndWithoutRatchet) {
  const Bytes app = {0x61, 0x62};
  AnnounceBody b = body_with(some_key(), app);
  const Bytes plain = encode(b, 0x0B);
  // 19 header bytes, the 148-byte minimum payload and 2 application bytes make 169.
  ASSERT_EQ(plain.size(), 19u + 148 + 2);
  EXPECT_EQ(plain[0], 0x01);
  EXPECT_EQ(plain[1], 0x00);
  // The destination fills bytes 2 to 17, the context is byte 18, and the payload starts at 19.
  EXPECT_TRUE(std::equal(b.destination_hash.begin(), b.destination_hash.end(), plain.begin() + 2));
  EXPECT_EQ(plain[18], 0x0B);
  EXPECT_TRUE(std::equal(b.public_key.begin(), b.public_key.end(), plain.begin() + 19));
  EXPECT_TRUE(std::equal(b.name_hash.begin(), b.name_hash.end(), plain.begin() + 83));
  EXPECT_TRUE(std::equal(b.random_hash.begin(), b.random_hash.end(), plain.begin() + 93));
  // First and last signature bytes: 19 + 84 = 103, and 64 bytes end at 166, so application data
  // starts at 167.
  EXPECT_EQ(plain[103], 0x5A);
  EXPECT_EQ(plain[166], 0x5A);
  EXPECT_EQ(plain[167], 0x61);

  RatchetKey rk;
  rk.fill(0xEE);
  b.ratchet = rk;
  const Bytes with = encode(b);
  ASSERT_EQ(with.size(), 19u + 180 + 2);
  // The announce type 0x01 with the ratchet flag 0x20 added.
  EXPECT_EQ(with[0], 0x21);
  // The ratchet takes bytes 103 to 134 and pushes the signature to 135 and the application data to
  // 199.
  EXPECT_EQ(with[103], 0xEE);
  EXPECT_EQ(with[134], 0xEE);
  EXPECT_EQ(with[135], 0x5A);
  EXPECT_EQ(with[199], 0x61);

  // 200 bytes for a 201-byte packet, so the refusal is tested right at the limit.
  Bytes small(with.size() - 1);
  Signature sig{};
  EXPECT_EQ(encode_announce(b, sig, 0, small).error().kind, AnnounceError::Kind::BufferTooSmall);
}

TEST(SignedData, CoversDestinationKeyHashesRatchetAndAppData) {
  const Bytes app = {9, 8, 7};
  AnnounceBody b = body_with(some_key(), app);
  RatchetKey rk;
  rk.fill(0x44);
  b.ratchet = rk;
  std::array<std::uint8_t, kMaxSignedData> out{};
  auto n = signed_data(b, out);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(n.value(), 100u + 32 + 3);
  // Joined by hand in signing order, so swapped fields fail even though the length would be right.
  Bytes want(b.destination_hash.begin(), b.destination_hash.end());
  want.insert(want.end(), b.public_key.begin(), b.public_key.end());
  want.insert(want.end(), b.name_hash.begin(), b.name_hash.end());
  want.insert(want.end(), b.random_hash.begin(), b.random_hash.end());
  want.insert(want.end(), rk.begin(), rk.end());
  want.insert(want.end(), app.begin(), app.end());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n.value())), want);

  // One byte less than the 135 needed.
  std::array<std::uint8_t, 134> tight{};
  EXPECT_EQ(signed_data(b, tight).error().kind, AnnounceError::Kind::BufferTooSmall);
}

TEST(Parse, RoundTripsWhatTheEncoderWrote) {
  const Bytes app = {1, 2, 3, 4};
  AnnounceBody b = body_with(some_key(), app);
  RatchetKey rk;
  rk.fill(0x31);
  b.ratchet = rk;
  const Bytes pkt = encode(b, 0x0B);
  auto f = parse_fields(pkt);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->public_key, b.public_key);
  EXPECT_EQ(f->name_hash, b.name_hash);
  EXPECT_EQ(f->random_hash, b.random_hash);
  EXPECT_EQ(f->ratchet, rk);
  EXPECT_EQ(f->header.destination_hash, b.destination_hash);
  EXPECT_EQ(f->header.context, 0x0B);
  EXPECT_EQ(f->header.context_flag, 1);
  EXPECT_EQ(f->header.packet_type, 1);
  EXPECT_FALSE(f->header.transport_id.has_value());
  EXPECT_EQ(Bytes(f->app_data.begin(), f->app_data.end()), app);
  Signature sig;
  sig.fill(0x5A);
  EXPECT_EQ(f->signature, sig);
  EXPECT_EQ(f->emitted_s(), emission_time(b.random_hash));
}

TEST(Parse, TwoAddressFormKeepsTheSamePayload) {
  AnnounceBody b = body_with(some_key(), {});
  const Bytes one = encode(b);
  // Turns the packet into the two-address form: 0x40 is set in the flags, hops become 3, and a
  // 16-byte transport id goes in before the destination. Everything from byte 2 of the original
  // follows unchanged.
  Bytes two = {static_cast<std::uint8_t>(one[0] | 0x40), 3};
  for (int i = 0; i < 16; ++i) two.push_back(static_cast<std::uint8_t>(0xF0 + i));
  two.insert(two.end(), one.begin() + 2, one.end());
  auto f = parse_fields(two);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->header.transport_id.has_value());
  EXPECT_EQ((*f->header.transport_id)[0], 0xF0);
  EXPECT_EQ(f->header.hops, 3);
  EXPECT_EQ(f->public_key, b.public_key);
  EXPECT_TRUE(f->app_data.empty());
}

TEST(Parse, Errors) {
  AnnounceBody b = body_with(some_key(), {});
  const Bytes good = encode(b);

  struct Case {
    const char* name;
    Bytes packet;
    AnnounceError::Kind want;
  };
  // Long enough for an announce, so only the packet type can cause the refusal.
  Bytes data_pkt(200, 0);
  data_pkt[0] = 0x00;
  Bytes altered = good;
  // Byte 5 lies inside the destination hash, so the layout stays valid and only the hash
  // comparison fails.
  altered[5] ^= 0x01;
  // The ratchet flag asks for 180 payload bytes; 170 are there.
  Bytes flagged(19 + 170, 0);
  flagged[0] = 0x21;
  // A two-address header takes 19 + 16 = 35 bytes, so this is one short.
  Bytes two_short(34, 0);
  two_short[0] = 0x41;
  const Case cases[] = {
      {"one byte", Bytes{0x01}, AnnounceError::Kind::Short},
      {"18 bytes", Bytes(good.begin(), good.begin() + 18), AnnounceError::Kind::Short},
      {"two-address header cut", two_short, AnnounceError::Kind::Short},
      {"147-byte payload", Bytes(good.begin(), good.end() - 1), AnnounceError::Kind::Short},
      {"data packet", data_pkt, AnnounceError::Kind::NotAnnounce},
      {"destination altered", altered, AnnounceError::Kind::DestinationMismatch},
      {"ratchet flag, short payload", flagged, AnnounceError::Kind::Short},
  };
  for (const Case& c : cases) {
    auto f = parse_fields(c.packet);
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error().kind, c.want) << c.name;
  }
}

TEST(ErrorText, NamesTheVariantAndTheIdentityError) {
  EXPECT_EQ(fmt::format("{}", AnnounceError::of(AnnounceError::Kind::DestinationMismatch)),
            "DestinationMismatch");
  // Sign and Verify show the inner identity error in brackets; the kinds without one print the
  // bare name.
  EXPECT_EQ(fmt::format("{}", AnnounceError::verify(orvane_id::IdError::verify_failed())),
            "Verify(VerifyFailed)");
  EXPECT_EQ(fmt::format("{}", AnnounceError::sign(orvane_id::IdError::random_failed())),
            "Sign(RandomFailed)");
  EXPECT_EQ(fmt::format("{}", AnnounceError::of(AnnounceError::Kind::AppDataTooLarge)), "AppDataTooLarge");
}

TEST(AppData, Delivery) {
  std::array<std::uint8_t, kMaxAppData> out{};
  auto n = delivery_app_data(text_bytes("ab"), out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(orvane_core::hex(std::span<const std::uint8_t>(out.data(), n.value())), "92c4026162c0");

  // Only 32 name bytes are ever announced.
  const Bytes long_name(40, 'x');
  n = delivery_app_data(long_name, out);
  ASSERT_TRUE(n.ok());
  // The name is cut from 40 bytes to 32, plus the 4 bytes around it.
  EXPECT_EQ(n.value(), 36u);
  EXPECT_EQ(out[2], 32);
}

TEST(AppData, PropagationWritesTheTimeInItsSmallestForm) {
  std::array<std::uint8_t, kMaxAppData> out{};
  struct Case {
    std::uint64_t t;
    const char* time_hex;
  };
  // The times sit at the edges of the integer forms: 127 is the last single byte, 128 the first to
  // need a cc prefix, 65535 the last with cd, and 2^32 the first with cf.
  const Case cases[] = {
      {127, "7f"},
      {128, "cc80"},
      {65535, "cdffff"},
      {1'700'000'000, "ce6553f100"},
      {1ull << 32, "cf0000000100000000"},
  };
  for (const Case& c : cases) {
    auto n = propagation_app_data(text_bytes("ab"), c.t, out);
    ASSERT_TRUE(n.ok());
    // Only the time varies: 97 c2 opens the seven-element array with false, and the fixed tail and
    // the name as c4 02 61 62 follow.
    const std::string want = std::string("97c2") + c.time_hex + "c30101930101128101c4026162";
    EXPECT_EQ(orvane_core::hex(std::span<const std::uint8_t>(out.data(), n.value())), want) << c.t;
  }
}
