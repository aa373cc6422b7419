// Our envelopes against msgpack-cxx and libsodium called directly.
#define MSGPACK_NO_BOOST
#include <sodium.h>
#include <msgpack.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane_vesk/envelope.hpp"
#include "support.hpp"

using namespace orvane_vesk;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The object must be of type BIN, because via is a union and another type would be read as a stray
// pointer and size. The callers assert the type first.
Bytes bytes_of(const msgpack::object& o) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr);
  return Bytes(p, p + o.via.bin.size);
}

// Joins the parts in the order given, which is how the tests build the contiguous input that
// libsodium expects.
Bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// Packs with our code, then reads, re-encodes, hashes and verifies with the other libraries, so
// that a mistake shared by our encoder and decoder cannot hide.
TEST(Cross, OurEnvelopesReadAndVerifyWithTheirTools) {
  // sodium_init returns 1 when the library is already initialised, so both tests accept 0 and
  // above.
  ASSERT_GE(sodium_init(), 0);
  const auto signer = fixture_signer();
  const auto ed = arr<32>(fixture::kSignerEd25519);
  // 255 is the last length with the two-byte bin8 header and 256 the first with the three-byte
  // bin16 header.
  for (std::size_t n : {0, 255, 256, 1024}) {
    for (bool stamped : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (stamped ? " stamped" : ""));
      Bytes content(n);
      for (std::size_t i = 0; i < n; ++i) content[i] = static_cast<std::uint8_t>(i ^ 0x35);
      Stamp stamp;
      // Any 32 bytes will do, as pack_envelope copies the stamp without checking its work.
      stamp.fill(0x42);
      const std::optional<Stamp> s = stamped ? std::optional<Stamp>(stamp) : std::nullopt;
      // The largest overhead is 146 bytes: 96 before the payload, 1 for the header, 9 for the
      // time, 2 for the title, 3 for a bin16 content header, 1 for fields and 34 for the stamp.
      Bytes env(n + 160);
      // A quarter second: msgpack-cxx would repack a whole-numbered double as
      // an integer.
      auto packed = pack_envelope(kDest, kSource, content, 1767225600.25, s, signer, env);
      ASSERT_TRUE(packed.ok());
      env.resize(packed->len);

      const auto payload = std::span<const std::uint8_t>(env).subspan(kPayloadOffset);
      // The handle owns the memory behind the unpacked objects, so it has to stay alive as long as
      // o and el are used.
      auto handle = msgpack::unpack(reinterpret_cast<const char*>(payload.data()), payload.size());
      const msgpack::object& o = handle.get();
      ASSERT_EQ(o.type, msgpack::type::ARRAY);
      // The size is asserted before el is indexed, since el[4] exists only in the stamped runs.
      ASSERT_EQ(o.via.array.size, stamped ? 5u : 4u);
      const msgpack::object* el = o.via.array.ptr;
      ASSERT_EQ(el[0].type, msgpack::type::FLOAT64);
      EXPECT_EQ(el[0].via.f64, 1767225600.25);
      ASSERT_EQ(el[1].type, msgpack::type::BIN);
      EXPECT_EQ(el[1].via.bin.size, 0u);
      ASSERT_EQ(el[2].type, msgpack::type::BIN);
      EXPECT_EQ(bytes_of(el[2]), content);
      ASSERT_EQ(el[3].type, msgpack::type::MAP);
      EXPECT_EQ(el[3].via.map.size, 0u);
      if (stamped) {
        ASSERT_EQ(el[4].type, msgpack::type::BIN);
        EXPECT_EQ(hexof(bytes_of(el[4])), hexof(stamp));
      }

      // Their four-element form of the payload, hashed and checked by libsodium.
      msgpack::sbuffer four;
      msgpack::packer<msgpack::sbuffer> pk(&four);
      pk.pack_array(4);
      // Stops after four elements even in stamped runs, so the hash comparison below also proves
      // that the stamp and the 0x95 header stay out of the hash.
      for (int i = 0; i < 4; ++i) pk.pack(el[i]);
      const std::span<const std::uint8_t> four_bytes(reinterpret_cast<const std::uint8_t*>(four.data()),
                                                     four.size());
      MessageHash hash;
      const Bytes hashed = cat({kDest, kSource, four_bytes});
      crypto_hash_sha256(hash.data(), hashed.data(), hashed.size());
      EXPECT_EQ(hexof(hash), hexof(packed->hash));
      const Bytes signed_bytes = cat({kDest, kSource, four_bytes, hash});
      // The signature starts at byte 32, behind the two 16-byte hashes. libsodium returns 0 for a
      // good signature.
      EXPECT_EQ(
          crypto_sign_verify_detached(env.data() + 32, signed_bytes.data(), signed_bytes.size(), ed.data()),
          0);
    }
  }
}

// The reverse direction: the envelope is built and signed with msgpack-cxx and libsodium, then has
// to pass verify_envelope and parse_payload. Its title and content are str values, unlike the bin
// values our encoder writes.
TEST(Cross, TheirEnvelopeVerifiesAndParsesWithOurs) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  const auto seed = arr<32>(fixture::kSignerSeed);
  // The key pair follows from the fixture seed, so its public half has to match the signing half
  // of fixture_public_key for the check below to pass.
  crypto_sign_seed_keypair(pk, sk, seed.data());

  // [time, str title, str content, {"to": [1, nil], "n": 300}] and a bin stamp.
  const std::string title = "weather";
  // Forty letters exceed the 31 that fit a fixstr, so title and content arrive in different str
  // forms.
  const std::string content(40, 'w');
  Bytes stamp(32, 0x17);
  msgpack::sbuffer head;
  // No array header is packed here, so the same element bytes can stand behind 0x94 for signing
  // and behind 0x95 in the envelope.
  msgpack::packer<msgpack::sbuffer> p(&head);
  p.pack_double(1767225600.5);
  p.pack(title);
  p.pack(content);
  p.pack_map(2);
  p.pack(std::string("to"));
  p.pack_array(2);
  p.pack_uint64(1);
  p.pack_nil();
  p.pack(std::string("n"));
  p.pack_uint64(300);
  const std::span<const std::uint8_t> four(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  const std::uint8_t four_header[] = {0x94};
  const std::uint8_t five_header[] = {0x95};
  // A bin8 marker and the length 0x20, the 32 bytes of the stamp.
  const std::uint8_t stamp_header[] = {0xc4, 0x20};

  MessageHash hash;
  const Bytes hashed = cat({kDest, kSource, four_header, four});
  crypto_hash_sha256(hash.data(), hashed.data(), hashed.size());
  const Bytes signed_bytes = cat({kDest, kSource, four_header, four, hash});
  std::array<std::uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, signed_bytes.data(), signed_bytes.size(), sk);
  const Bytes env = cat({kDest, kSource, sig, five_header, four, stamp_header, stamp});

  auto view = split_envelope(env);
  ASSERT_TRUE(view.ok());
  // The envelope's size is ample: the signed form drops the 64-byte signature and the 34-byte
  // stamp element and adds only a 32-byte hash.
  Bytes scratch(env.size());
  auto h = verify_envelope(*view, fixture_public_key(), scratch);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(hexof(*h), hexof(hash));

  auto parsed = parse_payload(view->payload);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->timestamp, 1767225600.5);
  EXPECT_EQ(std::string(parsed->title.begin(), parsed->title.end()), title);
  EXPECT_EQ(std::string(parsed->content.begin(), parsed->content.end()), content);
  // parse_payload hands fields back undecoded, so the other library can confirm that the slice is
  // one complete map.
  auto fields = msgpack::unpack(reinterpret_cast<const char*>(parsed->fields.data()), parsed->fields.size());
  EXPECT_EQ(fields.get().type, msgpack::type::MAP);
  EXPECT_EQ(fields.get().via.map.size, 2u);
  ASSERT_TRUE(parsed->stamp.has_value());
  EXPECT_EQ(hexof(*parsed->stamp), hexof(stamp));
}
