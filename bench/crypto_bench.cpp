// Curve operations and the token cipher, per second, in the Release build.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "orvane_id/softcrypto.hpp"
#include "orvane_link/token.hpp"

namespace {

// Fills 32 consecutive values from start, wrapping past 255, so keys and messages are the same on
// every run: bytes32(40) holds 40 to 71.
std::array<std::uint8_t, 32> bytes32(std::uint8_t start) {
  std::array<std::uint8_t, 32> a;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}

void Ed25519Sign(benchmark::State& state) {
  const auto signer = orvane_id::softcrypto::SoftwareSigner::from_seed(bytes32(1));
  const auto msg = bytes32(9);
  for (auto _ : state) benchmark::DoNotOptimize(signer.sign(msg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Ed25519Sign);

void Ed25519Verify(benchmark::State& state) {
  const auto signer = orvane_id::softcrypto::SoftwareSigner::from_seed(bytes32(1));
  const auto msg = bytes32(9);
  const auto sig = *signer.sign(msg);
  orvane_id::PublicKey pk{};
  // The signing key goes in from byte 32; the bytes before it keep the zeros of the initializer.
  std::copy(signer.public_key().begin(), signer.public_key().end(), pk.begin() + 32);
  for (auto _ : state) benchmark::DoNotOptimize(signer.verify(pk, msg, sig).ok());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Ed25519Verify);

void X25519Shared(benchmark::State& state) {
  const orvane_id::softcrypto::EphemeralX25519 a(bytes32(1));
  // The peer's public key is derived once, before the loop, so only the shared secret computation
  // is timed.
  const auto peer = orvane_id::softcrypto::EphemeralX25519(bytes32(40)).public_key();
  for (auto _ : state) benchmark::DoNotOptimize(a.compute_shared(peer).ok());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(X25519Shared);

// One item is a full round trip, an encryption and the decryption of its result, so the item rate
// counts pairs.
void Token500EncryptDecrypt(benchmark::State& state) {
  const auto hmac_key = bytes32(0);
  const auto enc_key = bytes32(32);
  std::array<std::uint8_t, 16> iv{};
  std::array<std::uint8_t, 500> plain{};
  std::array<std::uint8_t, orvane_link::token_len(500)> tok{};
  std::array<std::uint8_t, 512> back{};
  for (auto _ : state) {
    auto n = orvane_link::token_encrypt(hmac_key, enc_key, iv, plain, tok);
    // Only the n bytes that encryption reported are passed on, as the token's length is taken from
    // the span.
    auto m = orvane_link::token_decrypt(hmac_key, enc_key, std::span(tok).first(*n), back);
    benchmark::DoNotOptimize(m.ok());
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the 500 plaintext bytes once per round trip, though they are both encrypted and
  // decrypted.
  state.SetBytesProcessed(state.iterations() * 500);
}
BENCHMARK(Token500EncryptDecrypt);

}  // namespace
