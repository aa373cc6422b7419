#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <array>
#include <vector>

#include "announce_maker.hpp"
#include "host_harness.hpp"
#include "mail_maker.hpp"
#include "orvane_build_id.hpp"
#include "orvane_node_testsupport/station.hpp"
#include "orvane_tarvik_proto/battery.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace tp = orvane_tarvik_proto;

namespace {

Bytes be64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

std::uint64_t read_be(const Bytes& b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b.at(at + i);
  return v;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(HostBoard, FixedAnswers) {
  struct Case {
    const char* name;
    std::uint8_t cmd;
    Bytes payload;
    std::vector<Bytes> want;
  };
  const Bytes build(orvane_build::kBuildId, orvane_build::kBuildId + 12);
  const Case cases[] = {
      {"detect", tp::CMD_DETECT, {tp::DETECT_HANDSHAKE}, {kiss(0x08, {tp::DETECT_ANSWER})}},
      {"detect, more bytes", tp::CMD_DETECT, {tp::DETECT_HANDSHAKE, 9}, {kiss(0x08, {tp::DETECT_ANSWER})}},
      {"detect, wrong handshake", tp::CMD_DETECT, {tp::DETECT_ANSWER}, {}},
      {"detect, empty", tp::CMD_DETECT, {}, {}},
      {"board", tp::CMD_BOARD_ID, {1, 2}, {kiss(0x47, {0x00})}},
      {"platform", tp::CMD_PLATFORM_ID, {}, {kiss(0x48, {0x91})}},
      {"mcu", tp::CMD_MCU_ID, {7}, {kiss(0x49, {0x91})}},
      {"protocol level", tp::CMD_PROTO_LEVEL, {}, {kiss(0x50, {0x01, 0x34})}},
      {"build", tp::CMD_BUILD_ID, {}, {kiss(0xBB, build)}},
  };
  for (const auto& c : cases) {
    HostHarness h;
    EXPECT_EQ(h.send(c.cmd, c.payload), c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(h.logs.has("[cfg] DETECT bad payload — ignored")) << c.name;
    }
  }
  ASSERT_EQ(build.size(), 12u);
  for (char ch : build) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
}

TEST(HostBoard, IdentityHashes) {
  ASSERT_GE(sodium_init(), 0);
  HostHarness h;
  const Bytes reply = h.ask_payload(tp::CMD_IDENTITY_HASHES, {0x55});
  ASSERT_EQ(reply.size(), 96u);

  // Recomputed from the stored secrets: X25519 secret, then Ed25519 seed.
  const auto stored = h.store->get(KvKind::Identity);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 64u);
  std::uint8_t pub[64];
  crypto_scalarmult_curve25519_base(pub, stored->data());
  std::uint8_t ed_sk[64];
  crypto_sign_seed_keypair(pub + 32, ed_sk, stored->data() + 32);
  sodium_memzero(ed_sk, sizeof ed_sk);

  auto sha = [](std::span<const std::uint8_t> in) {
    std::array<std::uint8_t, 32> d{};
    crypto_hash_sha256(d.data(), in.data(), in.size());
    return d;
  };
  const auto id_digest = sha(pub);
  const Bytes id(id_digest.begin(), id_digest.begin() + 16);
  auto dest = [&](std::string_view aspect) {
    const auto name = sha(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(aspect.data()), aspect.size()));
    Bytes in(name.begin(), name.begin() + 10);
    in.insert(in.end(), id.begin(), id.end());
    const auto d = sha(in);
    return Bytes(d.begin(), d.begin() + 16);
  };
  Bytes want = id;
  for (const char* aspect : {"orvane.node", "vesk.delivery", "veldergrid.node", "vesk.propagation",
                             "qvstransport.remote.management"}) {
    want = cat(want, dest(aspect));
  }
  EXPECT_EQ(reply, want);
}

TEST(HostBoard, ClockGetAndSet) {
  HostHarness h;  // booted at 1,000 ms without a settings record
  h.platform->now = 6'500;
  EXPECT_EQ(h.ask(tp::CMD_CLOCK_GET, {1}), kiss(0x9F, cat(be64(5), {0x00})));

  h.logs.clear();
  h.platform->now = 7'000;
  EXPECT_EQ(h.ask(tp::CMD_CLOCK_SET, be64(1'700'000'000)), kiss(0x9D, be64(1'700'000'000)));
  EXPECT_TRUE(h.logs.has("[clock] host set epoch 6→1700000000 (real)"));
  const auto rec = h.store->get(KvKind::NodeConfig);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(read_be(*rec, 1, 8), 1'700'000'000u);

  h.platform->now = 9'999;
  EXPECT_EQ(h.ask(tp::CMD_CLOCK_GET), kiss(0x9F, cat(be64(1'700'000'002), {0x01})));

  // Set back: accepted, with a warning.
  h.logs.clear();
  EXPECT_EQ(h.ask(tp::CMD_CLOCK_SET, be64(1'000)), kiss(0x9D, be64(1'000)));
  EXPECT_TRUE(h.logs.has(
      "[clock] host set epoch BACKWARDS 1700000002→1000 — peers may ignore our path refresh until the old "
      "timebase is passed"));

  for (std::size_t len : {0u, 7u, 9u}) EXPECT_EQ(h.ask(tp::CMD_CLOCK_SET, Bytes(len, 1)), refusal(1)) << len;

  // A store that refuses the record does not fail the command.
  h.store->fail_save.insert(KvKind::NodeConfig);
  h.logs.clear();
  EXPECT_EQ(h.ask(tp::CMD_CLOCK_SET, be64(2'000)), kiss(0x9D, be64(2'000)));
  EXPECT_TRUE(h.logs.has("[clock] persistence unavailable on this platform — free-running this boot only"));
  EXPECT_EQ(read_be(*h.store->get(KvKind::NodeConfig), 1, 8), 1'000u);

  // The next boot resumes from the stored clock, not set by any host.
  h.store->fail_save.clear();
  ASSERT_TRUE(h.boot(50'000));
  EXPECT_EQ(h.ask(tp::CMD_CLOCK_GET), kiss(0x9F, cat(be64(1'060), {0x00})));
}

TEST(HostBoard, PeriodicSavesGoOnAfterTheClockIsSetBack) {
  HostHarness h;
  auto saved_epochs = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& [key, bytes] : h.store->save_log)
      if (key.kind == KvKind::NodeConfig) out.push_back(read_be(bytes, 1, 8));
    return out;
  };
  h.platform->now = 2'000;
  h.ask(tp::CMD_CLOCK_SET, be64(1'000'000));
  h.poll_at(2'000 + 600'000);
  h.store->save_log.clear();

  h.platform->now = 700'000;
  h.ask(tp::CMD_CLOCK_SET, be64(5'000));
  EXPECT_EQ(saved_epochs(), std::vector<std::uint64_t>{5'000});
  h.poll_at(700'000 + 599'000);
  EXPECT_EQ(saved_epochs().size(), 1u);
  h.poll_at(700'000 + 600'000);
  EXPECT_EQ(saved_epochs(), (std::vector<std::uint64_t>{5'000, 5'600}));
}

TEST(HostBoard, LogRing) {
  HostHarness h;
  orvane_logring::Ring& ring = h.platform->ring;
  ring.write_str("0.123 I hello\n");
  EXPECT_EQ(h.ask(tp::CMD_LOG_RING, {0}),
            kiss(0xA4, Bytes{'0', '.', '1', '2', '3', ' ', 'I', ' ', 'h', 'e', 'l', 'l', 'o', '\n'}));
  EXPECT_EQ(h.ask(tp::CMD_LOG_RING, {0}), kiss(0xA4));

  // Framing bytes in the log are escaped; a drain takes 240 bytes at most.
  ring.write_str(std::string("\xC0\xDB", 2) + std::string(298, 'x'));
  Bytes first = {0xC0, 0xDB};
  first.resize(240, 'x');
  EXPECT_EQ(h.ask(tp::CMD_LOG_RING, {0}), kiss(0xA4, first));
  EXPECT_EQ(h.ask(tp::CMD_LOG_RING, {0}), kiss(0xA4, Bytes(60, 'x')));

  ring.write_str(std::string(orvane_logring::Ring::kCapacity + 10, 'y'));
  EXPECT_EQ(h.ask(tp::CMD_LOG_RING, {1}), kiss(0xA4, {0x40, 0x00, 0x00, 0x00, 0x00, 0x0A}));
  EXPECT_EQ(h.ask(tp::CMD_LOG_RING, {2}), kiss(0xA4));
  EXPECT_EQ(h.ask(tp::CMD_LOG_RING, {1}), kiss(0xA4, {0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(h.ask(tp::CMD_LOG_RING, {0}), kiss(0xA4));

  for (const Bytes& bad : {Bytes{}, Bytes{3}, Bytes{0xFF}, Bytes{0, 0}})
    EXPECT_EQ(h.ask(tp::CMD_LOG_RING, bad), refusal(1)) << bad.size();
}

TEST(HostBoard, NodeStatistics) {
  HostHarness h;
  ASSERT_TRUE(h.boot(0));  // boot number 2
  Node& n = *h.node;
  // A first pass takes two frames and the airtime the radio spent on its
  // own: 36 s on the own channel, and 1234 ms in five goes on the alarm
  // channel, which has no budget.
  h.radio.queue_rx(Bytes(100, 1));
  h.radio.queue_rx(Bytes(20, 2));
  h.radio.own_airtime = {{869'475'000, 36'000}, {868'650'000, 1'000}, {868'650'000, 200},
                         {868'650'000, 30},     {868'650'000, 3},     {868'650'000, 1}};
  h.poll();
  std::uint64_t received = 120;
  ASSERT_EQ(n.ifaces().first().rx_bytes(), received);
  // The settings as the host sets them; no interval announce comes in the
  // passes below.
  ASSERT_TRUE(n.set_status_page(2, 1).ok());
  ASSERT_TRUE(n.set_announce_interval_ms(std::numeric_limits<std::uint32_t>::max()));
  n.attach_deferral();
  for (std::uint8_t i = 0; i < 3; ++i)
    learn_path(h, peer_identity(static_cast<std::uint8_t>(0x5A + i)), 1, 0, h.platform->now);

  // The payload of the node's answer to the statistics command, handed
  // straight to the dispatcher, so no other section of a pass moves a counter.
  const auto stats = [&] {
    const auto frames = h.direct(tp::CMD_NODE_STATS, {0xAA});
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return Bytes{};
    const Bytes& f = frames[0];
    EXPECT_GE(f.size(), 3u);
    EXPECT_EQ(f[1], tp::CMD_NODE_STATS);
    Bytes b;
    for (std::size_t i = 2; i + 1 < f.size(); ++i) {
      if (f[i] == 0xDB) {
        b.push_back(f[++i] == 0xDC ? 0xC0 : 0xDB);
      } else {
        b.push_back(f[i]);
      }
    }
    EXPECT_EQ(f, kiss(tp::CMD_NODE_STATS, b));
    return b;
  };
  const Bytes before = stats();
  ASSERT_EQ(before.size(), 111u);

  // The counters move by a different number each, through what the node
  // hears, is asked and sends.
  const auto hear = [&](const Bytes& frame, FrameKind kind) {
    h.radio.queue_rx(frame, kind);
    received += frame.size();
  };
  std::uint8_t next_peer = 0x30;
  const auto hear_announces = [&](int count) {
    for (int i = 0; i < count; ++i) hear(make_announce(peer_identity(next_peer++), {}), FrameKind::Beacon);
    h.poll_at(h.platform->now + 1'000);
  };
  // Three announces heard while the node carries nothing for others.
  hear_announces(3);
  // Six path requests.
  for (std::uint8_t i = 0; i < 6; ++i) {
    Bytes req = {0x08, 0x00};
    const Hash16 pr = n.destinations().path_request();
    req.insert(req.end(), pr.begin(), pr.end());
    req.push_back(0);
    req.insert(req.end(), 16, static_cast<std::uint8_t>(0xE0 + i));
    hear(req, FrameKind::Data);
  }
  h.poll_at(h.platform->now + 1'000);
  // Nine link requests to the node, one of them too short to take.
  for (std::uint8_t i = 0; i < 8; ++i)
    hear(forged_link_request(n.destinations().of(DestKind::Delivery), 0x40 + i), FrameKind::LinkRequest);
  Bytes short_request = forged_link_request(n.destinations().of(DestKind::Delivery), 0x50);
  short_request.resize(19 + 10);
  hear(short_request, FrameKind::LinkRequest);
  h.poll_at(h.platform->now + 1'000);
  // Transport on: two more announces are queued and each sent on twice,
  // and seven packets are carried for others.
  ASSERT_TRUE(n.set_transport_enabled(true));
  hear_announces(2);
  const Hash16 own = n.identity().hash();
  for (std::uint8_t i = 0; i < 7; ++i) {
    Bytes p = {0x40, 0x00};
    p.insert(p.end(), own.begin(), own.end());
    const Hash16 dest = peer_destination(peer_identity(0x5A), "vesk.delivery");
    p.insert(p.end(), dest.begin(), dest.end());
    p.push_back(0);
    p.insert(p.end(), 20, static_cast<std::uint8_t>(0x70 + i));
    hear(p, FrameKind::Data);
  }
  // Passes until both announces are done with.
  for (int i = 0; i < 60 && (i == 0 || n.transport().announce_table().count() != 0); ++i)
    h.poll_at(h.platform->now + 1'000);
  ASSERT_EQ(n.transport().announce_table().count(), 0u);
  // Ten announces of its own go out, one finds the radio failing.
  for (int i = 0; i < 10; ++i)
    n.send_announce(h.radios(), static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
  h.radio.tx_script = {RadioError::backend(1)};
  n.send_announce(h.radios(), static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
  // Three frames meet a busy channel and wait; two of them wait too long.
  h.radio.tx_script = {RadioError::channel_busy(), RadioError::channel_busy()};
  for (std::uint8_t i = 0; i < 2; ++i)
    ASSERT_TRUE(n.tx_gated_from(h.radios(), 0, FrameKind::Data, Bytes(20, i), false));
  h.poll_at(h.platform->now + 60'000);
  h.radio.tx_script = {RadioError::channel_busy()};
  ASSERT_TRUE(n.tx_gated_from(h.radios(), 0, FrameKind::Data, Bytes(20, 9), false));
  ASSERT_TRUE(h.radio.tx_script.empty());

  const MailSender writers[] = {MailSender::make(0x41), MailSender::make(0x42)};
  for (const MailSender& s : writers)
    ASSERT_TRUE(n.take_mail(s.envelope(delivery_of(n), "hello")).is_taken());
  h.platform->ring.write_str(std::string(300, 'z'));

  ASSERT_LT(h.platform->now, 90'000u);
  h.platform->now = 90'500;
  std::uint64_t sent = 0;
  for (const SentFrame& f : h.radio.sent) sent += f.bytes.size();
  ASSERT_EQ(n.ifaces().first().rx_bytes(), received);
  ASSERT_EQ(n.ifaces().first().tx_bytes(), sent);
  const Bytes b = stats();
  ASSERT_EQ(b.size(), 111u);
  struct Field {
    const char* name;
    std::size_t at;
    std::size_t width;
    std::uint64_t want;
  };
  // A counter's field: what it held before and what the node did since.
  const auto moved = [&](std::size_t at, std::uint64_t by) { return read_be(before, at, 4) + by; };
  const Field fields[] = {
      {"version", 0, 1, 1},
      {"uptime", 1, 4, 90},
      {"boot number", 5, 4, 2},
      {"reset reason", 9, 1, 0},
      {"status page", 10, 1, 0x06},
      {"transport", 11, 1, 1},
      {"propagation", 12, 1, 0},
      {"links open", 13, 1, 0},
      {"link capacity", 14, 1, 4},
      {"paths", 15, 2, 3 + 5},
      {"path capacity", 17, 2, 192},
      {"announces sent", 19, 4, moved(19, 10)},
      {"announces skipped", 23, 4, moved(23, 1)},
      {"announces received", 27, 4, moved(27, 5)},
      {"path requests", 31, 4, moved(31, 6)},
      {"link requests", 35, 4, moved(35, 9)},
      {"links accepted", 39, 4, moved(39, 8)},
      // Nothing in this build serves a request that counts.
      {"requests served", 43, 4, moved(43, 0)},
      {"announces relayed", 47, 4, moved(47, 4)},
      {"packets forwarded", 51, 4, moved(51, 7)},
      {"store used", 55, 4, 0},
      {"store capacity", 59, 4, 0},
      {"mailbox", 63, 1, 2},
      {"page slots", 64, 1, 0},
      {"log buffered", 65, 2, 300},
      {"log dropped", 67, 4, 0},
      {"duty used", 71, 2, 10},
      {"duty budget", 73, 2, 100},
      {"duty window", 75, 2, 3600},
      {"bytes received", 77, 8, received},
      {"bytes sent", 85, 8, sent},
      {"deferred", 93, 4, moved(93, 3)},
      {"lost after the retry window", 97, 4, moved(97, 2)},
      {"duty enforced", 101, 1, 1},
      {"overrun ms", 102, 4, 1'234},
      {"overrun count", 106, 2, 5},
      // The board takes no battery reading in this build.
      {"battery mV", 108, 2, 0},
      {"battery state", 110, 1, 0},
  };
  for (const auto& f : fields) EXPECT_EQ(read_be(b, f.at, f.width), f.want) << f.name;

  // With the gate off and no battery reading.
  h.direct(tp::CMD_DUTY_GATE, {2});
  const Bytes c = h.ask_payload(tp::CMD_NODE_STATS);
  EXPECT_EQ(c.at(101), 0);
  EXPECT_EQ(read_be(c, 108, 3), 0u);
}

TEST(HostBoard, Battery) {
  struct Case {
    std::vector<std::uint16_t> mv;
    std::uint8_t mode;
    std::uint8_t fixed;
    BatteryNow want;
  };
  const Case cases[] = {
      {{}, 1, 0, {false, 0, 0, 0}},
      {{3800}, 0, 0, {true, 40, 1, 3800}},
      {{3800}, 2, 3, {true, 40, 3, 3800}},
      {{3200}, 1, 0, {true, 0, 2, 3200}},
      {{3300}, 1, 0, {true, 0, 2, 3300}},
      {{3301}, 1, 0, {true, 0, 2, 3301}},
      {{3620}, 1, 0, {true, 6, 2, 3620}},
      {{3700, 3760}, 1, 0, {true, 20, 2, 3730}},
      {{4149}, 1, 0, {true, 99, 2, 4149}},
      {{4150}, 1, 0, {true, 100, 3, 4150}},
      {{4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000}, 1, 0, {true, 77, 2, 4000}},
  };
  // The board takes no battery reading in this build, so the node's own
  // track stays empty: the readings are put in a track of the test's own,
  // read as the node reads its track.
  HostHarness h;
  const BatteryNow none = h.node->battery_now();
  EXPECT_FALSE(none.known);
  EXPECT_EQ(none.mv, 0);
  EXPECT_EQ(none.state, 0);
  for (const auto& c : cases) {
    BatteryTrack t;
    for (std::size_t i = 0; i < c.mv.size(); ++i) t.samples[i] = c.mv[i];
    t.count = static_cast<std::uint32_t>(c.mv.size());
    t.charge_mode = c.mode;
    t.fixed_state = c.fixed;
    BatteryNow b;
    b.known = t.count > 0;
    if (b.known) {
      b.mv = t.average_mv();
      b.percent = tp::battery_percent(b.mv);
      b.state = t.state();
    }
    const std::string at = fmt::format("{} mV x{} mode {}", c.mv.empty() ? 0 : c.mv[0], c.mv.size(), c.mode);
    EXPECT_EQ(b.known, c.want.known) << at;
    EXPECT_EQ(b.percent, c.want.percent) << at;
    EXPECT_EQ(b.state, c.want.state) << at;
    EXPECT_EQ(b.mv, c.want.mv) << at;
    EXPECT_EQ(t.state(), c.want.state) << at;
  }
}

TEST(HostBoard, RadioStatistics) {
  HostHarness h;
  auto& s = h.radio.stats;
  s.rx_frames = 1;
  s.rx_headers = 2;
  s.rx_drops = 3;
  s.tx_frames = 0x01020304;
  s.tx_failures = 5;
  s.busy_looks = 6;
  s.last_rssi = -200;  // 0xFF38
  s.last_snr = 24;
  s.keeps_counters = true;
  h.radio.occupancy = 0x01C0;

  const Bytes want = {0, 0, 0, 1, 0, 0, 0, 2,    0,    0, 0,  3, 1, 2,    3,    4,   0,
                      0, 0, 5, 0, 0, 0, 6, 0xFF, 0x38, 0, 24, 0, 0, 0x13, 0x01, 0xC0};
  EXPECT_EQ(h.ask(tp::CMD_RADIO_STATS, {0}), kiss(0x99, want));

  // Without counters or a busy share.
  s = {};
  h.radio.occupancy.reset();
  Bytes none(33, 0);
  none[30] = 0x08;
  EXPECT_EQ(h.ask(tp::CMD_RADIO_STATS, {0}), kiss(0x99, none));

  EXPECT_EQ(h.ask(tp::CMD_RADIO_STATS, {1}), refusal(2));
  EXPECT_EQ(h.ask(tp::CMD_RADIO_STATS, {}), refusal(1));
  EXPECT_EQ(h.ask(tp::CMD_RADIO_STATS, {0, 0}), refusal(1));
  // A board without interfaces has no radio to ask.
  HostHarness bare(std::vector<BoardIface>{});
  EXPECT_EQ(bare.ask(tp::CMD_RADIO_STATS, {0}), refusal(2));
}

TEST(HostBoard, InterfaceList) {
  HostHarness h;
  EXPECT_EQ(h.ask(tp::CMD_IFACE_LIST, {9}), kiss(0x8F, {0x01, 0x02, 0x01}));
  h.radio.active = false;
  EXPECT_EQ(h.ask(tp::CMD_IFACE_LIST), kiss(0x8F, {0x01, 0x02, 0x00}));
}

TEST(HostBoard, ForgetInterface) {
  HostHarness h;
  h.store->put(KvKey{KvKind::LoRaConfig, 0}, Bytes(16, 1));
  const auto running = h.node->ifaces().first().config().lora;
  EXPECT_EQ(h.ask(tp::CMD_IFACE_FORGET, {1, 2}), kiss(0x54, {0x00}));
  EXPECT_FALSE(h.store->get(KvKey{KvKind::LoRaConfig, 0}).has_value());
  EXPECT_TRUE(h.logs.has("[cfg] NVS config deleted — running config unchanged, applies next boot"));
  EXPECT_EQ(h.node->ifaces().first().config().lora.frequency, running.frequency);
  // Nothing stored is nothing to forget, which is done all the same.
  EXPECT_EQ(h.ask(tp::CMD_IFACE_FORGET), kiss(0x54, {0x00}));

  h.store->fail_save.insert(KvKind::LoRaConfig);
  EXPECT_EQ(h.ask(tp::CMD_IFACE_FORGET), refusal(3));
}

TEST(HostBoard, Reset) {
  {
    HostHarness h;
    // The pass that takes the request first takes 900 ms the radio spent on
    // its own; what the node sends itself costs nothing here.
    h.radio.own_airtime = {{869'475'000, 900}};
    h.radio.airtime_ms = 0;
    h.store->save_log.clear();
    h.trace.events.clear();
    EXPECT_EQ(h.ask(tp::CMD_RESET_REQ, {tp::RESET_GUARD}), kiss(0x55, {0x00}));
    EXPECT_TRUE(h.platform->reboot_requested);
    EXPECT_TRUE(h.logs.has("[cfg] reset requested — reboot"));
    // Settings and airtime are saved before the answer goes out.
    EXPECT_TRUE(h.trace.in_order({"kv_save 4", "kv_save 13", "host_send"}));
    ASSERT_TRUE(h.boot(h.platform->now + 10));
    EXPECT_EQ(h.node->ifaces().first().duty().own_ledger().spent_ms(h.platform->now), 900u);
  }
  struct Case {
    const char* name;
    Bytes payload;
    const char* warn;
  };
  const Case cases[] = {
      {"bootloader", {tp::BOOTLOADER_GUARD}, "[cfg] bootloader entry not supported on this board"},
      {"other byte", {0x42}, "[cfg] reset bad magic — ignored"},
      {"empty", {}, "[cfg] reset bad magic — ignored"},
      {"guard and more", {tp::RESET_GUARD, 0x00}, "[cfg] reset bad magic — ignored"},
  };
  for (const auto& c : cases) {
    HostHarness h;
    EXPECT_EQ(h.ask(tp::CMD_RESET_REQ, c.payload), refusal(2)) << c.name;
    EXPECT_FALSE(h.platform->reboot_requested) << c.name;
    EXPECT_TRUE(h.logs.has(c.warn)) << c.name;
    EXPECT_EQ(h.logs.texts(orvane_log::Level::Warn).back(), c.warn) << c.name;
  }
}

}  // namespace
