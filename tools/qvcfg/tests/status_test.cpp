/*
 * Checks the text that the status and stats commands print, down to spacing and line order. Status
 * reports are built from sample(), encoded, sometimes cut or patched at byte level, and handed to
 * the printer directly through status_of(); one test goes through a fake node to cover the whole
 * command. Stats tests run the whole tool against a node that serves a prepared counter block and
 * interface list. The expected strings are shared between tests, so a change to the sample figures
 * must be matched in them.
 */
#include <gtest/gtest.h>

#include <map>

#include "fake_node.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/records.hpp"
#include "qvcfg/cli.hpp"
#include "qvcfg/commands.hpp"

using namespace testing_support;
using orvane_tarvik_proto::NodeStatsBlob;

namespace {

// Battery, overrun and propagation are left unset, so tests can add them one at a time. The other
// figures appear in kSampleTail, kSampleEnd and the head lines.
NodeStatsBlob sample() {
  NodeStatsBlob b;
  // 86400 + 3600 + 60 + 1, so days, hours, minutes and seconds each print as 1.
  b.uptime_s = 90061;
  b.boot_number = 7;
  b.reset_reason = 3;
  b.status_page_mode = 1;
  b.transport_enabled = 1;
  b.links_open = 2;
  b.link_capacity = 4;
  b.paths_known = 12;
  b.path_capacity = 192;
  b.announces_sent = 40;
  b.announces_duty_skipped = 2;
  b.announces_received = 321;
  b.path_requests = 5;
  b.link_requests = 9;
  b.links_accepted = 8;
  b.requests_served = 6;
  b.announces_relayed = 11;
  b.packets_forwarded = 13;
  b.store_used = 2048;
  b.store_capacity = 65536;
  b.mailbox_messages = 1;
  b.page_slots = 3;
  b.log_buffered = 512;
  b.log_dropped = 17;
  // Per mille figures print as percent with one decimal: 3 becomes 0.3% and the budget of 10
  // becomes 1.0%.
  b.duty_used_permille = 3;
  b.duty_budget_permille = 10;
  b.duty_window_s = 3600;
  // Larger than 32 bits can hold, so a printer that narrows the counter fails the comparison.
  b.rx_bytes = 123456789012ull;
  b.tx_bytes = 4567;
  b.tx_deferred = 4;
  b.tx_deferral_expired = 1;
  b.duty_enforced = true;
  return b;
}

// The encoder needs a buffer of exactly the full wire length, so the block is written whole and
// then cut. Shorter lengths stand for nodes that send fewer trailing fields.
Bytes encode(const NodeStatsBlob& b, std::size_t len = NodeStatsBlob::kWireLen) {
  Bytes out(NodeStatsBlob::kWireLen);
  b.encode(std::span<std::uint8_t, NodeStatsBlob::kWireLen>(out.data(), out.size()));
  out.resize(len);
  return out;
}

// Runs the printer without a node. The capture must exist before the call, and a failure is
// returned as text so both outcomes compare as one string.
std::string status_of(const Bytes& reply) {
  Capture cap;
  auto r = qvcfg::print_status(reply);
  if (!r.ok()) return "error: " + r.error().message;
  return cap.out();
}

// The duty line must stay last and end in a newline: OptionalTailByLength inserts the gate mark
// just before that final character.
const char* const kSampleTail =
    "links       : 2/4 open, 8 accepted, 9 requests\n"
    "paths       : 12/192 known, 5 path requests\n"
    "announces   : 40 sent, 2 skipped by duty gate, 321 received\n"
    "tx          : 4 frame(s) deferred on a busy channel, 1 lost after the retry window\n"
    "transport   : 11 announces relayed, 13 packets forwarded\n"
    "requests    : 6 served\n"
    "duty        : 0.3% used of 1.0% over 3600 s\n";
// Kept apart from kSampleTail because the over-budget line, when present, is printed between the
// two.
const char* const kSampleEnd =
    "traffic     : 123456789012 B rx, 4567 B tx (interface 0)\n"
    "store       : 2048 / 65536 B, 1 message(s) in the mailbox, 3 page slot(s)\n"
    "log ring    : 512 B buffered, 17 B dropped since last read\n";

}  // namespace

TEST(Status, WholeReport) {
  NodeStatsBlob b = sample();
  b.battery_mv = 3845;
  b.battery_state = 1;
  // 1500 ms is expected as 1.500 s, and a single event takes the singular "transmission"; the two
  // events in the next test take the plural.
  b.over_budget_ms = 1500;
  b.over_budget_events = 1;
  FakeNode node(FakeNode::greeting_then(
      [reply = encode(b)](const Frame& f) { return f.cmd == 0xA6 ? answer(0xA6, reply) : silence(); }));
  // The surplus words after the path must not make the command fail.
  const auto r = run_tool({"status", node.path(), "ignored", "words"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            std::string("uptime      : 1d 01:01:01 (90061 s)\n"
                        "boot        : #7 (last reset: watchdog)\n"
                        "battery     : 3.84 V, 51%, discharging\n"
                        "roles       : transport on | propagation off | status page safe (private)\n") +
                kSampleTail +
                "            : OVER BUDGET by 1.500 s in 1 transmission (interface 0, since boot)\n" +
                kSampleEnd);
  // The whole report must come from a single request with an empty payload.
  EXPECT_EQ(node.commands(), (std::vector<Frame>{{0xA6, {}}}));
}

TEST(Status, OptionalTailByLength) {
  NodeStatsBlob b = sample();
  // The gate is off in every reply here, yet the mark may appear only when the reply is long
  // enough to carry that group of fields.
  b.duty_enforced = false;
  b.over_budget_ms = 2001;
  b.over_budget_events = 2;
  b.battery_mv = 4000;
  const std::string head =
      "uptime      : 1d 01:01:01 (90061 s)\n"
      "boot        : #7 (last reset: watchdog)\n";
  const std::string roles = "roles       : transport on | propagation off | status page safe (private)\n";
  // 101 to 107 bytes: no gate flag, no overrun, no battery.
  for (std::size_t len : {101u, 107u}) {
    EXPECT_EQ(status_of(encode(b, len)), head + roles + kSampleTail + kSampleEnd) << len;
  }
  // 108 to 110 bytes: the gate and overrun, no battery.
  std::string tail = kSampleTail;
  // The offset size() - 1 is the position of the closing newline, giving "over 3600 s  [GATE OFF]"
  // on the same line.
  tail.insert(tail.size() - 1, "  [GATE OFF]");
  for (std::size_t len : {108u, 110u}) {
    EXPECT_EQ(status_of(encode(b, len)),
              head + roles + tail +
                  "            : OVER BUDGET by 2.001 s in 2 transmissions (interface 0, since boot)\n" +
                  kSampleEnd)
        << len;
  }
  // At the full 111 bytes the battery line appears. The charge state was not set, so it reads
  // "unknown".
  EXPECT_NE(status_of(encode(b, 111)).find("battery     : 4.00 V, 77%, unknown\n"), std::string::npos);
}

// The byte is patched in the encoded reply because the struct holds a bool, which cannot express 2
// or 0xFF.
TEST(Status, GateOffUnlessTheByteIsOne) {
  Bytes reply = encode(sample());
  for (const std::uint8_t byte : {0, 2, 0xFF}) {
    reply[101] = byte;
    EXPECT_NE(status_of(reply).find("over 3600 s  [GATE OFF]\n"), std::string::npos) << int{byte};
  }
  reply[101] = 1;
  EXPECT_EQ(status_of(reply).find("[GATE OFF]"), std::string::npos);
}

TEST(Status, Refused) {
  Bytes v2 = encode(sample());
  // The length is still the full 111 bytes, so this refusal comes from the first byte alone.
  v2[0] = 2;
  EXPECT_EQ(status_of(v2), "error: status: short or unknown reply (111 B) — firmware predates `status`?");
  // One byte less than the shortest accepted reply, 101.
  EXPECT_EQ(status_of(encode(sample(), 100)),
            "error: status: short or unknown reply (100 B) — firmware predates `status`?");
}

TEST(Status, RolesLine) {
  struct Case {
    std::uint8_t page_byte;
    std::uint8_t transport, propagation;
    const char* line;
  };
  // The rows fit a page byte whose low two bits give the mode and whose bit 2 means public: 6 is 4
  // + 2, full and public; 5 is 4 + 1, safe and public; 3 has no mode name and prints "?".
  // Transport 2 prints as off, so only 1 counts as on.
  const std::vector<Case> cases = {
      {6, 0, 1, "roles       : transport off | propagation on | status page full (public)\n"},
      {0, 0, 0, "roles       : transport off | propagation off | status page off (private)\n"},
      {3, 2, 1, "roles       : transport off | propagation on | status page ? (private)\n"},
      {5, 1, 1, "roles       : transport on | propagation on | status page safe (public)\n"},
  };
  for (const auto& c : cases) {
    Bytes reply = encode(sample());
    reply[10] = c.page_byte;
    reply[11] = c.transport;
    reply[12] = c.propagation;
    EXPECT_NE(status_of(reply).find(c.line), std::string::npos) << c.line;
  }
}

TEST(Status, ReasonAndChargeNames) {
  EXPECT_EQ(qvcfg::reset_reason_name(0), "unknown");
  EXPECT_EQ(qvcfg::reset_reason_name(7), "debug");
  // 7 is the last reason with a name; anything past it must give "?" and not read beyond the
  // names.
  EXPECT_EQ(qvcfg::reset_reason_name(8), "?");
  EXPECT_EQ(qvcfg::charge_state_name(2), "charging");
  EXPECT_EQ(qvcfg::charge_state_name(3), "charged");
  EXPECT_EQ(qvcfg::charge_state_name(0), "unknown");
}

namespace {

// Six 32-bit counters fill bytes 0 to 23, then come rssi at 24, snr at 26, noise at 28, the flags
// at 30 and the busy share at 31. Cutting to 31 bytes keeps the flags and loses the busy share; 30
// loses the flags too.
Bytes radio_stats(std::uint8_t flags, std::int16_t rssi, std::int16_t snr, std::int16_t noise,
                  std::uint16_t busy, std::size_t len = 33) {
  Bytes b(33);
  // In the order kCounters prints them. 90 frames out of 100 headers give the decode rate of 90.0
  // %.
  const std::uint32_t counters[6] = {90, 100, 3, 25, 1, 4};
  for (int i = 0; i < 6; ++i) orvane_core::store_be32(b.data() + 4 * i, counters[i]);
  // The cast keeps the two's complement bits: -241 is stored as ff 0f.
  orvane_core::store_be16(b.data() + 24, static_cast<std::uint16_t>(rssi));
  orvane_core::store_be16(b.data() + 26, static_cast<std::uint16_t>(snr));
  orvane_core::store_be16(b.data() + 28, static_cast<std::uint16_t>(noise));
  b[30] = flags;
  orvane_core::store_be16(b.data() + 31, busy);
  b.resize(len);
  return b;
}

// The default list describes one interface of kind 2, which the tool names "LoRa sub-GHz". Other
// commands stay unanswered.
FakeNode::Script stats_node(Bytes reply, Bytes iface_list = {1, 2, 1}) {
  return FakeNode::greeting_then([reply, iface_list](const Frame& f) {
    if (f.cmd == 0x99) return answer(0x99, reply);
    if (f.cmd == 0x8F) return answer(0x8F, iface_list);
    return silence();
  });
}

const char* const kCounters =
    "rx frames: 90\nrx headers: 100\nrx drops: 3\ntx frames: 25\ntx failures: 1\nbusy looks: 4\n";

}  // namespace

TEST(Stats, AllFiguresValid) {
  // The raw figures are scaled: rssi -241 and noise -230 are half dBm, snr 30 is quarter dB and
  // busy 125 is tenths of a percent.
  FakeNode node(stats_node(radio_stats(0x17, -241, 30, -230, 125)));
  const auto r = run_tool({"stats", node.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("iface: 0 (LoRa sub-GHz)\n") + kCounters +
                       "last rssi: -120.5 dBm\nlast snr: 7.5 dB\nnoise: -115 dBm\nbusy: 12.5 %\n"
                       "decode rate: 90.0 %\n");
  // Always the one-byte form, never wrapped.
  EXPECT_EQ(node.commands()[0], (Frame{0x99, {0}}));
}

TEST(Stats, MissingFigures) {
  // No signal flags; a 31-byte reply has no busy share even with its flag set.
  FakeNode node(stats_node(radio_stats(0x10, 0, 0, 0, 125, 31)));
  auto r = run_tool({"stats", node.path(), "--iface=0"});
  EXPECT_EQ(r.out, std::string("iface: 0 (LoRa sub-GHz)\n") + kCounters +
                       "last rssi: n/a\nlast snr: n/a\nnoise: n/a\nbusy: n/a\ndecode rate: 90.0 %\n");

  // An interface that keeps no counters.
  FakeNode none(stats_node(radio_stats(0x08, 0, 0, 0, 0, 32)));
  // With flag 0x08 the counters print as n/a although the block still holds numbers, and the
  // decode rate computed from them goes too.
  r = run_tool({"stats", none.path()});
  EXPECT_EQ(
      r.out,
      "iface: 0 (LoRa sub-GHz)\n"
      "rx frames: n/a\nrx headers: n/a\nrx drops: n/a\ntx frames: n/a\ntx failures: n/a\nbusy looks: n/a\n"
      "(this interface keeps no counters)\n"
      "last rssi: n/a\nlast snr: n/a\nnoise: n/a\nbusy: n/a\ndecode rate: n/a\n");
}

TEST(Stats, InterfaceOutsideTheList) {
  FakeNode node(stats_node(radio_stats(0x01, -100, 0, 0, 0)));
  // The list only supplies the name. A number beyond it is still sent to the node, and its figures
  // are printed with status 0.
  auto r = run_tool({"stats", node.path(), "--iface", "7"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "iface: 7 (unknown)\n");
  EXPECT_NE(r.out.find("last rssi: -50 dBm\n"), std::string::npos);
  EXPECT_EQ(node.commands()[0], (Frame{0x99, {7}}));

  // This list announces two interfaces but carries one pair, so it is rejected as a whole and even
  // interface 0 has no name.
  FakeNode nolist(stats_node(radio_stats(0x00, 0, 0, 0, 0), {2, 2, 1}));
  r = run_tool({"stats", nolist.path()});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "iface: 0 (unknown)\n");
}

TEST(Stats, Failures) {
  FakeNode shorty(stats_node(radio_stats(0x00, 0, 0, 0, 0, 30)));
  auto r = run_tool({"stats", shorty.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: radio-stats reply too short (30 bytes)\n");

  FakeNode refusing(FakeNode::greeting_then([](const Frame&) { return refuse(2); }));
  r = run_tool({"stats", refusing.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n");

  // Bad words fail before the port is touched.
  FakeNode untouched([](const Frame&) { return silence(); });
  r = run_tool({"stats", untouched.path(), "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: unknown flag '1'\n");
  r = run_tool({"stats", untouched.path(), "--iface", "300"});
  EXPECT_EQ(r.err, "error: value out of u8 range: 300\n");
  EXPECT_TRUE(untouched.requests().empty());
}
