/*
 * Checks the bytes in which stations of one ether tell each other of frames and cuts. encode_frame
 * and encode_cut turn an Air into a datagram, and decode_datagram reads it back for a given ether
 * name. Decoding answers at two levels: no value at all when the header is not one of this
 * ether's, and a value with body_ok false when the header fits but the rest can't be used. Callers
 * therefore test the value first and body_ok next, before they touch the air inside. Both tests
 * start from the same sample air.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "datagram.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The values are picked to show a lost sign or a field cut short: sender and power are negative,
// and the start needs more than 32 bits.
calvor::Air sample_air() {
  calvor::Air air;
  air.sender = -3;
  air.seq = 0xA1B2C3D4;
  air.start_us = 1'234'567'890'123;
  // Counted from the start of the frame and not on the clock: 4,000 is far below start_us, and the
  // decoder still accepts it.
  air.cut_us = 4'000;
  air.freq_hz = 869'475'000;
  air.bw_code = 0x05;
  air.sf = 9;
  air.cr = 7;
  air.ldro = true;
  air.crc_on = false;
  air.invert_iq = true;
  air.preamble = 16;
  air.sync_word = 0x3444;
  air.power_dbm = -9;
  air.len = 3;
  air.payload[0] = 0xC0;
  // A zero in the middle shows that the payload is carried by length and not ended at the first
  // zero.
  air.payload[1] = 0x00;
  air.payload[2] = 0xFF;
  return air;
}

// Copies the n bytes in use, so the result outlives the temporary datagram it is made from.
Bytes bytes_of(const calvor::DatagramOut& d) { return Bytes(d.buf, d.buf + d.n); }

TEST(Datagram, AFrameAndACutReadBackAsWritten) {
  const calvor::Air air = sample_air();
  const auto frame = calvor::decode_datagram(bytes_of(calvor::encode_frame("e1", air)), "e1");
  // Stops the test here, as the lines below read through frame.
  ASSERT_TRUE(frame && frame->body_ok);
  EXPECT_EQ(frame->type, static_cast<std::uint8_t>(calvor::DatagramType::Frame));
  const calvor::Air& got = frame->air;
  EXPECT_EQ(got.sender, air.sender);
  EXPECT_EQ(got.seq, air.seq);
  EXPECT_EQ(got.start_us, air.start_us);
  EXPECT_EQ(got.cut_us, air.cut_us);
  EXPECT_EQ(got.freq_hz, air.freq_hz);
  EXPECT_EQ(got.bw_code, air.bw_code);
  EXPECT_EQ(got.sf, air.sf);
  EXPECT_EQ(got.cr, air.cr);
  EXPECT_EQ(got.ldro, air.ldro);
  EXPECT_EQ(got.implicit_header, air.implicit_header);
  EXPECT_EQ(got.crc_on, air.crc_on);
  EXPECT_EQ(got.invert_iq, air.invert_iq);
  EXPECT_EQ(got.preamble, air.preamble);
  EXPECT_EQ(got.sync_word, air.sync_word);
  EXPECT_EQ(got.power_dbm, air.power_dbm);
  ASSERT_EQ(got.len, air.len);
  EXPECT_EQ(Bytes(got.payload.begin(), got.payload.begin() + 3), Bytes({0xC0, 0x00, 0xFF}));

  // A cut carries the same air plus the time it had been on the air when it ended.
  const auto cut = calvor::decode_datagram(bytes_of(calvor::encode_cut("e1", air, 777)), "e1");
  ASSERT_TRUE(cut && cut->body_ok);
  EXPECT_EQ(cut->type, static_cast<std::uint8_t>(calvor::DatagramType::Cut));
  EXPECT_EQ(cut->air.sender, air.sender);
  EXPECT_EQ(cut->on_air_us, 777);
}

// Each case spoils one thing in a good datagram and states which of the two levels must catch it.
TEST(Datagram, DamagedOnesAreRefused) {
  const Bytes good = bytes_of(calvor::encode_frame("e1", sample_air()));
  // Offsets: magic 0-3, type 4, name length 5, name 6-7, sender 8, seq 12,
  // start 16, cut 24, frequency 32, bandwidth 36, sf 37, cr 38, flags 39,
  // preamble 40, sync 42, power 44, length 45, payload 46.
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    bool header_ok;  // still read as one of this ether's
  };
  // Numbers are stored high byte first, so byte 16 holds the sign of the start and 0x80 there
  // makes it negative. Byte 26 is the third of the eight cut bytes: 0x10 there adds 2^44 us, about
  // 203 days.
  const Case cases[] = {
      {"bad magic", [](Bytes& b) { b[3] = '2'; }, false},
      {"header cut short", [](Bytes& b) { b.resize(20); }, false},
      {"another ether", [](Bytes& b) { b[7] = '2'; }, false},
      {"a longer ether name", [](Bytes& b) { b[5] = 3; }, false},
      {"unknown type", [](Bytes& b) { b[4] = 9; }, true},
      {"payload longer than said", [](Bytes& b) { b.push_back(0); }, true},
      {"payload shorter than said", [](Bytes& b) { b.pop_back(); }, true},
      {"spreading factor 4", [](Bytes& b) { b[37] = 4; }, true},
      {"spreading factor 13", [](Bytes& b) { b[37] = 13; }, true},
      {"coding rate 9", [](Bytes& b) { b[38] = 9; }, true},
      {"no preamble", [](Bytes& b) { b[40] = b[41] = 0; }, true},
      {"no such bandwidth", [](Bytes& b) { b[36] = 0x07; }, true},
      {"cut before it began", [](Bytes& b) { std::fill(b.begin() + 24, b.begin() + 32, 0xFE); }, true},
      // A start or a time on air the chip's sums would overflow with.
      {"a start past any clock",
       [](Bytes& b) {
         b[16] = 0x7F;
         std::fill(b.begin() + 17, b.begin() + 24, 0xFF);
       },
       true},
      {"a start before the clock began", [](Bytes& b) { b[16] = 0x80; }, true},
      {"on the air for more than an hour", [](Bytes& b) { b[26] = 0x10; }, true},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so damage doesn't add up.
    Bytes b = good;
    c.damage(b);
    const auto d = calvor::decode_datagram(b, "e1");
    EXPECT_EQ(d.has_value(), c.header_ok) << c.name;
    if (d) {
      EXPECT_FALSE(d->body_ok) << c.name;
    }
  }

  Bytes cut = bytes_of(calvor::encode_cut("e1", sample_air(), -1));
  const auto d = calvor::decode_datagram(cut, "e1");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->body_ok) << "a negative time on air";
  cut.pop_back();
  EXPECT_FALSE(calvor::decode_datagram(cut, "e1")->body_ok) << "a cut short";
  // The largest time there is isn't negative, so it takes the upper limit to refuse it.
  const auto late =
      calvor::decode_datagram(bytes_of(calvor::encode_cut("e1", sample_air(), INT64_MAX)), "e1");
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->body_ok) << "a cut an age after the start";
}

}  // namespace
