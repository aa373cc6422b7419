/*
 * Tests the link handshake end to end and piece by piece: key schedule, link proofs, signalling,
 * RTT, identify and close payloads. Fixed keys, IVs and expected bytes come from the fixture, so
 * results can be compared byte for byte. The refusal tests mostly change one part of a valid input
 * and name the exact error, which also pins the order of the checks.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "fixture.hpp"
#include "orvane_crypto/curve.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_link/token.hpp"
#include "orvane_testsupport/hexutil.hpp"

using namespace orvane_link;

namespace {

using Bytes = std::vector<std::uint8_t>;

template <class C>
Bytes bytes(const C& a) {
  return Bytes(a.begin(), a.end());
}

// InitiatorKeys takes the X25519 secret in the first 32 bytes and the signing seed in the last 32.
InitiatorKeys initiator_keys() {
  std::array<std::uint8_t, 64> k{};
  std::copy(fixture::kInitiatorX25519Secret.begin(), fixture::kInitiatorX25519Secret.end(), k.begin());
  std::copy(fixture::kInitiatorSeed.begin(), fixture::kInitiatorSeed.end(), k.begin() + 32);
  return InitiatorKeys(k);
}

std::span<const std::uint8_t, 64> responder_key() { return fixture::kResponderPublic; }

}  // namespace

// The whole key schedule, from the request's bytes to the tokens, against
// values computed by an independent implementation.
TEST(KeySchedule, MatchesTheIndependentFixture) {
  const auto id = link_id_from_lr_packet(fixture::kRequest);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, fixture::kLinkId);

  // The initiator's path: one call verifies the proof, runs the exchange and derives the keys.
  const auto accepted =
      accept_link_proof(fixture::kLinkId, responder_key(), initiator_keys(), fixture::kProof);
  ASSERT_TRUE(accepted.ok()) << debug_text(accepted.error());
  EXPECT_EQ(bytes(accepted->keys.span()), bytes(fixture::kKeys));
  EXPECT_EQ(accepted->mtu, std::optional<std::uint32_t>(500));
  EXPECT_EQ(hexof(accepted->enc_key()), hexof(std::span(fixture::kKeys).last<32>()));

  // The responder's side of the same exchange.
  std::array<std::uint8_t, 32> shared{};
  // Offset 19 skips the request's header, so these 32 bytes are the initiator's X25519 public key.
  // Both sides must reach the same shared secret.
  ASSERT_TRUE(orvane_crypto::x25519(fixture::kResponderEphemeral,
                                    std::span(fixture::kRequest).subspan(19).first<32>(), shared));
  EXPECT_EQ(shared, fixture::kShared);
  std::array<std::uint8_t, 64> keys{};
  hkdf_sha256(shared, fixture::kLinkId, keys);
  EXPECT_EQ(keys, fixture::kKeys);

  const auto hmac = std::span(fixture::kKeys).first<32>();
  const auto enc = std::span(fixture::kKeys).last<32>();
  std::array<std::uint8_t, kRttPayloadLen> rtt{};
  encode_rtt_payload(0.25, rtt);
  // Sized for the close token: a 16-byte id makes 80 bytes. The 9-byte RTT payload makes only 64,
  // so the comparisons use the first n bytes.
  std::array<std::uint8_t, 80> tok{};
  auto n = token_encrypt(hmac, enc, fixture::kRttIv, rtt, tok);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Bytes(tok.begin(), tok.begin() + *n), bytes(fixture::kRttToken));

  // The 128-byte identify payload takes 16 * 8 + 64 = 192 bytes.
  std::array<std::uint8_t, 192> id_tok{};
  n = token_encrypt(hmac, enc, fixture::kIdentifyIv, fixture::kIdentifyPlain, id_tok);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Bytes(id_tok.begin(), id_tok.begin() + *n), bytes(fixture::kIdentifyToken));

  n = token_encrypt(hmac, enc, fixture::kCloseIv, fixture::kLinkId, tok);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Bytes(tok.begin(), tok.begin() + *n), bytes(fixture::kCloseToken));
}

TEST(LinkProof, RefusesWhatDoesNotVerify) {
  const auto keys = initiator_keys();
  // Gives the error, or nothing if the proof is accepted, so that each case fits one comparison.
  const auto refused = [&](const LinkId& id, std::span<const std::uint8_t, 64> key, const Bytes& proof) {
    const auto r = accept_link_proof(id, key, keys, proof);
    return r.ok() ? std::optional<LinkError>() : std::optional<LinkError>(r.error());
  };
  const Bytes good = bytes(fixture::kProof);

  Bytes bad_sig = good;
  // Byte 5 lies in the signature.
  bad_sig[5] ^= 0x01;
  EXPECT_EQ(refused(fixture::kLinkId, responder_key(), bad_sig), LinkError::proof_invalid());

  LinkId other_link = fixture::kLinkId;
  // The link id opens the signed message, so a proof made for one link fails on another.
  other_link[15] ^= 0x80;
  EXPECT_EQ(refused(other_link, responder_key(), good), LinkError::proof_invalid());

  // Someone else's identity key.
  std::array<std::uint8_t, 64> other_key = fixture::kIdentifierPublic;
  EXPECT_EQ(refused(fixture::kLinkId, other_key, good), LinkError::proof_invalid());

  // The signalling is signed: another MTU does not verify.
  Bytes other_mtu = good;
  // Byte 98 is the low byte of the MTU: F4 to F5 turns 500 into 501. The mode is untouched, so it
  // is the signature check that fails.
  other_mtu[98] = 0xF5;
  EXPECT_EQ(refused(fixture::kLinkId, responder_key(), other_mtu), LinkError::proof_invalid());

  Bytes mode0 = good;
  // 0x01 has mode bits 0. The signature no longer matches either, but the mode is checked first,
  // hence ModeRefused.
  mode0[96] = 0x01;
  EXPECT_EQ(refused(fixture::kLinkId, responder_key(), mode0), LinkError::mode_refused(LinkMode::Aes128Cbc));
  Bytes mode2 = good;
  // 0x41 has mode bits 2, which is no known mode.
  mode2[96] = 0x41;
  EXPECT_EQ(refused(fixture::kLinkId, responder_key(), mode2), LinkError::unknown_mode(2));
  // 97 bytes is neither the short form of 96 nor the long form of 99.
  EXPECT_EQ(refused(fixture::kLinkId, responder_key(), Bytes(good.begin(), good.begin() + 97)),
            LinkError::truncated());
  // The unchanged proof still passes, so the refusals above come from the changes and not from the
  // setup.
  EXPECT_TRUE(accept_link_proof(fixture::kLinkId, responder_key(), keys, good).ok());
}

TEST(LinkProof, WithoutSignallingCarriesNoMtu) {
  // A 96-byte proof signs the 80-byte message.
  orvane_id::softcrypto::SoftwareSigner s =
      orvane_id::softcrypto::SoftwareSigner::from_seed(fixture::kResponderSeed);
  std::array<std::uint8_t, 83> msg{};
  // Reuses the fixture's X25519 key with empty signalling, so only the signature has to be made
  // anew.
  const std::size_t len =
      proof_signed_message(fixture::kLinkId, std::span(fixture::kProof).subspan(64).first<32>(),
                           std::span(fixture::kResponderPublic).last<32>(), {}, msg);
  ASSERT_EQ(len, 80u);
  const auto sig = s.sign(std::span<const std::uint8_t>(msg.data(), len));
  Bytes proof(sig->begin(), sig->end());
  // Bytes 64..95 of the fixture proof are the responder's X25519 key.
  proof.insert(proof.end(), fixture::kProof.begin() + 64, fixture::kProof.begin() + 96);
  const auto a = accept_link_proof(fixture::kLinkId, responder_key(), initiator_keys(), proof);
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->mtu.has_value());
  // Signalling plays no part in the key derivation, so the keys equal those of the longer proof.
  EXPECT_EQ(bytes(a->keys.span()), bytes(fixture::kKeys));
}

TEST(LinkProof, AnAllZeroSharedSecretIsRefused) {
  // The identity element as the responder's key, signed properly.
  const orvane_id::softcrypto::SoftwareSigner s =
      orvane_id::softcrypto::SoftwareSigner::from_seed(fixture::kResponderSeed);
  const std::array<std::uint8_t, 32> zero_point{};
  std::array<std::uint8_t, 83> msg{};
  const auto sig_bits = encode_signalling(500);
  const std::size_t len = proof_signed_message(
      fixture::kLinkId, zero_point, std::span(fixture::kResponderPublic).last<32>(), sig_bits, msg);
  const auto sig = s.sign(std::span<const std::uint8_t>(msg.data(), len));
  Bytes proof(sig->begin(), sig->end());
  proof.insert(proof.end(), zero_point.begin(), zero_point.end());
  proof.insert(proof.end(), sig_bits.begin(), sig_bits.end());
  // The signature is genuine, so verification passes and the refusal can only come from the
  // exchange.
  const auto a = accept_link_proof(fixture::kLinkId, responder_key(), initiator_keys(), proof);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), LinkError::non_contributory());
}

TEST(RequestSignalling, ModesAndMtus) {
  // 64 bytes are the keys alone; the mode and MTU expected below are the defaults.
  Bytes d(64, 0x11);
  auto p = parse_request_signalling(d);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->mode, LinkMode::Aes256Cbc);
  EXPECT_EQ(p->mtu, 500u);

  // `mode` and `mtu` are compared only when `err` is empty.
  struct Case {
    std::array<std::uint8_t, 3> sig;
    std::optional<LinkMode> mode;
    std::uint32_t mtu;
    std::optional<LinkError> err;
  };
  // 21 FF FF asks for an MTU of 131071 and is capped at 500, while 00 C8 asks for 200 and keeps
  // it. The first bytes 0x40 and 0xE0 carry modes 2 and 7.
  const Case cases[] = {
      {{0x20, 0x01, 0xF4}, LinkMode::Aes256Cbc, 500, {}},
      {{0x21, 0xFF, 0xFF}, LinkMode::Aes256Cbc, 500, {}},
      {{0x20, 0x00, 0xC8}, LinkMode::Aes256Cbc, 200, {}},
      {{0x00, 0x01, 0xF4}, LinkMode::Aes128Cbc, 500, {}},
      {{0x40, 0x01, 0xF4}, {}, 0, LinkError::unknown_mode(2)},
      {{0xE0, 0x00, 0x00}, {}, 0, LinkError::unknown_mode(7)},
  };
  for (const Case& c : cases) {
    Bytes with = d;
    with.insert(with.end(), c.sig.begin(), c.sig.end());
    const auto r = parse_request_signalling(with);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << hexof(c.sig);
      EXPECT_EQ(r.error(), *c.err) << hexof(c.sig);
    } else {
      ASSERT_TRUE(r.ok()) << hexof(c.sig);
      EXPECT_EQ(r->mode, *c.mode) << hexof(c.sig);
      EXPECT_EQ(r->mtu, c.mtu) << hexof(c.sig);
    }
  }
  // One byte over and, below, one byte under the bare key length: only 64 and 67 bytes are
  // accepted.
  EXPECT_EQ(parse_request_signalling(Bytes(65, 0)).error(), LinkError::truncated());
  EXPECT_EQ(parse_request_signalling(Bytes(63, 0)).error(), LinkError::truncated());
  EXPECT_EQ(encode_signalling(500), (std::array<std::uint8_t, 3>{0x20, 0x01, 0xF4}));
}

TEST(RttPayload, FormAndPeerSeconds) {
  std::array<std::uint8_t, kRttPayloadLen> p{};
  encode_rtt_payload(2.0, p);
  // The marker CB, then 2.0 as a big-endian IEEE 754 double.
  EXPECT_EQ(hexof(p), "cb4000000000000000");
  EXPECT_EQ(*parse_rtt_payload(p), 2.0);
  // The length of nine is right, so it is the float32 marker CA that gets refused.
  Bytes f32 = {0xCA, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(parse_rtt_payload(f32).error(), LinkError::truncated());
  Bytes ten(p.begin(), p.end());
  // Here the marker is right and the length is one too many.
  ten.push_back(0);
  EXPECT_EQ(parse_rtt_payload(ten).error(), LinkError::truncated());

  EXPECT_EQ(peer_rtt_ms(2.0), 2000u);
  // Narrowing to float makes this about 0.0500000007, or 50.0000007 ms, which is cut to 50.
  EXPECT_EQ(peer_rtt_ms(0.05), 50u);
  EXPECT_EQ(peer_rtt_ms(-1.0), 0u);
  // NaN fails every comparison, and like a negative time it must end as 0.
  EXPECT_EQ(peer_rtt_ms(std::nan("")), 0u);
  // Infinity passes the sign check and has to be caught by the upper limit before the integer
  // cast.
  EXPECT_EQ(peer_rtt_ms(std::numeric_limits<double>::infinity()), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(peer_rtt_ms(1e300), std::numeric_limits<std::uint64_t>::max());
}

TEST(Identify, VerifiesTheSignerOverTheLinkId) {
  const auto key = verify_link_identify(fixture::kIdentifyPlain, fixture::kLinkId);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, fixture::kIdentifierPublic);

  LinkId other = fixture::kLinkId;
  // The signature covers the link id, so a payload for one link cannot be replayed on another.
  other[0] ^= 1;
  EXPECT_EQ(verify_link_identify(fixture::kIdentifyPlain, other).error(), LinkError::proof_invalid());
  Bytes bad = bytes(fixture::kIdentifyPlain);
  // Byte 127 is the last of the signature.
  bad[127] ^= 1;
  EXPECT_EQ(verify_link_identify(bad, fixture::kLinkId).error(), LinkError::proof_invalid());
  // With 127 bytes the length check answers before the signature is looked at.
  bad.pop_back();
  EXPECT_EQ(verify_link_identify(bad, fixture::kLinkId).error(), LinkError::truncated());
}

TEST(ClosePayload, OnlyTheLinksOwnIdCloses) {
  LinkTable t;
  // Inserted as the responder's side, without initiator secrets. The keys arrive only with the
  // promotion below.
  ASSERT_TRUE(t.insert_pending(fixture::kLinkId, {}, true, std::nullopt, 0).ok());
  ASSERT_TRUE(t.promote_to_handshake(fixture::kLinkId, std::span(fixture::kKeys).first<32>(),
                                     std::span(fixture::kKeys).last<32>(), 0)
                  .ok());
  // Refers to the slot inside `t`, which stays in place because the link is not freed during the
  // test.
  const LinkRecord& link = *t.get(fixture::kLinkId);
  EXPECT_TRUE(verify_linkclose_payload(link, fixture::kCloseToken).ok());

  // A token of other 16 bytes under the right keys.
  std::array<std::uint8_t, 16> other = fixture::kLinkId;
  other[3] ^= 0xFF;
  std::array<std::uint8_t, 80> tok{};
  // HMAC and padding are valid here, so only the comparison with the link's own id can refuse the
  // token.
  ASSERT_TRUE(token_encrypt(link.hmac(), link.enc(), fixture::kCloseIv, other, tok).ok());
  EXPECT_EQ(verify_linkclose_payload(link, tok).error(), LinkError::proof_invalid());
  Bytes tampered = bytes(fixture::kCloseToken);
  // Byte 20 is in the ciphertext, which the HMAC covers, so the token fails before anything is
  // decrypted.
  tampered[20] ^= 1;
  EXPECT_EQ(verify_linkclose_payload(link, tampered).error(), LinkError::mac_mismatch());
}
