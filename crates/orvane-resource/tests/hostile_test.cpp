// Whatever a peer sends, the engine reads it within bounds and keeps its
// counts sound. Seeded, so a failure repeats.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fake_link.hpp"

using namespace orvane_resource;

namespace {

// Random bytes go first to the three parsers alone, then to a live receiver and a live sender
// whose states carry over from one input to the next. The receiver starts from a real sender's
// advertisement, slightly damaged, so some offers pass admission and the loops behind it are
// reached. The parser loop has no expectations and passes by finishing; the other two also check
// counts after each step.
std::vector<std::uint8_t> noise(std::mt19937& g, std::size_t max_len) {
  std::vector<std::uint8_t> v(g() % (max_len + 1));
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}

// A valid advertisement with a few bytes changed.
std::vector<std::uint8_t> mutated(std::mt19937& g, std::vector<std::uint8_t> v) {
  // Makes one to four writes, which may hit the same byte or store its old value, so the result
  // can equal the input. The input must not be empty, because its size is the divisor.
  for (int i = 0, n = 1 + static_cast<int>(g() % 4); i < n; ++i)
    v[g() % v.size()] = static_cast<std::uint8_t>(g());
  // One time in four the tail is cut, to a length from zero to one byte short.
  if (g() % 4 == 0) v.resize(g() % v.size());
  return v;
}

TEST(ResHostile, ReadersTakeAnyBytes) {
  std::mt19937 g(77);
  for (int i = 0; i < 5'000; ++i) {
    const auto in = noise(g, 600);
    (void)parse_advertisement(in);
    (void)parse_hmu(in);
    (void)parse_part_request(in);
  }
}

TEST(ResHostile, AReceiverStaysWithinItsAdvertisement) {
  std::mt19937 g(78);
  std::uint64_t clock = 1'000;
  fake::Io tx(clock), io(clock);
  const auto plain = fake::pattern(30 * 464);
  auto s = ResourceSender::create(plain, fake::plain_stream(plain), fake::config(), {}, tx);
  ASSERT_TRUE(s.ok());
  std::array<std::uint8_t, kControlLen> adv{};
  const auto len = s->encode_adv(adv);
  const std::vector<std::uint8_t> good(adv.begin(), adv.begin() + static_cast<std::ptrdiff_t>(*len));

  int accepted = 0;
  for (int i = 0; i < 300; ++i) {
    const auto bytes = mutated(g, good);
    auto r = SegmentedReceiver::accept(bytes, fake::config(), io, 1 << 20);
    // Refusal is a normal result for a damaged offer; the final count of accepted ones shows that
    // the loop below ran at all.
    if (!r) continue;
    ++accepted;
    auto& rx = r->receiver();
    for (int j = 0; j < 200 && rx.state() == ReceiverState::Transferring; ++j) {
      // Steps of up to 1,999 ms let the watchdog's deadlines pass in some rounds and not in
      // others.
      clock += g() % 2'000;
      switch (g() % 4) {
        case 0: rx.receive_part(noise(g, 600), io); break;
        case 1: rx.receive_hashmap_update(noise(g, 512), io); break;
        case 2: rx.watchdog(clock, io); break;
        default: {
          // A real part of the transfer, when this advertisement names it.
          const auto stream = fake::plain_stream(plain);
          // The stream is four bytes longer than the plaintext, so it has 30 full parts and a
          // short one; staying below 30 keeps each 464-byte slice inside it.
          const std::size_t k = g() % 30;
          rx.receive_part(std::span(stream).subspan(k * 464, 464), io);
        }
      }
      EXPECT_LE(rx.received_parts(), rx.parts());
      EXPECT_LE(rx.window().size(), ReceiveWindow::kFastMax);
    }
    io.sent.clear();
  }
  EXPECT_GT(accepted, 0);
}

TEST(ResHostile, ASenderIgnoresWhatIsNotARequestForIt) {
  std::mt19937 g(79);
  std::uint64_t clock = 1'000;
  fake::Io io(clock);
  const auto plain = fake::pattern(200 * 464);
  auto s = ResourceSender::create(plain, fake::plain_stream(plain), fake::config(), {}, io);
  ASSERT_TRUE(s.ok());
  s->advertise(io);
  for (int i = 0; i < 3'000; ++i) {
    // The hash follows a one-byte marker, or the marker and a four-byte map hash when the marker
    // is 0xFF. The longer form needs 5 + 32 = 37 bytes, hence the size check before the copy.
    auto in = noise(g, 512);
    // Some carry the right hash, so the request's own rules are reached.
    if (in.size() >= 37 && g() % 2)
      std::copy(s->hash().begin(), s->hash().end(), in.begin() + (in[0] == 0xFF ? 5 : 1));
    s->handle_request(in, io);
    s->handle_proof(in);
    EXPECT_LE(s->parts_sent(), s->parts());
    if (s->finished()) break;
  }
}

}  // namespace
