// Writes the seed inputs of every fuzz target, made with our own encoders:
// fuzz-seeds <corpus dir>. The output is checked in under fuzz/corpus.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "datagram.hpp"
#include "orvane_announce/announce.hpp"
#include "orvane_announce/app_data.hpp"
#include "orvane_crypto/sha256.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_msgpack/msgpack.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_resource/receiver.hpp"
#include "orvane_resource/sender.hpp"
#include "orvane_supe/frame.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/duty_record.hpp"
#include "orvane_tarvik_proto/heard_log.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"
#include "orvane_tarvik_proto/path_wire.hpp"
#include "orvane_tarvik_proto/relay_rules.hpp"
#include "orvane_vesk/envelope.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
namespace tp = orvane_tarvik_proto;

fs::path g_root;

void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::FILE* f = std::fopen((dir / name).c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes chunk(const Bytes& b) { return cat({Bytes{static_cast<std::uint8_t>(b.size())}, b}); }
Bytes chunk16(const Bytes& b) {
  return cat({Bytes{static_cast<std::uint8_t>(b.size() >> 8), static_cast<std::uint8_t>(b.size())}, b});
}
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes kiss(std::uint8_t cmd, const Bytes& data) {
  Bytes out(orvane_hdlc::max_encoded_len(data.size()));
  auto n = orvane_hdlc::encode_frame_raw(cmd, data, out);
  out.resize(n.value());
  return out;
}

orvane_id::Identity identity() {
  std::array<std::uint8_t, orvane_id::Identity::kStoredLen> stored{};
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return orvane_id::Identity::from_stored(stored);
}

Bytes announce_packet() {
  namespace oa = orvane_announce;
  const orvane_id::Identity id = identity();
  oa::AnnounceBody body;
  body.public_key = id.public_key();
  const auto nh = orvane_crypto::sha256(str("vesk.delivery"));
  std::copy_n(nh.begin(), body.name_hash.size(), body.name_hash.begin());
  body.destination_hash = oa::compute_destination_hash(body.name_hash, body.public_key);
  const std::array<std::uint8_t, 5> random = {1, 2, 3, 4, 5};
  body.random_hash = oa::make_random_hash(random, 1'800'000'000);
  std::array<std::uint8_t, 64> app{};
  auto an = oa::delivery_app_data(str("seed"), app);
  body.app_data = std::span<const std::uint8_t>(app.data(), an.value());
  std::array<std::uint8_t, oa::kMaxSignedData> signed_bytes{};
  auto sn = oa::signed_data(body, signed_bytes);
  auto sig = id.signer().sign(std::span<const std::uint8_t>(signed_bytes.data(), sn.value()));
  Bytes out(oa::kMaxPacket);
  auto n = oa::encode_announce(body, sig.value(), 0, out);
  out.resize(n.value());
  return out;
}

struct CaptureIo final : orvane_resource::ResourceIo {
  std::vector<std::pair<std::uint8_t, Bytes>> sent;
  bool send_packet(std::uint8_t context, orvane_core::Bytes p) override {
    sent.emplace_back(context, Bytes(p.begin(), p.end()));
    return true;
  }
  bool emit(std::uint8_t, std::uint8_t context, orvane_core::Bytes p) override {
    sent.emplace_back(context, Bytes(p.begin(), p.end()));
    return true;
  }
  bool fill_random(orvane_core::MutBytes out) override {
    for (auto& b : out) b = 0x5A;
    return true;
  }
  std::uint64_t now_ms() override { return 1000; }
  bool failed() const override { return false; }
  bool duty_short() const override { return false; }
};

void seeds_framing() {
  put("kiss", "greet", kiss(tp::CMD_GREET, {}));
  put("kiss", "escaped",
      cat({kiss(tp::CMD_DATA, {0xC0, 0xDB, 1, 2}), Bytes{0xC0}, kiss(tp::CMD_PROTO_LEVEL, {})}));
  put("hostlink", "two",
      cat({Bytes{7}, kiss(tp::CMD_GREET, {1, 2, 3}), Bytes{0xC0}, kiss(tp::CMD_REFUSED, {1})}));

  orvane_packet::Header h;
  h.destination_hash.fill(0x11);
  h.context = 0;
  Bytes out(64);
  auto n = orvane_packet::encode_packet(h, str("hello"), out);
  put("packet", "one_addr", Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n.value())));
  h.header_type = 1;
  h.transport_type = 1;
  h.transport_id = orvane_packet::Hash16{};
  h.transport_id->fill(0x22);
  n = orvane_packet::encode_packet(h, str("hi"), out);
  put("packet", "two_addr", Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n.value())));

  std::array<std::uint8_t, 128> mp{};
  orvane_msgpack::Encoder e(mp);
  (void)e.write_array_header(6);
  (void)e.write_f64(1.5);
  (void)e.write_bin(str("bin"));
  (void)e.write_str("text");
  (void)e.write_map_header(1);
  (void)e.write_uint(300);
  (void)e.write_bool(true);
  (void)e.write_nil();
  (void)e.write_uint(70000);
  put("msgpack", "mixed", Bytes(e.written().begin(), e.written().end()));
}

void seeds_air() {
  const Bytes ann = announce_packet();
  put("announce", "delivery", ann);
  put("node_air", "announce", cat({Bytes{4}, chunk(ann), Bytes{50}, chunk(ann)}));

  // Link: a kind byte, then its body.
  Bytes sig(67, 0x33);
  const auto s = orvane_link::encode_signalling(400);
  std::copy(s.begin(), s.end(), sig.begin() + 64);
  put("link", "signalling", cat({Bytes{0}, sig}));
  std::array<std::uint8_t, orvane_link::kRttPayloadLen> rtt{};
  orvane_link::encode_rtt_payload(0.25, rtt);
  put("link", "rtt", cat({Bytes{2}, Bytes(rtt.begin(), rtt.end())}));
  std::array<std::uint8_t, 64> req{};
  orvane_msgpack::Encoder e(req);
  (void)e.write_array_header(3);
  (void)e.write_f64(1'800'000'000.0);
  (void)e.write_bin(Bytes(16, 0x44));
  (void)e.write_nil();
  put("link", "request", cat({Bytes{4}, Bytes(e.written().begin(), e.written().end())}));
  put("link", "token", cat({Bytes{6}, Bytes(48, 0x10)}));

  // Resource: the advertisement of a small transfer, then the parts the
  // sender sent for the receiver's first request.
  namespace orr = orvane_resource;
  CaptureIo tx_io, rx_io;
  const orr::ResourceConfig config = orr::ResourceConfig::for_link(200, 500);
  Bytes plain(600);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
  auto sender = orr::ResourceSender::create(plain, plain, config, {}, tx_io);
  if (sender.ok()) {
    std::array<std::uint8_t, orr::kControlLen> adv{};
    auto an = sender.value().encode_adv(adv);
    const Bytes adv_bytes(adv.begin(), adv.begin() + static_cast<std::ptrdiff_t>(an.value()));
    Bytes seed = chunk16(adv_bytes);
    auto rx = orr::ResourceReceiver::accept(adv_bytes, config, rx_io);
    if (rx.ok() && !rx_io.sent.empty()) {
      tx_io.sent.clear();
      sender.value().handle_request(rx_io.sent.back().second, tx_io);
      for (const auto& [ctx, p] : tx_io.sent)
        if (ctx == orr::kCtxPart) seed = cat({seed, Bytes{0}, chunk16(p)});
      seed = cat({seed, Bytes{4}, chunk16({})});
    }
    put("resource", "small", seed);
  }

  // Vesk: a signed envelope.
  const orvane_id::Identity id = identity();
  std::array<std::uint8_t, 16> dest{}, src{};
  dest.fill(0x55);
  src.fill(0x66);
  Bytes env(400);
  auto pe = orvane_vesk::pack_envelope(dest, src, str("hello there"), 1'800'000'000.5, std::nullopt,
                                       id.signer(), env);
  env.resize(pe.value().len);
  put("vesk", "envelope", env);
  orvane_vesk::Stamp stamp{};
  stamp.fill(0x77);
  Bytes env2(400);
  pe = orvane_vesk::pack_envelope(dest, src, str("stamped"), 2.0, stamp, id.signer(), env2);
  env2.resize(pe.value().len);
  put("vesk", "stamped", env2);

  // Mailbox: the envelope as a single packet carries it (without its
  // destination), stored raw, a command, an answer and a time.
  const Bytes no_dest(env.begin() + 16, env.end());
  put("mailbox", "intake", cat({Bytes{0}, chunk16(no_dest)}));
  put("mailbox", "stored", cat({Bytes{1}, chunk16(env), Bytes{1}, Bytes{3, 3, 1, 0, 1, 0, 1, 140}}));
  put("mailbox", "command",
      cat({Bytes{2, 0}, chunk16(str("  mbox read 1 2 ")), Bytes{4, 0, 0, 0, 0, 0x6a, 0, 0, 0}}));
}

void seeds_supe() {
  namespace fr = orvane_supe::frame;
  const auto enc = [](const fr::Frame& f) {
    std::array<std::uint8_t, fr::kBufLen> out{};
    auto n = f.encode(out);
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n.value()));
  };
  fr::Hail h;
  h.to = {0x4E, 0x4F, 0x50};
  h.power = 14;
  h.nonce = 9;
  h.step = 3;
  h.frames = 1;
  h.units = 20;
  h.from = orvane_supe::Tag{0x70, 0x71, 0x72};
  fr::Announce a;
  a.top = 3;
  static const std::array<std::uint8_t, 4> entry = {0x70, 0x71, 0x72, 0x73};
  a.entries = entry;
  fr::Ready r;
  r.hail_id = {0x11, 0x22, 0x33};
  r.power = 10;
  r.step = 1;
  r.frames = 2;
  fr::Got g;
  g.hail_id = {0x11, 0x22, 0x33};
  g.frames = 1;
  g.own_frames = 2;
  g.units = 40;
  fr::End e;
  static const std::array<std::uint8_t, 2> ids = {0xAB, 0xCD};
  e.ids = ids;
  const Bytes hail = enc(fr::Frame{h}), ann = enc(fr::Frame{a}), ready = enc(fr::Frame{r}),
              got = enc(fr::Frame{g}), end = enc(fr::Frame{e}), bye = enc(fr::Frame{fr::Bye{}});
  put("supe_frame", "hail", cat({Bytes{0}, hail}));
  put("supe_frame", "announce", cat({Bytes{0}, ann}));
  put("supe_frame", "ready", cat({Bytes{0}, ready}));
  put("supe_frame", "got", cat({Bytes{0x81}, got}));
  put("supe_frame", "end", cat({Bytes{0}, end}));
  put("supe_frame", "bye", cat({Bytes{0}, bye}));
  put("supe_hook", "hail_plan1",
      cat({Bytes{1}, Bytes{0}, chunk(hail), Bytes{30}, chunk(ready), Bytes{60}, chunk(end)}));
  put("supe_hook", "announce", cat({Bytes{0}, Bytes{0}, chunk(ann), Bytes{1}, chunk(Bytes(40, 0x30))}));
}

void seeds_pages_and_records() {
  put("template", "page",
      cat({chunk(str("node-a\x00yes")),
           str("Name: {{name}}\n{{#if up}}up{{/if}}{{#unless down}}ok{{/unless}}\n"
               "{{#each heard}}- {{hash}} {{rssi}}\n{{/each}}")}));

  const auto rec = [](std::uint8_t which, const std::string& name, auto record, auto len) {
    std::array<std::uint8_t, decltype(len)::value> out{};
    record.encode(out);
    if (decltype(record)::decode(out))
      put("records", name, cat({Bytes{which}, Bytes(out.begin(), out.end())}));
  };
  rec(4, "duty", tp::DutyRecord{}, std::integral_constant<std::size_t, tp::DutyRecord::kWireLen>{});
  rec(6, "heard", tp::HeardLogEntry{}, std::integral_constant<std::size_t, tp::HeardLogEntry::kWireLen>{});
  rec(7, "heard_summary", tp::HeardLogSummary{},
      std::integral_constant<std::size_t, tp::HeardLogSummary::kWireLen>{});
  rec(9, "path", tp::PathWire{}, std::integral_constant<std::size_t, tp::PathWire::kWireLen>{});
  rec(11, "relay", tp::RelayRules{}, std::integral_constant<std::size_t, tp::RelayRules::kWireLen>{});
  tp::LoRaConfig lora;
  lora.frequency = 869'525'000;
  rec(8, "lora", lora, std::integral_constant<std::size_t, tp::LoRaConfig::kStoredLen>{});
}

void seeds_host() {
  // Passes of host bytes: a delay byte, then a chunk of the wire.
  const Bytes greet = kiss(tp::CMD_GREET, {});
  const Bytes proto = kiss(tp::CMD_PROTO_LEVEL, {});
  const Bytes freq = kiss(tp::CMD_LORA_FREQ, {0x33, 0xD3, 0x5F, 0x08});
  const Bytes name = kiss(tp::CMD_NODE_NAME, str("fuzz"));
  const Bytes page = kiss(tp::CMD_PAGE_SET, str("Hi {{name}}"));
  put("node_host", "greet", cat({Bytes{1}, chunk(greet)}));
  put("node_host", "settings",
      cat({Bytes{1}, chunk(cat({greet, Bytes{0xC0}, proto})), Bytes{3}, chunk(freq), Bytes{3}, chunk(name),
           Bytes{3}, chunk(page)}));
  put("node_host", "split_frame",
      cat({Bytes{1}, chunk(Bytes(freq.begin(), freq.begin() + 3)), Bytes{2},
           chunk(Bytes(freq.begin() + 3, freq.end()))}));
  put("node_host", "stats",
      cat({Bytes{1}, chunk(kiss(tp::CMD_NODE_STATS, {})), Bytes{1}, chunk(kiss(tp::CMD_HEARD_LOG, {0})),
           Bytes{1}, chunk(kiss(tp::CMD_PATHS, {0, 0}))}));

  // The tool: which command, then replies (control byte, data).
  for (std::uint8_t which = 0; which < 14; ++which) {
    put("qvcfg", "cmd" + std::to_string(which),
        cat({Bytes{which}, Bytes{0}, chunk(Bytes(12, 1)), Bytes{0}, chunk(Bytes(24, 2)), Bytes{0},
             chunk({})}));
  }
}

// The node the radio-input target boots: the same store, so the same identity.
orvane_node::Hash16 fixture_node_destination() {
  namespace ts = orvane_node_testsupport;
  auto p = std::make_unique<ts::FakePlatform>(std::make_shared<ts::FakeStore>());
  p->now = 1'000;
  auto n = orvane_node::Node::create(std::move(p));
  if (!n.ok()) std::abort();
  return n.value()->destinations().node();
}

void seeds_node_air() {
  namespace pk = orvane_packet;
  const auto packet = [](std::uint8_t type, std::uint8_t dest_type, const orvane_node::Hash16& dest,
                         std::uint8_t context, const Bytes& data) {
    pk::Header h;
    h.packet_type = type;
    h.destination_type = dest_type;
    h.destination_hash = dest;
    h.context = context;
    Bytes out(300);
    auto n = pk::encode_packet(h, data, out);
    out.resize(n.value());
    return out;
  };
  const orvane_node::Hash16 own = fixture_node_destination();
  const orvane_node::Hash16 asks = orvane_node::plain_destination_hash(orvane_node::kPathRequestAspect);
  orvane_node::Hash16 other{};
  other.fill(0x5C);
  // Path requests: for the node itself (a destination and a tag), and for
  // another with the requester's transport id.
  put("node_air", "path_request",
      cat({Bytes{2},
           chunk(packet(pk::kPacketData, pk::kDestPlain, asks, 0,
                        cat({Bytes(own.begin(), own.end()), Bytes(16, 0x71)}))),
           Bytes{2},
           chunk(packet(pk::kPacketData, pk::kDestPlain, asks, 0,
                        cat({Bytes(other.begin(), other.end()), Bytes(16, 0x72), Bytes(16, 0x73)})))}));
  // A link request to the node, then packets on the link it makes.
  Bytes keys(64);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint8_t>(i * 11 + 9);
  const auto sig = orvane_link::encode_signalling(400);
  const Bytes lr =
      packet(pk::kPacketLinkRequest, pk::kDestSingle, own, 0, cat({keys, Bytes(sig.begin(), sig.end())}));
  const auto id = orvane_link::link_id_from_lr_packet(lr);
  put("node_air", "link_request",
      cat({Bytes{2}, chunk(lr), Bytes{2},
           chunk(packet(pk::kPacketData, pk::kDestLink, id.value(), pk::kCtxLinkRtt, Bytes(64, 0x44))),
           Bytes{2}, chunk(packet(pk::kPacketData, pk::kDestLink, id.value(), 0x09, Bytes(80, 0x45))),
           Bytes{2},
           chunk(packet(pk::kPacketData, pk::kDestLink, id.value(), pk::kCtxLinkClose, Bytes(64, 0x46)))}));
}

void seeds_links() {
  // Packets on a live link: how (link, type, plain, which node), context,
  // time, then the data the target seals with the link's keys.
  const auto packet = [](std::uint8_t how, std::uint8_t context, const Bytes& data) {
    return cat({Bytes{how, context, 5}, chunk16(data)});
  };
  const auto request = [](std::string_view path) {
    std::array<std::uint8_t, 64> buf{};
    orvane_msgpack::Encoder e(buf);
    (void)e.write_array_header(3);
    (void)e.write_f64(1'800'000'000.0);
    const auto h = orvane_node::path_hash(path);
    (void)e.write_bin(h);
    (void)e.write_nil();
    return Bytes(e.written().begin(), e.written().end());
  };
  using orvane_packet::kCtxIdentify, orvane_packet::kCtxKeepalive, orvane_packet::kCtxLinkClose,
      orvane_packet::kCtxRequest;
  for (const char* path : {"/page/index.tvn", "/get", "/status", "/path", "/page/status.tvn", "/radio"}) {
    std::string name(path + 1);
    std::replace(name.begin(), name.end(), '/', '_');
    put("node_link", "request_" + name,
        cat({packet(0, kCtxRequest, request(path)), packet(1, kCtxRequest, request(path))}));
  }
  put("node_link", "identify_then_status",
      cat({packet(0x40, kCtxIdentify, {}), packet(0, kCtxRequest, request("/status")),
           packet(0, kCtxKeepalive, {0xFF})}));
  put("node_link", "keepalive_close",
      cat({packet(0x20, kCtxKeepalive, {0xFE}), packet(0x80, kCtxLinkClose, {})}));

  namespace orr = orvane_resource;
  CaptureIo tx_io;
  const orr::ResourceConfig config = orr::ResourceConfig::for_link(200, 500);
  Bytes plain(600, 0x21);
  auto sender = orr::ResourceSender::create(plain, plain, config, {}, tx_io);
  if (sender.ok()) {
    std::array<std::uint8_t, orr::kControlLen> adv{};
    auto an = sender.value().encode_adv(adv);
    const Bytes adv_bytes(adv.begin(), adv.begin() + static_cast<std::ptrdiff_t>(an.value()));
    put("node_link", "resource_offer",
        cat({packet(0, orr::kCtxAdvertisement, adv_bytes), packet(0x10, orr::kCtxPart, Bytes(200, 0x33))}));
  }
  // Mail over the delivery link: an envelope without its destination.
  const orvane_id::Identity id = identity();
  std::array<std::uint8_t, 16> dest{}, src{};
  Bytes env(400);
  auto pe = orvane_vesk::pack_envelope(dest, src, str("over the link"), 1'800'000'000.5, std::nullopt,
                                       id.signer(), env);
  env.resize(pe.value().len);
  put("node_link", "mail", packet(1, 0, Bytes(env.begin() + 16, env.end())));
}

void seeds_boot() {
  // The records a node leaves after its settings were changed and it ran
  // past its periodic save, each as (kind, record).
  namespace on = orvane_node;
  namespace ts = orvane_node_testsupport;
  auto store = std::make_shared<ts::FakeStore>();
  auto p = std::make_unique<ts::FakePlatform>(store);
  p->now = 1'000;
  ts::FakePlatform* platform = p.get();
  auto n = on::Node::create(std::move(p));
  if (!n.ok()) std::abort();
  ts::FakeRadio radio;
  std::array<on::RadioPhy*, 1> radios{&radio};
  const Bytes host = cat({kiss(tp::CMD_NODE_NAME, str("seed")), kiss(tp::CMD_PAGE_SET, str("Hi {{name}}")),
                          kiss(tp::CMD_LORA_FREQ, {0x33, 0xD3, 0x5F, 0x08}), kiss(tp::CMD_GREET, {1}),
                          kiss(tp::CMD_AUTH_ADD, Bytes(16, 0x42))});
  for (std::size_t at = 0; at < host.size(); at += 200) {
    n.value()->poll(radios, std::span<const std::uint8_t>(host).subspan(
                                at, std::min<std::size_t>(200, host.size() - at)));
  }
  for (int i = 0; i < 80; ++i) {
    platform->now += 10'000;
    n.value()->poll(radios, {});
  }
  Bytes all;
  for (const auto& [key, rec] : store->records) {
    const Bytes one =
        cat({Bytes{static_cast<std::uint8_t>(key.first | (key.second ? 0x80 : 0))}, chunk16(rec)});
    put("node_boot", "kind" + std::to_string(key.first), one);
    all = cat({all, one});
  }
  put("node_boot", "all", all);
}

void seeds_console_env() {
  put("console", "lines",
      cat({chunk16(str("hello\n")), chunk16(str("\r\n  \n")), chunk16(str("half a li")),
           chunk16(str("ne\nlast"))}));
  Bytes long_line(1023, 'a');
  long_line = cat({long_line, str("\xc3\xa9\xe2\x82\xac tail\n")});
  put("console", "long", cat({chunk16(long_line), chunk16(str("\xff\n"))}));

  // (variable, value) pairs, by the target's own list of names.
  const auto var = [](std::uint8_t which, std::string_view value) {
    return cat({Bytes{which}, chunk(str(value))});
  };
  put("env", "costs", cat({var(6, "x25519=100,sign=5, verify = 7,bogus,service=x"), var(16, "+7")}));
  put("env", "waits", cat({var(9, "1"), var(24, "1"), var(23, "1"), var(39, "15"), var(36, " 60 ")}));
  put("env", "supe", cat({var(35, "plan1"), var(38, "1"), var(37, "1"), var(33, "mesh")}));
  put("env", "relay", cat({var(31, "500"), var(18, "7200"), var(30, "3"), var(10, "2"), var(0, "off")}));
  put("env", "calvor", cat({var(44, "0x10"), var(43, "1"), var(8, "ether-1"), var(13, "00")}));
}

void seeds_calvor() {
  calvor::Air air;
  air.sender = 9;
  air.seq = 1;
  air.start_us = 1'000'000;
  air.freq_hz = 869'475'000;
  air.preamble = 24;
  air.len = 20;
  for (std::uint8_t i = 0; i < air.len; ++i) air.payload[i] = static_cast<std::uint8_t>(i * 3);
  const auto frame = calvor::encode_frame("fz", air);
  const auto cut = calvor::encode_cut("fz", air, 2'000);
  const Bytes f(frame.buf, frame.buf + frame.n), c(cut.buf, cut.buf + cut.n);
  // Receiver setup (SF7), then (how, loss, time to the next look, datagram).
  put("calvor_air", "frame",
      cat({Bytes{2}, Bytes{0, 20, 0, 250}, chunk16(f), Bytes{1, 20, 0x03, 0xE8}, chunk16(f)}));
  put("calvor_air", "cut", cat({Bytes{2}, Bytes{0, 20, 0, 1}, chunk16(f), Bytes{0, 20, 0, 250}, chunk16(c)}));

  put("calvor_links", "table", str("# ether links\n1 2 80\n2>3 off\n3 1 95.5 drop=0.25\n+4 5 0\n"));
  put("calvor_links", "refused", str("1 1 80\n1 2\nx 2 3\n1 2 -4\n1 2 80 drop=2\n1 > 2 90 junk\n"));
}

void seeds_tool_inputs() {
  // The tool's further commands: the same plain replies as the first ones.
  for (std::uint8_t which = 14; which < 40; ++which) {
    put("qvcfg", "cmd" + std::to_string(which),
        cat({Bytes{which}, Bytes{0}, chunk(Bytes(12, 1)), Bytes{0}, chunk(Bytes(24, 2)), Bytes{0},
             chunk({})}));
  }
  // Other nodes' text with controls in it, as the terminal must not get it.
  const Bytes hash(16, 0x5C);
  const auto reply = [](const Bytes& data) { return cat({Bytes{0}, chunk(data)}); };
  const auto bin = [](std::string_view text) {
    return cat({Bytes{0xC4, static_cast<std::uint8_t>(text.size())}, str(text)});
  };
  const Bytes envelope = cat({Bytes(16, 0xD1), Bytes(16, 0x5C), Bytes(64, 0x77), Bytes{0x94, 0xCB},
                              Bytes{0x41, 0xD9, 0x5E, 0x1A, 0x20, 0, 0, 0}, bin("hi \x1b[2Jx"),
                              bin("line\r\xc2\x9b"
                                  "1m\xff ok"),
                              Bytes{0x80}});
  put("qvcfg", "mbox_read", cat({Bytes{14}, reply(envelope)}));
  Bytes page = {1, 1};
  page.resize(18, 0xAB);
  page = cat({page, str("# page\n\x1b]0;title\x07 text")});
  put("qvcfg", "browse", cat({Bytes{19}, reply({1, 0}), reply(page)}));
  put("qvcfg", "zrc",
      cat({Bytes{20}, reply(cat({Bytes{3, 0x10, 1}, str("welcome\x1b[5m")})),
           reply(cat({Bytes{3, 0x11, 3}, str("#a")})), reply(cat({Bytes{3, 0x11, 0xFF}, str("#b\x08")})),
           reply(cat({Bytes{3, 0x13, 0x80, 2}, str("#a"), Bytes{2}, str("me"), str("hi\x1b[1m")})),
           reply(cat({Bytes{3, 0x13, 2, 0, 3}, str("n\x7fk"), str("waves")})),
           reply(cat({Bytes{3, 0x12}, str("#a")})), reply({3, 0x10, 2})}));
  put("qvcfg", "send", cat({Bytes{21}, reply(cat({hash, Bytes{0}})), reply(cat({hash, Bytes{1}}))}));
  put("qvcfg", "log",
      cat({Bytes{24}, reply(str("[boot] up \x1b[31mred\n\xe2\x82")), reply(str("\xac\n")), reply({})}));
  put("qvcfg", "name", cat({Bytes{26}, reply(str("node\x1b[8m"))}));

  // The tool's own inputs: its two settings, which command, its words, then
  // the board's replies.
  const std::string h(32, 'a');
  const auto words = [](std::initializer_list<std::string_view> ws) {
    Bytes out{static_cast<std::uint8_t>(ws.size())};
    for (const auto w : ws) out = cat({out, chunk(str(w))});
    return out;
  };
  const auto line = [&](std::uint8_t ctl, std::string_view timeout, std::string_view baud, std::uint8_t which,
                        const Bytes& ws, const Bytes& replies) {
    return cat({Bytes{ctl}, chunk(str(timeout)), chunk(str(baud)), Bytes{which}, ws, replies});
  };
  const Bytes plain = cat({reply(Bytes(12, 1)), reply(Bytes(24, 2)), reply({})});
  put("qvcfg_words", "env", line(3, " 2500 ", "+9600", 0, words({"--iface", "1"}), plain));
  put("qvcfg_words", "env_bad", line(3, "18446744073709551616", "0x10", 9, words({"--cad"}), plain));
  put("qvcfg_words", "set",
      line(0, "", "", 2, words({"--freq-hz", "869525000", "--sf", "9", "--iface=0"}), plain));
  put("qvcfg_words", "duty", line(0, "", "", 3, words({"--iface", "2", "suspend"}), plain));
  put("qvcfg_words", "config", line(0, "", "", 5, words({"^iface\\.(0|1)"}), plain));
  put("qvcfg_words", "browse", line(0, "", "", 6, words({"--identify", h, "/page/x.tvn"}), reply({1, 0})));
  put("qvcfg_words", "zrc",
      line(0, "", "", 7, words({h, "--nick", "me", "--join", "#a", "--wait", "+5"}), reply({3, 0x10, 1})));
  put("qvcfg_words", "send", line(0, "", "", 8, words({"--via", h + ":5", h, "hi", "there"}), plain));
  put("qvcfg_words", "sense",
      line(1, "18446744073709551615", "", 9, words({"--from", "868.1", "--to", "868.5", "--step", "125"}),
           plain));
  put("qvcfg_words", "heard", line(0, "", "", 10, words({"0xab12"}), plain));
  put("qvcfg_words", "mbox",
      line(0, "", "", 12, words({"access", "write=list", "read=admin"}), reply({2, 0, 1})));
  put("qvcfg_words", "mbox_list", line(0, "", "", 12, words({"writers", "add", h}), reply({3, 0})));
  put("qvcfg_words", "time", line(0, "", "", 14, words({"set", "1700000000"}), plain));
  put("qvcfg_words", "relay", line(0, "", "", 17, words({"hold=drop", "window-cap=250"}), plain));
  put("qvcfg_words", "pages", line(0, "", "", 22, words({"clear", "+3"}), plain));
  put("qvcfg_words", "wifi", line(0, "", "", 26, words({"sta", "ssid", "home net"}), plain));
  put("qvcfg_words", "no_port", line(4, "", "", 12, words({}), plain));
  put("qvcfg_words", "tcp", line(0, "", "", 4, words({"set", "hub.example.net:4965"}), plain));
  put("qvcfg_words", "antenna",
      line(0, "", "", 2, words({"--antenna-dbi", "2.15", "--txpower-dbm", "14"}), plain));
  put("qvcfg_words", "interval", line(0, "", "", 15, words({"interval", "set", "1.5"}), plain));
  put("qvcfg_words", "auth", line(0, "", "", 24, words({"add", std::string(128, 'b')}), plain));

  // Registration files: the file's name, then what it holds.
  put("calvor_station", "v4", cat({chunk(str("station.7")), str("4242 127.0.0.1 40001\n")}));
  put("calvor_station", "v6", cat({chunk(str("station.-3")), str("1 ::1 9\n")}));
  put("calvor_station", "refused", cat({chunk(str("station.")), str("12 host 0\nx")}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz-seeds <corpus dir>\n");
    return 2;
  }
  g_root = argv[1];
  seeds_framing();
  seeds_air();
  seeds_supe();
  seeds_pages_and_records();
  seeds_host();
  seeds_node_air();
  seeds_links();
  seeds_boot();
  seeds_console_env();
  seeds_calvor();
  seeds_tool_inputs();
  return 0;
}
