/*
 * Tests packing, parsing, hashing and verifying of envelopes against fixtures, hand-written
 * msgpack hex and buffers of exact size. The packing tests compare whole byte strings, while the
 * parsing tests start from a valid payload and damage it in one way at a time. The verify helper
 * runs the receiving path, split_envelope followed by verify_envelope, with ample scratch. A final
 * group covers stamp costs, timestamp conversion and error names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orvane_vesk/envelope.hpp"
#include "support.hpp"

using namespace orvane_vesk;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The result is a view, so the envelope must outlive it, and it must hold at least kPayloadOffset
// bytes because subspan does not check.
std::span<const std::uint8_t> payload_of(const Bytes& envelope) {
  return std::span<const std::uint8_t>(envelope).subspan(kPayloadOffset);
}

// Its sign reports an error whatever the input, which reaches the one branch of pack_envelope that
// a working key would not.
class FailingSigner final : public orvane_id::Signer {
 public:
  orvane_core::Result<orvane_id::Signature, orvane_id::IdError> sign(
      std::span<const std::uint8_t>) const override {
    return orvane_id::IdError::crypto_backend(-1);
  }
  orvane_core::Status<orvane_id::IdError> verify(std::span<const std::uint8_t, 64>,
                                                 std::span<const std::uint8_t>,
                                                 std::span<const std::uint8_t, 64>) const override {
    return orvane_id::IdError::verify_failed();
  }
};

Result<MessageHash> verify(const Bytes& envelope, const orvane_id::PublicKey& key) {
  auto view = split_envelope(envelope);
  if (!view) return view.error();
  // The signed form is at most the envelope minus the 64-byte signature plus a 32-byte hash, so
  // this scratch is large enough and BufferTooSmall cannot mask another result.
  std::vector<std::uint8_t> scratch(envelope.size() + 64);
  return verify_envelope(*view, key, scratch);
}

}  // namespace

// Both cases expect the same message hash, although one envelope carries a stamp and the other
// does not.
TEST(Pack, MatchesTheIndependentFixtureWithAndWithoutStamp) {
  const auto signer = fixture_signer();
  const Bytes content = unhex(fixture::kContent);
  struct Case {
    std::string name;
    std::optional<Stamp> stamp;
    const char* envelope;
  };
  const std::vector<Case> cases = {
      {"no stamp", std::nullopt, fixture::kEnvelope},
      {"stamp", arr<32>(fixture::kStampCost8), fixture::kStampedEnvelope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(600);
    auto packed = pack_envelope(kDest, kSource, content, fixture::kTimestamp, c.stamp, signer, out);
    ASSERT_TRUE(packed.ok());
    // The buffer is larger than the envelope, so the unused tail is cut before the comparison.
    out.resize(packed->len);
    EXPECT_EQ(hexof(out), hexof(unhex(c.envelope)));
    EXPECT_EQ(hexof(packed->hash), fixture::kMessageHash);
  }
}

// The first 32 hex digits of the hash stand for its first 16 bytes.
TEST(Pack, MessageIdIsTheHashHeadShownAsHex) {
  const auto id = MsgId::of(arr<32>(fixture::kMessageHash));
  EXPECT_EQ(fmt::format("{}", id), std::string(fixture::kMessageHash).substr(0, 32));
}

// Packs into a buffer of exactly the needed size and then into one that is a byte shorter. This
// also shows that the hash, which is parked behind the payload during signing, needs no room
// beyond the finished envelope.
TEST(Pack, RoomIsCheckedToTheByte) {
  const auto signer = fixture_signer();
  const Bytes content(40, 'x');
  const Stamp stamp{};
  for (bool stamped : {false, true}) {
    SCOPED_TRACE(stamped ? "stamp" : "no stamp");
    const std::optional<Stamp> s = stamped ? std::optional<Stamp>(stamp) : std::nullopt;
    // 96 fixed bytes, header, time, empty title, bin8 content, fields, stamp.
    const std::size_t exact = kPayloadOffset + 1 + 9 + 2 + 2 + content.size() + 1 + (stamped ? 34 : 0);
    Bytes out(exact);
    auto packed = pack_envelope(kDest, kSource, content, 1.0, s, signer, out);
    ASSERT_TRUE(packed.ok());
    EXPECT_EQ(packed->len, exact);
    out.resize(exact - 1);
    auto short_by_one = pack_envelope(kDest, kSource, content, 1.0, s, signer, out);
    ASSERT_FALSE(short_by_one.ok());
    EXPECT_EQ(short_by_one.error(), VeskError::BufferTooSmall);
  }
  // Ten bytes are fewer than the 98 set aside for signature and stamp, so this is refused before
  // anything is encoded.
  Bytes tiny(10);
  EXPECT_EQ(pack_envelope(kDest, kSource, content, 1.0, stamp, signer, tiny).error(),
            VeskError::BufferTooSmall);
}

TEST(Pack, SignerFailureIsCryptoBackend) {
  // The envelope would take 113 bytes, so lack of room cannot be the cause of the failure.
  Bytes out(200);
  const Bytes content = text_bytes("hi");
  auto packed = pack_envelope(kDest, kSource, content, 1.0, std::nullopt, FailingSigner(), out);
  ASSERT_FALSE(packed.ok());
  EXPECT_EQ(packed.error(), VeskError::CryptoBackend);
}

// Walks the content length across the bin8, bin16 and bin32 limits. Each head is the expected
// marker and length: 255 gives c4 ff, 256 gives c5 01 00 and 65536 gives c6 00 01 00 00.
TEST(EncodeHashed, ContentFormAtItsBoundariesAndExactRoom) {
  struct Case {
    std::size_t n;
    std::string head;
  };
  for (const Case& c : {Case{0, "c400"}, Case{255, "c4ff"}, Case{256, "c50100"}, Case{65535, "c5ffff"},
                        Case{65536, "c600010000"}}) {
    SCOPED_TRACE(c.n);
    const Bytes content(c.n, 0x5a);
    // Two hashes, array header, time, empty title, content header, content and one byte of fields.
    // For 255 bytes of content that is 302.
    const std::size_t exact = 32 + 1 + 9 + 2 + c.head.size() / 2 + c.n + 1;
    Bytes out(exact);
    auto h = encode_hashed(kDest, kSource, outgoing_parts(content, 2.0), out);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->payload_len, exact - 32);
    // Twelve bytes: 94 for four elements, cb with the double 2.0, and c4 00 for the empty title.
    // The content header therefore starts at 44.
    EXPECT_EQ(hexof(std::span(out).subspan(32, 12)), "94cb4000000000000000c400");
    EXPECT_EQ(hexof(std::span(out).subspan(44, c.head.size() / 2)), c.head);
    EXPECT_EQ(out.back(), 0x80);
    // Hashing the written payload again proves that the returned hash belongs to the bytes in the
    // buffer.
    EXPECT_EQ(h->hash, compute_message_hash(kDest, kSource, std::span(out).subspan(32)));

    // One byte less leaves no room for the fields, the last thing written.
    out.pop_back();
    auto tight = encode_hashed(kDest, kSource, outgoing_parts(content, 2.0), out);
    ASSERT_FALSE(tight.ok());
    EXPECT_EQ(tight.error(), VeskError::BufferTooSmall);
  }
}

// Encodes with encode_hashed, adds a stamp by hand where asked, and expects parse_payload to
// return the same parts.
TEST(RoundTrip, PayloadsWithAndWithoutTitleFieldsAndStamp) {
  struct Case {
    std::string name;
    Bytes title;
    std::size_t content_len;
    Bytes fields;
    bool stamp;
  };
  // The last case uses a bin16 title, bin32 content and nil as fields, since fields may be a
  // single value of another type than map.
  const std::vector<Case> cases = {
      {"bare", {}, 0, {0x80}, false},
      {"title and fields", text_bytes("subject"), 300, unhex("82a16101a162920203"), false},
      {"stamp", {}, 20, {0x80}, true},
      {"everything", Bytes(256, 't'), 70000, unhex("c0"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes content(c.content_len);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13);
    // The spare 64 bytes cover the array header, the time and the two length headers, at most 18
    // bytes together.
    Bytes out(32 + c.title.size() + content.size() + c.fields.size() + 64);
    auto h = encode_hashed(kDest, kSource, PayloadParts{c.title, content, c.fields, 1767225600.75}, out);
    ASSERT_TRUE(h.ok());
    // The spare bytes have to go before the stamp is appended, or it would not follow directly on
    // the fields.
    out.resize(32 + h->payload_len);
    Stamp stamp;
    for (std::size_t i = 0; i < stamp.size(); ++i) stamp[i] = static_cast<std::uint8_t>(0xf0 ^ i);
    if (c.stamp) {
      // encode_hashed writes only the four-element form, so the header byte is raised to five and
      // a bin8 element of 32 bytes is put behind it.
      out[32] = 0x95;
      out.push_back(0xc4);
      out.push_back(0x20);
      out.insert(out.end(), stamp.begin(), stamp.end());
    }
    const auto payload = std::span<const std::uint8_t>(out).subspan(32);
    auto p = parse_payload(payload);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->timestamp, 1767225600.75);
    EXPECT_EQ(Bytes(p->title.begin(), p->title.end()), c.title);
    EXPECT_EQ(Bytes(p->content.begin(), p->content.end()), content);
    EXPECT_EQ(Bytes(p->fields.begin(), p->fields.end()), c.fields);
    ASSERT_EQ(p->stamp.has_value(), c.stamp);
    if (c.stamp) {
      EXPECT_EQ(hexof(*p->stamp), hexof(stamp));
    }
    // The stamp is outside the hash.
    auto parts = signed_parts(payload);
    ASSERT_TRUE(parts.ok());
    // For the stamped cases signed_parts has to put the 0x94 header back, or this hash would
    // differ from the one computed before the stamp was added.
    EXPECT_EQ(compute_message_hash(kDest, kSource, *parts), h->hash);
  }
}

// Compares each parsed element with fixture values; fields are compared as raw msgpack bytes.
TEST(Parse, ReadsAForeignMessageWithStrFormsAndArray16) {
  const Bytes env = unhex(fixture::kForeignEnvelope);
  auto p = parse_payload(payload_of(env));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->timestamp, 1767225601.5);
  EXPECT_EQ(hexof(p->title), fixture::kForeignTitle);
  EXPECT_EQ(hexof(p->content), hexof(unhex(fixture::kForeignContent)));
  EXPECT_EQ(hexof(p->fields), fixture::kForeignFields);
  ASSERT_TRUE(p->stamp.has_value());
  EXPECT_EQ(hexof(*p->stamp), fixture::kForeignStamp);
}

// Changes a small valid payload in one way per case and expects Truncated each time, also where
// the bytes are complete but of the wrong type or number.
TEST(Parse, MalformedPayloadsAreTruncated) {
  // A valid one for reference: [1.0, "", "", {}].
  const std::string ok = "94cb3ff0000000000000a0a080";
  // Checked first, so that a refusal further down is due to the change and not to the reference.
  ASSERT_TRUE(parse_payload(unhex(ok)).ok());
  // Fields are skipped as a value of their own: 31 enclosing arrays are
  // within the reader's limit, 32 are not.
  const auto nested = [](int levels) {
    // Each 91 opens an array of one element, so two levels give 91 91 01, which is [[1]].
    std::string hex;
    for (int i = 0; i < levels; ++i) hex += "91";
    return hex + "01";
  };
  const std::string deep = nested(32);
  const Bytes deepest_payload = unhex("94cb3ff0000000000000a0a0" + nested(31));
  auto deepest = parse_payload(deepest_payload);
  ASSERT_TRUE(deepest.ok());
  // The deepest accepted value has to come back unchanged, as fields are cut out and not rebuilt.
  EXPECT_EQ(hexof(deepest->fields), nested(31));
  struct Case {
    std::string name;
    std::string hex;
  };
  // The time must be a float64, so an integer or a float32 of the same value is refused. The
  // length claims that run far past the input must fail by themselves, without reading beyond the
  // end. Runs of 62 and 66 hex digits make stamps of 31 and 33 bytes, one to each side of the
  // valid size.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"no array", "84cb3ff0000000000000a0a080"},
      {"three elements", "93cb3ff0000000000000a0a0"},
      {"six elements", "96cb3ff0000000000000a0a080a0a0"},
      {"header only", "94"},
      {"array16 cut", "dc00"},
      {"array32 cut", "dd000000"},
      {"array32 huge count", "ddffffffffcb3ff0000000000000a0a080"},
      {"time as integer", "9401a0a080"},
      {"time as float32", "94ca3f800000a0a080"},
      {"time cut", "94cb3ff00000"},
      {"title as integer", "94cb3ff00000000000000aa080"},
      {"content as nil", "94cb3ff0000000000000a0c080"},
      {"content past the end", "94cb3ff0000000000000a0c40561"},
      {"bin32 claims 4 GiB", "94cb3ff0000000000000a0c6ffffffff80"},
      {"fields missing", "94cb3ff0000000000000a0a0"},
      {"fields unsupported marker", "94cb3ff0000000000000a0a0c1"},
      {"fields nested too deep", "94cb3ff0000000000000a0a0" + deep},
      {"stamp missing", "95cb3ff0000000000000a0a080"},
      {"stamp of 31 bytes", "95cb3ff0000000000000a0a080c41f" + std::string(62, 'a')},
      {"stamp of 33 bytes", "95cb3ff0000000000000a0a080c421" + std::string(66, 'a')},
      {"stamp as integer", "95cb3ff0000000000000a0a08001"},
      {"one byte after the array", ok + "00"},
  };
  for (const auto& c : cases) {
    auto p = parse_payload(unhex(c.hex));
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error(), VeskError::Truncated) << c.name;
  }
}

// Tries each length from zero to one byte short. The header still promises all elements, so a cut
// cannot pass for a shorter message.
TEST(Parse, EveryCutOfAValidPayloadIsRefused) {
  const Bytes env = unhex(fixture::kForeignEnvelope);
  const auto payload = payload_of(env);
  for (std::size_t n = 0; n < payload.size(); ++n) {
    auto p = parse_payload(payload.first(n));
    ASSERT_FALSE(p.ok()) << n;
    EXPECT_EQ(p.error(), VeskError::Truncated) << n;
  }
}

// The expected prefix is empty when the payload is used as it stands, and 94 when the first four
// elements get a new header.
TEST(SignedParts, DropTheStampAndAnyFurtherElements) {
  // The elements are 1.0, the str a, the bin b and an empty map.
  const std::string four = "cb3ff0000000000000a161c4016280";
  const std::string stamp = "c420" + std::string(64, '7');
  struct Case {
    std::string name;
    std::string payload;
    std::string prefix;
    std::string body;
  };
  // In the array16 case the three header bytes dc 00 05 shrink to the single byte 94, so the hash
  // does not depend on how the sender wrote the header.
  const std::vector<Case> cases = {
      {"four", "94" + four, "", "94" + four},
      {"five", "95" + four + stamp, "94", four},
      {"six", "96" + four + stamp + "c0", "94", four},
      {"five under array16", "dc0005" + four + stamp, "94", four},
      // Fewer than five are taken as they stand, checked or not.
      {"two", "92c0c0", "", "92c0c0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = unhex(c.payload);
    auto parts = signed_parts(payload);
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(hexof(parts->prefix), c.prefix);
    EXPECT_EQ(hexof(parts->body), c.body);
  }
  // Six elements have signed parts, yet parse_payload refuses them: the two functions differ in
  // how many elements they accept.
  EXPECT_FALSE(parse_payload(unhex("96" + four + stamp + "c0")).ok());
  // In turn: no input, a map, a cut array16 header, a cut time, and a one-byte str whose byte is
  // absent.
  for (const std::string bad : {"", "80", "dc00", "95cb3ff0", "95cb3ff0000000000000a1"}) {
    // The parts would point into a temporary that is gone after this statement, so only the error
    // is read below.
    auto parts = signed_parts(unhex(bad));
    ASSERT_FALSE(parts.ok()) << bad;
    EXPECT_EQ(parts.error(), VeskError::Truncated) << bad;
  }
}

// The plain and the stamped envelope have to give one and the same hash.
TEST(Verify, FixtureEnvelopesVerifyAndGiveTheirHash) {
  const auto key = fixture_public_key();
  struct Case {
    std::string name;
    const char* envelope;
    const char* hash;
  };
  const std::vector<Case> cases = {
      {"plain", fixture::kEnvelope, fixture::kMessageHash},
      {"stamped", fixture::kStampedEnvelope, fixture::kMessageHash},
      {"foreign", fixture::kForeignEnvelope, fixture::kForeignMessageHash},
  };
  for (const auto& c : cases) {
    auto h = verify(unhex(c.envelope), key);
    ASSERT_TRUE(h.ok()) << c.name;
    EXPECT_EQ(hexof(*h), c.hash) << c.name;
  }
}

// Flips a single bit per case. The positions are picked so that the payload can still be walked,
// which makes the result SignatureInvalid and not Truncated.
TEST(Verify, AnyChangeToTheSignedBytesOrTheKeyIsRefused) {
  const Bytes good = unhex(fixture::kStampedEnvelope);
  const auto key = fixture_public_key();
  // The stamp's bytes end the envelope, behind their two header bytes.
  const std::size_t stamp_at = good.size() - 32;
  struct Case {
    std::string name;
    std::size_t at;
  };
  // The offsets follow the layout: destination 0 to 15, source 16 to 31, signature 32 to 95. In
  // the payload, byte 4 lies inside the double, which occupies bytes 2 to 9. Five bytes before the
  // stamp is the last content byte but one, with the final content byte, the fields byte and the
  // stamp header in between.
  const std::vector<Case> cases = {
      {"destination", 3},
      {"source", 20},
      {"signature R", 40},
      {"signature S", 90},
      // 0x95 to 0x94: the stamp would become part of a four-element payload.
      {"header", kPayloadOffset},
      {"time", kPayloadOffset + 4},
      {"content", stamp_at - 5},
  };
  for (const auto& c : cases) {
    Bytes env = good;
    env[c.at] ^= 0x01;
    auto h = verify(env, key);
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error(), VeskError::SignatureInvalid) << c.name;
  }
  // The stamp is not signed: another stamp leaves the signature good.
  Bytes restamped = good;
  restamped[stamp_at + 7] ^= 0xff;
  EXPECT_TRUE(verify(restamped, key).ok());

  auto other = key;
  // Index 40 falls in the second half of the key, the half that verify_envelope passes to the
  // signature check.
  other[40] ^= 0x01;
  EXPECT_FALSE(verify(good, other).ok());
  // The X25519 half is not the signing key.
  auto x_changed = key;
  x_changed[3] ^= 0x01;
  EXPECT_TRUE(verify(good, x_changed).ok());
}

TEST(Verify, ShortEnvelopeUnreadablePayloadAndSmallScratch) {
  const auto key = fixture_public_key();
  const Bytes env = unhex(fixture::kEnvelope);
  // One byte short of the 96 that come before the payload.
  EXPECT_EQ(split_envelope(std::span(env).first(95)).error(), VeskError::Truncated);

  Bytes bad = env;
  bad[kPayloadOffset] = 0x80;  // a map, not an array
  EXPECT_EQ(verify(bad, key).error(), VeskError::Truncated);

  auto view = split_envelope(env);
  ASSERT_TRUE(view.ok());
  auto parts = signed_parts(view->payload);
  ASSERT_TRUE(parts.ok());
  // signed_len gives the exact scratch size: it is enough here, and a byte less is refused below.
  Bytes scratch(signed_len(*parts));
  EXPECT_TRUE(verify_envelope(*view, key, scratch).ok());
  scratch.pop_back();
  EXPECT_EQ(verify_envelope(*view, key, scratch).error(), VeskError::BufferTooSmall);
}

// The cost may be written in any unsigned width, so 8 counts the same as one byte or as a uint64.
// A 0 is a value of its own and differs from nullopt.
TEST(StampCost, ReadFromAnnouncedAppData) {
  struct Case {
    std::string name;
    std::string hex;
    std::optional<std::uint8_t> cost;
  };
  // c4 04 6e 61 6d 65 is the bin string name. In the case for -1 the byte ff is a negative fixint,
  // whereas cc ff is the unsigned 255.
  const std::vector<Case> cases = {
      {"[name, 8]", "92c4046e616d6508", 8},
      {"[name, 0]", "92c4046e616d6500", 0},
      {"[name, 255] as uint8", "92c4046e616d65ccff", 255},
      {"[name, 8] as uint64", "92c4046e616d65cf0000000000000008", 8},
      {"array16 [nil, 20]", "dc0002c014", 20},
      {"[name, 8, more]", "93c4046e616d6508c0", 8},
      {"[name, nil] as this node announces", "92c4046e616d65c0", std::nullopt},
      {"[name]", "91c4046e616d65", std::nullopt},
      {"[name, -1]", "92c4046e616d65ff", std::nullopt},
      {"[name, 300] as uint16", "92c4046e616d65cd012c", std::nullopt},
      {"[name, 8.0]", "92c4046e616d65cb4020000000000000", std::nullopt},
      {"a map", "81a16e08", std::nullopt},
      {"first element unreadable", "92c108", std::nullopt},
      {"cost cut", "92c0cd01", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stamp_cost_from_app_data(unhex(c.hex)), c.cost) << c.name;
}

TEST(TimestampSeconds, RefusesNanNegativeAndOutOfRange) {
  struct Case {
    std::string name;
    double t;
    std::optional<std::uint64_t> s;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Negative zero passes because -0.0 < 0 is false. Just below 2^64 doubles lie 2048 apart, so the
  // largest accepted value is 2^64 - 2048.
  const std::vector<Case> cases = {
      {"zero", 0.0, 0},
      {"negative zero", -0.0, 0},
      {"fraction dropped", 1767225600.9, 1767225600},
      {"largest below 2^64", std::nextafter(18446744073709551616.0, 0.0), 18446744073709549568u},
      {"2^64", 18446744073709551616.0, std::nullopt},
      {"infinity", inf, std::nullopt},
      {"minus infinity", -inf, std::nullopt},
      {"negative", -1.0, std::nullopt},
      {"just below zero", -1e-300, std::nullopt},
      {"NaN", std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_seconds(c.t), c.s) << c.name;
}

// Casts each index to a VeskError, so the test pins the order of the enumerators as well as their
// names. A value inserted in the middle shifts the rest and fails here.
TEST(VeskError, NamesInOrder) {
  const std::vector<std::string> names = {"Truncated",    "BufferTooSmall",  "SignatureInvalid",
                                          "StampInvalid", "StampCostNotMet", "CryptoBackend"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(fmt::format("{}", static_cast<VeskError>(i)), names[i]);
  }
}
