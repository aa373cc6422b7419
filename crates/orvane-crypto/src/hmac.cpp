/*
 * Builds HMAC-SHA256 from two running hashes, and HKDF on top of it. The constructor feeds each
 * hash one masked key block, update() extends only the inner hash, and finish() passes the inner
 * digest through the outer one. HKDF first condenses its input into a 32-byte key, then expands
 * that key in chained 32-byte blocks. Local buffers that held key material are wiped before
 * returning.
 */
#include "orvane_crypto/hmac.hpp"

#include <algorithm>
#include <array>

#include "orvane_core/wipe.hpp"

namespace orvane_crypto {

namespace {
constexpr std::size_t kHmacBlock = 64;
}

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, kHmacBlock> k{};
  if (key.size() > kHmacBlock) {
    // The digest fills the first 32 bytes of k; the other 32 keep their zeros as padding.
    Sha256().update(key).finish(std::span<std::uint8_t, 32>(k.data(), 32));
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<std::uint8_t, kHmacBlock> pad;
  for (std::size_t i = 0; i < kHmacBlock; ++i) pad[i] = k[i] ^ 0x36;
  inner_.update(pad);
  for (std::size_t i = 0; i < kHmacBlock; ++i) pad[i] = k[i] ^ 0x5c;
  outer_.update(pad);
  orvane_core::secure_wipe(k.data(), k.size());
  orvane_core::secure_wipe(pad.data(), pad.size());
}

HmacSha256& HmacSha256::update(std::span<const std::uint8_t> data) {
  inner_.update(data);
  return *this;
}

// Spends both hashes, so one object gives one MAC.
void HmacSha256::finish(std::span<std::uint8_t, 32> out) {
  std::array<std::uint8_t, 32> ih;
  inner_.finish(ih);
  outer_.update(ih).finish(out);
  orvane_core::secure_wipe(ih.data(), ih.size());
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  Digest d;
  HmacSha256(key).update(msg).finish(d);
  return d;
}

void hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t, 32> prk) {
  // An empty key and 32 zero bytes give the same HMAC, so the RFC's default salt needs no case.
  HmacSha256(salt).update(ikm).finish(prk);
}

bool hkdf_expand(std::span<const std::uint8_t, 32> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) {
  if (out.size() > kHkdfMaxOutput) {
    orvane_core::secure_wipe(out.data(), out.size());
    return false;
  }
  std::array<std::uint8_t, 32> t{};
  // Zero in the first round, which has no previous block to absorb and so hashes only info and the
  // counter.
  std::size_t t_len = 0;
  std::size_t done = 0;
  // The counter is a single byte, hence the limit of 255 blocks. At full length i wraps to 0 after
  // the last block, but done has then reached out.size() and the loop ends.
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    HmacSha256 h(prk);
    h.update(std::span<const std::uint8_t>(t.data(), t_len)).update(info);
    const std::uint8_t counter[1] = {i};
    h.update(counter).finish(t);
    t_len = t.size();
    // The last block may be cut: 42 bytes of output take 32 from the first and 10 from the second.
    const std::size_t n = std::min(t.size(), out.size() - done);
    std::copy_n(t.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  orvane_core::secure_wipe(t.data(), t.size());
  return true;
}

bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, 32> prk;
  hkdf_extract(salt, ikm, prk);
  const bool ok = hkdf_expand(prk, info, out);
  // Wiped whether or not the expansion succeeded.
  orvane_core::secure_wipe(prk.data(), prk.size());
  return ok;
}

}  // namespace orvane_crypto
