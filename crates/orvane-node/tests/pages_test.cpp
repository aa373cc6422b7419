// Requests on a link the node holds as responder, on a fake clock: which
// routes answer whom, what each answer holds, and the page variables
// behind the pages.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "announce_maker.hpp"
#include "list_commands.hpp"
#include "node_harness.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_link/token.hpp"
#include "orvane_msgpack/msgpack.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/status_vars.hpp"
#include "orvane_packet/header.hpp"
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

// Each test starts with a node booted at 1'000 ms and one active link, on which the test plays the
// initiator. Requests go in as encrypted radio frames through send_on_link, a poll lets the node
// handle them, and the answer is picked out of the frames the fake radio recorded. The link id and
// the two keys from open_link are shared by the helpers, so they work only after it has run.
class Pages : public ::testing::Test {
 protected:
  // Boot comes first because the link request is addressed to the node's own destination hash. A
  // fatal failure here, also one inside open_link, keeps googletest from running the test body.
  void SetUp() override {
    h.boot_ok(1'000);
    open_link();
  }

  // The test asks the node destination for a link as an initiator would,
  // takes the keys from the node's proof and answers with the round trip.
  void open_link() {
    // Fixed secrets, 0x30 to 0x6F, give the initiator the same keys on each run.
    std::array<std::uint8_t, 64> secrets{};
    for (std::size_t i = 0; i < secrets.size(); ++i) secrets[i] = static_cast<std::uint8_t>(0x30 + i);
    const ol::InitiatorKeys keys(secrets);
    const orvane_id::softcrypto::EphemeralX25519 eph(keys.x25519_secret());
    const auto signer = orvane_id::softcrypto::LinkSigningKey::from_seed(keys.signing_seed());
    const std::array<std::uint8_t, 32> x_pub = eph.public_key();
    // The request data is the X25519 public key followed by the signing public key, with nothing
    // after them.
    std::vector<std::uint8_t> data(x_pub.begin(), x_pub.end());
    data.insert(data.end(), signer.public_key().begin(), signer.public_key().end());
    const std::vector<std::uint8_t> request = link_request(data);
    // The link id is worked out from the request packet itself, so the test knows it before the
    // node has answered.
    id = ol::link_id_from_lr_packet(request).value();

    // Frames sent before this point are left out of the search for the proof.
    const std::size_t mark = h.radio.sent.size();
    h.radio.queue_rx(request, FrameKind::LinkRequest, -90, 6);
    h.poll_at(now);
    std::optional<std::vector<std::uint8_t>> proof;
    for (std::size_t i = mark; i < h.radio.sent.size(); ++i) {
      const std::vector<std::uint8_t>& b = h.radio.sent[i].bytes;
      // The packet header here is 19 bytes: the low two bits of byte 0 give the packet type, byte
      // 18 is the context, and the payload starts at byte 19. Both type and context must match,
      // since the node may send other frames in the same pass.
      if (b.size() > 19 && (b[0] & 3) == pk::kPacketProof && b[18] == pk::kCtxLinkProof)
        proof.emplace(b.begin() + 19, b.end());
    }
    ASSERT_TRUE(proof);
    // The proof is checked against the node's own public key, and the session keys come out of
    // that check.
    const auto accepted = ol::accept_link_proof(
        id, std::span<const std::uint8_t, 64>(h.node->identity().public_key()), keys, *proof);
    ASSERT_TRUE(accepted.ok());
    std::copy(accepted->hmac_key().begin(), accepted->hmac_key().end(), hmac.begin());
    std::copy(accepted->enc_key().begin(), accepted->enc_key().end(), enc.begin());

    // 100 ms of round trip, as the peer measured it.
    std::array<std::uint8_t, ol::kRttPayloadLen> rtt{};
    ol::encode_rtt_payload(0.1, rtt);
    send_on_link(pk::kCtxLinkRtt, rtt, FrameKind::LinkRtt);
    // A second pass is needed: the first one only answered the request, and the link is expected
    // to be active once the node has read the round trip.
    h.poll_at(now);
    const ol::LinkRecord* l = h.node->links().get(id);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->state, ol::LinkState::Active);
  }

  // A link request to the node destination carrying data.
  std::vector<std::uint8_t> link_request(std::span<const std::uint8_t> data) const {
    pk::Header lr;
    lr.packet_type = pk::kPacketLinkRequest;
    lr.destination_type = pk::kDestSingle;
    lr.destination_hash = h.node->destinations().node();
    // The 64 extra bytes leave room for the header; the buffer is cut to the encoded length
    // afterwards.
    std::vector<std::uint8_t> request(data.size() + 64);
    const auto len = pk::encode_packet(lr, data, request);
    // EXPECT is used because googletest's ASSERT needs a function that returns void. After a
    // failed encode the caller gets an empty packet.
    EXPECT_TRUE(len.ok());
    request.resize(len.ok() ? *len : 0);
    return request;
  }

  // A packet on the link, encrypted with its keys, queued for the next pass.
  void send_on_link(std::uint8_t context, std::span<const std::uint8_t> plain,
                    FrameKind kind = FrameKind::LinkData) {
    std::array<std::uint8_t, 16> iv{};
    // The counter steps before each packet, so the first IV is sixteen bytes of 0x01 and the next
    // sixteen of 0x02. Two requests with the same plain text therefore still differ on the air.
    iv.fill(++next_iv);
    // The token is longer than its plain text, so it gets 64 bytes of room and is then trimmed to
    // the length the encryption returns.
    std::vector<std::uint8_t> token(plain.size() + 64);
    const auto n = ol::token_encrypt(hmac, enc, iv, plain, token);
    ASSERT_TRUE(n.ok());
    token.resize(*n);
    pk::Header hd;
    hd.packet_type = pk::kPacketData;
    hd.destination_type = pk::kDestLink;
    hd.destination_hash = id;
    hd.context = context;
    std::vector<std::uint8_t> packet(token.size() + 64);
    const auto len = pk::encode_packet(hd, token, packet);
    ASSERT_TRUE(len.ok());
    packet.resize(*len);
    h.radio.queue_rx(packet, kind, -90, 6);
  }

  // The peer proves who it is on the link: its key, signed over link id | key.
  void identify_as(const orvane_id::Identity& who) {
    std::vector<std::uint8_t> plain(id.begin(), id.end());
    plain.insert(plain.end(), who.public_key().begin(), who.public_key().end());
    const auto sig = who.signer().sign(plain);
    ASSERT_TRUE(sig.ok());
    // The link id is signed but not sent: it is taken off the front again, and the packet carries
    // key | signature. The node has to put its own link id in front to check it, which ties the
    // proof to this link.
    plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(id.size()));
    plain.insert(plain.end(), sig->begin(), sig->end());
    send_on_link(pk::kCtxIdentify, plain);
    now += 50;
    h.poll_at(now);
    const ol::LinkRecord* l = h.node->links().get(id);
    // Without this check a failed identification would look like a refused request later in the
    // test.
    ASSERT_TRUE(l && l->identified);
    ASSERT_EQ(l->identified_identity, who.hash());
  }

  // An announce heard from far beyond the hop limit: the sender's signal is
  // noted, but no path is made.
  void hear_far_announce(const orvane_id::Identity& who, std::int16_t rssi, std::int16_t snr,
                         std::uint8_t random = 1) {
    PeerAnnounce a;
    a.aspect = "test.far";
    // The first random byte lets a caller make a second announce from the same peer that differs
    // from the first.
    a.random[0] = random;
    a.hops = 200;
    h.radio.queue_rx(make_announce(who, a), FrameKind::Beacon, rssi, snr);
    // This pass runs at whatever time the platform already shows; neither it nor the fixture's now
    // is moved.
    h.poll();
  }

  void list_as_manager(const orvane_id::Identity& who) {
    // The identity must be absent beforehand, so that any change in what the node answers comes
    // from this call.
    ASSERT_FALSE(h.node->mgmt_acl().contains(who.hash()));
    ASSERT_TRUE(add_manager(*h.node, h.radios(), who.hash()));
  }

  // [time, path hash, data], the data given as encoded msgpack.
  static std::vector<std::uint8_t> request_plain(std::string_view path,
                                                 std::optional<std::vector<std::uint8_t>> data) {
    std::vector<std::uint8_t> out(600);
    mp::Encoder e(out);
    // A request without data is an array of two, not an array of three ending in nil. The handlers
    // tell the two apart, as the tests for missing data rely on.
    EXPECT_TRUE(e.write_array_header(data ? 3 : 2).ok());
    EXPECT_TRUE(e.write_f64(1.5).ok());
    EXPECT_TRUE(e.write_bin(path_hash(path)).ok());
    if (data) {
      // The data is already msgpack, so it goes in raw; written as a bin it would arrive as a byte
      // string.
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

  // Sends one request, steps time on by 50 ms, runs a pass and returns the first response found
  // among the new frames. None means that no response packet went out: the node refused, dropped
  // the request or chose another way to send, so tests that care which one look at the log or the
  // transfer state as well.
  std::optional<std::vector<std::uint8_t>> ask_plain(const std::vector<std::uint8_t>& plain) {
    const std::size_t mark = h.radio.sent.size();
    send_on_link(pk::kCtxRequest, plain);
    now += 50;
    h.poll_at(now);
    for (std::size_t i = mark; i < h.radio.sent.size(); ++i) {
      const std::vector<std::uint8_t>& b = h.radio.sent[i].bytes;
      // Context 0x0A is the one the response carries; other frames from the same pass, such as
      // announces, are skipped.
      if (b.size() < 19 || b[18] != 0x0A) continue;
      std::vector<std::uint8_t> out(b.size());
      // Decryption starts after the 19-byte header and reports the plain length, to which the
      // buffer is then cut.
      const auto m = ol::token_decrypt(hmac, enc, std::span<const std::uint8_t>(b).subspan(19), out);
      EXPECT_TRUE(m.ok());
      out.resize(*m);
      // [request id, data]
      mp::Decoder d(out);
      EXPECT_EQ(d.read_array_header().value(), 2u);
      EXPECT_EQ(d.read_bytes().value().size(), 16u);
      // Only the second element is returned, still encoded. The decoder stands just past the
      // request id, at 1 byte of array header plus 2 + 16 bytes of bin = 19.
      return std::vector<std::uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(d.pos()), out.end());
    }
    return std::nullopt;
  }

  NodeHarness h;
  // The id and both keys are filled in by open_link and belong to the one link of the fixture.
  Hash16 id{};
  std::array<std::uint8_t, 32> hmac{};
  std::array<std::uint8_t, 32> enc{};
  std::uint8_t next_iv = 0;
  // The node time for the next pass, starting at the boot time in SetUp. ask_plain and identify_as
  // step it by 50 ms before they poll, while learn_path sets the platform's time directly and
  // leaves this value alone.
  std::uint64_t now = 1'000;
};

std::vector<std::uint8_t> packed(std::initializer_list<std::uint8_t> b) { return b; }

// ---- the gate ----

TEST_F(Pages, EachRouteAdmitsWhomItsAccessNames) {
  const orvane_id::Identity manager = peer_identity(0x11);
  const orvane_id::Identity stranger = peer_identity(0x22);
  struct Case {
    const char* what;
    std::string_view path;
    std::optional<std::vector<std::uint8_t>> data;
  };
  // In msgpack, 0x91 is an array of one, 0xC2 is false and 0xA5 starts a string of five bytes, so
  // these are [false] and ["table"].
  const std::vector<std::uint8_t> status_req = packed({0x91, 0xC2});
  const std::vector<std::uint8_t> path_req = packed({0x91, 0xA5, 't', 'a', 'b', 'l', 'e'});
  const Case managed[] = {{"/status", "/status", status_req}, {"/path", "/path", path_req}};
  // The first round runs with an empty manager list: an empty list must not mean that everyone is
  // let in.
  for (const Case& c : managed) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ask(c.path, c.data)) << "unidentified";
  }
  list_as_manager(manager);
  for (const Case& c : managed)
    EXPECT_FALSE(ask(c.path, c.data)) << c.what << " unidentified, list not empty";
  // The link now has a proven identity, but not the listed one, so being identified is not enough.
  identify_as(stranger);
  for (const Case& c : managed) EXPECT_FALSE(ask(c.path, c.data)) << c.what << " unlisted";
  // A refused route logs the same line as an unknown path, so the log text does not tell the two
  // apart.
  EXPECT_TRUE(h.logs.has("[link] request for unknown/inactive path " +
                         orvane_core::hex_prefix(path_hash("/status")) + " — ignoring"));

  // Open routes and the closed one do not care who asks.
  ASSERT_TRUE(
      h.node->page_set(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("hello"), 5)));
  // The link is still identified as the stranger here, and the open routes answer all the same.
  EXPECT_TRUE(ask("/page/index.tvn"));
  EXPECT_TRUE(ask("/radio"));
  // This route stays closed whatever its data; the handler behind it is exercised in
  // GetRefusesWithItsCodesAndListsNothing.
  EXPECT_FALSE(ask("/get", packed({0x93, 0xC0, 0xC0, 0x92, 0xC0, 0xC0})));
}

TEST_F(Pages, AListedManagerIsServed) {
  const orvane_id::Identity manager = peer_identity(0x11);
  list_as_manager(manager);
  identify_as(manager);
  EXPECT_TRUE(ask("/status", packed({0x91, 0xC2})));
  EXPECT_TRUE(ask("/path", packed({0x91, 0xA5, 't', 'a', 'b', 'l', 'e'})));
  // Two requests give a count of two, so opening the link and identifying on it do not count as
  // requests served.
  EXPECT_EQ(h.node->counters().requests_served, 2u);
}

TEST_F(Pages, PagesFollowThePageNodeOptionButRadioDoesNot) {
  ASSERT_TRUE(h.node->set_page_node_enabled(false));
  // The status page is switched on and made public, so the page node option alone can explain the
  // refusal below.
  ASSERT_TRUE(h.node->set_status_page(1, 1).ok());
  EXPECT_FALSE(ask("/page/index.tvn"));
  EXPECT_FALSE(ask("/page/status.tvn"));
  EXPECT_TRUE(ask("/radio"));
}

TEST_F(Pages, TheStatusPageFollowsItsModeAndAccess) {
  // With this payload the rendered page fits one response packet, which is the only form ask can
  // return. With the default payload the page would go as a resource and look like a refusal.
  h.radio.max_payload_value = 2'200;
  const orvane_id::Identity manager = peer_identity(0x11);
  list_as_manager(manager);
  ASSERT_TRUE(h.node->set_status_page(0, 1).ok());
  EXPECT_FALSE(ask("/page/status.tvn")) << "off";
  // The second argument left out keeps the access as it was: the page is still public from the
  // call above, now with mode 1.
  ASSERT_TRUE(h.node->set_status_page(1, std::nullopt).ok());
  EXPECT_TRUE(ask("/page/status.tvn")) << "public, unidentified";
  ASSERT_TRUE(h.node->set_status_page(1, 0).ok());
  EXPECT_FALSE(ask("/page/status.tvn")) << "private, unidentified";
  // Identifying does not open a private page by itself; the identity also has to be on the manager
  // list.
  identify_as(peer_identity(0x22));
  EXPECT_FALSE(ask("/page/status.tvn")) << "private, unlisted";
}

TEST_F(Pages, ThePrivateStatusPageServesAListedManager) {
  h.radio.max_payload_value = 2'200;
  const orvane_id::Identity manager = peer_identity(0x11);
  list_as_manager(manager);
  identify_as(manager);
  // Mode 2 is full and access 0 is private, so the page must show the admin wording and the
  // reader's own hash.
  ASSERT_TRUE(h.node->set_status_page(2, 0).ok());
  const auto got = ask("/page/status.tvn");
  ASSERT_TRUE(got);
  mp::Decoder d(*got);
  const std::string page = text_of(d.read_bytes().value());
  EXPECT_NE(page.find(">>full mode:\nmanagement ACL readers only\n"), std::string::npos) << page;
  EXPECT_NE(page.find("you: " + orvane_core::hex(manager.hash()) + " (admin)\n"), std::string::npos) << page;
  EXPECT_NE(page.find("identity " + orvane_core::hex(h.node->identity().hash())), std::string::npos);
  // The size in the log is that of the page text after msgpack decoding, not of the packet.
  EXPECT_TRUE(h.logs.has("[page] served /page/status.tvn " + std::to_string(page.size()) + "B to link " +
                         orvane_core::hex_prefix(id)));
}

// ---- pages ----

TEST_F(Pages, TheIndexPageGoesAsStoredOrRenderedWithEscapedFormValues) {
  // Single braces are not a template tag, so this page must come back byte for byte.
  ASSERT_TRUE(h.node->page_set(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("plain {x} page"), 14)));
  auto got = ask("/page/index.tvn");
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(mp::Decoder(*got).read_bytes().value()), "plain {x} page");

  // Mixes a form field, a node variable and a condition on a name the form does not hold, so the
  // exclamation mark must be dropped together with its block.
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
  // The value a`b\c, CR, LF, d becomes a\`b\\cd: the backtick and the backslash each get a
  // backslash in front, and the line breaks are removed, so a form value cannot start a new line
  // or markup in the page.
  EXPECT_EQ(text_of(mp::Decoder(*got).read_bytes().value()), "hi a\\`b\\\\cd on 0.1");
  // Without form data the field is unknown and renders as nothing.
  got = ask("/page/index.tvn");
  ASSERT_TRUE(got);
  // Two spaces remain because the text on both sides of the empty field is kept.
  EXPECT_EQ(text_of(mp::Decoder(*got).read_bytes().value()), "hi  on 0.1");
}

TEST_F(Pages, APageTooLargeForOnePacketGoesAsAResourceWhileTheSlotIsFree) {
  // The radio's payload stays at its default here, which is too small for the rendered page.
  ASSERT_TRUE(h.node->set_status_page(1, 1).ok());
  // None is expected although the page is on its way: the node starts a resource transfer instead
  // of sending a response packet.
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
  const orvane_id::Identity manager = peer_identity(0x11);
  list_as_manager(manager);
  identify_as(manager);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    std::uint32_t elements;
  };
  // The request's first element decides whether the link count is wanted, and any true or non-zero
  // value counts: 0xC3 is true, 0x01 is one, and 0xCB followed by 3F F0 and six zero bytes is the
  // double 1.0. With it the answer is [map, count], without it [map].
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
    // Seven entries: the interface list read next and the six keys of the loop. The order is
    // checked too, because the decoder reads straight through.
    EXPECT_EQ(d.read_map_header().value(), 7u);
    EXPECT_EQ(text_of(d.read_bytes().value()), "interfaces");
    ASSERT_TRUE(d.skip_value_depth(1).ok());
    for (std::string_view key : {"rxb", "txb", "rxs", "txs", "airtime_short", "rss"}) {
      EXPECT_EQ(text_of(d.read_bytes().value()), key);
      ASSERT_TRUE(d.skip_value_depth(1).ok());
    }
    if (c.elements == 2) {
      // The one link is the fixture's own, over which this request came.
      EXPECT_EQ(d.read_uint().value(), 1u);
    }
  }
  // A request with no data and one with an empty array, 0x90, are both ignored and leave the same
  // log line, hence the count of two.
  EXPECT_FALSE(ask("/status"));
  EXPECT_FALSE(ask("/status", packed({0x90})));
  EXPECT_EQ(h.logs.count("[mgmt] /status with no request data — ignoring (canon)"), 2u);

  // The map with the transport entries needs more than a LoRa payload.
  ASSERT_TRUE(h.node->set_transport_enabled(true));
  EXPECT_FALSE(ask("/status", packed({0x91, 0xC2})));
  h.radio.max_payload_value = 400;
  const auto got = ask("/status", packed({0x91, 0xC2}));
  ASSERT_TRUE(got);
  mp::Decoder d(*got);
  EXPECT_EQ(d.read_array_header().value(), 1u);
  // Transport adds four entries to the seven above.
  EXPECT_EQ(d.read_map_header().value(), 11u);
  // The logged size covers the whole plain answer, so the 19 bytes of array header and request id
  // that ask strips are added back. stats packs several numbers into one 64-bit value: bits 16 to
  // 31 give the figure after the slash and the top 32 bits the seconds.
  EXPECT_TRUE(h.logs.has(
      "[mgmt] /status " + std::to_string(got->size() + 19) + "B duty=0permille/" +
      std::to_string((h.node->ifaces().first().duty().own_ledger().stats(now) >> 16) & 0xFFFF) + " over " +
      std::to_string(h.node->ifaces().first().duty().own_ledger().stats(now) >> 32) + "s links=1"));
}

TEST_F(Pages, ThePathTableListsWhatOnePacketHolds) {
  const orvane_id::Identity manager = peer_identity(0x11);
  list_as_manager(manager);
  identify_as(manager);
  // The aspect has to match that of the announces learn_path makes by default, as the destination
  // hash depends on it.
  const Hash16 d1 = peer_destination(peer_identity(0xD1), "vesk.delivery");
  const Hash16 d2 = peer_destination(peer_identity(0xD2), "vesk.delivery");
  // Two paths are known, at 2 and 3 hops, while the default payload has room for one row only.
  learn_path(h, peer_identity(0xD1), 2, 0, 1'000, filled(0xE1));
  learn_path(h, peer_identity(0xD2), 3, 0, 1'000, filled(0xE2));

  const auto got = ask("/path", packed({0x91, 0xA5, 't', 'a', 'b', 'l', 'e'}));
  ASSERT_TRUE(got);
  mp::Decoder d(*got);
  ASSERT_EQ(d.read_array_header().value(), 1u);
  EXPECT_EQ(d.read_map_header().value(), 6u);
  EXPECT_EQ(text_of(d.read_bytes().value()), "hash");
  // One byte is enough to see which of the two destinations got the row.
  EXPECT_EQ(d.read_bytes().value()[0], d1[0]);
  EXPECT_TRUE(
      h.logs.has("[mgmt] /path truncated to 1 rows, 1 omitted (one packet holds 1 — needs a Resource)"));

  // A filter and a hop limit pick the rows.
  std::vector<std::uint8_t> req(64);
  mp::Encoder e(req);
  // The request is ["table", d2, 2]. The filter leaves only d2, and at 3 hops it lies over the
  // limit of 2, so no row is left.
  ASSERT_TRUE(e.write_array_header(3).ok());
  ASSERT_TRUE(e.write_str("table").ok());
  ASSERT_TRUE(e.write_bin(d2).ok());
  ASSERT_TRUE(e.write_uint(2).ok());
  req.resize(e.len());
  auto none = ask("/path", req);
  ASSERT_TRUE(none);
  // No matching row still gets an answer, the empty array 0x90, so the asker can tell an empty
  // table from a dropped request.
  EXPECT_EQ(*none, packed({0x90}));

  const auto rates = ask("/path", packed({0x91, 0xA5, 'r', 'a', 't', 'e', 's'}));
  ASSERT_TRUE(rates);
  EXPECT_EQ(*rates, packed({0x90}));
  EXPECT_TRUE(h.logs.has("[mgmt] /path 'rates' unsupported on this node — empty table"));

  // An unknown table name and a filter that is a number instead of bytes are dropped without an
  // answer, one log line each.
  EXPECT_FALSE(ask("/path", packed({0x91, 0xA5, 't', 'a', 'b', 'l', 'x'})));
  EXPECT_FALSE(ask("/path", packed({0x92, 0xA5, 't', 'a', 'b', 'l', 'e', 0x01})));
  EXPECT_EQ(h.logs.count("[mgmt] /path malformed request — ignoring"), 2u);
}

TEST_F(Pages, RadioReportsTheLinksLastSignal) {
  const auto got = ask("/radio");
  ASSERT_TRUE(got);
  mp::Decoder d(*got);
  EXPECT_EQ(d.read_array_header().value(), 4u);
  // The link frames are queued with a signal of -90 and 6. The raw RSSI counts half units and the
  // raw SNR quarter units: -90 / 2 = -45.0 and 6 / 4 = 1.5. The log line keeps the raw numbers.
  EXPECT_EQ(d.read_f64().value(), -45.0);
  EXPECT_EQ(d.read_f64().value(), 1.5);
  EXPECT_EQ(d.read_uint().value(), 0u);
  EXPECT_TRUE(d.take_nil());
  EXPECT_TRUE(h.logs.has("[radio] /radio rssi=-90q141 snr=6q132 on link " + orvane_core::hex_prefix(id)));
}

TEST_F(Pages, GetRefusesWithItsCodesAndListsNothing) {
  // The boot table keeps "/get" closed; its handler is driven directly.
  const Hash16 rid = filled(0x3C);
  // The handler sends within the call, so no pass is needed and the newest frame is the answer.
  // Unlike ask_plain, this returns the whole plain text with the request id in front, which is why
  // the checks below index past it.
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
  // The data is [nil, nil], which the handler treats as a wish for the list of ids.
  const auto list_req = request_plain("/get", packed({0x92, 0xC0, 0xC0}));
  auto got = answer(list_req);
  ASSERT_TRUE(got);
  // 1 byte of array header, 18 for the request id as a bin, then 0xCC and the code, as msgpack
  // writes 240 in two bytes: 21 in all, with the code at index 20.
  ASSERT_EQ(got->size(), 21u);
  EXPECT_EQ((*got)[20], 0xF0);
  EXPECT_TRUE(h.logs.has("[prop] /get on un-identified link → NO_IDENTITY (0xf0)"));

  const orvane_id::Identity stranger = peer_identity(0x22);
  identify_as(stranger);
  got = answer(list_req);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[20], 0xF1);
  EXPECT_TRUE(h.logs.has("[prop] /get from non-whitelisted fp " + orvane_core::hex_prefix(stranger.hash()) +
                         " → NO_ACCESS (0xf1)"));

  // The same request is sent again after the stranger is authorized, so the whitelist alone
  // changes the result.
  ASSERT_TRUE(authorize(*h.node, h.radios(), stranger.hash()));
  got = answer(list_req);
  ASSERT_TRUE(got);
  // The last byte is an empty array: access is granted, but there is nothing to list. That differs
  // from the refusals, which end in a code.
  EXPECT_EQ(got->back(), 0x90);
  EXPECT_TRUE(h.logs.has("[prop] /get listed 0/0 transient ids"));
  // Malformed requests are dropped without a code, even from an authorized peer: first a data
  // array of one element, then a request with no data at all.
  EXPECT_FALSE(answer(request_plain("/get", packed({0x91, 0xC0}))));
  EXPECT_TRUE(h.logs.has("[prop] /get data array too short — dropping"));
  EXPECT_FALSE(answer(request_plain("/get", std::nullopt)));
  EXPECT_TRUE(h.logs.has("[prop] /get request not a 3-array — dropping"));
}

TEST(ReadTidArray, KeepsIdsOfThirtyTwoBytesOnly) {
  std::vector<std::uint8_t> in(200);
  mp::Encoder e(in);
  // Of the four entries, two are kept: the 32-byte bin and the 32-byte string. The 31-byte bin and
  // the number are passed over.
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
  // The string is the fourth entry but lands in slot 1, so kept ids are packed together without
  // gaps for the skipped ones.
  EXPECT_EQ(ids[1][0], 'c');
  // Skipped entries are still read, which leaves the decoder at whatever follows the array.
  EXPECT_TRUE(d.at_end());

  // 0x05 is a plain number. It counts as no ids but is consumed all the same, so a caller can go
  // on decoding after it.
  const std::uint8_t not_array[] = {0x05};
  mp::Decoder d2(not_array);
  EXPECT_EQ(read_tid_array(d2, ids), 0u);
  EXPECT_TRUE(d2.at_end());
}

// ---- status variables ----

std::string value_of(const orvane_tovan_template::Vars& v, std::string_view name) {
  // The marker for an unknown name keeps it apart from a known variable with an empty value, such
  // as the battery without a reading.
  std::array<std::uint8_t, orvane_tovan_template::kValueMax> buf{};
  const auto n = v.get(name, buf);
  return n ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : "<none>";
}

TEST(StatusFormat, FormattersWriteTheirForms) {
  // Runs one formatter on a fresh 64-byte buffer and returns just the bytes it wrote.
  const auto run = [](auto f) {
    std::array<std::uint8_t, 64> buf{};
    TextOut o(buf);
    f(o);
    return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.size()));
  };
  EXPECT_EQ(run([](TextOut& o) { put_permille(o, 12); }), "1.2%");
  EXPECT_EQ(run([](TextOut& o) { put_permille(o, 0); }), "0.0%");
  // 3'725 s is 1 h, 2 min and 5 s. 90'000 s is 86'400 + 3'600, so the day part appears only once a
  // full day has passed.
  EXPECT_EQ(run([](TextOut& o) { put_uptime(o, 3'725); }), "01:02:05");
  EXPECT_EQ(run([](TextOut& o) { put_uptime(o, 90'000); }), "1d 01:00:00");
  // Zero millivolts stands for no reading and writes nothing, whatever the charge state says.
  EXPECT_EQ(run([](TextOut& o) { put_battery(o, 0, 1); }), "");
  EXPECT_EQ(run([](TextOut& o) { put_battery(o, 3'840, 2); }), "3.84 V 50% charging");
  EXPECT_EQ(run([](TextOut& o) { put_battery(o, 4'200, 3); }), "4.20 V 100% charged");
  // put_fixed divides the raw value by its third argument and writes as many decimals as the
  // fourth: -181 / 2 = -90.5 and 26 / 4 = 6.50.
  EXPECT_EQ(run([](TextOut& o) { put_fixed(o, -181, 2, 1); }), "-90.5");
  EXPECT_EQ(run([](TextOut& o) { put_fixed(o, 26, 4, 2); }), "6.50");
  EXPECT_EQ(run([](TextOut& o) { put_hex(o, std::array<std::uint8_t, 2>{0x0A, 0xFF}); }), "0aff");
  // A formatter stops at the end of the buffer.
  std::array<std::uint8_t, 3> small{};
  TextOut o(small);
  // Six digits do not fit three bytes: the first three are kept and the size stays within the
  // buffer.
  put_u64(o, 123456);
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(std::string(small.begin(), small.end()), "123");
}

TEST_F(Pages, EveryVariableReadsItsSource) {
  Node& n = *h.node;
  const orvane_id::Identity far = peer_identity(0x44);
  // One announce from beyond the hop limit gives the signal row; with the
  // path learned below, two announces are heard.
  hear_far_announce(far, -181, 26, 1);
  // Traffic that sets the counters apart: a burst of own announces, link
  // requests in a mode the node refuses, and requests served.
  ASSERT_EQ(n.announce_now(), 3u);
  while (n.announces().schedule().burst_left() > 0) h.poll_at(now += 500);
  for (std::uint8_t i = 0; i < 3; ++i) {
    // 67 bytes are the 64 key bytes plus three more, and the zero at index 64 selects the refused
    // mode. Filling with i makes the three requests differ, so none is a repeat of another.
    std::vector<std::uint8_t> aes128(67, i);
    aes128[64] = 0x00;
    h.radio.queue_rx(link_request(aes128), FrameKind::LinkRequest, -90, 6);
    h.poll();
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ask("/radio"));
  // A pass takes 1234 bytes off the radio; what it sends is counted too.
  const std::uint64_t rx_before = n.ifaces().first().rx_bytes();
  // 500 + 500 + 234 = 1'234 bytes, measured as a difference because the link frames before have
  // already been counted.
  for (const std::size_t len : {500, 500, 234}) h.radio.queue_rx(Bytes(len, 0xFF));
  h.poll();
  std::size_t sent = 0;
  // The sum is taken here but compared with tx_bytes again further down, so the steps in between
  // must not make the node send anything.
  for (const SentFrame& f : h.radio.sent) sent += f.bytes.size();
  ASSERT_EQ(n.ifaces().first().rx_bytes() - rx_before, 1'234u);
  ASSERT_EQ(n.ifaces().first().tx_bytes(), sent);
  ASSERT_TRUE(
      n.set_node_name(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("hill"), 4)).ok());
  ASSERT_TRUE(n.set_propagation_enabled(true));
  ASSERT_TRUE(n.set_announce_interval_ms(600'000));
  // This sets the platform back to 1'000 ms. The announce carries no signal reading, so it adds a
  // path but no second row to the heard table.
  learn_path(h, peer_identity(0xD1), 2, 0, 1'000, filled(0xE1));
  const orvane_id::Identity manager = peer_identity(0x11);
  identify_as(manager);
  list_as_manager(manager);
  // Uptime is read from platform time itself, 61'000 ms = 00:01:01, and not from the boot at
  // 1'000. The clock is set afterwards, so the time variable shows exactly the given value.
  h.platform->now = 61'000;
  n.set_clock(1'700'000'000);
  // The counters as the node's own traffic left them: each variable reads its own.
  const NodeCounters& k = n.counters();
  const auto num = [](std::uint64_t v) { return std::to_string(v); };
  // Three announces from the burst; two heard, one far and one that made the path; one link
  // accepted out of 1 + 3 requests; five /radio requests served. Distinct values would show a
  // variable that reads its neighbour's counter.
  EXPECT_EQ(k.announces_tx, 3u);
  EXPECT_EQ(k.announces_rx, 2u);
  EXPECT_EQ(k.links_accepted, 1u);
  EXPECT_EQ(k.link_requests, 4u);
  EXPECT_EQ(k.requests_served, 5u);

  // The mode is passed in, so both views can be taken of the same node, link and moment.
  const NodeVars safe = n.status_vars(1, &id);
  const NodeVars full = n.status_vars(2, &id);
  struct Case {
    std::string_view name;
    std::string safe;
  };
  // In safe mode the hashes, the link id and the remote's standing are known names with empty
  // values, while a name that does not exist gives none. Counters whose exact value does not
  // matter here are compared with their source instead of a literal.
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
      {"rx_bytes", num(n.ifaces().first().rx_bytes())},
      {"tx_bytes", std::to_string(sent)},
      {"announces_tx", num(k.announces_tx)},
      {"announces_rx", num(k.announces_rx)},
      {"announces_skipped", num(k.announces_skipped)},
      {"announce_interval_s", "600"},
      {"tx_deferred", num(n.duty_gate().tx_counters().tx_deferred)},
      {"tx_dropped", num(n.duty_gate().tx_counters().tx_dropped)},
      {"links", "1"},
      {"links_cap", "4"},
      {"links_accepted", num(k.links_accepted)},
      {"paths", "1"},
      {"paths_cap", "192"},
      {"heard", "1"},
      {"path_requests", num(k.path_requests)},
      {"link_requests", num(k.link_requests)},
      {"requests_served", num(k.requests_served)},
      {"relayed_announces", num(k.relayed_announces)},
      {"forwarded_packets", num(k.forwarded_packets)},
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
  // Stored modes 9 and 0 lie outside the range and read as full, and kind 0 has no name and reads
  // as unknown.
  const IfaceCase ifaces[] = {
      {2, 5, "LoRa sub-GHz", "boundary"}, {4, 9, "TCP", "full"},     {1, 2, "DECT NR+", "pointtopoint"},
      {9, 6, "IEEE 802.15.4", "gateway"}, {0, 0, "unknown", "full"},
  };
  for (const IfaceCase& c : ifaces) {
    orvane_tarvik_proto::LoRaConfig cfg;
    cfg.option = c.stored_mode;
    NodeHarness other;
    // The board has to be replaced before the boot, because boot hands it to the node.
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
  // The link identified as the manager, who was then put on the list, so the remote is both named
  // and allowed.
  EXPECT_EQ(value_of(full, "remote_identity"), orvane_core::hex(manager.hash()));
  EXPECT_EQ(value_of(full, "remote_allowed"), "on");

  // Tables show rows in full mode only.
  EXPECT_EQ(safe.rows("heard").value(), 0u);
  EXPECT_EQ(safe.rows("paths").value(), 0u);
  EXPECT_EQ(safe.rows("links").value(), 0u);
  // An unknown table has no row count at all, whereas a table hidden by safe mode has zero rows.
  EXPECT_FALSE(safe.rows("other"));
  ASSERT_EQ(full.rows("heard").value(), 1u);
  std::array<std::uint8_t, 96> buf{};
  // Reads one field of the first row; the buffer is reused, so the text is copied out before the
  // next call.
  const auto field = [&](std::string_view t, std::string_view f) {
    const auto len = full.row_get(t, 0, f, buf);
    return len ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len)) : "<none>";
  };
  EXPECT_EQ(field("heard", "identity"), orvane_core::hex(far.hash()));
  EXPECT_EQ(field("heard", "rssi"), "-90.5");
  EXPECT_EQ(field("heard", "snr"), "6.50");
  // The far announce was heard at 1'000 ms and the platform now shows 61'000, so the row is 60 s
  // old.
  EXPECT_EQ(field("heard", "age"), "60");
  ASSERT_EQ(full.rows("paths").value(), 1u);
  EXPECT_EQ(field("paths", "dest"), orvane_core::hex(peer_destination(peer_identity(0xD1), "vesk.delivery")));
  EXPECT_EQ(field("paths", "via"), orvane_core::hex(filled(0xE1)));
  // learn_path puts hops - 1 on the air, and the table shows the count with the last hop to this
  // node included.
  EXPECT_EQ(field("paths", "hops"), "2");
  ASSERT_EQ(full.rows("links").value(), 1u);
  EXPECT_EQ(field("links", "id"), orvane_core::hex(id));
  EXPECT_EQ(field("links", "identity"), orvane_core::hex(manager.hash()));

  // Truth goes by meaning, not by whether there is text: "off" is false although it is not empty,
  // and an empty or unknown value is false too.
  EXPECT_TRUE(full.truthy("pn"));
  EXPECT_FALSE(full.truthy("transport"));
  EXPECT_FALSE(safe.truthy("battery"));
  EXPECT_FALSE(safe.truthy("nonsense"));
}

TEST_F(Pages, TheStatusPageRendersInSafeAndFullModes) {
  Node& n = *h.node;
  const orvane_id::Identity far = peer_identity(0x44);
  hear_far_announce(far, -181, 26);
  const std::string_view t = status_page_template();
  const std::span<const std::uint8_t> tmpl(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  std::array<std::uint8_t, orvane_tovan_template::kOutputCap> out{};

  const NodeVars safe = n.status_vars(1, &id);
  const auto rs = orvane_tovan_template::render_marked(tmpl, safe, out);
  // Both renderings use the same output buffer, so this one is copied out before the second
  // overwrites it.
  const std::string s(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(rs.size));
  EXPECT_FALSE(rs.cut);
  EXPECT_NE(s.find("status page: safe, private"), std::string::npos) << s;
  EXPECT_NE(s.find("fw 0.1"), std::string::npos);
  EXPECT_EQ(s.find("battery"), std::string::npos) << "no battery line without a voltage";
  EXPECT_EQ(s.find("full mode"), std::string::npos);
  // The page must not give away the node's identity in safe mode.
  EXPECT_EQ(s.find(orvane_core::hex(n.identity().hash())), std::string::npos);

  // The current mode is passed back unchanged and only the access turns public, which swaps the
  // admin wording of the full page for the one about anyone who fetches it.
  ASSERT_TRUE(n.set_status_page(n.settings().status_page_mode, 1).ok());
  ASSERT_TRUE(n.set_duty_enforced(false));
  // This lifts the gate until the next boot, on top of the enforcement setting changed above. The
  // full view is taken after both, as the page has to warn about it.
  h.suspend_duty_gate();
  const NodeVars full = n.status_vars(2, &id);
  const auto rf = orvane_tovan_template::render_marked(tmpl, full, out);
  const std::string f(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(rf.size));
  EXPECT_FALSE(rf.cut);
  EXPECT_NE(f.find("DUTY GATE OFF: over by"), std::string::npos) << f;
  EXPECT_NE(f.find(">>full mode:\nanyone who fetches this page"), std::string::npos) << f;
  EXPECT_NE(f.find("identity " + orvane_core::hex(n.identity().hash())), std::string::npos);
  EXPECT_NE(f.find(orvane_core::hex(far.hash()) + " -90.5 dBm 6.50 dB"), std::string::npos) << f;
  EXPECT_NE(f.find(">>links\n" + orvane_core::hex(id)), std::string::npos) << f;
  // Propagation is not turned on in this test, and the page then shows no line for its
  // destination.
  EXPECT_EQ(f.find("propagation " + orvane_core::hex(n.destinations().propagation())), std::string::npos);
}

TEST(FormVarsTest, FormNamesComeFromTheMapAndOthersFromTheNode) {
  NodeVars v;
  // The name is set by hand on an otherwise empty view; the length says how many of its bytes
  // count.
  v.name_len = 2;
  v.name[0] = 'n';
  v.name[1] = 'x';
  std::vector<std::uint8_t> form(128);
  mp::Encoder e(form);
  // The four pairs are a number as key, a bin key with a number as value, a string key with a bin
  // value, and a form entry that uses the node's own variable name.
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
  // Text sent as bin is accepted. The backtick is escaped but the braces stay as they are, so the
  // value is shown as text and not taken as a tag.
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
  // After 95 letters the escaped backtick needs two more bytes. They do not both fit, so neither
  // is written, and the b behind them is left out as well.
  ASSERT_TRUE(l.write_str(std::string(95, 'a') + "`b").ok());
  long_form.resize(l.len());
  EXPECT_EQ(value_of(FormVars(v, long_form), "field_long"), std::string(95, 'a'));
  // An empty form is allowed and simply knows no field.
  const FormVars no_form(v, {});
  EXPECT_EQ(value_of(no_form, "field_a"), "<none>");
}

}  // namespace
