// Requests on a link the node holds as responder, on a fake clock: which
// routes answer whom, what each answer holds, and the page variables
// behind the pages.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "list_commands.hpp"
#include "node_harness.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_link/token.hpp"
#include "orvane_msgpack/msgpack.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/status_vars.hpp"
#include "orvane_tovan_template/template.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace ol = orvane_link;
namespace pk = orvane_packet;
namespace mp = orvane_msgpack;

namespace {

std::string text_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

Hash16 filled(std::uint8_t v) {
  Hash16 h{};
  h.fill(v);
  return h;
}

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    h.boot_ok(1'000);
    id = filled(0x5A);
    for (std::size_t i = 0; i < hmac.size(); ++i) {
      hmac[i] = static_cast<std::uint8_t>(i);
      enc[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    ol::LinkTable& t = h.node->links();
    ASSERT_TRUE(t.insert_pending(id, filled(0x77), true, std::nullopt, 1'000).ok());
    ASSERT_TRUE(t.promote_to_handshake(id, hmac, enc, 1'000).ok());
    ASSERT_TRUE(t.promote_to_active(id, 1'000, 100).ok());
  }

  void identify_as(const Hash16& who) { ASSERT_TRUE(h.node->links().set_identified(id, who).ok()); }
  void list_as_manager(const Hash16& who) {
    ASSERT_FALSE(h.node->mgmt_acl().contains(who));
    ASSERT_TRUE(add_manager(*h.node, h.radios(), who));
  }

  // [time, path hash, data], the data given as encoded msgpack.
  static std::vector<std::uint8_t> request_plain(std::string_view path,
                                                 std::optional<std::vector<std::uint8_t>> data) {
    std::vector<std::uint8_t> out(600);
    mp::Encoder e(out);
    EXPECT_TRUE(e.write_array_header(data ? 3 : 2).ok());
    EXPECT_TRUE(e.write_f64(1.5).ok());
    EXPECT_TRUE(e.write_bin(path_hash(path)).ok());
    if (data) {
      EXPECT_TRUE(e.write_raw(*data).ok());
    }
    out.resize(e.len());
    return out;
  }

  // Sends the request and answers the data of the node's response, or none.
  std::optional<std::vector<std::uint8_t>> ask(std::string_view path,
                                               std::optional<std::vector<std::uint8_t>> data = std::nullopt) {
    return ask_plain(request_plain(path, std::move(data)));
  }

  std::optional<std::vector<std::uint8_t>> ask_plain(const std::vector<std::uint8_t>& plain) {
    std::array<std::uint8_t, 16> iv{};
    iv.fill(++next_iv);
    std::vector<std::uint8_t> token(plain.size() + 64);
    const auto n = ol::token_encrypt(hmac, enc, iv, plain, token);
    EXPECT_TRUE(n.ok());
    token.resize(*n);
    pk::Header hd;
    hd.packet_type = pk::kPacketData;
    hd.destination_type = pk::kDestLink;
    hd.destination_hash = id;
    hd.context = 0x09;
    std::vector<std::uint8_t> packet(token.size() + 64);
    const auto len = pk::encode_packet(hd, token, packet);
    EXPECT_TRUE(len.ok());
    packet.resize(*len);
    const std::size_t mark = h.radio.sent.size();
    h.radio.queue_rx(packet, FrameKind::LinkData, -90, 6);
    now += 50;
    h.poll_at(now);
    for (std::size_t i = mark; i < h.radio.sent.size(); ++i) {
      const std::vector<std::uint8_t>& b = h.radio.sent[i].bytes;
      if (b.size() < 19 || b[18] != 0x0A) continue;
      std::vector<std::uint8_t> out(b.size());
      const auto m = ol::token_decrypt(hmac, enc, std::span<const std::uint8_t>(b).subspan(19), out);
      EXPECT_TRUE(m.ok());
      out.resize(*m);
      // [request id, data]
      mp::Decoder d(out);
      EXPECT_EQ(d.read_array_header().value(), 2u);
      EXPECT_EQ(d.read_bytes().value().size(), 16u);
      return std::vector<std::uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(d.pos()), out.end());
    }
    return std::nullopt;
  }

  NodeHarness h;
  Hash16 id{};
  std::array<std::uint8_t, 32> hmac{};
  std::array<std::uint8_t, 32> enc{};
  std::uint8_t next_iv = 0;
  std::uint64_t now = 1'000;
};

std::vector<std::uint8_t> packed(std::initializer_list<std::uint8_t> b) { return b; }

// ---- the gate ----

TEST_F(Pages, EachRouteAdmitsWhomItsAccessNames) {
  const Hash16 manager = filled(0x11);
  const Hash16 stranger = filled(0x22);
  struct Case {
    const char* what;
    std::string_view path;
    std::optional<std::vector<std::uint8_t>> data;
  };
  const std::vector<std::uint8_t> status_req = packed({0x91, 0xC2});
  const std::vector<std::uint8_t> path_req = packed({0x91, 0xA5, 't', 'a', 'b', 'l', 'e'});
  const Case managed[] = {{"/status", "/status", status_req}, {"/path", "/path", path_req}};
  for (const Case& c : managed) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ask(c.path, c.data)) << "unidentified";
  }
  list_as_manager(manager);
  for (const Case& c : managed)
    EXPECT_FALSE(ask(c.path, c.data)) << c.what << " unidentified, list not empty";
  identify_as(stranger);
  for (const Case& c : managed) EXPECT_FALSE(ask(c.path, c.data)) << c.what << " unlisted";
  EXPECT_TRUE(h.logs.has("[link] request for unknown/inactive path " +
                         orvane_core::hex_prefix(path_hash("/status")) + " — ignoring"));

  // Open routes and the closed one do not care who asks.
  ASSERT_TRUE(
      h.node->page_set(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("hello"), 5)));
  EXPECT_TRUE(ask("/page/index.tvn"));
  EXPECT_TRUE(ask("/radio"));
  EXPECT_FALSE(ask("/get", packed({0x93, 0xC0, 0xC0, 0x92, 0xC0, 0xC0})));
}

TEST_F(Pages, AListedManagerIsServed) {
  const Hash16 manager = filled(0x11);
  list_as_manager(manager);
  identify_as(manager);
  EXPECT_TRUE(ask("/status", packed({0x91, 0xC2})));
  EXPECT_TRUE(ask("/path", packed({0x91, 0xA5, 't', 'a', 'b', 'l', 'e'})));
  EXPECT_EQ(h.node->counters().requests_served, 2u);
}

TEST_F(Pages, PagesFollowThePageNodeOptionButRadioDoesNot) {
  h.node->settings().page_node_enabled = false;
  h.node->settings().status_page_mode = 1;
  h.node->settings().status_page_public = true;
  EXPECT_FALSE(ask("/page/index.tvn"));
  EXPECT_FALSE(ask("/page/status.tvn"));
  EXPECT_TRUE(ask("/radio"));
}

TEST_F(Pages, TheStatusPageFollowsItsModeAndAccess) {
  h.radio.max_payload_value = 2'200;
  const Hash16 manager = filled(0x11);
  list_as_manager(manager);
  h.node->settings().status_page_public = true;
  h.node->settings().status_page_mode = 0;
  EXPECT_FALSE(ask("/page/status.tvn")) << "off";
  h.node->settings().status_page_mode = 1;
  EXPECT_TRUE(ask("/page/status.tvn")) << "public, unidentified";
  h.node->settings().status_page_public = false;
  EXPECT_FALSE(ask("/page/status.tvn")) << "private, unidentified";
  identify_as(filled(0x22));
  EXPECT_FALSE(ask("/page/status.tvn")) << "private, unlisted";
}

TEST_F(Pages, ThePrivateStatusPageServesAListedManager) {
  h.radio.max_payload_value = 2'200;
  const Hash16 manager = filled(0x11);
  list_as_manager(manager);
  identify_as(manager);
  h.node->settings().status_page_mode = 2;
  h.node->settings().status_page_public = false;
  const auto got = ask("/page/status.tvn");
  ASSERT_TRUE(got);
  mp::Decoder d(*got);
  const std::string page = text_of(d.read_bytes().value());
  EXPECT_NE(page.find(">>full mode:\nmanagement ACL readers only\n"), std::string::npos) << page;
  EXPECT_NE(page.find("you: " + orvane_core::hex(manager) + " (admin)\n"), std::string::npos) << page;
  EXPECT_NE(page.find("identity " + orvane_core::hex(h.node->identity().hash())), std::string::npos);
  EXPECT_TRUE(
      h.logs.has("[page] served /page/status.tvn " + std::to_string(page.size()) + "B to link 5a5a5a5a"));
}

// ---- pages ----

TEST_F(Pages, TheIndexPageGoesAsStoredOrRenderedWithEscapedFormValues) {
  ASSERT_TRUE(h.node->page_set(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("plain {x} page"), 14)));
  auto got = ask("/page/index.tvn");
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(mp::Decoder(*got).read_bytes().value()), "plain {x} page");

  const std::string tmpl = "hi {{field_who}} on {{fw}}{{#if var_none}}!{{/if}}";
  ASSERT_TRUE(h.node->page_set(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(tmpl.data()), tmpl.size())));
  // {"field_who": "a`b\\c\r\nd"}
  std::vector<std::uint8_t> form(64);
  mp::Encoder e(form);
  ASSERT_TRUE(e.write_map_header(1).ok());
  ASSERT_TRUE(e.write_str("field_who").ok());
  ASSERT_TRUE(e.write_str("a`b\\c\r\nd").ok());
  form.resize(e.len());
  got = ask("/page/index.tvn", form);
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(mp::Decoder(*got).read_bytes().value()), "hi a\\`b\\\\cd on 0.1");
  // Without form data the field is unknown and renders as nothing.
  got = ask("/page/index.tvn");
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(mp::Decoder(*got).read_bytes().value()), "hi  on 0.1");
}

TEST_F(Pages, APageTooLargeForOnePacketGoesAsAResourceWhileTheSlotIsFree) {
  h.node->settings().status_page_mode = 1;
  h.node->settings().status_page_public = true;
  EXPECT_FALSE(ask("/page/status.tvn"));
  const auto served = h.logs.starting_with("[res] serving /page/status.tvn as a resource: ");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_NE(served[0].find(" parts"), std::string::npos) << served[0];
  EXPECT_TRUE(h.node->transfers().outbound().busy());
  EXPECT_TRUE(h.logs.starting_with("[page] /page/status.tvn is ").empty());

  // The transfer still holds the outbound slot.
  EXPECT_FALSE(ask("/page/status.tvn"));
  EXPECT_TRUE(h.logs.has("[res] busy — /page/status.tvn not served this time"));
  const auto refused = h.logs.starting_with("[page] /page/status.tvn is ");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("over the 255B link payload — not served"), std::string::npos) << refused[0];
}

// ---- management answers ----

TEST_F(Pages, StatusCarriesTheLinkCountOnlyWhenAskedFor) {
  const Hash16 manager = filled(0x11);
  list_as_manager(manager);
  identify_as(manager);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    std::uint32_t elements;
  };
  const Case cases[] = {
      {"true", packed({0x91, 0xC3}), 2},
      {"one", packed({0x91, 0x01}), 2},
      {"1.0", packed({0x91, 0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), 2},
      {"false", packed({0x91, 0xC2}), 1},
      {"zero", packed({0x91, 0x00}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = ask("/status", c.data);
    ASSERT_TRUE(got);
    mp::Decoder d(*got);
    EXPECT_EQ(d.read_array_header().value(), c.elements);
    EXPECT_EQ(d.read_map_header().value(), 7u);
    EXPECT_EQ(text_of(d.read_bytes().value()), "interfaces");
    ASSERT_TRUE(d.skip_value_depth(1).ok());
    for (std::string_view key : {"rxb", "txb", "rxs", "txs", "airtime_short", "rss"}) {
      EXPECT_EQ(text_of(d.read_bytes().value()), key);
      ASSERT_TRUE(d.skip_value_depth(1).ok());
    }
    if (c.elements == 2) {
      EXPECT_EQ(d.read_uint().value(), 1u);
    }
  }
  EXPECT_FALSE(ask("/status"));
  EXPECT_FALSE(ask("/status", packed({0x90})));
  EXPECT_EQ(h.logs.count("[mgmt] /status with no request data — ignoring (canon)"), 2u);

  // The map with the transport entries needs more than a LoRa payload.
  h.node->settings().transport_enabled = true;
  EXPECT_FALSE(ask("/status", packed({0x91, 0xC2})));
  h.radio.max_payload_value = 400;
  const auto got = ask("/status", packed({0x91, 0xC2}));
  ASSERT_TRUE(got);
  mp::Decoder d(*got);
  EXPECT_EQ(d.read_array_header().value(), 1u);
  EXPECT_EQ(d.read_map_header().value(), 11u);
  EXPECT_TRUE(h.logs.has("[mgmt] /status " + std::to_string(got->size() + 19) + "B duty=0permille/" +
                         std::to_string((h.node->ifaces().first().duty().own_ledger().stats(now) >> 16) & 0xFFFF) +
                         " over " + std::to_string(h.node->ifaces().first().duty().own_ledger().stats(now) >> 32) +
                         "s links=1"));
}

TEST_F(Pages, ThePathTableListsWhatOnePacketHolds) {
  const Hash16 manager = filled(0x11);
  list_as_manager(manager);
  identify_as(manager);
  const Hash16 d1 = peer_destination(peer_identity(0xD1), "vesk.delivery");
  const Hash16 d2 = peer_destination(peer_identity(0xD2), "vesk.delivery");
  learn_path(h, peer_identity(0xD1), 2, 0, 1'000, filled(0xE1));
  learn_path(h, peer_identity(0xD2), 3, 0, 1'000, filled(0xE2));

  const auto got = ask("/path", packed({0x91, 0xA5, 't', 'a', 'b', 'l', 'e'}));
  ASSERT_TRUE(got);
  mp::Decoder d(*got);
  ASSERT_EQ(d.read_array_header().value(), 1u);
  EXPECT_EQ(d.read_map_header().value(), 6u);
  EXPECT_EQ(text_of(d.read_bytes().value()), "hash");
  EXPECT_EQ(d.read_bytes().value()[0], d1[0]);
  EXPECT_TRUE(
      h.logs.has("[mgmt] /path truncated to 1 rows, 1 omitted (one packet holds 1 — needs a Resource)"));

  // A filter and a hop limit pick the rows.
  std::vector<std::uint8_t> req(64);
  mp::Encoder e(req);
  ASSERT_TRUE(e.write_array_header(3).ok());
  ASSERT_TRUE(e.write_str("table").ok());
  ASSERT_TRUE(e.write_bin(d2).ok());
  ASSERT_TRUE(e.write_uint(2).ok());
  req.resize(e.len());
  auto none = ask("/path", req);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, packed({0x90}));

  const auto rates = ask("/path", packed({0x91, 0xA5, 'r', 'a', 't', 'e', 's'}));
  ASSERT_TRUE(rates);
  EXPECT_EQ(*rates, packed({0x90}));
  EXPECT_TRUE(h.logs.has("[mgmt] /path 'rates' unsupported on this node — empty table"));

  EXPECT_FALSE(ask("/path", packed({0x91, 0xA5, 't', 'a', 'b', 'l', 'x'})));
  EXPECT_FALSE(ask("/path", packed({0x92, 0xA5, 't', 'a', 'b', 'l', 'e', 0x01})));
  EXPECT_EQ(h.logs.count("[mgmt] /path malformed request — ignoring"), 2u);
}

TEST_F(Pages, RadioReportsTheLinksLastSignal) {
  const auto got = ask("/radio");
  ASSERT_TRUE(got);
  mp::Decoder d(*got);
  EXPECT_EQ(d.read_array_header().value(), 4u);
  EXPECT_EQ(d.read_f64().value(), -45.0);
  EXPECT_EQ(d.read_f64().value(), 1.5);
  EXPECT_EQ(d.read_uint().value(), 0u);
  EXPECT_TRUE(d.take_nil());
  EXPECT_TRUE(h.logs.has("[radio] /radio rssi=-90q141 snr=6q132 on link 5a5a5a5a"));
}

TEST_F(Pages, GetRefusesWithItsCodesAndListsNothing) {
  // The boot table keeps "/get" closed; its handler is driven directly.
  const Hash16 rid = filled(0x3C);
  const auto answer =
      [&](const std::vector<std::uint8_t>& plain) -> std::optional<std::vector<std::uint8_t>> {
    const std::size_t mark = h.radio.sent.size();
    h.node->serve_get(h.radios(), 0, id, rid, plain);
    if (h.radio.sent.size() == mark) return std::nullopt;
    const std::vector<std::uint8_t>& b = h.radio.sent.back().bytes;
    std::vector<std::uint8_t> out(b.size());
    const auto m = ol::token_decrypt(hmac, enc, std::span<const std::uint8_t>(b).subspan(19), out);
    EXPECT_TRUE(m.ok());
    out.resize(*m);
    return out;
  };
  const auto list_req = request_plain("/get", packed({0x92, 0xC0, 0xC0}));
  auto got = answer(list_req);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 21u);
  EXPECT_EQ((*got)[20], 0xF0);
  EXPECT_TRUE(h.logs.has("[prop] /get on un-identified link → NO_IDENTITY (0xf0)"));

  identify_as(filled(0x22));
  got = answer(list_req);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[20], 0xF1);
  EXPECT_TRUE(h.logs.has("[prop] /get from non-whitelisted fp 22222222 → NO_ACCESS (0xf1)"));

  ASSERT_TRUE(authorize(*h.node, h.radios(), filled(0x22)));
  got = answer(list_req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->back(), 0x90);
  EXPECT_TRUE(h.logs.has("[prop] /get listed 0/0 transient ids"));
  EXPECT_FALSE(answer(request_plain("/get", packed({0x91, 0xC0}))));
  EXPECT_TRUE(h.logs.has("[prop] /get data array too short — dropping"));
  EXPECT_FALSE(answer(request_plain("/get", std::nullopt)));
  EXPECT_TRUE(h.logs.has("[prop] /get request not a 3-array — dropping"));
}

TEST(ReadTidArray, KeepsIdsOfThirtyTwoBytesOnly) {
  std::vector<std::uint8_t> in(200);
  mp::Encoder e(in);
  ASSERT_TRUE(e.write_array_header(4).ok());
  ASSERT_TRUE(e.write_bin(std::vector<std::uint8_t>(32, 0xAA)).ok());
  ASSERT_TRUE(e.write_bin(std::vector<std::uint8_t>(31, 0xBB)).ok());
  ASSERT_TRUE(e.write_uint(7).ok());
  ASSERT_TRUE(e.write_str(std::string(32, 'c')).ok());
  in.resize(e.len());
  std::array<Hash32, 32> ids{};
  mp::Decoder d(in);
  EXPECT_EQ(read_tid_array(d, ids), 2u);
  EXPECT_EQ(ids[0][0], 0xAA);
  EXPECT_EQ(ids[1][0], 'c');
  EXPECT_TRUE(d.at_end());

  const std::uint8_t not_array[] = {0x05};
  mp::Decoder d2(not_array);
  EXPECT_EQ(read_tid_array(d2, ids), 0u);
  EXPECT_TRUE(d2.at_end());
}

// ---- status variables ----

std::string value_of(const orvane_tovan_template::Vars& v, std::string_view name) {
  std::array<std::uint8_t, orvane_tovan_template::kValueMax> buf{};
  const auto n = v.get(name, buf);
  return n ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : "<none>";
}

TEST(StatusFormat, FormattersWriteTheirForms) {
  const auto run = [](auto f) {
    std::array<std::uint8_t, 64> buf{};
    TextOut o(buf);
    f(o);
    return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.size()));
  };
  EXPECT_EQ(run([](TextOut& o) { put_permille(o, 12); }), "1.2%");
  EXPECT_EQ(run([](TextOut& o) { put_permille(o, 0); }), "0.0%");
  EXPECT_EQ(run([](TextOut& o) { put_uptime(o, 3'725); }), "01:02:05");
  EXPECT_EQ(run([](TextOut& o) { put_uptime(o, 90'000); }), "1d 01:00:00");
  EXPECT_EQ(run([](TextOut& o) { put_battery(o, 0, 1); }), "");
  EXPECT_EQ(run([](TextOut& o) { put_battery(o, 3'840, 2); }), "3.84 V 50% charging");
  EXPECT_EQ(run([](TextOut& o) { put_battery(o, 4'200, 3); }), "4.20 V 100% charged");
  EXPECT_EQ(run([](TextOut& o) { put_fixed(o, -181, 2, 1); }), "-90.5");
  EXPECT_EQ(run([](TextOut& o) { put_fixed(o, 26, 4, 2); }), "6.50");
  EXPECT_EQ(run([](TextOut& o) { put_hex(o, std::array<std::uint8_t, 2>{0x0A, 0xFF}); }), "0aff");
  // A formatter stops at the end of the buffer.
  std::array<std::uint8_t, 3> small{};
  TextOut o(small);
  put_u64(o, 123456);
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(std::string(small.begin(), small.end()), "123");
}

TEST_F(Pages, EveryVariableReadsItsSource) {
  Node& n = *h.node;
  // A first pass takes 1234 bytes off the radio; what it sends is counted too.
  for (const std::size_t len : {500, 500, 234}) h.radio.queue_rx(Bytes(len, 0xFF));
  h.poll();
  std::size_t sent = 0;
  for (const SentFrame& f : h.radio.sent) sent += f.bytes.size();
  ASSERT_EQ(n.ifaces().first().rx_bytes(), 1'234u);
  ASSERT_EQ(n.ifaces().first().tx_bytes(), sent);
  ASSERT_TRUE(
      n.set_node_name(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("hill"), 4)).ok());
  n.counters().announces_tx = 3;
  n.counters().announces_rx = 4;
  n.counters().announces_skipped = 5;
  n.counters().tx_deferred = 6;
  n.counters().tx_dropped = 7;
  n.counters().links_accepted = 8;
  n.counters().path_requests = 9;
  n.counters().link_requests = 10;
  n.counters().requests_served = 11;
  n.counters().relayed_announces = 12;
  n.counters().forwarded_packets = 13;
  n.settings().propagation_enabled = true;
  n.settings().announce_interval_ms = 600'000;
  n.signals().note(filled(0x44), -181, 26, 1'000);
  learn_path(h, peer_identity(0xD1), 2, 0, 1'000, filled(0xE1));
  h.platform->now = 61'000;
  n.set_clock(1'700'000'000);
  identify_as(filled(0x11));
  list_as_manager(filled(0x11));

  const NodeVars safe = n.status_vars(1, &id);
  const NodeVars full = n.status_vars(2, &id);
  struct Case {
    std::string_view name;
    std::string safe;
  };
  const Case cases[] = {
      {"name", "hill"},
      {"fw", "0.1"},
      {"board", "00"},
      {"safe", "1"},
      {"full", "off"},
      {"mgmt", "on"},
      {"pn", "on"},
      {"transport", "off"},
      {"status_private", "on"},
      {"duty_unenforced", "off"},
      {"clock", "real"},
      {"time", "1700000000"},
      {"boots", std::to_string(n.boot_number())},
      {"reset_reason", "unknown"},
      {"uptime", "00:01:01"},
      {"uptime_s", "61"},
      {"battery", ""},
      {"battery_mv", "0"},
      {"iface", "LoRa sub-GHz"},
      {"iface_mode", "full"},
      {"status_mode", "safe"},
      {"status_access", "private"},
      {"rx_bytes", "1234"},
      {"tx_bytes", std::to_string(sent)},
      {"announces_tx", "3"},
      {"announces_rx", "4"},
      {"announces_skipped", "5"},
      {"announce_interval_s", "600"},
      {"tx_deferred", "6"},
      {"tx_dropped", "7"},
      {"links", "1"},
      {"links_cap", "4"},
      {"links_accepted", "8"},
      {"paths", "1"},
      {"paths_cap", "192"},
      {"heard", "1"},
      {"path_requests", "9"},
      {"link_requests", "10"},
      {"requests_served", "11"},
      {"relayed_announces", "12"},
      {"forwarded_packets", "13"},
      {"mailbox", "0"},
      {"pages", "0"},
      {"duty_used", "0.0%"},
      {"duty_used_permille", "0"},
      {"identity", ""},
      {"dest_node", ""},
      {"link_id", ""},
      {"remote_identity", ""},
      {"remote_allowed", ""},
      {"nonsense", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_of(safe, c.name), c.safe) << c.name;

  // The interface shows by the host interface list's kind name, its mode as
  // it reads: a stored mode outside 1..6 is full.
  struct IfaceCase {
    std::uint8_t kind;
    std::uint8_t stored_mode;
    std::string_view iface;
    std::string_view mode;
  };
  const IfaceCase ifaces[] = {
      {2, 5, "LoRa sub-GHz", "boundary"}, {4, 9, "TCP", "full"},     {1, 2, "DECT NR+", "pointtopoint"},
      {9, 6, "IEEE 802.15.4", "gateway"}, {0, 0, "unknown", "full"},
  };
  for (const IfaceCase& c : ifaces) {
    orvane_tarvik_proto::LoRaConfig cfg;
    cfg.option = c.stored_mode;
    NodeHarness other;
    other.board = {lora_iface(cfg, c.kind)};
    other.boot_ok(1'000);
    const NodeVars v = other.node->status_vars(1, &id);
    EXPECT_EQ(value_of(v, "iface"), c.iface) << int{c.kind};
    EXPECT_EQ(value_of(v, "iface_mode"), c.mode) << int{c.stored_mode};
  }

  EXPECT_EQ(value_of(full, "full"), "on");
  EXPECT_EQ(value_of(full, "identity"), orvane_core::hex(n.identity().hash()));
  EXPECT_EQ(value_of(full, "dest_node"), orvane_core::hex(n.destinations().node()));
  EXPECT_EQ(value_of(full, "dest_prop"), orvane_core::hex(n.destinations().propagation()));
  EXPECT_EQ(value_of(full, "link_id"), orvane_core::hex(id));
  EXPECT_EQ(value_of(full, "remote_identity"), orvane_core::hex(filled(0x11)));
  EXPECT_EQ(value_of(full, "remote_allowed"), "on");

  // Tables show rows in full mode only.
  EXPECT_EQ(safe.rows("heard").value(), 0u);
  EXPECT_EQ(safe.rows("paths").value(), 0u);
  EXPECT_EQ(safe.rows("links").value(), 0u);
  EXPECT_FALSE(safe.rows("other"));
  ASSERT_EQ(full.rows("heard").value(), 1u);
  std::array<std::uint8_t, 96> buf{};
  const auto field = [&](std::string_view t, std::string_view f) {
    const auto len = full.row_get(t, 0, f, buf);
    return len ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len)) : "<none>";
  };
  EXPECT_EQ(field("heard", "identity"), orvane_core::hex(filled(0x44)));
  EXPECT_EQ(field("heard", "rssi"), "-90.5");
  EXPECT_EQ(field("heard", "snr"), "6.50");
  EXPECT_EQ(field("heard", "age"), "60");
  ASSERT_EQ(full.rows("paths").value(), 1u);
  EXPECT_EQ(field("paths", "dest"), orvane_core::hex(peer_destination(peer_identity(0xD1), "vesk.delivery")));
  EXPECT_EQ(field("paths", "via"), orvane_core::hex(filled(0xE1)));
  EXPECT_EQ(field("paths", "hops"), "2");
  ASSERT_EQ(full.rows("links").value(), 1u);
  EXPECT_EQ(field("links", "id"), orvane_core::hex(id));
  EXPECT_EQ(field("links", "identity"), orvane_core::hex(filled(0x11)));

  EXPECT_TRUE(full.truthy("pn"));
  EXPECT_FALSE(full.truthy("transport"));
  EXPECT_FALSE(safe.truthy("battery"));
  EXPECT_FALSE(safe.truthy("nonsense"));
}

TEST_F(Pages, TheStatusPageRendersInSafeAndFullModes) {
  Node& n = *h.node;
  n.signals().note(filled(0x44), -181, 26, 1'000);
  const std::string_view t = status_page_template();
  const std::span<const std::uint8_t> tmpl(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  std::array<std::uint8_t, orvane_tovan_template::kOutputCap> out{};

  const NodeVars safe = n.status_vars(1, &id);
  const auto rs = orvane_tovan_template::render_marked(tmpl, safe, out);
  const std::string s(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(rs.size));
  EXPECT_FALSE(rs.cut);
  EXPECT_NE(s.find("status page: safe, private"), std::string::npos) << s;
  EXPECT_NE(s.find("fw 0.1"), std::string::npos);
  EXPECT_EQ(s.find("battery"), std::string::npos) << "no battery line without a voltage";
  EXPECT_EQ(s.find("full mode"), std::string::npos);
  EXPECT_EQ(s.find(orvane_core::hex(n.identity().hash())), std::string::npos);

  n.settings().status_page_public = true;
  n.settings().duty_enforced = false;
  h.suspend_duty_gate();
  const NodeVars full = n.status_vars(2, &id);
  const auto rf = orvane_tovan_template::render_marked(tmpl, full, out);
  const std::string f(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(rf.size));
  EXPECT_FALSE(rf.cut);
  EXPECT_NE(f.find("DUTY GATE OFF: over by"), std::string::npos) << f;
  EXPECT_NE(f.find(">>full mode:\nanyone who fetches this page"), std::string::npos) << f;
  EXPECT_NE(f.find("identity " + orvane_core::hex(n.identity().hash())), std::string::npos);
  EXPECT_NE(f.find(orvane_core::hex(filled(0x44)) + " -90.5 dBm 6.50 dB"), std::string::npos) << f;
  EXPECT_NE(f.find(">>links\n" + orvane_core::hex(id)), std::string::npos) << f;
  EXPECT_EQ(f.find("propagation " + orvane_core::hex(n.destinations().propagation())), std::string::npos);
}

TEST(FormVarsTest, FormNamesComeFromTheMapAndOthersFromTheNode) {
  NodeVars v;
  v.name_len = 2;
  v.name[0] = 'n';
  v.name[1] = 'x';
  std::vector<std::uint8_t> form(128);
  mp::Encoder e(form);
  ASSERT_TRUE(e.write_map_header(4).ok());
  ASSERT_TRUE(e.write_uint(1).ok());  // a key of another type is passed over
  ASSERT_TRUE(e.write_str("ignored").ok());
  ASSERT_TRUE(e.write_bin(std::vector<std::uint8_t>{'v', 'a', 'r', '_', 'n'}).ok());
  ASSERT_TRUE(e.write_uint(5).ok());
  ASSERT_TRUE(e.write_str("field_a").ok());
  ASSERT_TRUE(e.write_bin(std::vector<std::uint8_t>{'`', '{', '{', 'x'}).ok());
  ASSERT_TRUE(e.write_str("name").ok());
  ASSERT_TRUE(e.write_str("spoofed").ok());
  form.resize(e.len());
  const FormVars fv(v, form);
  EXPECT_EQ(value_of(fv, "field_a"), "\\`{{x");
  EXPECT_EQ(value_of(fv, "var_n"), "<none>") << "a value that is no text";
  EXPECT_EQ(value_of(fv, "field_missing"), "<none>");
  EXPECT_EQ(value_of(fv, "name"), "nx") << "node names never come from the form";
  EXPECT_TRUE(fv.truthy("field_a"));
  EXPECT_FALSE(fv.truthy("field_missing"));
  // Cut at the value's room, never between a backslash and what it escapes.
  std::vector<std::uint8_t> long_form(200);
  mp::Encoder l(long_form);
  ASSERT_TRUE(l.write_map_header(1).ok());
  ASSERT_TRUE(l.write_str("field_long").ok());
  ASSERT_TRUE(l.write_str(std::string(95, 'a') + "`b").ok());
  long_form.resize(l.len());
  EXPECT_EQ(value_of(FormVars(v, long_form), "field_long"), std::string(95, 'a'));
  const FormVars no_form(v, {});
  EXPECT_EQ(value_of(no_form, "field_a"), "<none>");
}

}  // namespace
