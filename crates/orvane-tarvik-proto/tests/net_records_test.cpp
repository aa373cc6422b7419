/*
 * Compares heard-log, path, relay-rule and duty records with literal bytes, multi-byte numbers
 * high byte first, and decodes those bytes again. The wire helper takes the length from the record
 * type itself, so one comparison serves the fixed-size records, while the paths page has its own
 * encoder that answers how much it wrote. The tests also fix how replies of other lengths are
 * read: one byte short is refused, extra bytes are ignored where tried, and decode_prefix accepts
 * partial duty replies.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "orvane_tarvik_proto/duty_record.hpp"
#include "orvane_tarvik_proto/heard_log.hpp"
#include "orvane_tarvik_proto/path_wire.hpp"
#include "orvane_tarvik_proto/relay_rules.hpp"

namespace orvane_tarvik_proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Consecutive values give each position its own byte, so a shifted or reversed copy fails the
// comparison.
Hash16 seq(std::uint8_t from) {
  Hash16 h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(from + i);
  return h;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes of(const Hash16& h) { return Bytes(h.begin(), h.end()); }

template <class R>
Bytes wire(const R& r) {
  // The buffer starts zeroed, so a byte that encode skips shows as 0 and the result still has
  // kWireLen bytes.
  std::array<std::uint8_t, R::kWireLen> out{};
  r.encode(out);
  return Bytes(out.begin(), out.end());
}

// ---- HeardLogEntry ----

TEST(HeardLogEntry, WireForm) {
  HeardLogEntry e;
  e.destination = seq(0x10);
  // rssi counts half dB and snr quarter dB; -195 goes out as FF 3D and 33 as 00 21.
  e.rssi = -195;  // -97.5 dBm
  e.snr = 33;     // 8.25 dB
  e.age_s = 0x01020304;
  e.hops = 3;
  e.iface = 1;
  e.kind = HEARD_KIND_ANNOUNCE;
  e.identity = seq(0xA0);
  // A 16-byte hash, 11 bytes of figures and a 16-byte identity make the 43 bytes.
  const Bytes want =
      cat({of(seq(0x10)), {0xFF, 0x3D, 0x00, 0x21, 0x01, 0x02, 0x03, 0x04, 3, 1, 1}, of(seq(0xA0))});
  EXPECT_EQ(wire(e), want);
  ASSERT_EQ(want.size(), 43u);

  // A longer reply decodes from its first 43 bytes; a shorter one not at all.
  Bytes longer = want;
  longer.push_back(0xEE);
  EXPECT_EQ(HeardLogEntry::decode(longer), e);
  EXPECT_FALSE(HeardLogEntry::decode(std::span(want).first(42)));
  EXPECT_TRUE(e.has_identity());
  EXPECT_FALSE(HeardLogEntry{}.has_identity());
}

TEST(HeardLogSummary, WireFormAndShortReplies) {
  // 300 is 01 2C, and the last two bytes hold only while HEARD_LOG_CAPACITY is 128.
  const HeardLogSummary s{300, 0xFFFF, HEARD_LOG_CAPACITY};
  EXPECT_EQ(wire(s), (Bytes{0x01, 0x2C, 0xFF, 0xFF, 0x00, 0x80}));
  EXPECT_EQ(HeardLogSummary::decode(Bytes{0x01, 0x2C, 0xFF, 0xFF, 0x00, 0x80, 0x09}), s);
  EXPECT_FALSE(HeardLogSummary::decode(Bytes{0, 0, 0, 0, 0}));
}

// ---- PathWire and the list page ----

PathWire path(std::uint8_t d, std::uint8_t hops, std::uint32_t age, bool unresponsive = false) {
  PathWire p;
  p.destination = seq(d);
  p.next_hop = {0x0A, 0x1B, 0x2C, 0x3D};
  p.hops = hops;
  p.iface = 0;
  p.iface_kind = 2;
  p.age_s = age;
  p.unresponsive = unresponsive;
  return p;
}

TEST(PathWire, WireForm) {
  const PathWire p = path(0x40, 2, 4000, true);
  // Hash 16, next hop 4, three single bytes, age 4 and flag 1 make 28, which puts the flag at
  // offset 27; an age of 4000 is 0x0FA0.
  const Bytes want = cat({of(seq(0x40)), {0x0A, 0x1B, 0x2C, 0x3D, 2, 0, 2, 0x00, 0x00, 0x0F, 0xA0, 1}});
  EXPECT_EQ(wire(p), want);
  EXPECT_EQ(PathWire::decode(want), p);

  // Only bit 0 of the flag byte marks the path; the rest is ignored.
  Bytes other = want;
  // 0xFE sets the seven other bits, so a decoder that tested for non-zero would fail here.
  other[27] = 0xFE;
  EXPECT_FALSE(PathWire::decode(other)->unresponsive);
  EXPECT_FALSE(PathWire::decode(std::span(want).first(27)));
}

TEST(PathsPage, EncodesHeadAndRows) {
  const std::array rows = {path(0x00, 1, 5), path(0x20, 2, 4000)};
  std::array<std::uint8_t, PathsPage::kMaxLen> out{};
  const auto n = encode_paths_page(12, 10, rows, out);
  // Twelve paths with a start of 10 leave two rows for this page, so the reply is 6 + 2 * 28 = 62
  // bytes.
  ASSERT_EQ(n, 6u + 2 * 28);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{1, 0x00, 0x0C, 0x00, 0x0A, 2}));
  // The view is cut to the bytes written, so row 2 lies past its end and reads as none.
  const std::span<const std::uint8_t> reply(out.data(), *n);
  const auto head = PathsPage::decode_header(reply);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->total, 12);
  EXPECT_EQ(head->start, 10);
  EXPECT_EQ(head->count, 2);
  ASSERT_EQ(PathsPage::rows_present(reply, head->count), 2u);
  EXPECT_EQ(PathsPage::row(reply, 0), rows[0]);
  EXPECT_EQ(PathsPage::row(reply, 1), rows[1]);
  EXPECT_FALSE(PathsPage::row(reply, 2));

  // An empty table: the page the node answers to [1][00 00].
  const auto e = encode_paths_page(0, 0, {}, out);
  ASSERT_EQ(e, 6u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{1, 0, 0, 0, 0, 0}));
}

TEST(PathsPage, RefusesWhatDoesNotFit) {
  std::array<PathWire, PATHS_PER_PAGE + 1> eleven{};
  // 400 bytes have room for 14 rows after the 6-byte head, so the refusal below comes from the
  // page's row limit and not from lack of space.
  std::array<std::uint8_t, 400> big{};
  EXPECT_FALSE(encode_paths_page(11, 0, eleven, big));
  // One byte less than a full page is refused outright; the encoder does not send fewer rows
  // instead.
  std::array<std::uint8_t, PathsPage::kMaxLen - 1> small{};
  EXPECT_FALSE(encode_paths_page(10, 0, std::span(eleven).first(PATHS_PER_PAGE), small));
  EXPECT_TRUE(encode_paths_page(10, 0, std::span(eleven).first(PATHS_PER_PAGE), big));
}

TEST(PathsPage, ReadsOnlyWholeRowsAndOnlyListReplies) {
  struct Case {
    Bytes reply;
    bool head;
    std::size_t rows;
  };
  Bytes three_claimed_one_and_a_half = {1, 0, 3, 0, 0, 3};
  // The head claims three rows, but 48 bytes less the head leave 42: one whole row of 28, and a
  // half row that must not be counted.
  three_claimed_one_and_a_half.resize(6 + 28 + 14);
  const std::vector<Case> cases = {
      {{1, 0, 0, 0, 0}, false, 0},     // shorter than the head
      {{2, 0, 0, 0, 0, 0}, false, 0},  // a renew answer
      {{1, 0, 5, 0, 0, 0}, true, 0},   // no rows although the table has some
      {three_claimed_one_and_a_half, true, 1},
  };
  for (const auto& c : cases) {
    const auto head = PathsPage::decode_header(c.reply);
    EXPECT_EQ(head.has_value(), c.head);
    if (head) {
      EXPECT_EQ(PathsPage::rows_present(c.reply, head->count), c.rows);
    }
  }
}

// ---- RelayRules ----

TEST(RelayRules, WireFormAndDefaults) {
  EXPECT_EQ(wire(RelayRules{}), (Bytes{255, 255, 255, 255, 0, 0, 0, 0}));
  const RelayRules r{RELAY_HOLD_ALL, 1, 2, 0, 1500};
  // RELAY_HOLD_ALL is 3, and 1500 is 0x05DC in a four-byte field.
  EXPECT_EQ(wire(r), (Bytes{3, 1, 2, 0, 0x00, 0x00, 0x05, 0xDC}));
  EXPECT_EQ(RelayRules::decode(wire(r)), r);
  EXPECT_FALSE(RelayRules::decode(Bytes{3, 1, 2, 0, 0, 0, 5}));
  // Out-of-range bytes decode as they are, so a reader can show them.
  EXPECT_EQ(RelayRules::decode(Bytes{7, 9, 9, 9, 0, 0, 0, 0})->hold, 7);
}

TEST(RelayRules, RangeOfEachField) {
  struct Case {
    RelayRules r;
    bool ok;
  };
  // hold and stand_down go up to 3, rediscover and answer up to 2, and 255 passes in all four. The
  // 254 row shows that 255 is a single special value and not the end of a range.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0}, true},  {{3, 3, 2, 2, 0}, true},    {{255, 255, 255, 255, 9}, true},
      {{4, 0, 0, 0, 0}, false}, {{0, 4, 0, 0, 0}, false},   {{0, 0, 3, 0, 0}, false},
      {{0, 0, 0, 3, 0}, false}, {{254, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.valid(), c.ok) << int(c.r.hold) << " " << int(c.r.stand_down) << " " << int(c.r.rediscover)
                                 << " " << int(c.r.answer);
  }
}

TEST(RelayRules, HoldCodesSwapBetweenWireAndEngine) {
  // wire: 0 drop, 1 unknown, 2 news, 3 all; engine: 0 drop, 1 news, 2 unknown, 3 all.
  const std::array<std::pair<std::uint8_t, std::uint8_t>, 5> map = {
      {{0, 0}, {1, 2}, {2, 1}, {3, 3}, {255, 255}}};
  // Checking both directions from each pair shows that the two functions undo each other; passing
  // a wire code straight to the engine would confuse 1 and 2.
  for (const auto& [w, e] : map) {
    EXPECT_EQ(hold_wire_to_engine(w), e) << int(w);
    EXPECT_EQ(hold_engine_to_wire(e), w) << int(e);
  }
}

// ---- DutyRecord ----

TEST(DutyRecord, WireForm) {
  const DutyRecord d{3, 10, 3600, true, 0x00010002, 7, 108'000, 2};
  const Bytes want = {0x00, 0x03, 0x00, 0x0A, 0x00, 0x00, 0x0E, 0x10, 0x01, 0x00,
                      0x01, 0x00, 0x02, 0x00, 0x07, 0x00, 0x01, 0xA5, 0xE0, 0x02};
  EXPECT_EQ(wire(d), want);
  EXPECT_EQ(DutyRecord::decode(want), d);
  EXPECT_FALSE(DutyRecord::decode(std::span(want).first(19)));
}

TEST(DutyRecord, OlderRepliesReadAsFarAsTheyReach) {
  const DutyRecord full{3, 10, 3600, true, 0x00010002, 7, 108'000, 2};
  const Bytes want = wire(full);
  EXPECT_FALSE(DutyRecord::decode_prefix(std::span(want).first(7)));

  // A reply of 9 to 14 bytes already holds the enforced byte, yet it still reads as the window
  // alone, with the other fields at their defaults.
  DutyRecord window;
  window.used_permille = 3;
  window.budget_permille = 10;
  window.window_s = 3600;
  for (std::size_t n = 8; n < 15; ++n)
    EXPECT_EQ(DutyRecord::decode_prefix(std::span(want).first(n)), window) << n;

  // The gate group is complete at 8 + 1 + 4 + 2 = 15 bytes; the five bytes after it count only
  // when all are there, at 20.
  DutyRecord gate = window;
  gate.enforced = true;
  gate.overrun_ms = 0x00010002;
  gate.overrun_count = 7;
  for (std::size_t n = 15; n < 20; ++n)
    EXPECT_EQ(DutyRecord::decode_prefix(std::span(want).first(n)), gate) << n;

  Bytes longer = want;
  longer.push_back(0xEE);
  EXPECT_EQ(DutyRecord::decode_prefix(longer), full);
  EXPECT_EQ(DutyRecord::decode(longer), full);

  // Only 1 means the node enforces.
  for (const std::uint8_t b : {0, 2, 0xFF}) {
    Bytes other = want;
    other[8] = b;
    EXPECT_FALSE(DutyRecord::decode_prefix(other)->enforced) << int(b);
  }
}

}  // namespace
}  // namespace orvane_tarvik_proto
