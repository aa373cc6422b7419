// Host commands that read the heard log and the path table, and renew or
// drop a path.

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vector>

#include "announce_maker.hpp"
#include "host_harness.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/heard_log.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace tp = orvane_tarvik_proto;

namespace {

Hash16 hash_of(std::uint8_t first, std::uint8_t fill = 0xA5) {
  Hash16 h{};
  h.fill(fill);
  h[0] = first;
  return h;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes bytes_of(const Hash16& h) { return Bytes(h.begin(), h.end()); }

// A plain data packet to a single destination, written out by hand.
Bytes data_packet(const Hash16& destination, std::uint8_t hops) {
  Bytes p{0x00, hops};
  p.insert(p.end(), destination.begin(), destination.end());
  p.push_back(0x00);  // context
  p.insert(p.end(), {0xDE, 0xAD});
  return p;
}

// One frame through the node's receive path, as the radio hands it over.
void hear(HostHarness& h, const Bytes& packet, std::int16_t rssi = -180, std::int16_t snr = 12,
          FrameKind kind = FrameKind::Data) {
  RxFrame f;
  f.bytes = packet;
  f.len = packet.size();
  f.iface = 0;
  f.rssi = rssi;
  f.snr = snr;
  f.kind = kind;
  h.node->dispatch_radio_frame(h.radios(), f);
}

Bytes summary(std::uint16_t stored, std::uint16_t dropped) {
  return kiss(0xBA,
              {static_cast<std::uint8_t>(stored >> 8), static_cast<std::uint8_t>(stored),
               static_cast<std::uint8_t>(dropped >> 8), static_cast<std::uint8_t>(dropped), 0x00, 0x80});
}

Bytes index_req(std::uint16_t i) { return {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}; }

const Bytes kClearWord(tp::HEARD_CLEAR_WORD.begin(), tp::HEARD_CLEAR_WORD.end());

// ---- heard log ----

TEST(HostNetHeardLog, EmptyLogAndRequestForms) {
  struct Case {
    const char* name;
    Bytes payload;
    Bytes want;
  };
  const Case cases[] = {
      {"summary", {}, summary(0, 0)},
      {"one byte", {0}, refusal(2)},
      {"index past the end", {0, 0}, refusal(2)},
      {"three bytes", {0, 0, 0}, refusal(1)},
      {"five bytes", cat(kClearWord, {0}), refusal(1)},
      {"a wrong clear word", {0x68, 0x43, 0x4C, 0x53}, refusal(2)},
      {"the clear word", kClearWord, summary(0, 0)},
  };
  for (const Case& c : cases) {
    HostHarness h;
    EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG, c.payload), std::vector<Bytes>{c.want}) << c.name;
  }
}

TEST(HostNetHeardLog, EntryRecord) {
  HostHarness h;
  // An announce heard at 1 s, two hops away, which names its identity.
  const orvane_id::Identity peer = peer_identity(0x11);
  PeerAnnounce a;
  a.hops = 2;
  h.platform->now = 1'000;
  hear(h, make_announce(peer, a), -200, -7, FrameKind::Beacon);
  h.platform->now = 6'999;
  const Bytes want = cat(cat(bytes_of(peer_destination(peer, a.aspect)),
                             {
                                 0xFF, 0x38,              // -100 dBm in half dBm
                                 0xFF, 0xF9,              // -1.75 dB in quarter dB
                                 0x00, 0x00, 0x00, 0x05,  // heard 5 s ago
                                 0x03, 0x00, 0x01,        // hops, interface, announce
                             }),
                         bytes_of(peer.hash()));
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG, index_req(0)), std::vector<Bytes>{kiss(0xBA, want)});

  // Heard after the node's clock reading: age 0, not a wrapped figure.
  h.platform->now = 999;
  const Bytes f = h.direct(tp::CMD_HEARD_LOG, index_req(0)).at(0);
  EXPECT_EQ(Bytes(f.begin() + 2 + 20, f.begin() + 2 + 24), (Bytes{0, 0, 0, 0}));
}

TEST(HostNetHeardLog, ReceptionsOldestFirstAcrossTheWrap) {
  HostHarness h;
  // Injected by the host: no signal report, so not heard.
  h.direct(tp::CMD_DATA, data_packet(hash_of(0xEE), 0));
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG), std::vector<Bytes>{summary(0, 0)});

  for (int i = 0; i < 3; ++i) hear(h, data_packet(hash_of(static_cast<std::uint8_t>(i)), 4));
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG), std::vector<Bytes>{summary(3, 0)});
  const Bytes first = h.direct(tp::CMD_HEARD_LOG, index_req(0)).at(0);
  EXPECT_EQ(first.at(2), 0x00);
  EXPECT_EQ(first.at(2 + 24), 5);  // received at 4 hops, plus one
  EXPECT_EQ(first.at(2 + 26), 0);  // data
  EXPECT_EQ(Bytes(first.begin() + 2 + 16, first.begin() + 2 + 20), (Bytes{0xFF, 0x4C, 0x00, 0x0C}));
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG, index_req(3)), std::vector<Bytes>{refusal(2)});

  for (int i = 3; i < 130; ++i) hear(h, data_packet(hash_of(static_cast<std::uint8_t>(i)), 0));
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG), std::vector<Bytes>{summary(128, 2)});
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG, index_req(0)).at(0).at(2), 2);
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG, index_req(127)).at(0).at(2), 129);
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG, index_req(128)), std::vector<Bytes>{refusal(2)});
}

TEST(HostNetHeardLog, ClearEmptiesTheRing) {
  HostHarness h;
  for (int i = 0; i < 130; ++i) hear(h, data_packet(hash_of(static_cast<std::uint8_t>(i)), 0));

  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG, {0x68, 0x43, 0x4C, 0x00}), std::vector<Bytes>{refusal(2)});
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG), std::vector<Bytes>{summary(128, 2)});

  h.logs.clear();
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG, kClearWord), std::vector<Bytes>{summary(0, 0)});
  EXPECT_EQ(h.logs.texts(), std::vector<std::string>{"[heard] log cleared"});
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG), std::vector<Bytes>{summary(0, 0)});
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG, index_req(0)), std::vector<Bytes>{refusal(2)});

  hear(h, data_packet(hash_of(0x77), 0));
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG), std::vector<Bytes>{summary(1, 0)});
  EXPECT_EQ(h.direct(tp::CMD_HEARD_LOG, index_req(0)).at(0).at(2), 0x77);
}

// ---- path table ----

Hash16 dest_of(std::uint8_t peer) { return peer_destination(peer_identity(peer), "vesk.delivery"); }

// A path to the peer's destination, learned at learned_ms from its announce
// passed on by a next hop whose hash starts B0 + hops, then 3C.
Hash16 add_path(HostHarness& h, std::uint8_t peer, std::uint8_t hops, std::uint8_t iface = 0,
                std::uint64_t learned_ms = 1'000) {
  learn_path(h, peer_identity(peer), hops, iface, learned_ms,
             hash_of(static_cast<std::uint8_t>(0xB0 + hops), 0x3C));
  return dest_of(peer);
}

// A link request from a neighbour for d, carried through the node as
// transport, whose proof never comes: the path is marked unresponsive.
void never_proved(HostHarness& h, const Hash16& d) {
  ASSERT_TRUE(h.node->set_transport_enabled(true));
  Bytes req = {0x42, 0x00};
  const Hash16& self = h.node->identity().hash();
  req.insert(req.end(), self.begin(), self.end());
  req.insert(req.end(), d.begin(), d.end());
  req.push_back(0x00);
  req.insert(req.end(), 64, 0x6C);
  RxFrame f;
  f.bytes = req;
  f.len = req.size();
  f.snr = 20;
  f.kind = FrameKind::LinkRequest;
  h.node->dispatch_radio_frame(h.radios(), f);
  for (int i = 0; i < 200 && h.node->paths().find(d)->unresponsive == 0; ++i)
    h.poll_at(h.platform->now + 1'000);
  ASSERT_EQ(h.node->paths().find(d)->unresponsive, 1);
  ASSERT_TRUE(h.node->set_transport_enabled(false));
}

// The one CMD_PATHS frame among those sent; a renew also sends a request
// whose transmit echo reaches the host.
Bytes paths_reply(const std::vector<Bytes>& frames) {
  std::vector<Bytes> out;
  for (const Bytes& f : frames) {
    if (f.size() > 2 && (f[1] == 0xC3 || f[1] == 0x90)) out.push_back(f);
  }
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? Bytes{} : out.front();
}

Bytes list_req(std::uint16_t start) {
  return {0x01, static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start)};
}

TEST(HostNetPaths, EmptyTableAndRequestForms) {
  const Bytes h16 = bytes_of(hash_of(0x42));
  struct Case {
    const char* name;
    Bytes payload;
    Bytes want;
  };
  const Case cases[] = {
      {"list", list_req(0), kiss(0xC3, {1, 0, 0, 0, 0, 0})},
      {"list from far out", list_req(0xFFFF), kiss(0xC3, {1, 0, 0, 0xFF, 0xFF, 0})},
      {"drop unknown", cat({3}, h16), kiss(0xC3, {3, 0})},
      {"empty", {}, refusal(2)},
      {"unknown sub-command", {4}, refusal(2)},
      {"sub-command 0", cat({0}, h16), refusal(2)},
      {"list, short", {1, 0}, refusal(1)},
      {"list, long", {1, 0, 0, 0}, refusal(1)},
      {"renew, short", cat({2}, Bytes(h16.begin(), h16.end() - 1)), refusal(1)},
      {"drop, long", cat(cat({3}, h16), {0}), refusal(1)},
      {"drop, bare", {3}, refusal(1)},
  };
  for (const Case& c : cases) {
    HostHarness h;
    EXPECT_EQ(h.direct(tp::CMD_PATHS, c.payload), std::vector<Bytes>{c.want}) << c.name;
  }
}

TEST(HostNetPaths, ListPagesInTableOrder) {
  // Interface 1 is not a radio.
  HostHarness h({lora_iface(), board_iface(static_cast<std::uint8_t>(IfaceKind::Tcp))});
  Node& n = *h.node;
  // Twelve rows spread over the table, with free slots between them; row
  // 11 learned on interface 1 and marked unresponsive.
  std::array<Hash16, 12> rows{};
  for (std::uint8_t i = 0; i < 36; ++i) {
    const bool row = i % 3 == 1;
    const std::uint8_t r = static_cast<std::uint8_t>(i / 3);
    if (row && r == 11) {
      rows[r] = add_path(h, r, 3, 1, 500);
    } else if (row) {
      rows[r] = add_path(h, r, 2);
    } else {
      add_path(h, static_cast<std::uint8_t>(0x80 + i), 2);
    }
  }
  // The host drops the rows between.
  for (std::uint8_t i = 0; i < 36; ++i) {
    if (i % 3 == 1) continue;
    ASSERT_EQ(h.direct(tp::CMD_PATHS, cat({3}, bytes_of(dest_of(static_cast<std::uint8_t>(0x80 + i))))),
              std::vector<Bytes>{kiss(0xC3, {3, 1})});
  }
  never_proved(h, rows[11]);
  ASSERT_EQ(n.paths().slots()[34].destination_hash, rows[11]);
  ASSERT_LT(h.platform->now, 61'999u);
  h.platform->now = 61'999;

  // The rows as the host reads them: KISS escapes undone.
  const auto unescaped = [](const Bytes& f) {
    Bytes out;
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f[i] == 0xDB && i + 1 < f.size()) {
        out.push_back(f[++i] == 0xDC ? 0xC0 : 0xDB);
      } else {
        out.push_back(f[i]);
      }
    }
    return out;
  };
  const Bytes page0 = unescaped(h.direct(tp::CMD_PATHS, list_req(0)).at(0));
  ASSERT_EQ(page0.size(), 2u + 6 + 10 * 28 + 1);
  EXPECT_EQ(Bytes(page0.begin() + 2, page0.begin() + 8), (Bytes{1, 0, 12, 0, 0, 10}));
  for (std::size_t r = 0; r < 10; ++r) {
    EXPECT_EQ(Bytes(page0.begin() + 8 + 28 * r, page0.begin() + 24 + 28 * r), bytes_of(rows[r])) << r;
  }

  const Bytes row0 = cat(bytes_of(rows[0]), {
                                                0xB2, 0x3C, 0x3C, 0x3C,  // next hop's first bytes
                                                0x02, 0x00,              // hops, interface
                                                0x02,                    // LoRa sub-GHz, from the radio
                                                0x00, 0x00, 0x00, 0x3C,  // 60 s old
                                                0x00,                    // responsive
                                            });
  EXPECT_EQ(Bytes(page0.begin() + 8, page0.begin() + 8 + 28), row0);

  // The request carried along row 11 kept it fresh.
  const auto age11 = static_cast<std::uint8_t>((61'999 - n.paths().find(rows[11])->learned_ms) / 1'000);
  const Bytes row11 = cat(bytes_of(rows[11]), {
                                                  0xB3, 0x3C, 0x3C, 0x3C, 0x03, 0x01,
                                                  0x00,  // not interface 0: kind unknown
                                                  0x00, 0x00, 0x00, age11,
                                                  0x01,  // unresponsive
                                              });
  const Bytes got1 = unescaped(h.direct(tp::CMD_PATHS, list_req(10)).at(0));
  EXPECT_EQ(Bytes(got1.begin() + 2, got1.begin() + 8), (Bytes{1, 0, 12, 0, 10, 2}));
  EXPECT_EQ(Bytes(got1.begin() + 8, got1.begin() + 24), bytes_of(rows[10]));
  EXPECT_EQ(Bytes(got1.begin() + 8 + 28, got1.end() - 1), row11);

  EXPECT_EQ(h.direct(tp::CMD_PATHS, list_req(12)), std::vector<Bytes>{kiss(0xC3, {1, 0, 12, 0, 12, 0})});
}

TEST(HostNetPaths, ReplyIsEscaped) {
  HostHarness h;
  // The next hop's first bytes are the two KISS specials; a destination
  // with neither keeps them at a known place.
  const std::uint8_t peer = 7;
  const Hash16 d = dest_of(peer);
  ASSERT_TRUE(std::none_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0xC0 || b == 0xDB; }));
  learn_path(h, peer_identity(peer), 1, 0, h.platform->now, hash_of(0xC0, 0xDB));
  const Bytes f = h.direct(tp::CMD_PATHS, list_req(0)).at(0);
  EXPECT_EQ(f.at(24), 0xDB);
  EXPECT_EQ(f.at(25), 0xDC);
  EXPECT_EQ(f.at(26), 0xDB);
  EXPECT_EQ(f.at(27), 0xDD);
}

TEST(HostNetPaths, DropFreesTheRow) {
  HostHarness h;
  const Hash16 seven = add_path(h, 7, 2);
  const Hash16 eight = add_path(h, 8, 2);
  EXPECT_EQ(h.direct(tp::CMD_PATHS, cat({3}, bytes_of(seven))), std::vector<Bytes>{kiss(0xC3, {3, 1})});
  EXPECT_EQ(h.node->paths().count(), 1u);
  EXPECT_EQ(h.node->paths().find(seven), nullptr);
  EXPECT_NE(h.node->paths().find(eight), nullptr);
  EXPECT_EQ(h.direct(tp::CMD_PATHS, cat({3}, bytes_of(seven))), std::vector<Bytes>{kiss(0xC3, {3, 0})});
  const Bytes f = h.direct(tp::CMD_PATHS, list_req(0)).at(0);
  EXPECT_EQ(Bytes(f.begin() + 2, f.begin() + 8), (Bytes{1, 0, 1, 0, 0, 1}));
  EXPECT_EQ(f.at(8), eight[0]);
}

TEST(HostNetPaths, RenewDropsAndAsksTheNetwork) {
  HostHarness h;
  const Hash16 seven = add_path(h, 7, 2);
  const std::size_t sent_before = h.radio.sent.size();
  h.logs.clear();
  EXPECT_EQ(paths_reply(h.direct(tp::CMD_PATHS, cat({2}, bytes_of(seven)))), kiss(0xC3, {2, 1, 1}));
  EXPECT_EQ(h.node->paths().find(seven), nullptr);
  EXPECT_EQ(h.node->paths().count(), 0u);
  // A path request went out, addressed to the path-request destination and
  // naming the destination.
  ASSERT_EQ(h.radio.sent.size(), sent_before + 1);
  const Bytes& req = h.radio.sent.back().bytes;
  ASSERT_GE(req.size(), 19u + 16);
  EXPECT_EQ(Bytes(req.begin() + 2, req.begin() + 18), bytes_of(h.node->destinations().path_request()));
  EXPECT_EQ(Bytes(req.begin() + 19, req.begin() + 35), bytes_of(seven));
  EXPECT_TRUE(
      h.logs.has(fmt::format("[pr] requested path to {} ({}B)", orvane_core::hex_prefix(seven), req.size())));

  // No row to drop: the request still goes out.
  EXPECT_EQ(paths_reply(h.direct(tp::CMD_PATHS, cat({2}, bytes_of(hash_of(9))))), kiss(0xC3, {2, 0, 1}));

  // No interface may send: nothing asked. The interface the host can switch
  // off is a BLE one.
  HostHarness off({lora_iface({}, static_cast<std::uint8_t>(IfaceKind::Ble))});
  off.node->set_ble_enabled(off.radios(), false);
  ASSERT_EQ(off.node->settings().iface_enabled[0], 0);
  EXPECT_EQ(paths_reply(off.direct(tp::CMD_PATHS, cat({2}, bytes_of(hash_of(9))))), kiss(0xC3, {2, 0, 0}));
}

}  // namespace
