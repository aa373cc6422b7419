/*
 * Checks the byte forms of the node's stored settings and of its statistics replies, multi-byte
 * numbers high byte first. Stored settings start with a version byte, and a wrong version or a
 * short record is refused whole. LoRaConfig decodes values outside its ranges and leaves judging
 * them to validate, while the AuthStore, mailbox and Wi-Fi decoders refuse bad counts, rules or
 * lengths themselves. A mailbox record carries two AuthStore lists, so the add, remove and
 * contains rules tested first also hold inside it. The statistics decoders accept some shorter
 * replies and leave the figures they lack absent or at defaults.
 */
#include "orvane_tarvik_proto/records.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "orvane_tarvik_proto/lora_config.hpp"

namespace orvane_tarvik_proto {
namespace {

// One repeated byte lets a test recognise an entry from a single offset. Callers pass non-zero
// values, because h(0) would equal a cleared slot.
Hash16 h(std::uint8_t b) {
  Hash16 x{};
  x.fill(b);
  return x;
}

// ---- LoRaConfig ----

TEST(LoRaConfig, DefaultStoredForm) {
  std::array<std::uint8_t, 16> out{};
  LoRaConfig{}.encode(out);
  // Offsets 1 to 4 hold 869475000 and 5 to 8 hold 125000; then come spreading factor 7, coding
  // rate 5 and power 14.
  const std::array<std::uint8_t, 16> want = {1,    0x33, 0xD3, 0x22, 0xB8, 0x00, 0x01, 0xE8,
                                             0x48, 7,    5,    14,   0,    0,    0,    0};
  EXPECT_EQ(out, want);
  EXPECT_TRUE(LoRaConfig{}.validate());
}

TEST(LoRaConfig, RoundTripWithFlagsAndSignedFields) {
  LoRaConfig c;
  c.frequency = 2'441'750'000;
  c.bandwidth = 812'000;  // not a LoRa width: the stored form keeps whatever it is given
  c.duty_permille = 1000;
  c.spreading_factor = 12;
  c.coding_rate = 8;
  c.tx_power = -9;
  c.option = 6;
  c.antenna_gain = -21;
  c.multi_sf = true;
  c.rx_boost_auto = true;
  std::array<std::uint8_t, 16> out{};
  c.encode(out);
  // Signed fields are stored as two's complement bytes: 256 - 9 is 247, or 0xF7, and 256 - 21 is
  // 235, or 0xEB.
  EXPECT_EQ(out[11], 0xF7);  // -9
  // multi_sf is bit 7, rx_boost_auto bit 5 and option the low bits, giving 0xA6; rx_boost is off,
  // so bit 6 stays clear.
  EXPECT_EQ(out[12], 0x80 | 0x20 | 6);
  // duty_permille comes after the flag byte, at offsets 13 and 14: 1000 is 0x03E8.
  EXPECT_EQ(out[13], 0x03);
  EXPECT_EQ(out[14], 0xE8);
  EXPECT_EQ(out[15], 0xEB);  // -21
  const auto back = LoRaConfig::decode(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  // Each flag bit maps to its own field.
  for (int bit = 5; bit <= 7; ++bit) {
    SCOPED_TRACE(bit);
    // The other bytes keep the values encoded above, so this one alone decides the flags, and
    // option must read 0.
    out[12] = static_cast<std::uint8_t>(1u << bit);
    const auto d = LoRaConfig::decode(out);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->option, 0);
    EXPECT_EQ(d->rx_boost_auto, bit == 5);
    EXPECT_EQ(d->rx_boost, bit == 6);
    EXPECT_EQ(d->multi_sf, bit == 7);
  }
}

TEST(LoRaConfig, DecodeRefusesVersionAndLength) {
  std::array<std::uint8_t, 16> out{};
  LoRaConfig{}.encode(out);
  auto bad = out;
  bad[0] = 2;
  EXPECT_FALSE(LoRaConfig::decode(bad));
  EXPECT_FALSE(LoRaConfig::decode(std::span<const std::uint8_t>(out).first(15)));
  // The stored form is exactly 16 bytes: unlike a statistics reply, it is refused when longer as
  // well as when shorter.
  std::vector<std::uint8_t> longer(out.begin(), out.end());
  longer.push_back(0);
  EXPECT_FALSE(LoRaConfig::decode(longer));
}

TEST(LoRaConfig, Validate) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to plain function pointers, so each row can carry its own
    // edit.
    void (*edit)(LoRaConfig&);
    bool ok;
  };
  // Limits are tried on both sides of the edge. 125001 lies between two accepted bandwidths and
  // still fails, so the bandwidth check is a list of widths and not a range. The top frequencies
  // exceed a signed 32-bit integer, so the field must stay unsigned.
  const Case cases[] = {
      {"low frequency edge", [](LoRaConfig& c) { c.frequency = 137'000'000; }, true},
      {"below it", [](LoRaConfig& c) { c.frequency = 136'999'999; }, false},
      {"high frequency edge", [](LoRaConfig& c) { c.frequency = 2'500'000'000; }, true},
      {"above it", [](LoRaConfig& c) { c.frequency = 2'500'000'001; }, false},
      {"bandwidth 7810", [](LoRaConfig& c) { c.bandwidth = 7'810; }, true},
      {"bandwidth 500000", [](LoRaConfig& c) { c.bandwidth = 500'000; }, true},
      {"bandwidth 125001", [](LoRaConfig& c) { c.bandwidth = 125'001; }, false},
      {"SF 4", [](LoRaConfig& c) { c.spreading_factor = 4; }, false},
      {"SF 5", [](LoRaConfig& c) { c.spreading_factor = 5; }, true},
      {"SF 12", [](LoRaConfig& c) { c.spreading_factor = 12; }, true},
      {"SF 13", [](LoRaConfig& c) { c.spreading_factor = 13; }, false},
      {"CR 4", [](LoRaConfig& c) { c.coding_rate = 4; }, false},
      {"CR 8", [](LoRaConfig& c) { c.coding_rate = 8; }, true},
      {"CR 9", [](LoRaConfig& c) { c.coding_rate = 9; }, false},
      {"power -10", [](LoRaConfig& c) { c.tx_power = -10; }, false},
      {"power -9", [](LoRaConfig& c) { c.tx_power = -9; }, true},
      {"power 22", [](LoRaConfig& c) { c.tx_power = 22; }, true},
      {"power 23", [](LoRaConfig& c) { c.tx_power = 23; }, false},
      {"duty 1000", [](LoRaConfig& c) { c.duty_permille = 1000; }, true},
      {"duty 1001", [](LoRaConfig& c) { c.duty_permille = 1001; }, false},
      {"option 6", [](LoRaConfig& c) { c.option = 6; }, true},
      {"option 7", [](LoRaConfig& c) { c.option = 7; }, false},
      {"flags do not matter", [](LoRaConfig& c) { c.rx_boost_auto = c.rx_boost = c.multi_sf = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new default config, which is itself valid, so a refusal can only
    // come from the edited field.
    LoRaConfig cfg;
    c.edit(cfg);
    EXPECT_EQ(cfg.validate(), c.ok);
  }
}

// ---- AuthStore ----

TEST(AuthStore, AddContainsRemove) {
  AuthStore s;
  EXPECT_EQ(s.add(h(1)), AuthStore::AddResult::Added);
  EXPECT_EQ(s.add(h(2)), AuthStore::AddResult::Added);
  EXPECT_EQ(s.add(h(3)), AuthStore::AddResult::Added);
  // A repeated hash leaves count at 3, so it does not use up a second slot.
  EXPECT_EQ(s.add(h(2)), AuthStore::AddResult::AlreadyPresent);
  EXPECT_EQ(s.count, 3);

  // Removing the first of three leaves the third in the first slot.
  EXPECT_TRUE(s.remove(h(1)));
  EXPECT_EQ(s.count, 2);
  // remove fills the gap with the last counted entry and clears the slot that entry left: 1, 2, 3
  // becomes 3, 2, empty. Order is not kept, so an index into entries does not survive a removal.
  EXPECT_EQ(s.entries[0], h(3));
  EXPECT_EQ(s.entries[1], h(2));
  EXPECT_EQ(s.entries[2], Hash16{});
  EXPECT_FALSE(s.contains(h(1)));
  // Removing a hash that is not there answers false and leaves count alone; lowering it would drop
  // a live entry.
  EXPECT_FALSE(s.remove(h(1)));
  EXPECT_EQ(s.count, 2);

  // Two entries remain, so the six values 10 to 15 fill the store to its eight slots, with 15 in
  // slot 7.
  for (std::uint8_t i = 10; i < 16; ++i) EXPECT_EQ(s.add(h(i)), AuthStore::AddResult::Added);
  EXPECT_EQ(s.count, 8);
  EXPECT_EQ(s.add(h(99)), AuthStore::AddResult::Full);
  EXPECT_FALSE(s.contains(h(99)));
  // Removing the last entry clears its own slot.
  EXPECT_TRUE(s.remove(h(15)));
  EXPECT_EQ(s.entries[7], Hash16{});
  EXPECT_EQ(s.count, 7);
}

TEST(AuthStore, ContainsLooksOnlyAtCountedEntries) {
  AuthStore s;
  s.entries[3] = h(7);  // stale bytes past the count
  s.count = 2;
  // Slot 3 is past a count of 2; a search of the whole array would accept a hash that is no longer
  // listed.
  EXPECT_FALSE(s.contains(h(7)));
}

TEST(AuthStore, StoredFormRoundTrip) {
  AuthStore s;
  s.add(h(0xAA));
  s.add(h(0xBB));
  std::array<std::uint8_t, 130> out{};
  // Starting from 0xFF proves that encode clears the unused slots itself; otherwise old buffer
  // contents would end up in the stored record.
  out.fill(0xFF);
  s.encode(out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 0xAA);
  // Entries start at 2 + 16 * i, so the second begins at 18 and ends at 33. All eight slots are
  // always written, which gives the fixed 2 + 8 * 16 = 130 bytes.
  EXPECT_EQ(out[18], 0xBB);
  for (std::size_t i = 34; i < 130; ++i) ASSERT_EQ(out[i], 0) << i;
  const auto back = AuthStore::decode(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->count, 2);
  EXPECT_EQ(back->entries[0], h(0xAA));
  EXPECT_EQ(back->entries[1], h(0xBB));

  AuthStore empty;
  // The buffer still holds the two-entry record, so the empty store has to overwrite its count.
  empty.encode(out);
  ASSERT_TRUE(AuthStore::decode(out));
  EXPECT_EQ(AuthStore::decode(out)->count, 0);
}

TEST(AuthStore, DecodeRefusals) {
  std::array<std::uint8_t, 130> rec{};
  rec[0] = 1;
  // Eight is the capacity and the highest count accepted; nine would read past the 130 bytes.
  rec[1] = 8;
  EXPECT_TRUE(AuthStore::decode(rec));
  auto bad = rec;
  bad[0] = 0;
  EXPECT_FALSE(AuthStore::decode(bad));
  bad = rec;
  bad[1] = 9;
  EXPECT_FALSE(AuthStore::decode(bad));
  EXPECT_FALSE(AuthStore::decode(std::span<const std::uint8_t>(rec).first(129)));
  // Eight equal stored entries load as one.
  EXPECT_EQ(AuthStore::decode(rec)->count, 1);
}

// ---- MailboxConfig ----

TEST(MailboxConfig, Defaults) {
  MailboxConfig c;
  EXPECT_EQ(c.rule_a, 0);
  EXPECT_EQ(c.rule_b, 1);
  // Version, two rules and two counts take 5 bytes and each entry 16, so two full lists need 5 +
  // 16 * 16 = 261.
  std::array<std::uint8_t, 261> out{};
  const auto n = c.encode(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  const std::array<std::uint8_t, 5> want = {1, 0, 1, 0, 0};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
}

TEST(MailboxConfig, RoundTripsAtExactSizes) {
  struct Case {
    std::uint8_t a, b;
  };
  // The cases cover both lists empty, each list empty in turn, uneven counts and both lists full,
  // because list A's length decides where list B starts.
  const Case cases[] = {{0, 0}, {1, 0}, {0, 1}, {3, 2}, {8, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.a) << "+" << int(c.b));
    MailboxConfig m;
    m.rule_a = 2;
    m.rule_b = 0;
    for (std::uint8_t i = 0; i < c.a; ++i) m.list_a.add(h(static_cast<std::uint8_t>(i + 1)));
    // List B's values start at 100, apart from list A's, so entries read from the wrong list would
    // fail the contains check below.
    for (std::uint8_t i = 0; i < c.b; ++i) m.list_b.add(h(static_cast<std::uint8_t>(i + 100)));
    std::array<std::uint8_t, 261> out{};
    const auto n = m.encode(out);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u + 16u * (c.a + c.b));
    EXPECT_EQ(*n, m.stored_len());
    EXPECT_EQ(out[3], c.a);
    // List B's count follows list A's entries directly, with no padding: with three entries in
    // list A it sits at 4 + 48 = 52.
    EXPECT_EQ(out[4 + 16 * c.a], c.b);
    const auto back = MailboxConfig::decode(std::span<const std::uint8_t>(out).first(*n));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rule_a, 2);
    EXPECT_EQ(back->rule_b, 0);
    EXPECT_EQ(back->list_a.count, c.a);
    EXPECT_EQ(back->list_b.count, c.b);
    for (std::uint8_t i = 0; i < c.b; ++i) EXPECT_TRUE(back->list_b.contains(h(i + 100)));
    // One byte more or less is refused.
    EXPECT_FALSE(MailboxConfig::decode(std::span<const std::uint8_t>(out).first(*n - 1)));
    EXPECT_FALSE(MailboxConfig::decode(std::span<const std::uint8_t>(out).first(*n + 1)));
  }
}

TEST(MailboxConfig, EncodeRefusesShortBuffer) {
  MailboxConfig m;
  m.list_a.add(h(1));
  // One entry needs 5 + 16 = 21 bytes, so 20 is one short and encode answers none instead of a
  // partial record.
  std::array<std::uint8_t, 20> small{};
  EXPECT_FALSE(m.encode(small));
  std::array<std::uint8_t, 21> exact{};
  EXPECT_TRUE(m.encode(exact));
}

TEST(MailboxConfig, ListToWire) {
  AuthStore list;
  // The wire form is a count byte and only the entries in use, with no version and no padding: 1
  // byte when empty, 1 + 8 * 16 = 129 when full. AuthStore's own stored form stays at 130.
  std::array<std::uint8_t, MailboxConfig::kListWireMax> out{};
  EXPECT_EQ(MailboxConfig::list_to_wire(list, out), 1u);
  EXPECT_EQ(out[0], 0);
  for (std::uint8_t i = 0; i < 8; ++i) list.add(h(static_cast<std::uint8_t>(i + 1)));
  ASSERT_EQ(MailboxConfig::list_to_wire(list, out), 129u);
  EXPECT_EQ(out[0], 8);
  for (std::size_t i = 0; i < 8; ++i) {
    const Hash16 want = h(static_cast<std::uint8_t>(i + 1));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 1 + 16 * static_cast<std::ptrdiff_t>(i)));
  }
  // A count past the capacity writes no more than the store holds.
  list.count = 200;
  // count is a plain field that a caller can set to anything. Without the limit, 200 entries would
  // mean 1 + 200 * 16 = 3201 bytes, read from far past the eight slots.
  EXPECT_EQ(MailboxConfig::list_to_wire(list, out), 129u);
  EXPECT_EQ(out[0], 8);
}

TEST(MailboxConfig, DecodeRefusals) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> count_too_big = {1, 0, 1, 9};
  // 149 bytes are just what nine entries and an empty list B would take, so the length agrees and
  // only the count of 9 can be the reason for refusal.
  count_too_big.resize(5 + 16 * 9, 0);
  // The five-byte rows with a wrong version or rule are otherwise well formed, so each of them
  // tests one check alone.
  const Case cases[] = {
      {"empty", {}},
      {"three bytes", {1, 0, 1}},
      {"four bytes", {1, 0, 1, 0}},
      {"version 2", {2, 0, 1, 0, 0}},
      {"rule A 3", {1, 3, 1, 0, 0}},
      {"rule B 3", {1, 0, 3, 0, 0}},
      {"list A claims an entry it lacks", {1, 0, 1, 1, 0}},
      {"list A count 9", count_too_big},
      {"list B count past the end", {1, 0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(MailboxConfig::decode(c.bytes));
  }
}

// ---- Wi-Fi ----

TEST(WifiConfig, RoundTrip101) {
  WifiConfig w;
  w.enabled = true;
  w.channel = 13;
  w.max_connections = 4;
  w.ssid_len = 32;
  w.ssid.fill('s');
  w.psk_len = 63;
  w.psk.fill('k');
  // Six single bytes, 32 for the name and 63 for the key make 101. Both texts have a fixed width,
  // so the key starts at 38 whatever the name's length.
  std::array<std::uint8_t, 101> out{};
  w.encode(out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[2], 13);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(out[4], 32);
  EXPECT_EQ(out[5], 63);
  EXPECT_EQ(out[6], 's');
  EXPECT_EQ(out[37], 's');
  EXPECT_EQ(out[38], 'k');
  EXPECT_EQ(out[100], 'k');
  const auto back = WifiConfig::decode(out);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->enabled);
  EXPECT_EQ(back->channel, 13);
  EXPECT_EQ(back->max_connections, 4);
  // The whole arrays are compared, not just the bytes in use, so the record must carry the full
  // width of both texts.
  EXPECT_EQ(back->ssid, w.ssid);
  EXPECT_EQ(back->psk, w.psk);
  EXPECT_EQ(back->psk_len, 63);

  out[1] = 7;  // any non-zero byte is on
  EXPECT_TRUE(WifiConfig::decode(out)->enabled);
}

TEST(WifiConfig, DecodeRefusals) {
  std::array<std::uint8_t, 101> ok{};
  ok[0] = 1;
  // A record with only its version set is accepted: channel 0, no name and no key. Each case below
  // changes one byte of it.
  ASSERT_TRUE(WifiConfig::decode(ok));
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
    bool accepted;
  };
  // A key length is 0 for no key or 8 to 63, the limits of a WPA passphrase; the other limits are
  // channel 13 and a 32-byte name.
  const Case cases[] = {
      {"version 0", 0, 0, false},   {"version 2", 0, 2, false}, {"channel 13", 2, 13, true},
      {"channel 14", 2, 14, false}, {"ssid 32", 4, 32, true},   {"ssid 33", 4, 33, false},
      {"key 7", 5, 7, false},       {"key 8", 5, 8, true},      {"key 63", 5, 63, true},
      {"key 64", 5, 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = ok;
    rec[c.at] = c.value;
    EXPECT_EQ(WifiConfig::decode(rec).has_value(), c.accepted);
  }
  EXPECT_FALSE(WifiConfig::decode(std::span<const std::uint8_t>(ok).first(100)));
}

TEST(WifiStaConfig, RoundTrip99AndKeyLengths) {
  WifiStaConfig w;
  w.enabled = true;
  w.ssid_len = 5;
  std::copy_n("hello", 5, w.ssid.begin());
  w.psk_len = 8;
  std::copy_n("secret12", 8, w.psk.begin());
  // This record has no channel or connection bytes, so the name starts at 4 and the key at 36: 4 +
  // 32 + 63 = 99.
  std::array<std::uint8_t, 99> out{};
  w.encode(out);
  EXPECT_EQ(out[2], 5);
  EXPECT_EQ(out[3], 8);
  EXPECT_EQ(out[4], 'h');
  EXPECT_EQ(out[36], 's');
  const auto back = WifiStaConfig::decode(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ssid, w.ssid);
  EXPECT_EQ(back->psk, w.psk);

  struct Case {
    std::uint8_t key_len;
    bool accepted;
  };
  for (const Case c : {Case{0, true}, Case{7, false}, Case{8, true}, Case{63, true}, Case{64, false}}) {
    SCOPED_TRACE(int(c.key_len));
    // Each case edits a new copy, so a refused length does not carry over into the next one.
    auto rec = out;
    rec[3] = c.key_len;
    EXPECT_EQ(WifiStaConfig::decode(rec).has_value(), c.accepted);
  }
  auto rec = out;
  rec[2] = 33;
  EXPECT_FALSE(WifiStaConfig::decode(rec));
  rec = out;
  rec[0] = 0;  // the all-zero "no such radio" record
  EXPECT_FALSE(WifiStaConfig::decode(rec));
  EXPECT_FALSE(WifiStaConfig::decode(std::span<const std::uint8_t>(out).first(98)));
}

// ---- RadioStats ----

TEST(RadioStats, FlagsAndInvertedCounterBit) {
  std::array<std::uint8_t, 33> out{};
  RadioStats s;
  s.keeps_counters = true;
  encode_radio_stats(s, out);
  EXPECT_EQ(out[30], 0);
  s.keeps_counters = false;
  encode_radio_stats(s, out);
  // Bit 3 is set when counters are not kept, the opposite sense of the field, so a flag byte of 0
  // means they are kept.
  EXPECT_EQ(out[30], 0x08);
  s.last_rssi = -240;
  encode_radio_stats(s, out);
  // Bit 0 marks last_rssi as present and joins bit 3, which is still set: 0x08 + 0x01.
  EXPECT_EQ(out[30], 0x09);
  s.keeps_counters = true;
  s.last_snr = 1;
  s.noise_floor = 2;
  s.busy_share = 3;
  encode_radio_stats(s, out);
  // last_rssi, last_snr and noise_floor take bits 0 to 2 and busy_share bit 4; with bit 3 clear
  // again the sum is 1 + 2 + 4 + 16 = 0x17.
  EXPECT_EQ(out[30], 0x17);
}

TEST(RadioStats, RoundTrip33) {
  RadioStats s;
  s.rx_frames = 0x01020304;
  s.rx_headers = 5;
  s.rx_drops = 6;
  s.tx_frames = 7;
  s.tx_failures = 8;
  s.busy_looks = 0xFFFFFFFF;
  s.last_rssi = -240;
  s.last_snr = -37;
  s.noise_floor = -250;
  s.busy_share = 1000;
  s.keeps_counters = true;
  std::array<std::uint8_t, 33> out{};
  encode_radio_stats(s, out);
  // There is no version byte here: six four-byte counters fill offsets 0 to 23, three signed
  // 16-bit figures 24 to 29, the flags sit at 30 and busy_share at 31 and 32.
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(out[24], 0xFF);
  EXPECT_EQ(out[25], 0x10);  // -240
  EXPECT_EQ(out[31], 0x03);
  EXPECT_EQ(out[32], 0xE8);
  const auto back = decode_radio_stats(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rx_frames, s.rx_frames);
  EXPECT_EQ(back->busy_looks, s.busy_looks);
  EXPECT_EQ(back->last_rssi, s.last_rssi);
  EXPECT_EQ(back->last_snr, s.last_snr);
  EXPECT_EQ(back->noise_floor, s.noise_floor);
  EXPECT_EQ(back->busy_share, s.busy_share);
  EXPECT_TRUE(back->keeps_counters);

  // Absent figures are written as zero and read back as absent.
  RadioStats none;
  encode_radio_stats(none, out);
  for (std::size_t i : {24u, 25u, 26u, 27u, 28u, 29u, 31u, 32u}) EXPECT_EQ(out[i], 0) << i;
  const auto n = decode_radio_stats(out);
  ASSERT_TRUE(n);
  // Zero can also be a real reading, so presence has to come from the flag bits and not from the
  // value.
  EXPECT_FALSE(n->last_rssi || n->last_snr || n->noise_floor || n->busy_share);
  EXPECT_FALSE(n->keeps_counters);
}

TEST(RadioStats, ShortReplies) {
  RadioStats s;
  s.busy_share = 5;
  s.last_rssi = 1;
  std::array<std::uint8_t, 33> out{};
  encode_radio_stats(s, out);
  const auto r31 = decode_radio_stats(std::span<const std::uint8_t>(out).first(31));
  ASSERT_TRUE(r31);
  EXPECT_EQ(r31->last_rssi, 1);
  // The flag byte still marks busy_share as present, so decode must check the length as well as
  // the flag before it reads offsets 31 and 32.
  EXPECT_FALSE(r31->busy_share);  // its bytes are missing
  // Thirty bytes end just before the flag byte, and without it no figure can be told from an
  // absent one.
  EXPECT_FALSE(decode_radio_stats(std::span<const std::uint8_t>(out).first(30)));
}

// ---- NodeStatsBlob ----

NodeStatsBlob sample_blob() {
  // Mostly distinct values make a field written at the wrong offset show up, and
  // 0x0102030405060708 gives each byte of a wide field its own value.
  NodeStatsBlob b;
  b.uptime_s = 0x01020304;
  b.boot_number = 42;
  b.reset_reason = 7;
  b.status_page_mode = 2;
  b.status_page_public = true;
  b.transport_enabled = 1;
  b.propagation_enabled = 0;
  b.links_open = 3;
  b.link_capacity = 4;
  b.paths_known = 191;
  b.path_capacity = 192;
  b.announces_sent = 10;
  b.announces_duty_skipped = 11;
  b.announces_received = 12;
  b.path_requests = 13;
  b.link_requests = 14;
  b.links_accepted = 15;
  b.requests_served = 16;
  b.announces_relayed = 17;
  b.packets_forwarded = 18;
  b.store_used = 19;
  b.store_capacity = 20;
  b.mailbox_messages = 21;
  b.page_slots = 22;
  b.log_buffered = 16384;
  b.log_dropped = 24;
  b.duty_used_permille = 25;
  b.duty_budget_permille = 100;
  b.duty_window_s = 3600;
  b.rx_bytes = 0x0102030405060708ULL;
  b.tx_bytes = 0xFFFFFFFFFFFFFFFFULL;
  b.tx_deferred = 26;
  b.tx_deferral_expired = 27;
  b.duty_enforced = false;
  b.over_budget_ms = 28;
  b.over_budget_events = 29;
  b.battery_mv = 3700;
  b.battery_state = 2;
  return b;
}

TEST(NodeStatsBlob, LayoutOffsets) {
  std::array<std::uint8_t, 111> out{};
  sample_blob().encode(out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(out[4], 0x04);
  // Small values are checked at the last byte of their field: boot_number takes offsets 5 to 8, so
  // 42 appears at 8.
  EXPECT_EQ(out[8], 42);
  EXPECT_EQ(out[9], 7);
  // The mode takes the low two bits and the public flag bit 2, so mode 2 on a public page gives 2
  // + 4 = 6.
  EXPECT_EQ(out[10], 0x06);
  EXPECT_EQ(out[11], 1);
  EXPECT_EQ(out[13], 3);
  EXPECT_EQ(out[16], 191);
  EXPECT_EQ(out[18], 192);
  EXPECT_EQ(out[22], 10);
  EXPECT_EQ(out[26], 11);
  // Nine four-byte counters, from announces_sent to packets_forwarded, run from 19 to 54; a new
  // one among them would move all that follows.
  EXPECT_EQ(out[54], 18);
  EXPECT_EQ(out[62], 20);
  EXPECT_EQ(out[63], 21);
  EXPECT_EQ(out[64], 22);
  // 16384 is 0x4000, so log_buffered takes two bytes, 65 and 66, and log_dropped the next four,
  // ending at 70.
  EXPECT_EQ(out[65], 0x40);
  EXPECT_EQ(out[70], 24);
  EXPECT_EQ(out[72], 25);
  EXPECT_EQ(out[74], 100);
  EXPECT_EQ(out[75], 0x0E);
  EXPECT_EQ(out[76], 0x10);
  EXPECT_EQ(out[77], 0x01);
  EXPECT_EQ(out[84], 0x08);
  EXPECT_EQ(out[85], 0xFF);
  EXPECT_EQ(out[96], 26);
  EXPECT_EQ(out[100], 27);
  EXPECT_EQ(out[101], 0);
  EXPECT_EQ(out[105], 28);
  EXPECT_EQ(out[107], 29);
  EXPECT_EQ(out[108], 0x0E);
  EXPECT_EQ(out[109], 0x74);
  EXPECT_EQ(out[110], 2);
}

TEST(NodeStatsBlob, RoundTripAndShortReaders) {
  std::array<std::uint8_t, 111> out{};
  const NodeStatsBlob b = sample_blob();
  b.encode(out);
  const auto full = NodeStatsBlob::decode(out);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->uptime_s, b.uptime_s);
  EXPECT_EQ(full->status_page_mode, 2);
  EXPECT_TRUE(full->status_page_public);
  EXPECT_EQ(full->rx_bytes, b.rx_bytes);
  EXPECT_EQ(full->tx_bytes, b.tx_bytes);
  EXPECT_EQ(full->tx_deferral_expired, 27u);
  EXPECT_FALSE(full->duty_enforced);
  EXPECT_EQ(full->over_budget_ms, 28u);
  EXPECT_EQ(full->over_budget_events, 29);
  EXPECT_EQ(full->battery_mv, 3700);
  EXPECT_EQ(full->battery_state, 2);

  struct Case {
    std::size_t len;
    bool ok, duty_part, battery_part;
  };
  // The record grows in steps: 101 bytes for the base, 7 more for the duty part and 3 more for the
  // battery. A reply that ends inside a part, such as 107 or 110, reads as if that part were
  // missing.
  const Case cases[] = {{100, false, false, false}, {101, true, false, false}, {107, true, false, false},
                        {108, true, true, false},   {110, true, true, false},  {111, true, true, true},
                        {120, true, true, true}};
  std::array<std::uint8_t, 120> longer{};
  std::copy(out.begin(), out.end(), longer.begin());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const auto d = NodeStatsBlob::decode(std::span<const std::uint8_t>(longer).first(c.len));
    ASSERT_EQ(d.has_value(), c.ok);
    if (!d) continue;
    // tx_deferral_expired takes offsets 97 to 100, the end of the base part, so it must be there
    // at each accepted length.
    EXPECT_EQ(d->tx_deferral_expired, 27u);
    // The sample says not enforced, so reading true without the duty part shows the default: a
    // shorter reply counts as enforced.
    EXPECT_EQ(d->duty_enforced, !c.duty_part);
    EXPECT_EQ(d->over_budget_ms, c.duty_part ? 28u : 0u);
    EXPECT_EQ(d->battery_mv, c.battery_part ? 3700 : 0);
  }
  // The version is checked even when the length is right.
  out[0] = 2;
  EXPECT_FALSE(NodeStatsBlob::decode(out));
}

TEST(NodeStatsBlob, OnlyOneMeansEnforced) {
  std::array<std::uint8_t, 111> out{};
  sample_blob().encode(out);
  for (const std::uint8_t byte : {0, 1, 2, 0xFF}) {
    // Unlike WifiConfig's enabled byte, where 7 also reads as on, this byte is on for 1 alone.
    out[101] = byte;
    const auto d = NodeStatsBlob::decode(out);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->duty_enforced, byte == 1) << int{byte};
  }
}

TEST(NodeStatsBlob, PageModeIsMaskedToItsBits) {
  NodeStatsBlob b;
  b.status_page_mode = 0xFF;
  std::array<std::uint8_t, 111> out{};
  b.encode(out);
  // Without the mask, 0xFF would also set bit 2 and mark the page as public; 0xFF & 3 leaves 3.
  EXPECT_EQ(out[10], 0x03);
}

}  // namespace
}  // namespace orvane_tarvik_proto
