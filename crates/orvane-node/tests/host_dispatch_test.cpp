#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vector>

#include "host_harness.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace tp = orvane_tarvik_proto;

namespace {

std::string ignored_line(std::uint8_t cmd, std::size_t len) {
  return fmt::format("host KISS cmd 0x{:02x} len {} — ignored", cmd, len);
}

TEST(HostDispatch, CodesWithoutACaseAreIgnored) {
  // The codes of the host protocol that have no case; every code above the
  // table is ignored the same way.
  std::set<int> no_case = {0x07, 0x09, 0x51, 0x52, 0x8D, 0x90, 0xC0, 0xC2};
  for (int c = 0x0D; c <= 0x3F; ++c) no_case.insert(c);
  for (int c = 0x41; c <= 0x46; ++c) no_case.insert(c);
  for (int c = 0x4A; c <= 0x4F; ++c) no_case.insert(c);
  for (int c = 0x56; c <= 0x81; ++c) no_case.insert(c);
  for (int c = 0xC4; c <= 0xFF; ++c) no_case.insert(c);

  HostHarness h;
  std::size_t handled = 0;
  for (int c = 0; c <= 0xFF; ++c) {
    // 0xC0 cannot be a command byte on the wire: it stays a FEND.
    if (c == 0xC0) continue;
    const auto cmd = static_cast<std::uint8_t>(c);
    // Apart by more than a burst, so each ignored frame is logged.
    h.platform->advance(10'000);
    h.logs.clear();
    const auto replies = h.send(cmd, {0x42, 0x43, 0x44});
    const bool ignored = h.logs.has(ignored_line(cmd, 3));
    EXPECT_EQ(ignored, no_case.count(c) == 1) << fmt::format("0x{:02x}", c);
    if (ignored) {
      EXPECT_TRUE(replies.empty()) << fmt::format("0x{:02x}", c);
    } else {
      ++handled;
    }
    // A reset request without its guard leaves the node running.
    h.platform->reboot_requested = false;
  }
  EXPECT_EQ(handled, 81u);
}

TEST(HostDispatch, InlineCases) {
  struct Case {
    const char* name;
    std::uint8_t cmd;
    Bytes payload;
    std::vector<Bytes> want;
    const char* log;  // a line the request logs, or none
  };
  const Case cases[] = {
      {"radio switch get", tp::CMD_RADIO_SWITCH, {}, {kiss(0x06, {0x01})}, nullptr},
      {"radio switch set echoes",
       tp::CMD_RADIO_SWITCH,
       {0x00},
       {kiss(0x06, {0x00})},
       "[host] radio state 0 requested — echoed, radio stays on"},
      {"radio switch too long", tp::CMD_RADIO_SWITCH, {1, 2}, {refusal(1)}, nullptr},
      {"leave", tp::CMD_LEAVE, {1, 2, 3}, {}, "[host] host left (CMD_LEAVE) — the node carries on alone"},
      {"echo pair, escaped",
       tp::CMD_ECHO_PAIR,
       {0xC0, 0xDB},
       {Bytes{0xC0, 0x0B, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}},
       nullptr},
      {"echo pair short", tp::CMD_ECHO_PAIR, {7}, {refusal(1)}, nullptr},
      {"echo pair long", tp::CMD_ECHO_PAIR, {7, 8, 9}, {refusal(1)}, nullptr},
      {"app session empty", tp::CMD_APP_SESSION, {}, {kiss(0xC1, {0x00, 0x07})}, nullptr},
      {"app session", tp::CMD_APP_SESSION, {3, 'h', 'i'}, {kiss(0xC1, {0x03, 0x07})}, nullptr},
      {"send via is not answered", tp::CMD_MSG_SEND_VIA, {1, 2}, {}, "host KISS cmd 0xc2 len 2 — ignored"},
  };
  for (const auto& c : cases) {
    HostHarness h;
    EXPECT_EQ(h.send(c.cmd, c.payload), c.want) << c.name;
    if (c.log) {
      EXPECT_TRUE(h.logs.has(c.log)) << c.name;
    }
  }
}

TEST(HostDispatch, RandomByte) {
  HostHarness h;
  h.platform->script_random(Bytes{0xC0});
  EXPECT_EQ(h.ask(tp::CMD_RANDOM_BYTE, {1, 2}), (Bytes{0xC0, 0x40, 0xDB, 0xDC, 0xC0}));
  h.platform->fail_random = true;
  EXPECT_EQ(h.ask(tp::CMD_RANDOM_BYTE), refusal(2));
}

TEST(HostDispatch, RepliesAreFlaggedAsAnswers) {
  HostHarness h;
  const std::size_t from = h.platform->host_frames.size();
  h.send(tp::CMD_BOARD_ID);
  ASSERT_EQ(h.platform->host_frames.size(), from + 1);
  EXPECT_TRUE(h.platform->host_frames[from].in_host_command);
  EXPECT_FALSE(h.node->host_link().answering());
  // Outside a host command the same reply goes out unflagged.
  const std::uint8_t b[] = {0x00};
  h.node->host_reply(tp::CMD_BOARD_ID, b);
  EXPECT_FALSE(h.platform->host_frames.back().in_host_command);
}

TEST(HostDispatch, InterfaceWrap) {
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<Bytes> want;
  };
  const Case cases[] = {
      {"empty", {}, {refusal(1)}},
      {"interface only", {0}, {refusal(1)}},
      {"interface not in use", {1, tp::CMD_BOARD_ID}, {refusal(2)}},
      {"interface far out", {0xFF, tp::CMD_BOARD_ID}, {refusal(2)}},
      {"inner reply carries the inner code", {0, tp::CMD_BOARD_ID}, {kiss(0x47, {0x00})}},
      {"inner payload is passed on", {0, tp::CMD_ECHO_PAIR, 5, 6}, {kiss(0x0B, {5, 6})}},
      {"inner refusal", {0, tp::CMD_ECHO_PAIR, 5}, {refusal(1)}},
      {"wrap in a wrap", {0, tp::CMD_IFACE_WRAP, 0, tp::CMD_BOARD_ID}, {refusal(1)}},
      {"inner code without a case", {0, 0x07}, {}},
  };
  for (const auto& c : cases) {
    HostHarness h;
    EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, c.payload), c.want) << c.name;
  }

  // A wrapped request is answered exactly as the direct one.
  HostHarness h;
  const auto direct = h.send(tp::CMD_LORA_FREQ);
  EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {0, tp::CMD_LORA_FREQ}), direct);

  h.logs.clear();
  EXPECT_TRUE(h.send(tp::CMD_IFACE_WRAP, {0, 0xC5, 9, 9, 9}).empty());
  EXPECT_TRUE(h.logs.has(ignored_line(0xC5, 3)));
}

TEST(HostDispatch, WrapPassesTheInterfaceIndex) {
  HostHarness h({lora_iface(), board_iface(4)});
  h.store->put(KvKey{KvKind::LoRaConfig, 0}, Bytes(16, 1));
  h.store->put(KvKey{KvKind::LoRaConfig, 1}, Bytes(16, 1));
  EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {1, tp::CMD_IFACE_FORGET}), std::vector<Bytes>{kiss(0x54, {0x00})});
  EXPECT_FALSE(h.store->get(KvKey{KvKind::LoRaConfig, 1}).has_value());
  EXPECT_TRUE(h.store->get(KvKey{KvKind::LoRaConfig, 0}).has_value());
}

TEST(HostDispatch, DataIsInjectedAndSent) {
  // A single-address data packet: flags, hops, destination, context, payload.
  Bytes packet = {0x00, 0x00};
  for (int i = 0; i < 16; ++i) packet.push_back(static_cast<std::uint8_t>(0xA0 + i));
  packet.insert(packet.end(), {0x00, 'h', 'e', 'l', 'l', 'o', 0xC0});

  HostHarness h;
  EXPECT_EQ(h.send(tp::CMD_DATA, packet), std::vector<Bytes>{kiss(0x0F, {0x01})});
  const auto sent = std::count_if(h.radio.sent.begin(), h.radio.sent.end(), [&](const SentFrame& s) {
    return s.kind == FrameKind::Data && s.bytes == packet;
  });
  EXPECT_EQ(sent, 1);
  // The host is not sent its own frame back: the acknowledgement is all.
  for (const auto& f : h.platform->host_frames) EXPECT_NE(f.bytes, kiss(0x00, packet));
  EXPECT_FALSE(h.logs.has("[tx] CMD_DATA iface0 failed/gated"));

  struct Failure {
    const char* name;
    void (*arrange)(HostHarness&);
  };
  const Failure failures[] = {
      {"radio fails", [](HostHarness& x) { x.radio.default_tx = RadioError::backend(-3); }},
      {"radio dormant", [](HostHarness& x) { x.radio.active = false; }},
      {"duty budget spent",
       [](HostHarness& x) {
         // The radio spent the whole budget on its own; the pass takes it first.
         const std::uint32_t budget = x.node->ifaces().first().duty().own_ledger().budget_ms();
         x.radio.own_airtime = {{869'475'000, budget}};
       }},
  };
  for (const auto& f : failures) {
    HostHarness x;
    f.arrange(x);
    EXPECT_EQ(x.send(tp::CMD_DATA, packet), std::vector<Bytes>{kiss(0x0F, {0x01})}) << f.name;
    EXPECT_TRUE(x.logs.has("[tx] CMD_DATA iface0 failed/gated")) << f.name;
  }
}

TEST(HostDispatch, FrameLimit) {
  // The longest host frame is taken whole; one byte more and it is dropped,
  // not cut.
  HostHarness h;
  EXPECT_TRUE(h.send(0xC4, Bytes(1100, 0xC0)).empty());
  EXPECT_TRUE(h.logs.has(ignored_line(0xC4, 1100)));
  h.logs.clear();
  EXPECT_TRUE(h.send(0xC4, Bytes(1101, 0x11)).empty());
  EXPECT_TRUE(h.logs.starting_with("host KISS").empty());
  EXPECT_TRUE(h.logs.has("[host] a frame over 1100 B from the host was dropped"));
  // The host input is whole again for the next frame.
  EXPECT_EQ(h.ask(tp::CMD_BOARD_ID), kiss(0x47, {0x00}));

  // A wrap of the longest frame hands its handler 1,098 bytes.
  h.platform->advance(10'000);
  h.logs.clear();
  Bytes wrapped = {0x00, 0xC4};
  wrapped.resize(1100, 0x22);
  h.send(tp::CMD_IFACE_WRAP, wrapped);
  EXPECT_TRUE(h.logs.has(ignored_line(0xC4, 1098)));
}

TEST(HostDispatch, GarbageFromTheHostIsLoggedOncePerBurst) {
  HostHarness h;
  // Thousands of frames of no known command and a run of oversize ones,
  // all in one burst: one line each, and the node answers straight after.
  Bytes garbage;
  for (int i = 0; i < 4000; ++i) {
    const Bytes f = kiss(static_cast<std::uint8_t>(0xC4 + i % 0x3B), {0x42});
    garbage.insert(garbage.end(), f.begin(), f.end());
    garbage.push_back(0xC0);
  }
  for (int i = 0; i < 20; ++i) {
    const Bytes f = kiss(0xC4, Bytes(1200, 0x11));
    garbage.insert(garbage.end(), f.begin(), f.end());
    garbage.push_back(0xC0);
  }
  EXPECT_TRUE(h.feed(garbage).empty());
  EXPECT_EQ(h.logs.starting_with("host KISS").size(), 1u);
  EXPECT_EQ(h.logs.count("[host] a frame over 1100 B from the host was dropped"), 1u);
  EXPECT_EQ(h.ask(tp::CMD_BOARD_ID), kiss(0x47, {0x00}));

  // The next one after the burst is logged, with the count of the rest.
  h.platform->advance(10'000);
  h.logs.clear();
  EXPECT_TRUE(h.send(0xC5, {1}).empty());
  EXPECT_TRUE(h.send(0xC4, Bytes(1101, 0x11)).empty());
  std::vector<std::string> told;
  for (const std::string& l : h.logs.texts())
    if (l.rfind("[host]", 0) == 0 || l.rfind("host KISS", 0) == 0) told.push_back(l);
  EXPECT_EQ(told, (std::vector<std::string>{
                      "[host] 3999 more frames of no known command were ignored unlogged",
                      "host KISS cmd 0xc5 len 1 — ignored",
                      "[host] 19 more frames over 1100 B were dropped unlogged",
                      "[host] a frame over 1100 B from the host was dropped",
                  }));
}

TEST(HostReply, FramesEveryPayloadTheHandlersSend) {
  HostHarness h;
  struct Case {
    std::size_t len;
    std::uint8_t fill;
    bool sent;
  };
  // A reply is never lost to its escaping: the largest payload fits with
  // every byte escaped.
  const Case cases[] = {
      {0, 0x00, true}, {701, 0x11, true}, {701, 0xC0, true}, {1100, 0xDB, true}, {1101, 0x11, false}};
  for (const auto& c : cases) {
    const std::size_t from = h.platform->host_frames.size();
    h.logs.clear();
    const Bytes payload(c.len, c.fill);
    h.node->host_reply(true, 0, 0x9C, payload);
    if (!c.sent) {
      EXPECT_EQ(h.platform->host_frames.size(), from) << c.len;
      EXPECT_TRUE(h.logs.has("[host] reply 0x9c of 1101 B does not fit a frame — not sent"));
      continue;
    }
    ASSERT_EQ(h.platform->host_frames.size(), from + 1) << c.len;
    EXPECT_EQ(h.platform->host_frames[from].bytes, kiss(0x9C, payload)) << c.len;
    EXPECT_TRUE(h.platform->host_frames[from].in_host_command);
  }
}

TEST(HostReply, StatusFramesAreLoggedAndHeldBackWhileQuiet) {
  Bytes status;
  for (int i = 0; i < 16; ++i) status.push_back(static_cast<std::uint8_t>(i));
  status.push_back(1);

  HostHarness h;
  std::size_t from = h.platform->host_frames.size();
  h.node->host_reply(false, 1, tp::CMD_MSG_SEND, status);
  EXPECT_EQ(h.platform->host_frames.size(), from);
  EXPECT_TRUE(h.logs.has("[vesk] msg 000102030405060708090a0b0c0d0e0f delivered"));

  // Only the low bit counts, and only status frames are held back.
  h.node->host_reply(false, 2, tp::CMD_MSG_SEND, status);
  EXPECT_EQ(h.platform->host_frames.size(), from + 1);
  h.node->host_reply(false, 1, tp::CMD_BOARD_ID, Bytes{0});
  EXPECT_EQ(h.platform->host_frames.size(), from + 2);

  // The node's own flag drives the short form: a mailbox answer's status
  // (here: not sent, its key unknown) is logged, not sent to the host.
  from = h.platform->host_frames.size();
  h.logs.clear();
  h.node->send_mailbox_answer(h.radios(), Hash16{0x0D}, Bytes{'h', 'i'}, 1'000.0);
  EXPECT_TRUE(h.logs.has(fmt::format("[vesk] msg {} not_sent", orvane_core::hex(Hash16{}))));
  EXPECT_EQ(h.platform->host_frames.size(), from);

  struct Name {
    std::uint8_t code;
    const char* name;
  };
  const Name names[] = {{0, "sent"},     {2, "unknown_dest"},    {3, "no_path"},          {4, "too_long"},
                        {5, "busy"},     {6, "not_sent"},        {7, "asking"},           {8, "propagated"},
                        {9, "stamping"}, {10, "unknown_status"}, {0xFF, "unknown_status"}};
  for (const auto& n : names) {
    status[16] = n.code;
    h.logs.clear();
    h.node->host_reply(false, 0, tp::CMD_MSG_SEND, status);
    EXPECT_TRUE(h.logs.has(fmt::format("[vesk] msg 000102030405060708090a0b0c0d0e0f {}", n.name))) << n.name;
  }

  // A short frame of that code is no status: sent, not logged.
  h.logs.clear();
  from = h.platform->host_frames.size();
  h.node->host_reply(tp::CMD_MSG_SEND, Bytes{1, 2});
  EXPECT_EQ(h.platform->host_frames.size(), from + 1);
  EXPECT_TRUE(h.logs.starting_with("[vesk]").empty());
}

}  // namespace
