#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "orvane_id/softcrypto.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_testsupport/hexutil.hpp"

using namespace orvane_link;

namespace {

std::vector<std::uint8_t> seq(int from, int n) {
  std::vector<std::uint8_t> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(from + i));
  return v;
}

// One-address packet: flags, hops, destination, context, data.
std::vector<std::uint8_t> packet(std::uint8_t flags, std::uint8_t hops, std::uint8_t context,
                                 std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> p = {flags, hops};
  auto dest = seq(0x10, 16);
  p.insert(p.end(), dest.begin(), dest.end());
  p.push_back(context);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// What a relay makes of it: two-address form with its transport id, transport
// type set, hops raised.
std::vector<std::uint8_t> relayed(std::vector<std::uint8_t> p, std::uint8_t hops) {
  p[0] |= 0x40 | 0x10;
  p[1] = hops;
  auto tid = seq(0xe0, 16);
  p.insert(p.begin() + 2, tid.begin(), tid.end());
  return p;
}

}  // namespace

TEST(PacketHash, KnownAnswerAndStableAcrossRelays) {
  const auto body = text_bytes("request body");
  const auto p = packet(0x00, 3, 0x09, body);
  auto h = qvs_packet_hash(p);
  ASSERT_TRUE(h.ok());
  // SHA-256 of 00 | destination | 09 | "request body", from an independent implementation.
  EXPECT_EQ(hexof(*h), "a7f759eee828d642eee6c4127ba25a8f010450dafe95b61ee50ddf37a40dc1a3");

  EXPECT_EQ(*qvs_packet_hash(relayed(p, 4)), *h);
  auto high = p;
  high[0] |= 0x80;
  EXPECT_EQ(*qvs_packet_hash(high), *h);
  // The low flag bits, the destination, the context and the data are covered.
  auto other_type = p;
  other_type[0] |= 0x03;
  EXPECT_NE(*qvs_packet_hash(other_type), *h);
  auto other_ctx = p;
  other_ctx[18] = 0x0a;
  EXPECT_NE(*qvs_packet_hash(other_ctx), *h);
  auto other_data = p;
  other_data.back() ^= 1;
  EXPECT_NE(*qvs_packet_hash(other_data), *h);
}

TEST(PacketHash, ShortPacketsAreTruncated) {
  const std::vector<std::uint8_t> empty;
  EXPECT_EQ(qvs_packet_hash(empty).error(), LinkError::truncated());
  EXPECT_EQ(qvs_packet_hash(std::vector<std::uint8_t>{0x00}).error(), LinkError::truncated());
  EXPECT_EQ(qvs_packet_hash(std::vector<std::uint8_t>(18, 0x00)).error(), LinkError::truncated());
  EXPECT_TRUE(qvs_packet_hash(std::vector<std::uint8_t>(19, 0x00)).ok());
  std::vector<std::uint8_t> two(34, 0x00);
  two[0] = 0x40;
  EXPECT_EQ(qvs_packet_hash(two).error(), LinkError::truncated());
  two.push_back(0);
  EXPECT_TRUE(qvs_packet_hash(two).ok());
}

TEST(LinkId, KnownAnswerAndTheBytesItIgnores) {
  const auto keys = seq(0x30, 64);
  const auto lr = packet(0x82, 5, 0x00, keys);  // high flag set, 5 hops
  const auto id = link_id_from_lr_wire(std::span(lr).first<19>(), std::span(lr).subspan(19));
  // SHA-256 of 02 | destination | 00 | the 64 key bytes, first 16 bytes.
  EXPECT_EQ(hexof(id), "ec86b842a77d785ca24f2ae294ed10bb");

  // The signalling bytes, the hop count and a relay's transport id are not covered.
  auto with_signalling = keys;
  with_signalling.insert(with_signalling.end(), {0x20, 0x01, 0xf4});
  const auto lr67 = packet(0x02, 0, 0x00, with_signalling);
  EXPECT_EQ(link_id_from_lr_wire(std::span(lr67).first<19>(), std::span(lr67).subspan(19)), id);
  EXPECT_EQ(*link_id_from_lr_packet(lr67), id);
  EXPECT_EQ(*link_id_from_lr_packet(relayed(lr67, 9)), id);

  auto other_ctx = lr;
  other_ctx[18] = 0x01;
  EXPECT_NE(*link_id_from_lr_packet(other_ctx), id);
  auto other_key = lr;
  other_key[19 + 63] ^= 1;
  EXPECT_NE(*link_id_from_lr_packet(other_key), id);

  // Data shorter than 64 bytes is hashed as it is.
  const auto short_lr = packet(0x02, 0, 0x00, std::span(keys).first(10));
  EXPECT_NE(*link_id_from_lr_packet(short_lr), id);

  EXPECT_EQ(link_id_from_lr_packet(std::span(lr).first(18)).error(), LinkError::truncated());
  auto two = relayed(lr, 1);
  EXPECT_EQ(link_id_from_lr_packet(std::span(two).first(34)).error(), LinkError::truncated());
}

// A delivery proof in either form, against the prover's key; the long form
// must name the packet it proves.
TEST(PacketProof, EitherFormHoldsOnlyForItsPacketAndItsProver) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  const auto prover = orvane_id::softcrypto::SoftwareSigner::from_seed(seed);
  std::array<std::uint8_t, 64> key{};  // X25519 half unused by the check
  std::copy(prover.public_key().begin(), prover.public_key().end(), key.begin() + 32);
  PacketHash hash{};
  hash[0] = 0x42;
  PacketHash other = hash;
  other[31] = 1;
  const auto sig = prover.sign(hash).value();
  const auto join = [](const PacketHash& h, std::span<const std::uint8_t> s) {
    std::vector<std::uint8_t> v(h.begin(), h.end());
    v.insert(v.end(), s.begin(), s.end());
    return v;
  };
  std::vector<std::uint8_t> bad_sig(sig.begin(), sig.end());
  bad_sig[10] ^= 1;
  const std::vector<std::uint8_t> short_form(sig.begin(), sig.end());
  const std::span<const std::uint8_t, 64> k(key);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> proof;
    std::optional<std::span<const std::uint8_t, 64>> prover;
    ProofCheck want;
  };
  const Case cases[] = {
      {"signature alone", short_form, k, ProofCheck::Holds},
      {"hash then signature", join(hash, sig), k, ProofCheck::Holds},
      {"names another packet", join(other, sig), k, ProofCheck::NoForm},
      {"one byte short", std::vector<std::uint8_t>(sig.begin(), sig.end() - 1), k, ProofCheck::NoForm},
      {"empty", {}, k, ProofCheck::NoForm},
      {"form checked before the key", join(other, sig), std::nullopt, ProofCheck::NoForm},
      {"prover unknown", short_form, std::nullopt, ProofCheck::NoKey},
      {"signature altered", bad_sig, k, ProofCheck::BadSignature},
      {"hash then altered signature", join(hash, bad_sig), k, ProofCheck::BadSignature},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_packet_proof(hash, c.prover, c.proof), c.want) << c.what;
  }
  // Signed over another packet's hash: the signature does not hold for this one.
  const auto sig_other = prover.sign(other).value();
  EXPECT_EQ(check_packet_proof(hash, k, std::vector<std::uint8_t>(sig_other.begin(), sig_other.end())),
            ProofCheck::BadSignature);
}
