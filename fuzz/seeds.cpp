// Writes the seed inputs of every fuzz target, made with our own encoders:
// fuzz-seeds <corpus dir>. The output is checked in under fuzz/corpus.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "announce_maker.hpp"
#include "calvor_air.hpp"
#include "console_lines.hpp"
#include "datagram.hpp"
#include "env_vars.hpp"
#include "hostlink.hpp"
#include "link_pair.hpp"
#include "links.hpp"
#include "lora_air.hpp"
#include "node_fixture.hpp"
#include "orvane_announce/announce.hpp"
#include "orvane_announce/app_data.hpp"
#include "orvane_crypto/sha256.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_link/request.hpp"
#include "orvane_link/token.hpp"
#include "orvane_msgpack/msgpack.hpp"
#include "orvane_node/mailbox.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/ratchets.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_node_testsupport/station.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_resource/receiver.hpp"
#include "orvane_resource/sender.hpp"
#include "orvane_resource/wire.hpp"
#include "orvane_supe/addr.hpp"
#include "orvane_supe/frame.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/duty_record.hpp"
#include "orvane_tarvik_proto/heard_log.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"
#include "orvane_tarvik_proto/path_wire.hpp"
#include "orvane_tarvik_proto/relay_rules.hpp"
#include "orvane_vesk/envelope.hpp"
#include "qvcfg/console.hpp"
#include "qvcfg_commands.hpp"
#include "qvcfg_words.hpp"
#include "records.hpp"
#include "registration.hpp"
#include "resource.hpp"
#include "supe_frame.hpp"
#include "supe_hook.hpp"
#include "supe_send.hpp"
#include "template.hpp"
#include "zrc_input.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
namespace tp = orvane_tarvik_proto;

fs::path g_root;

// A seed that cannot be made ends the program: a corpus silently short of
// one is worse than none written.
void need(bool ok, const std::string& target, const std::string& name, std::string_view why) {
  if (ok) return;
  std::fprintf(stderr, "fuzz-seeds: cannot make seed %s/%s: %.*s\n", target.c_str(), name.c_str(),
               static_cast<int>(why.size()), why.data());
  std::exit(1);
}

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

// Every record the node targets log, kept while a seed is tried on its target.
struct CaptureLogger final : orvane_log::Logger {
  std::vector<std::string> lines;
  void log(orvane_log::Level, std::string_view m) override { lines.emplace_back(m); }
  bool has(std::string_view part) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

// Runs a seed on its target's fixture as the target would and writes it
// only when each text expected was logged and the feed's own checks, when
// it makes some (and answers how many), held: a seed that reaches nothing
// stops the program instead.
template <class Fixture, class Feed>
void put_checked(const std::string& target, const std::string& name, const Bytes& bytes,
                 std::initializer_list<std::string_view> expect, Fixture& f, Feed feed) {
  static orvane_fuzz::QuietLogger quiet;
  CaptureLogger capture;
  orvane_log::set_logger(&capture);
  std::size_t checks = 0;
  if constexpr (std::is_void_v<decltype(feed(f, bytes))>) {
    feed(f, bytes);
  } else {
    checks = feed(f, bytes);
  }
  orvane_log::set_logger(&quiet);
  for (const std::string_view e : expect) {
    if (capture.has(e)) continue;
    // What it did log tells where the seed went astray.
    for (std::size_t i = capture.lines.size() > 40 ? capture.lines.size() - 40 : 0; i < capture.lines.size();
         ++i)
      std::fprintf(stderr, "fuzz-seeds: %s/%s logged: %s\n", target.c_str(), name.c_str(),
                   capture.lines[i].c_str());
    need(false, target, name, "it logs no \"" + std::string(e) + "\"");
  }
  need(expect.size() + checks != 0, target, name, "nothing is expected of it");
  put(target, name, bytes);
}

Bytes bytes_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

void put_tool(const std::string& name, const Bytes& bytes, std::initializer_list<std::string_view> expect);

// Host inputs are checked by what the node logs and by the commands it
// answered.
void put_host(const std::string& name, const Bytes& bytes, std::initializer_list<std::string_view> expect,
              std::initializer_list<std::uint8_t> answered = {}) {
  orvane_fuzz::NodeFixture f(orvane_fuzz::NodeFixture::Role::Transit);
  std::vector<std::uint8_t> seen;
  f.watch_host(&seen);
  put_checked("node_host", name, bytes, expect, f, [&](orvane_fuzz::NodeFixture& n, const Bytes& b) {
    orvane_fuzz::feed_host(n, b);
    for (const std::uint8_t cmd : answered)
      need(std::find(seen.begin(), seen.end(), cmd) != seen.end(), "node_host", name,
           "command " + std::to_string(cmd) + " is not answered");
    return answered.size();
  });
}

// Mailbox inputs are checked by what the node logs and by how many of
// their steps took effect.
void put_mailbox(const std::string& name, const Bytes& bytes, std::initializer_list<std::string_view> expect,
                 const orvane_fuzz::MailboxSteps& want) {
  orvane_fuzz::NodeFixture f;
  put_checked("mailbox", name, bytes, expect, f, [&](orvane_fuzz::NodeFixture& n, const Bytes& b) {
    const orvane_fuzz::MailboxSteps got = orvane_fuzz::feed_mailbox(n, b);
    const std::pair<std::size_t, std::size_t> counts[] = {{got.proved, want.proved},
                                                          {got.stored, want.stored},
                                                          {got.commands, want.commands},
                                                          {got.answered, want.answered}};
    for (const auto& [g, w] : counts) need(g == w, "mailbox", name, "its steps did not take effect as made");
    return std::size_t{1};
  });
}

void put_boot(const std::string& name, const Bytes& bytes, std::initializer_list<std::string_view> expect) {
  int none = 0;
  put_checked("node_boot", name, bytes, expect, none,
              [](int&, const Bytes& b) { orvane_fuzz::feed_boot(b); });
}

// The command bytes of the frames a host link reads off these bytes.
std::vector<std::uint8_t> frames_of(const Bytes& wire) {
  orvane_hdlc::HostDeframer d;
  std::vector<std::uint8_t> cmds;
  for (const std::uint8_t b : wire)
    if (const auto f = d.push(b)) cmds.push_back(f->cmd);
  return cmds;
}

void seeds_framing() {
  const Bytes greet = kiss(tp::CMD_GREET, {});
  const Bytes escaped =
      cat({kiss(tp::CMD_DATA, {0xC0, 0xDB, 1, 2}), Bytes{0xC0}, kiss(tp::CMD_PROTO_LEVEL, {})});
  need(frames_of(greet) == std::vector<std::uint8_t>{tp::CMD_GREET}, "kiss", "greet", "it reads as no greet");
  need(frames_of(escaped) == std::vector<std::uint8_t>{tp::CMD_DATA, tp::CMD_PROTO_LEVEL}, "kiss", "escaped",
       "it does not read as its two frames");
  put("kiss", "greet", greet);
  put("kiss", "escaped", escaped);
  {
    const Bytes two =
        cat({Bytes{7}, kiss(tp::CMD_GREET, {1, 2, 3}), Bytes{0xC0}, kiss(tp::CMD_REFUSED, {1})});
    orvane_fuzz::Input in(two.data(), two.size());
    const std::vector<orvane_hostlink::Frame> want = {{tp::CMD_GREET, {1, 2, 3}}, {tp::CMD_REFUSED, {1}}};
    const auto got = orvane_fuzz::hostlink::run(in);
    need(got == want, "hostlink", "two", std::to_string(got.size()) + " frames, not its two, were read");
    put("hostlink", "two", two);
  }

  orvane_packet::Header h;
  h.destination_hash.fill(0x11);
  h.context = 0;
  Bytes out(64);
  // Each packet must read back with its header form and payload.
  const auto put_packet = [&](const std::string& name, std::size_t len, std::string_view payload) {
    const Bytes p(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len));
    const auto back = orvane_packet::Header::decode(p);
    need(back.ok() && back->header_type == h.header_type && bytes_of(back->payload) == str(payload), "packet",
         name, "it does not read back");
    put("packet", name, p);
  };
  auto n = orvane_packet::encode_packet(h, str("hello"), out);
  put_packet("one_addr", n.value(), "hello");
  h.header_type = 1;
  h.transport_type = 1;
  h.transport_id = orvane_packet::Hash16{};
  h.transport_id->fill(0x22);
  n = orvane_packet::encode_packet(h, str("hi"), out);
  put_packet("two_addr", n.value(), "hi");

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
  const Bytes mixed(e.written().begin(), e.written().end());
  orvane_msgpack::Decoder back(mixed);
  need(back.skip_value_depth(0).ok() && back.at_end(), "msgpack", "mixed", "it is not one whole value");
  put("msgpack", "mixed", mixed);
}

void seeds_air() {
  const Bytes ann = announce_packet();
  {
    const auto f = orvane_announce::parse_fields(ann);
    need(f.ok() && f->public_key == identity().public_key(), "announce", "delivery", "it does not read back");
  }
  put("announce", "delivery", ann);

  // Link: a kind byte, then its body.
  Bytes sig(67, 0x33);
  const auto s = orvane_link::encode_signalling(400);
  std::copy(s.begin(), s.end(), sig.begin() + 64);
  need(orvane_link::parse_request_signalling(sig).ok(), "link", "signalling", "it does not read back");
  put("link", "signalling", cat({Bytes{0}, sig}));
  std::array<std::uint8_t, orvane_link::kRttPayloadLen> rtt{};
  orvane_link::encode_rtt_payload(0.25, rtt);
  const auto rtt_back = orvane_link::parse_rtt_payload(rtt);
  need(rtt_back.ok() && *rtt_back == 0.25, "link", "rtt", "it does not read back");
  put("link", "rtt", cat({Bytes{2}, Bytes(rtt.begin(), rtt.end())}));
  std::array<std::uint8_t, 64> req{};
  orvane_msgpack::Encoder e(req);
  (void)e.write_array_header(3);
  (void)e.write_f64(1'800'000'000.0);
  (void)e.write_bin(Bytes(16, 0x44));
  (void)e.write_nil();
  const Bytes request(e.written().begin(), e.written().end());
  need(orvane_link::request::parse_request(request).has_value(), "link", "request", "it does not read back");
  put("link", "request", cat({Bytes{4}, request}));
  // A token sealed under the target's fixed 16-byte key, without the MAC
  // the target puts after it, so that it opens.
  Bytes key16(16);
  for (std::size_t i = 0; i < key16.size(); ++i) key16[i] = static_cast<std::uint8_t>(i + 1);
  const Bytes secret = str("sealed for the link target");
  std::array<std::uint8_t, 16> iv{};
  iv.fill(0x10);
  Bytes token(orvane_link::token_len(secret.size()));
  const auto sealed = orvane_link::token_encrypt(key16, key16, iv, secret, token);
  need(sealed.ok(), "link", "token", "it does not seal");
  token.resize(*sealed);
  Bytes opened(token.size());
  const auto n = orvane_link::token_decrypt(key16, key16, token, opened);
  need(n.ok() && Bytes(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(*n)) == secret, "link",
       "token", "it does not open");
  token.resize(token.size() - 32);
  put("link", "token", cat({Bytes{6}, token}));

  // Resource: the advertisement of a small transfer, then the parts the
  // sender sent for each of the receiver's requests, then the delivery.
  namespace orr = orvane_resource;
  CaptureIo tx_io, rx_io;
  const orr::ResourceConfig config = orr::ResourceConfig::for_link(200, 500);
  Bytes plain(600);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
  // The stream is what the receiver checks: four random bytes, then the data.
  auto sender =
      orr::ResourceSender::create(plain, cat({Bytes{0x5A, 0x5A, 0x5A, 0x5A}, plain}), config, {}, tx_io);
  need(sender.ok(), "resource", "small", "the sender refused the transfer");
  std::array<std::uint8_t, orr::kControlLen> adv{};
  auto an = sender.value().encode_adv(adv);
  need(an.ok(), "resource", "small", "the advertisement did not encode");
  const Bytes adv_bytes(adv.begin(), adv.begin() + static_cast<std::ptrdiff_t>(an.value()));
  Bytes seed = chunk16(adv_bytes);
  auto rx = orr::ResourceReceiver::accept(adv_bytes, config, rx_io);
  need(rx.ok(), "resource", "small", "the receiver refused the offer");
  for (std::size_t asked = 0; rx.value().state() != orr::ReceiverState::Assembled;) {
    const auto req = std::find_if(rx_io.sent.begin() + static_cast<std::ptrdiff_t>(asked), rx_io.sent.end(),
                                  [](const auto& sent) { return sent.first == orr::kCtxRequest; });
    need(req != rx_io.sent.end(), "resource", "small", "the receiver stopped asking");
    asked = static_cast<std::size_t>(req - rx_io.sent.begin()) + 1;
    tx_io.sent.clear();
    sender.value().handle_request(req->second, tx_io);
    for (const auto& [ctx, p] : tx_io.sent) {
      if (ctx != orr::kCtxPart) continue;
      seed = cat({seed, Bytes{0}, chunk16(p)});
      (void)rx.value().receive_part(p, rx_io);
    }
  }
  seed = cat({seed, Bytes{4}, chunk16({})});
  {
    orvane_fuzz::Input in(seed.data(), seed.size());
    const auto got = orvane_fuzz::resource::run(in);
    need(got.accepted, "resource", "small", "the receiver refused the offer");
    need(got.delivered == plain, "resource", "small",
         "the transfer was not delivered whole (receiver state " +
             std::to_string(static_cast<int>(got.state)) + ")");
  }
  put("resource", "small", seed);

  // Vesk: a signed envelope.
  const orvane_id::Identity id = identity();
  std::array<std::uint8_t, 16> dest{}, src{};
  dest.fill(0x55);
  src.fill(0x66);
  Bytes env(400);
  auto pe = orvane_vesk::pack_envelope(dest, src, str("hello there"), 1'800'000'000.5, std::nullopt,
                                       id.signer(), env);
  env.resize(pe.value().len);
  // Both envelopes must pass their signer's check.
  const auto put_signed = [&](const std::string& name, const Bytes& bytes) {
    const auto view = orvane_vesk::split_envelope(bytes);
    std::array<std::uint8_t, 2048> scratch{};
    need(view.ok() && orvane_vesk::verify_envelope(*view, id.public_key(), scratch).ok(), "vesk", name,
         "its signature does not check");
    put("vesk", name, bytes);
  };
  put_signed("envelope", env);
  orvane_vesk::Stamp stamp{};
  stamp.fill(0x77);
  Bytes env2(400);
  pe = orvane_vesk::pack_envelope(dest, src, str("stamped"), 2.0, stamp, id.signer(), env2);
  env2.resize(pe.value().len);
  put_signed("stamped", env2);

  // Mailbox: the envelope as a single packet carries it (without its
  // destination), stored raw, a command, an answer and a time.
  const Bytes no_dest(env.begin() + 16, env.end());
  put_mailbox("intake", cat({Bytes{0}, chunk16(no_dest)}), {}, {.proved = 1});
  put_mailbox("stored", cat({Bytes{1}, chunk16(env), Bytes{1}, Bytes{3, 3, 1, 0, 1, 0, 1, 140}}), {},
              {.stored = 1, .answered = 2});
  put_mailbox("command",
              cat({Bytes{2, 0}, chunk16(str("  mbox read 1 2 ")), Bytes{4, 0, 0, 0, 0, 0x6a, 0, 0, 0}}), {},
              {.commands = 1});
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
  // Each frame must decode, under the expectation its first byte sets, to
  // a frame of its kind that encodes to the same bytes.
  const auto put_frame = [&](const std::string& name, std::uint8_t expect, const fr::Frame& made) {
    const Bytes frame = enc(made);
    const Bytes seed = cat({Bytes{expect}, frame});
    orvane_fuzz::Input in(seed.data(), seed.size());
    const auto back = orvane_fuzz::supe_frame::run(in);
    need(back.has_value(), "supe_frame", name, "it does not decode");
    need(back->v.index() == made.v.index(), "supe_frame", name,
         "it decodes as another kind of frame (" + std::to_string(back->v.index()) + ")");
    need(enc(*back) == frame, "supe_frame", name, "it does not encode to the same bytes");
    put("supe_frame", name, seed);
  };
  put_frame("hail", 0, fr::Frame{h});
  put_frame("announce", 0, fr::Frame{a});
  put_frame("ready", 0, fr::Frame{r});
  put_frame("got", 0x81, fr::Frame{g});
  put_frame("end", 0, fr::Frame{e});
  put_frame("bye", 0, fr::Frame{fr::Bye{}});
  const auto put_hook = [](const std::string& name, const Bytes& bytes,
                           std::initializer_list<std::string_view> expect) {
    int none = 0;
    put_checked("supe_hook", name, bytes, expect, none, [](int&, const Bytes& b) {
      orvane_fuzz::Input in(b.data(), b.size());
      orvane_fuzz::supe_hook::run(in);
    });
  };
  put_hook("hail_plan1",
           cat({Bytes{1}, Bytes{0}, chunk(hail), Bytes{30}, chunk(ready), Bytes{60}, chunk(end)}),
           {"supe: hailed at 4e4f50, answering at rate step 0", "supe: END over 2 frames"});
  put_hook("announce", cat({Bytes{0}, Bytes{0}, chunk(ann), Bytes{1}, chunk(Bytes(40, 0x30))}),
           {"supe: peer 707172 fam=0 top=3", "supe: Announced"});
}

void seeds_pages_and_records() {
  {
    const Bytes page = cat(
        {chunk(str("node-a\x00yes")), str("Name: {{name}}\n{{#if up}}up{{/if}}{{#unless down}}ok{{/unless}}\n"
                                          "{{#each heard}}- {{hash}} {{rssi}}\n{{/each}}")});
    orvane_fuzz::Input in(page.data(), page.size());
    const std::string shown = orvane_fuzz::page_template::run(in);
    // The name from the values, the true section, not the one unless a
    // true name, and a row for each of the table's six.
    std::size_t rows = 0;
    for (std::size_t at = shown.find("\n- "); at != std::string::npos; at = shown.find("\n- ", at + 1))
      ++rows;
    need(shown.starts_with("Name: -a") && shown.find("\nup\n") != std::string::npos &&
             shown.find("ok") == std::string::npos && rows == 6,
         "template", "page", "it renders as \"" + shown + "\"");
    put("template", "page", page);
  }

  const auto rec = [](std::uint8_t which, const std::string& name, auto record, auto len) {
    std::array<std::uint8_t, decltype(len)::value> out{};
    record.encode(out);
    const Bytes seed = cat({Bytes{which}, Bytes(out.begin(), out.end())});
    orvane_fuzz::Input in(seed.data(), seed.size());
    need(orvane_fuzz::records::run(in), "records", name, "the record does not read back");
    put("records", name, seed);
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
  put_host("greet", cat({Bytes{1}, chunk(greet)}), {}, {tp::CMD_GREET});
  put_host("settings",
           cat({Bytes{1}, chunk(cat({greet, Bytes{0xC0}, proto})), Bytes{3}, chunk(freq), Bytes{3},
                chunk(name), Bytes{3}, chunk(page)}),
           {"[cfg] lora freq 869475000→869490440", "[cfg] node name set (4 B)", "[page] set 11B"},
           {tp::CMD_GREET, tp::CMD_PROTO_LEVEL});
  put_host("split_frame",
           cat({Bytes{1}, chunk(Bytes(freq.begin(), freq.begin() + 3)), Bytes{2},
                chunk(Bytes(freq.begin() + 3, freq.end()))}),
           {"[cfg] lora freq 869475000→869490440"});
  put_host("stats",
           cat({Bytes{1}, chunk(kiss(tp::CMD_NODE_STATS, {})), Bytes{1}, chunk(kiss(tp::CMD_HEARD_LOG, {})),
                Bytes{1}, chunk(kiss(tp::CMD_HEARD_LOG, {0, 0})), Bytes{1},
                chunk(kiss(tp::CMD_PATHS, {tp::PATHS_LIST, 0, 0}))}),
           {}, {tp::CMD_NODE_STATS, tp::CMD_HEARD_LOG, tp::CMD_PATHS});
  // Messages the host sends to the peers the node knows: one longer than a
  // single packet carries, which goes by a link, and one to the far peer
  // through its relay; each frame spans two passes.
  const orvane_fuzz::TransitPeers& peers = orvane_fuzz::TransitPeers::get();
  const auto passes = [](const Bytes& wire) {
    Bytes out;
    for (std::size_t at = 0; at < wire.size(); at += 200)
      out = cat({out, Bytes{20},
                 chunk(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(at),
                             wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), at + 200))))});
    return out;
  };
  put_host("messages",
           cat({passes(kiss(tp::CMD_MSG_SEND, cat({bytes_of(peers.near_dest), Bytes(300, 'm')}))),
                passes(kiss(tp::CMD_MSG_SEND, cat({bytes_of(peers.far_dest), str("over the relay")}))),
                passes(kiss(tp::CMD_MSG_SEND, cat({bytes_of(peers.near_dest), str("short")})))}),
           {"B to 5bfe4899 by link: LR out on iface0", "sent 14 B to 95e18c75 iface0 to its identity key",
            "sent 5 B to 5bfe4899 iface0"});

  // The tool: which command, then replies (control byte, data).
  for (std::uint8_t which = 0; which < 14; ++which) {
    put_tool("cmd" + std::to_string(which),
             cat({Bytes{which}, Bytes{0}, chunk(Bytes(12, 1)), Bytes{0}, chunk(Bytes(24, 2)), Bytes{0},
                  chunk({})}),
             {});
  }
}

// Radio inputs begin with the radio's conditions: here a plain channel, or
// the one given.
void put_air(const std::string& name, const Bytes& frames, std::initializer_list<std::string_view> expect,
             std::uint8_t conditions = 0) {
  orvane_fuzz::NodeFixture f(orvane_fuzz::NodeFixture::Role::Transit);
  const Bytes bytes = cat({Bytes{conditions}, frames});
  put_checked("node_air", name, bytes, expect, f,
              [](orvane_fuzz::NodeFixture& n, const Bytes& b) { orvane_fuzz::feed_air(n, b); });
}

// Link inputs begin with what B's host sets: here a status page in safe
// mode for the identities B manages, or the settings given.
constexpr std::uint8_t kSafePrivate = tp::STATUS_PAGE_SAFE;
void put_link(const std::string& name, const Bytes& packets, std::initializer_list<std::string_view> expect,
              const Bytes& settings = {kSafePrivate}) {
  orvane_fuzz::LinkPair pair;
  put_checked("node_link", name, cat({settings, packets}), expect, pair,
              [](orvane_fuzz::LinkPair& p, const Bytes& b) { orvane_fuzz::feed_link(p, b); });
}

// A frame for the radio target: the delay byte, then the frame.
Bytes air(const std::string& name, std::uint8_t ms, const Bytes& frame) {
  need(frame.size() <= 255, "node_air", name, "a frame is longer than one radio frame");
  return cat({Bytes{ms}, chunk(frame)});
}

Bytes packet_of(std::uint8_t type, std::uint8_t dest_type, const orvane_node::Hash16& dest,
                std::uint8_t context, const Bytes& data, std::uint8_t hops = 0) {
  namespace pk = orvane_packet;
  pk::Header h;
  h.packet_type = type;
  h.destination_type = dest_type;
  h.destination_hash = dest;
  h.context = context;
  h.hops = hops;
  Bytes out(data.size() + 64);
  auto n = pk::encode_packet(h, data, out);
  out.resize(n.value());
  return out;
}

// The same packet in the two-address form, for the transport node named.
Bytes via(Bytes one_addr, const orvane_node::Hash16& transport_id) {
  one_addr[0] |= 0x40;
  one_addr.insert(one_addr.begin() + 2, transport_id.begin(), transport_id.end());
  return one_addr;
}

void seeds_node_air() {
  namespace pk = orvane_packet;
  namespace ts = orvane_node_testsupport;
  const orvane_fuzz::TransitPeers& peers = orvane_fuzz::TransitPeers::get();
  // The node the target boots: the same store, so the same identity.
  orvane_fuzz::NodeFixture node(orvane_fuzz::NodeFixture::Role::Transit);
  const orvane_node::Hash16 own = node.node().destinations().node();
  const orvane_node::Hash16 us = node.node().identity().hash();
  const orvane_node::Hash16 asks = orvane_node::plain_destination_hash(orvane_node::kPathRequestAspect);
  {
    const orvane_node::PathEntry* far = node.node().paths().find(peers.far_dest);
    const orvane_node::PathEntry* near = node.node().paths().find(peers.near_dest);
    need(far && far->hops == 2 && near && near->hops == 1, "node_air", "transit",
         "the transit node does not know its peers' paths");
  }

  // Path requests: for the node itself (a destination and a tag), and for
  // another with the requester's transport id.
  orvane_node::Hash16 other{};
  other.fill(0x5C);
  put_air(
      "path_request",
      cat({air("path_request", 2,
               packet_of(pk::kPacketData, pk::kDestPlain, asks, 0, cat({bytes_of(own), Bytes(16, 0x71)}))),
           air("path_request", 2,
               packet_of(pk::kPacketData, pk::kDestPlain, asks, 0,
                         cat({bytes_of(other), Bytes(16, 0x72), Bytes(16, 0x73)})))}),
      {"[pr] answering path request for our orvane.node"});
  // A request for the far peer, answered from the path table.
  put_air("path_request_known",
          air("path_request_known", 2,
              packet_of(pk::kPacketData, pk::kDestPlain, asks, 0,
                        cat({bytes_of(peers.far_dest), Bytes(16, 0x74), Bytes(16, 0x75)}))),
          {"path is known (2 hops)"});
  put_air("path_request_roaming",
          air("path_request_roaming", 2,
              packet_of(pk::kPacketData, pk::kDestPlain, asks, 0,
                        cat({bytes_of(peers.far_dest), Bytes(16, 0x76), Bytes(16, 0x77)}))),
          {"[pr] not answering on roaming iface0"}, orvane_node::kModeRoaming);

  // A link request to the node, then packets on the link it makes.
  Bytes keys(64);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint8_t>(i * 11 + 9);
  const auto sig = orvane_link::encode_signalling(400);
  const Bytes lr =
      packet_of(pk::kPacketLinkRequest, pk::kDestSingle, own, 0, cat({keys, Bytes(sig.begin(), sig.end())}));
  const auto id = orvane_link::link_id_from_lr_packet(lr);
  need(id.ok(), "node_air", "link_request", "no link id");
  put_air(
      "link_request",
      cat({air("link_request", 2, lr),
           air("link_request", 2,
               packet_of(pk::kPacketData, pk::kDestLink, id.value(), pk::kCtxLinkRtt, Bytes(64, 0x44))),
           air("link_request", 2,
               packet_of(pk::kPacketData, pk::kDestLink, id.value(), 0x09, Bytes(80, 0x45))),
           air("link_request", 2,
               packet_of(pk::kPacketData, pk::kDestLink, id.value(), pk::kCtxLinkClose, Bytes(64, 0x46)))}),
      {"[link] LR→LP"});

  // An announce heard twice, over a slow channel that refuses to send.
  const Bytes ann = announce_packet();
  put_air("announce", cat({air("announce", 4, ann), air("announce", 50, ann)}),
          {"[relay] queued rebroadcast"}, 8 | 16);

  // A new peer's announce, rebroadcast.
  const orvane_id::Identity stranger = ts::peer_identity(0x6B);
  const orvane_node::Hash16 stranger_dest = ts::peer_destination(stranger, "vesk.delivery");
  put_air("transit_announce", air("transit_announce", 2, ts::make_announce(stranger, {})),
          {"[relay] queued rebroadcast"});
  // The same while the channel is busy for the first three tries: the
  // frames wait in the deferral slots and go later; and while it is busy
  // for good, until their retry window is over.
  put_air("announce_deferred", air("announce_deferred", 2, ts::make_announce(stranger, {})),
          {"channel busy — ", "deferred", "[tx] iface0 deferred "}, 3 << 5);
  put_air("announce_deferred_busy",
          cat({air("announce_deferred_busy", 2, ts::make_announce(stranger, {})),
               air("announce_deferred_busy", 255, ts::make_announce(peers.near, {})),
               air("announce_deferred_busy", 255, ts::make_announce(peers.far, {}))}),
          {"deferred", "retry window over"}, 16);

  // Data for the stranger through this node before its path is known: the
  // node asks for it; the answer comes as a path response, and the next
  // packet goes on.
  ts::PeerAnnounce answer;
  answer.context = pk::kCtxPathResponse;
  answer.random = {9, 8, 7, 6, 5};
  put_air("transit_path_answer",
          cat({air("transit_path_answer", 2,
                   via(packet_of(pk::kPacketData, pk::kDestSingle, stranger_dest, 0, Bytes(40, 0x51)), us)),
               air("transit_path_answer", 20, ts::make_announce(stranger, answer)),
               air("transit_path_answer", 2,
                   via(packet_of(pk::kPacketData, pk::kDestSingle, stranger_dest, 0, Bytes(40, 0x52)), us))}),
          {"[pr] requested path to", "[relay] forwarded"});

  // A link to the far peer through this node: its request, the far peer's
  // proof two hops back, then link data both ways and a close.
  const Bytes far_lr = ts::forged_link_request(peers.far_dest, 0x33);
  const auto far_link = orvane_link::link_id_from_lr_packet(far_lr);
  need(far_link.ok(), "node_air", "transit_link", "no link id");
  Bytes proof(96);
  for (std::size_t i = 64; i < 96; ++i) proof[i] = static_cast<std::uint8_t>(i * 5 + 1);
  {
    const auto& pub = peers.far.public_key();
    const Bytes signed_part = cat({bytes_of(far_link.value()), Bytes(proof.begin() + 64, proof.end()),
                                   Bytes(pub.begin() + 32, pub.end())});
    const auto s = peers.far.signer().sign(signed_part);
    need(s.ok(), "node_air", "transit_link", "the proof did not sign");
    std::copy(s.value().begin(), s.value().end(), proof.begin());
  }
  const Bytes transit_link =
      cat({air("transit_link", 2, via(far_lr, us)),
           air("transit_link", 40,
               packet_of(pk::kPacketProof, pk::kDestLink, far_link.value(), pk::kCtxLinkProof, proof, 1)),
           air("transit_link", 2,
               packet_of(pk::kPacketData, pk::kDestLink, far_link.value(), 0, Bytes(60, 0x61))),
           air("transit_link", 2,
               packet_of(pk::kPacketData, pk::kDestLink, far_link.value(), 0, Bytes(60, 0x62), 1)),
           air("transit_link", 2,
               packet_of(pk::kPacketData, pk::kDestLink, far_link.value(), pk::kCtxLinkClose,
                         bytes_of(far_link.value())))});
  put_air("transit_link", transit_link,
          {"[relay] LR through us", "[relay] LRPROOF validated + relayed", "[relay] link pkt"});
  // The same on a slow access point's channel: a longer wait for the proof.
  put_air("transit_link_slow", transit_link, {"[relay] LRPROOF validated + relayed"},
          orvane_node::kModeAccessPoint | 8);
  // And where the channel takes nothing: no proof comes back.
  put_air("transit_link_busy", transit_link, {"[relay] LR through us"}, 16);

  // The other shapes of carried traffic: a link request to a neighbour, data
  // for the far peer kept in the two-address form, a link request with no
  // keys, the same unknown destination asked for again, a path request from
  // the node's own next hop and a packet heard twice.
  const Bytes to_far =
      via(packet_of(pk::kPacketData, pk::kDestSingle, peers.far_dest, 0, Bytes(30, 0x81)), us);
  put_air("transit_shapes",
          cat({air("transit_shapes", 2, via(ts::forged_link_request(peers.near_dest, 0x44, true), us)),
               air("transit_shapes", 2, to_far), air("transit_shapes", 2, to_far),
               air("transit_shapes", 2,
                   via(packet_of(pk::kPacketLinkRequest, pk::kDestSingle, peers.far_dest, 0, {}), us)),
               air("transit_shapes", 2,
                   via(packet_of(pk::kPacketData, pk::kDestSingle, other, 0, Bytes(20, 0x82)), us)),
               air("transit_shapes", 2,
                   via(packet_of(pk::kPacketData, pk::kDestSingle, other, 0, Bytes(20, 0x83)), us)),
               air("transit_shapes", 2,
                   via(packet_of(pk::kPacketData, pk::kDestSingle, orvane_node::Hash16{}, 0, Bytes(20, 0x85)),
                       us)),
               air("transit_shapes", 2,
                   packet_of(pk::kPacketData, pk::kDestPlain, asks, 0,
                             cat({bytes_of(peers.far_dest), bytes_of(peers.relay), Bytes(16, 0x84)})))}),
          {"[relay] LR through us", "remaining=2", "[qvs] filtered duplicate packet",
           "LINKREQUEST with no payload", "the requestor IS our next hop"});

  // Data for the near peer through this node, and its proof back.
  const Bytes to_near =
      via(packet_of(pk::kPacketData, pk::kDestSingle, peers.near_dest, 0, Bytes(50, 0x71)), us);
  const auto to_near_hash = orvane_link::qvs_packet_hash(to_near);
  need(to_near_hash.ok(), "node_air", "transit_proof", "no packet hash");
  orvane_node::Hash16 proved{};
  std::copy_n(to_near_hash.value().begin(), proved.size(), proved.begin());
  put_air("transit_proof",
          cat({air("transit_proof", 2, to_near),
               air("transit_proof", 20,
                   packet_of(pk::kPacketProof, pk::kDestSingle, proved, 0, Bytes(64, 0x72)))}),
          {"[relay] forwarded", "[relay] proof returned via reverse path"});

  // Single packets sealed to the node: for its own destination, and a
  // message from the near peer for its delivery destination.
  const auto sealed = [&](const std::string& name, const Bytes& plain) {
    std::array<std::uint8_t, 255> out{};
    const auto n =
        node.node().identity_encrypt(node.node().identity().public_key(), std::nullopt, plain, out);
    need(n.has_value(), "node_air", name, "the packet did not seal");
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
  };
  const orvane_node::Hash16 delivery = node.node().destinations().delivery();
  Bytes env(300);
  auto pe = orvane_vesk::pack_envelope(delivery, peers.near_dest, str("hi"), 1'800'000'000.5, std::nullopt,
                                       peers.near.signer(), env);
  need(pe.ok(), "node_air", "single_packets", "the envelope did not pack");
  env.resize(pe.value().len);
  put_air(
      "single_packets",
      cat({air("single_packets", 2,
               packet_of(pk::kPacketData, pk::kDestSingle, own, 0, sealed("single_packets", str("ping")))),
           air("single_packets", 2,
               packet_of(pk::kPacketData, pk::kDestSingle, delivery, 0,
                         sealed("single_packets", Bytes(env.begin() + 16, env.end()))))}),
      {"[qvs] proved data on orvane.node", "[qvs] proved data on vesk.delivery"});

  // Mailbox commands from both peers, whom the node's host authorized, each
  // a single packet for the node's delivery destination, and the answers
  // the node sends back: to the near
  // peer, to the far one through its relay, and to the near peer again once
  // it announced a ratchet no key agreement works with.
  const auto command_from = [&](const std::string& name, const orvane_id::Identity& who,
                                const orvane_node::Hash16& from, std::string_view words, double at) {
    Bytes e(300);
    auto packed = orvane_vesk::pack_envelope(delivery, from, str(words), at, std::nullopt, who.signer(), e);
    need(packed.ok(), "node_air", name, "the envelope did not pack");
    e.resize(packed.value().len);
    return air(name, 200,
               packet_of(pk::kPacketData, pk::kDestSingle, delivery, 0,
                         sealed(name, Bytes(e.begin() + 16, e.end()))));
  };
  ts::PeerAnnounce no_agreement;
  no_agreement.random = {7, 7, 7, 7, 7};
  no_agreement.emitted_s = 2000;
  no_agreement.ratchet = orvane_announce::RatchetKey{};
  put_air("mail_commands",
          cat({command_from("mail_commands", peers.near, peers.near_dest, "mbox help", 1'800'000'001.0),
               command_from("mail_commands", peers.far, peers.far_dest, "mbox status", 1'800'000'002.0),
               air("mail_commands", 100, ts::make_announce(peers.near, no_agreement)),
               command_from("mail_commands", peers.near, peers.near_dest, "mbox list", 1'800'000'003.0)}),
          {"a mailbox command", "[vesk] sent "}, 0x80);
}

void seeds_links() {
  // Packets on a live link: how (link, type, plain, which node), context,
  // time, then the data the target seals with the link's keys.
  const auto packet = [](std::uint8_t how, std::uint8_t context, const Bytes& data, std::uint8_t ms = 5) {
    return cat({Bytes{how, context, ms}, chunk16(data)});
  };
  // A request: its time, the path's hash and the data, already msgpack.
  const auto request = [](std::string_view path, const Bytes& data = {0xC0}) {
    std::array<std::uint8_t, 64> buf{};
    orvane_msgpack::Encoder e(buf);
    (void)e.write_array_header(3);
    (void)e.write_f64(1'800'000'000.0);
    const auto h = orvane_node::path_hash(path);
    (void)e.write_bin(h);
    return cat({Bytes(e.written().begin(), e.written().end()), data});
  };
  using orvane_packet::kCtxIdentify, orvane_packet::kCtxKeepalive, orvane_packet::kCtxLinkClose,
      orvane_packet::kCtxRequest;
  // Requests on both links before any identify: the page and the signal
  // figures are open, the managed routes are not.
  const std::pair<const char*, std::string_view> unidentified[] = {
      {"/page/index.tvn", "[page] served /page/index.tvn"},
      {"/status", "request for unknown/inactive path"},
      {"/radio", "[radio] /radio rssi="},
  };
  for (const auto& [path, logs] : unidentified) {
    std::string name(path + 1);
    std::replace(name.begin(), name.end(), '/', '_');
    put_link("request_" + name,
             cat({packet(0, kCtxRequest, request(path)), packet(1, kCtxRequest, request(path))}), {logs});
  }
  // Managed routes, on a link identified as an identity the node lists.
  const Bytes identify = packet(0x40, kCtxIdentify, {});
  const Bytes nil2 = {0x92, 0xC0, 0xC0};
  Bytes fetch = {0x93, 0x91, 0xC4, 0x20};
  fetch.insert(fetch.end(), 32, 0x4F);
  fetch.insert(fetch.end(), {0xC0, 0xCD, 0x10, 0x00});
  put_link("request_get",
           cat({identify, packet(0, kCtxRequest, request("/get", nil2)),
                packet(0, kCtxRequest, request("/get", fetch))}),
           {"[prop] /get listed 0/0 transient ids", "[prop] /get served 0 message(s)"});
  put_link("request_get_refused",
           cat({packet(1, kCtxRequest, request("/get", nil2)), identify,
                packet(0, kCtxRequest, request("/get")), packet(0, kCtxRequest, request("/get", {0xA1, 'x'})),
                packet(0, kCtxRequest, request("/get", {0x91, 0xC0}))}),
           {"NO_IDENTITY (0xf0)", "not an array", "too short"});
  const Bytes table = {0x91, 0xA5, 't', 'a', 'b', 'l', 'e'};
  Bytes filtered = {0x93, 0xA5, 't', 'a', 'b', 'l', 'e', 0xC4, 0x10};
  filtered.insert(filtered.end(), 16, 0x2A);
  filtered.push_back(0x03);
  put_link("request_path",
           cat({identify, packet(0, kCtxRequest, request("/path", table)),
                packet(0, kCtxRequest, request("/path", filtered))}),
           {"[mgmt] /path 1 rows", "[mgmt] /path 0 rows"});
  const Bytes rates = {0x91, 0xA5, 'r', 'a', 't', 'e', 's'};
  const Bytes limited = {0x93, 0xA5, 't', 'a', 'b', 'l', 'e', 0xC0, 0xCB, 0x40, 0x08, 0, 0, 0, 0, 0, 0};
  const Bytes nan_limit = {0x93, 0xA5, 't', 'a', 'b', 'l', 'e', 0xC0, 0xCB, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0};
  put_link("request_path_forms",
           cat({identify, packet(0, kCtxRequest, request("/path", rates)),
                packet(0, kCtxRequest, request("/path", limited)),
                packet(0, kCtxRequest, request("/path", nan_limit)),
                packet(0, kCtxRequest, request("/path", {0x91, 0xA3, 'a', 'l', 'l'}))}),
           {"'rates' unsupported", "[mgmt] /path 1 rows", "[mgmt] /path 0 rows", "/path malformed request"});
  put_link("request_page_status.tvn", cat({identify, packet(0, kCtxRequest, request("/page/status.tvn"))}),
           {"/page/status.tvn"});
  put_link("identify_then_status",
           cat({identify, packet(0, kCtxRequest, request("/status", {0x91, 0xC3})),
                packet(0, kCtxKeepalive, {0xFF})}),
           {"[mgmt] /status "});
  put_link("keepalive_close", cat({packet(0x20, kCtxKeepalive, {0xFE}), packet(0x80, kCtxLinkClose, {})}),
           {"[link] close"});

  // The status page in each mode B's host may choose, read by anyone when
  // public: full mode lists the heard, path and link tables.
  const Bytes status_page = packet(0, kCtxRequest, request("/page/status.tvn"));
  put_link("status_page_full_public", status_page, {"[res] serving /page/status.tvn as a resource"},
           {tp::STATUS_PAGE_FULL | 4});
  put_link("status_page_off", cat({identify, status_page}), {"request for unknown/inactive path"},
           {tp::STATUS_PAGE_OFF});
  put_link("status_page_private", status_page, {"request for unknown/inactive path"}, {tp::STATUS_PAGE_FULL});
  // An index page of template tags, filled from the form a request sends
  // with it and from B's tables.
  const Bytes form = cat({Bytes{0x82, 0xAA}, str("field_name"), Bytes{0xA3}, str("ann"), Bytes{0xC4, 5},
                          str("var_n"), Bytes{0xC4, 2}, str("42")});
  put_link("index_template",
           cat({packet(0, kCtxRequest, request("/page/index.tvn", form)),
                packet(1, kCtxRequest, request("/page/index.tvn", {0x80}))}),
           {"[page] served /page/index.tvn"},
           cat({Bytes{tp::STATUS_PAGE_FULL | 8},
                chunk(str("Hi {{field_name}} {{var_n}} {{#if field_x}}x{{/if}}\n"
                          "{{#each paths}}{{dest}} {{hops}}\n{{/each}}{{#each links}}{{id}}\n{{/each}}"))}));

  // Mail over the link, as A's node writes it for B's delivery destination.
  orvane_fuzz::LinkPair pair;
  const orvane_node::Hash16 to = pair.b.node->destinations().delivery();
  const orvane_node::Hash16 from = pair.a.node->destinations().delivery();
  const auto envelope = [&](const std::string& name, std::string_view content) {
    Bytes env(orvane_node::kMailMax);
    auto pe = orvane_vesk::pack_envelope(to, from, str(content), 1'800'000'000.5, std::nullopt,
                                         pair.a.node->identity().keys().signer(), env);
    need(pe.ok(), "node_link", name, "the envelope did not pack");
    env.resize(pe.value().len);
    return env;
  };
  put_link("mail", packet(1, 0, envelope("mail", "over the link")), {"stored → proof sent"});
  Bytes commands = packet(1, 0, envelope("mail_command", "kept for the commands"), 60);
  for (const char* c : {"mbox list", "mbox read 1", "MBOX read 1 2", "mbox read", "mbox status", "mbox help",
                        "mbox delete 1", "mbox clear", "mbox frobnicate"})
    commands = cat({commands, packet(1, 0, envelope("mail_command", c), 60)});
  // A message longer than one answer carries, read back in its two parts.
  put_link("mail_command_long",
           cat({packet(1, 0, envelope("mail_command_long", std::string(300, 'q')), 60),
                packet(1, 0, envelope("mail_command_long", "mbox read 2"), 60),
                packet(1, 0, envelope("mail_command_long", "mbox read 2 2"), 60)}),
           {"a mailbox command → proof sent", "[vesk] sent 272 B to", "[vesk] sent 140 B to"});
  // Each answer goes back as a message of its own, which A's node proves.
  put_link("mail_command", commands,
           {"a mailbox command → proof sent", "waiting for its proof", "was delivered (proof ok)"});

  // Resources as A's node sends them on the link: the offer and the parts,
  // as B's requests drew them. B proves each one it assembles.
  namespace orr = orvane_resource;
  const orvane_link::LinkId link = pair.link(0);
  const auto resource_seed = [&](const std::string& name, const Bytes& plaintext) {
    const std::size_t from_frame = pair.a.radio.sent.size();
    const auto started = pair.a.node->start_resource(pair.a.radios, link, plaintext, std::nullopt);
    need(started.failure == orvane_node::ResourceStart::Failure::None, "node_link", name,
         "A's node did not start the transfer");
    for (const std::uint64_t end = pair.now + 20'000; pair.now <= end; pair.now += 100) {
      pair.a.poll_at(pair.now);
      pair.a.carry_to(pair.b);
      pair.b.poll_at(pair.now);
      pair.b.carry_to(pair.a);
    }
    const orvane_link::LinkRecord* l = pair.a.node->links().get(link);
    need(l != nullptr, "node_link", name, "the link is gone");
    Bytes seed;
    for (std::size_t i = from_frame; i < pair.a.radio.sent.size(); ++i) {
      const Bytes& f = pair.a.radio.sent[i].bytes;
      const auto hdr = orvane_packet::Header::decode(f);
      if (!hdr.ok() || hdr->destination_hash != link) continue;
      const std::uint8_t ctx = hdr->context;
      if (ctx == orr::kCtxPart) {
        seed = cat({seed, packet(0x10, ctx, bytes_of(hdr->payload))});
      } else if (ctx == orr::kCtxAdvertisement || ctx == orr::kCtxHashmapUpdate) {
        Bytes plain(hdr->payload.size());
        const auto n = orvane_link::token_decrypt(l->hmac(), l->enc(), hdr->payload, plain);
        need(n.ok(), "node_link", name, "an offer does not open with the link's keys");
        plain.resize(*n);
        seed = cat({seed, packet(0, ctx, plain)});
      }
    }
    return seed;
  };
  Bytes data(1200);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  put_link("resource_offer", resource_seed("resource_offer", data),
           {"[res] inbound transfer complete: 1200 B"});
  put_link("resource_mail", resource_seed("resource_mail", envelope("resource_mail", "by resource")),
           {"by resource from src=", "stored → proving"});

  // A resource split in segments, as any peer may send one: each segment a
  // transfer of its own sealed with the link's keys, the later ones naming
  // the first one's hash. The parts follow each offer in the order a
  // receiver of the offer asks for them.
  const auto segmented_seed = [&](const std::string& name, const std::vector<Bytes>& segments) {
    const orvane_link::LinkRecord* l = pair.a.node->links().get(link);
    need(l != nullptr, "node_link", name, "the link is gone");
    const orr::ResourceConfig config = orr::ResourceConfig::for_link(pair.b.radio.max_payload(), 500);
    std::optional<orr::ResourceHash> first;
    Bytes seed;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Bytes prefixed = cat({Bytes{0x51, 0x52, 0x53, static_cast<std::uint8_t>(i)}, segments[i]});
      Bytes stream(orvane_link::token_len(prefixed.size()));
      std::array<std::uint8_t, 16> iv{};
      iv.fill(static_cast<std::uint8_t>(0xA0 + i));
      const auto n = orvane_link::token_encrypt(l->hmac(), l->enc(), iv, prefixed, stream);
      need(n.ok(), "node_link", name, "a segment did not seal");
      stream.resize(*n);
      orr::ResourceMeta meta;
      meta.flags = orr::kFlagEncrypted;
      meta.segment_index = static_cast<std::uint32_t>(i + 1);
      meta.total_segments = static_cast<std::uint32_t>(segments.size());
      meta.first_segment_hash = first;
      CaptureIo tx_io, rx_io;
      auto sender = orr::ResourceSender::create(segments[i], std::move(stream), config, meta, tx_io);
      need(sender.ok(), "node_link", name, "the sender refused a segment");
      if (!first) first = sender.value().hash();
      std::array<std::uint8_t, orr::kControlLen> adv{};
      const auto an = sender.value().encode_adv(adv);
      need(an.ok(), "node_link", name, "an offer did not encode");
      const Bytes offer(adv.begin(), adv.begin() + static_cast<std::ptrdiff_t>(*an));
      seed = cat({seed, packet(0, orr::kCtxAdvertisement, offer, 20)});
      auto rx = orr::ResourceReceiver::accept(offer, config, rx_io);
      need(rx.ok(), "node_link", name, "a receiver refused the offer");
      for (std::size_t asked = 0; rx.value().state() != orr::ReceiverState::Assembled;) {
        const auto req =
            std::find_if(rx_io.sent.begin() + static_cast<std::ptrdiff_t>(asked), rx_io.sent.end(),
                         [](const auto& sent) { return sent.first == orr::kCtxRequest; });
        need(req != rx_io.sent.end(), "node_link", name, "the receiver stopped asking");
        asked = static_cast<std::size_t>(req - rx_io.sent.begin()) + 1;
        tx_io.sent.clear();
        sender.value().handle_request(req->second, tx_io);
        for (const auto& [ctx, p] : tx_io.sent) {
          if (ctx != orr::kCtxPart) continue;
          seed = cat({seed, packet(0x10, ctx, p)});
          (void)rx.value().receive_part(p, rx_io);
        }
      }
    }
    return seed;
  };
  Bytes first_half(700), second_half(300);
  for (std::size_t i = 0; i < first_half.size(); ++i) first_half[i] = static_cast<std::uint8_t>(i * 13);
  for (std::size_t i = 0; i < second_half.size(); ++i) second_half[i] = static_cast<std::uint8_t>(i * 3 + 1);
  put_link("resource_segments", segmented_seed("resource_segments", {first_half, second_half}),
           {"[res] segment proven — awaiting the next", "[res] next segment accepted",
            "[res] inbound transfer complete: 1000 B"});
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
  // What a boot logs when it takes each record from the store.
  const std::pair<on::KvKind, std::string_view> taken[] = {
      {on::KvKind::Identity, "[qvs] identity ready"},
      {on::KvKind::AuthKeys, "[auth] boot n=1 keys (nvs)"},
      {on::KvKind::NodeConfig, "status_page=0 (nvs)"},
      {on::KvKind::Page, "[page] boot 11B (nvs)"},
      {on::KvKind::NodeName, "[cfg] boot node name set by operator (4 B)"},
      {on::KvKind::BootCounter, "[boot] #2 "},
      {on::KvKind::Ratchets, "ratchet(s) kept from the last boot"},
      {on::KvKind::DutyLedger, "ms of airtime kept from the last boot"},
  };
  Bytes all;
  for (const auto& [key, rec] : store->records) {
    const std::uint8_t kind = key.first;
    const std::string name = "kind" + std::to_string(kind);
    const auto logs = std::find_if(std::begin(taken), std::end(taken),
                                   [&](const auto& t) { return static_cast<std::uint8_t>(t.first) == kind; });
    need(logs != std::end(taken), "node_boot", name, "no boot log is known for this record");
    const Bytes one = cat({Bytes{static_cast<std::uint8_t>(kind | (key.second ? 0x80 : 0))}, chunk16(rec)});
    put_boot(name, one, {logs->second});
    all = cat({all, one});
  }
  put_boot("all", all,
           {"[auth] boot n=1 keys (nvs)", "[page] boot 11B (nvs)", "ratchet(s) kept from the last boot"});
}

// Console input, checked by how many lines were answered and by what the
// console logged.
void put_console(const std::string& name, const Bytes& bytes, std::size_t answers,
                 std::initializer_list<std::string_view> expect) {
  int none = 0;
  put_checked("console", name, bytes, expect, none, [&](int&, const Bytes& b) {
    std::FILE* out = std::tmpfile();
    need(out != nullptr, "console", name, "no file to answer into");
    orvane_fuzz::Input in(b.data(), b.size());
    orvane_fuzz::console::run(in, ::fileno(out));
    const long written = ::lseek(::fileno(out), 0, SEEK_END);
    std::fclose(out);
    const std::size_t one = pondra::console::answer_text("/tmp/node/kiss").size();
    need(written >= 0 && static_cast<std::size_t>(written) == answers * one, "console", name,
         std::to_string(written) + " bytes were answered, not " + std::to_string(answers) + " answers");
    return std::size_t{1};
  });
}

// Environment values, checked by what the readers logged of them, and by
// what the simulated radio's readers took when a check is given.
template <class Check = std::nullptr_t>
void put_env(const std::string& name, const Bytes& bytes, std::initializer_list<std::string_view> expect,
             Check check = nullptr) {
  int none = 0;
  put_checked("env", name, bytes, expect, none, [&](int&, const Bytes& b) {
    orvane_fuzz::Input in(b.data(), b.size());
    const orvane_fuzz::env::CalvorRead read = orvane_fuzz::env::run(in);
    if constexpr (std::is_null_pointer_v<Check>) {
      return std::size_t{0};
    } else {
      need(check(read), "env", name,
           "the simulated radio read seed " + std::to_string(read.station.seed) + ", remote " +
               std::to_string(read.station.allow_remote) + ", multi-SF " + std::to_string(read.multi_sf) +
               ", ether " + (read.ether_valid ? (*read.ether_valid ? "valid" : "refused") : "unset"));
      return std::size_t{1};
    }
  });
}

void seeds_console_env() {
  // Three lines answered; the blank ones are not.
  put_console("lines",
              cat({chunk16(str("hello\n")), chunk16(str("\r\n  \n")), chunk16(str("half a li")),
                   chunk16(str("ne\nlast"))}),
              3, {});
  // A line cut at its limit inside a code point, then one that is not
  // UTF-8, which stops the console.
  Bytes long_line(1023, 'a');
  long_line = cat({long_line, str("\xc3\xa9\xe2\x82\xac tail\n")});
  put_console("long", cat({chunk16(long_line), chunk16(str("\xff\n")), chunk16(str("never\n"))}), 1,
              {"[console] a line longer than"});

  // (variable, value) pairs, by the target's own list of names.
  const auto var = [](std::uint8_t which, std::string_view value) {
    return cat({Bytes{which}, chunk(str(value))});
  };
  put_env("costs", cat({var(6, "x25519=100,sign=5, verify = 7,bogus,service=x"), var(16, "+7")}),
          {"[boot] PONDRA_COSTS: bogus: not name=microseconds, ignored",
           "[boot] PONDRA_COSTS: service=x: not name=microseconds, ignored"});
  put_env("waits", cat({var(9, "1"), var(24, "1"), var(23, "1"), var(39, "15"), var(36, " 60 ")}),
          {"[boot] event-driven waits (PONDRA_EVENT_WAKE=1)"});
  put_env("supe", cat({var(35, "plan1"), var(38, "1"), var(37, "1"), var(33, "mesh")}),
          {"[boot] PONDRA_SUPE=plan1: ", "[boot] PONDRA_SUPE_SCHED=1: ", "[boot] PONDRA_SUPE_BAND=1: "});
  put_env("relay", cat({var(31, "500"), var(18, "7200"), var(30, "3"), var(10, "2"), var(0, "off")}),
          {"[boot] PONDRA_ANNOUNCE=off: not delivery or rotate, ignored",
           "[boot] PONDRA_PATH_KEEP=7200: not delivery or oldest, ignored",
           "[boot] a data frame or proof not heard passed on is repeated up to 2 time(s)",
           "[boot] PONDRA_RELAY_PRIORITY=3: not off, hold or only, ignored",
           "[boot] rebroadcasts may use 500 per mille of a duty budget"});
  // The seed that is no number is refused; remote stations allowed; the
  // multi-SF switch read as pondra reads it.
  put_env("calvor", cat({var(44, "0x10"), var(43, "1"), var(8, "ether-1"), var(13, "00")}), {},
          [](const orvane_fuzz::env::CalvorRead& r) {
            return r.station.seed == 0 && r.station.allow_remote &&
                   r.multi_sf == pondra::env_switch("PONDRA_MULTI_SF") && r.ether_valid == true;
          });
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
  const Bytes sent(air.payload.begin(), air.payload.begin() + air.len);
  // Each datagram must be heard as the chip's receiver takes it: the frame
  // read out as sent, or the frame cut and none read.
  const auto put_air_datagrams = [](const std::string& name, const Bytes& bytes,
                                    const std::vector<Bytes>& frames) {
    orvane_fuzz::Input in(bytes.data(), bytes.size());
    const auto heard = orvane_fuzz::calvor_air::run(in);
    need(heard.frames == frames, "calvor_air", name,
         std::to_string(heard.frames.size()) + " frames were read, " + std::to_string(heard.irqs.size()) +
             " interrupts seen" +
             (heard.irqs.empty() ? "" : " (last " + std::to_string(heard.irqs.back()) + ")"));
    put("calvor_air", name, bytes);
  };
  // Receiver setup (SF7), then (how, loss, time to the next look, datagram).
  put_air_datagrams("frame",
                    cat({Bytes{2}, Bytes{0, 20, 0, 250}, chunk16(f), Bytes{1, 20, 0x03, 0xE8}, chunk16(f)}),
                    {sent, sent});
  put_air_datagrams("cut", cat({Bytes{2}, Bytes{0, 20, 0, 1}, chunk16(f), Bytes{0, 20, 0, 250}, chunk16(c)}),
                    {});

  // Link tables: every line taken, or every line refused.
  const auto put_links = [](const std::string& name, std::string_view text, std::vector<std::size_t> refused,
                            std::size_t links) {
    calvor::LinkTable table;
    const auto got = table.parse(text);
    std::string lines;
    for (const std::size_t n : got) lines += " " + std::to_string(n);
    need(got == refused, "calvor_links", name, "the lines refused are" + (lines.empty() ? " none" : lines));
    need(table.size() == links, "calvor_links", name, std::to_string(table.size()) + " links were taken");
    put("calvor_links", name, str(text));
  };
  put_links("table", "# ether links\n1 2 80\n2>3 off\n3 1 95.5 drop=0.25\n+4 5 0\n", {}, 7);
  put_links("refused", "1 1 80\n1 2\nx 2 3\n1 2 -4\n1 2 80 drop=2\n1 > 2 90 junk\n", {1, 2, 3, 4, 5, 6}, 0);
}

// What the tool printed on both its streams while `run` ran, and the
// failure it ended with.
template <class Run>
std::string printed_by(Run run) {
  char* printed = nullptr;
  std::size_t printed_len = 0;
  std::FILE* both = ::open_memstream(&printed, &printed_len);
  if (both == nullptr) std::abort();
  qvcfg::console() = qvcfg::Console{both, both};
  const qvcfg::Done done = run();
  qvcfg::console() = qvcfg::Console{};
  std::fclose(both);
  std::string text(printed, printed_len);
  if (!done) text += done.error().message;
  std::free(printed);
  return text;
}

void need_printed(const std::string& target, const std::string& name, const std::string& text,
                  std::initializer_list<std::string_view> expect) {
  for (const std::string_view e : expect) {
    if (text.find(e) != std::string::npos) continue;
    std::fprintf(stderr, "fuzz-seeds: %s/%s printed: %s\n", target.c_str(), name.c_str(), text.c_str());
    need(false, target, name, "it prints no \"" + std::string(e) + "\"");
  }
}

// A seed of the tool's words, run as its target runs it and written only
// when the tool printed, or failed with, each text expected.
void put_words(const std::string& name, const Bytes& bytes, std::initializer_list<std::string_view> expect) {
  const std::string text = printed_by([&] {
    orvane_fuzz::Input in(bytes.data(), bytes.size());
    return orvane_fuzz::tool_words::run(in);
  });
  need_printed("qvcfg_words", name, text, expect);
  put("qvcfg_words", name, bytes);
}

// A seed of the tool's commands, run as its target runs it and written
// only when the tool printed, or failed with, each text expected; with
// none expected, when the command at least took the board's first reply.
void put_tool(const std::string& name, const Bytes& bytes, std::initializer_list<std::string_view> expect) {
  const std::string text = printed_by([&] {
    orvane_fuzz::Input in(bytes.data(), bytes.size());
    const qvcfg::Done done = orvane_fuzz::tool_commands::run(in);
    need(expect.size() != 0 || in.size() + 1 < bytes.size(), "qvcfg", name,
         "the command asked the board nothing");
    return done;
  });
  need_printed("qvcfg", name, text, expect);
  put("qvcfg", name, bytes);
}

// A seed of relay chat's input, run as its target runs it and written only
// when the reader delivered as many lines as expected, and cut as many.
void put_chat_input(const std::string& name, const Bytes& bytes, std::size_t least, std::size_t most,
                    std::size_t cut) {
  orvane_fuzz::Input in(bytes.data(), bytes.size());
  const auto lines = orvane_fuzz::zrc_input::run(in);
  need(lines.size() >= least && lines.size() <= most, "zrc_input", name,
       std::to_string(lines.size()) + " lines were delivered");
  const auto cuts = static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const qvcfg::InputLine& l) { return l.cut; }));
  need(cuts == cut, "zrc_input", name, std::to_string(cuts) + " lines were cut");
  put("zrc_input", name, bytes);
}

void seeds_chat_input() {
  // Steps: a chunk written, one byte written many times, lines taken, the
  // reader caught up with.
  const auto text = [](std::string_view t) { return cat({Bytes{0}, chunk16(str(t))}); };
  const auto many = [](char c, std::uint16_t n) {
    return Bytes{1, static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n)};
  };
  const Bytes take = {static_cast<std::uint8_t>(2 | 16 << 2)};
  const Bytes catch_up = {3};
  const Bytes ends = {0};
  const Bytes stops = {1};
  std::string eacute;
  for (int i = 0; i < 700; ++i) eacute += "\xC3\xA9";

  put_chat_input(
      "lines", cat({ends, text("  lead kept \t\r\n\xC2\xA0nbsp\xE2\x80\x83\n   \n\nno line feed")}), 5, 5, 0);
  put_chat_input(
      "split",
      cat({ends, text("one li"), catch_up, text("ne\ntwo\n\xE2\x82"), catch_up, text("\xAC euro\n"), take}),
      3, 3, 0);
  put_chat_input("long",
                 cat({ends, many('x', 1024), text("\n"), many('y', 3000), text("\na"), text(eacute),
                      text("\n"), many(' ', 1500), text("\n")}),
                 4, 4, 3);
  put_chat_input("nul", cat({ends, text(std::string_view("a\0b\n\0\n", 6))}), 2, 2, 0);
  put_chat_input("bad_utf8", cat({ends, text("fine\n\xFF\nnever\n")}), 1, 1, 0);
  put_chat_input("cut_bad",
                 cat({ends, many('z', 1030), text("\xFF\n"), many('\x80', 1100), text("\nnever\n")}), 1, 1,
                 1);
  put_chat_input("eof_mid_line", cat({ends, text("first\n"), many('w', 2000)}), 2, 2, 1);
  // More than the pipe holds while the reader waits on a full channel.
  put_chat_input("burst",
                 cat({ends, many('\n', 500), take, many('q', 65535), many('r', 8000), catch_up, text("\n")}),
                 501, 501, 1);
  put_chat_input("stopped_full", cat({stops, many('\n', 5000)}), 0, qvcfg::LineChannel::kCapacity, 0);
  put_chat_input("stopped_idle", cat({stops, text("said\nhalf a li")}), 0, 1, 0);
}

void seeds_tool_inputs() {
  // The tool's further commands: the same plain replies as the first ones.
  for (std::uint8_t which = 14; which < 39; ++which) {
    put_tool("cmd" + std::to_string(which),
             cat({Bytes{which}, Bytes{0}, chunk(Bytes(12, 1)), Bytes{0}, chunk(Bytes(24, 2)), Bytes{0},
                  chunk({})}),
             {});
  }
  // The port listing asks no board: the rest is a device's product name.
  put_tool(
      "cmd39",
      cat({Bytes{39}, Bytes{0}, chunk(Bytes(12, 1)), Bytes{0}, chunk(Bytes(24, 2)), Bytes{0}, chunk({})}),
      {"/dev/ttyACM0"});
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
  put_tool("mbox_read", cat({Bytes{14}, reply(envelope)}), {"title   : hi ", "content : line", " ok"});
  Bytes page = {1, 1};
  page.resize(18, 0xAB);
  page = cat({page, str("# page\n\x1b]0;title\x07 text")});
  put_tool("browse", cat({Bytes{19}, reply({1, 0}), reply(page)}), {"# page", "title", " text"});
  put_tool("zrc",
           cat({Bytes{20}, reply(cat({Bytes{3, 0x10, 1}, str("welcome\x1b[5m")})),
                reply(cat({Bytes{3, 0x11, 3}, str("#a")})), reply(cat({Bytes{3, 0x11, 0xFF}, str("#b\x08")})),
                reply(cat({Bytes{3, 0x13, 0x80, 2}, str("#a"), Bytes{2}, str("me"), str("hi\x1b[1m")})),
                reply(cat({Bytes{3, 0x13, 2, 0, 3}, str("n\x7fk"), str("waves")})),
                reply(cat({Bytes{3, 0x12}, str("#a")})), reply({3, 0x10, 2})}),
           {"connected: welcome", "[#a] <me (you)> hi", "waves", "left #a", "closed"});
  put_tool("send", cat({Bytes{21}, reply(cat({hash, Bytes{0}})), reply(cat({hash, Bytes{1}}))}),
           {"delivered: the recipient proved it"});
  put_tool("log",
           cat({Bytes{24}, reply(str("[boot] up \x1b[31mred\n\xe2\x82")), reply(str("\xac\n")), reply({})}),
           {"[boot] up ", "red\n€"});
  put_tool("name", cat({Bytes{26}, reply(str("node\x1b[8m"))}), {"name: node"});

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
  // A board whose one interface is a live LoRa radio, its settings as read
  // (869.475 MHz, 125 kHz, SF7, 4/5, 14 dBm, mode, duty) and none of the
  // radio options, for the LoRa flags.
  const Bytes refused = {1, 0};
  const Bytes lora =
      cat({reply({1, 2, 1}), reply({0x33, 0xD3, 0x22, 0xB8}), reply({0, 1, 0xE8, 0x48}), reply({7}),
           reply({5}), reply({14}), reply({0}), reply({0, 100}), refused, refused, refused});
  put_words("env", line(3, " 2500 ", "+9600", 0, words({"--iface", "1"}), plain), {"iface 1 out of range"});
  put_words("env_bad", line(3, "18446744073709551616", "0x10", 9, words({"--cad"}), plain),
            {"QVCFG_TIMEOUT_MS=\"18446744073709551616\" is not a positive integer",
             "QVCFG_BAUD=\"0x10\" is not a positive integer",
             "sense --cad: this interface has no channel-activity detection"});
  put_words("set",
            line(0, "", "", 2, words({"--freq-hz", "869525000", "--sf", "9", "--iface", "0"}),
                 cat({lora, reply({0x33, 0xD3, 0xE6, 0x08}), reply({9}), reply({})})),
            {"freq    : 869475000 Hz → 869525000 Hz", "sf      : 7 → 9", "(saved to NVS)"});
  put_words("duty", line(0, "", "", 3, words({"--iface", "2", "suspend"}), plain), {"duty reply too short"});
  put_words("config", line(0, "", "", 5, words({"^iface\\.(0|1)"}), plain),
            {"no key matched (the node answered 1 setting(s)"});
  put_words("browse", line(0, "", "", 6, words({"--identify", h, "/page/x.tvn"}), reply({1, 0})),
            {"fetching /page/x.tvn, identified...", "browse: no page in 90 s"});
  put_words(
      "zrc",
      line(0, "", "", 7, words({h, "--nick", "me", "--join", "#a", "--wait", "+5"}), reply({3, 0x10, 1})),
      {"connected: ", "(quiet for 5 s: closing)"});
  put_words("send", line(0, "", "", 8, words({"--via", h + ":5", h, "hi", "there"}), plain),
            {"has no key to encrypt to"});
  put_words("sense",
            line(1, "18446744073709551615", "", 9,
                 words({"--from", "868.1", "--to", "868.5", "--step", "125"}), plain),
            {"freq reply too short"});
  put_words("heard", line(0, "", "", 10, words({"0xab12"}), plain), {"heard entry 0: device rejected"});
  put_words("mbox", line(0, "", "", 12, words({"access", "write=list", "read=admin"}), reply({2, 0, 1})),
            {"device rejected: bad length (0x01)"});
  put_words("mbox_list", line(0, "", "", 12, words({"writers", "add", h}), reply({3, 0})),
            {"device rejected: bad length (0x01)"});
  put_words("time", line(0, "", "", 14, words({"set", "1700000000"}), plain),
            {"source  : host-set", "(persisted immediately)"});
  put_words("relay", line(0, "", "", 17, words({"hold=drop", "window-cap=250"}), plain),
            {"hold        : ", "(RAM only"});
  put_words("pages", line(0, "", "", 22, words({"clear", "+3"}), plain), {"slot 3 cleared"});
  put_words("wifi", line(0, "", "", 26, words({"sta", "ssid", "home net"}), plain),
            {"wifi.sta.ssid: home net"});
  put_words("no_port", line(4, "", "", 12, words({}), plain), {"usage:", "mbox: unknown action ''"});
  put_words("tcp", line(0, "", "", 4, words({"set", "hub.example.net:4965"}), plain),
            {"tcp peer → ", "(saved to NVS)"});
  put_words("antenna",
            line(0, "", "", 2, words({"--antenna-dbi", "2.15", "--txpower-dbm", "14"}),
                 cat({lora, reply({}), reply({14}), reply({}), reply({})})),
            {"txpower : 14 dBm → 14 dBm", "antenna : a dipole", "(saved to NVS)"});
  put_words("interval", line(0, "", "", 15, words({"interval", "set", "1.5"}), plain),
            {"announce interval: ", "(persisted immediately)"});
  put_words("auth", line(0, "", "", 24, words({"add", std::string(128, 'b')}), plain),
            {"derived fp ", "added (device echoed"});
  put_words(
      "set_ble",
      line(0, "", "", 2, words({"--ble-phy", "coded-s8", "--ble-repeats", "3", "--ble-interval-ms", "40"}),
           cat({reply({1}), reply({4}), reply({0}), reply({3}), reply({0, 0}), reply({0, 40}), reply({})})),
      {"ble phy     : prefer LE 1M → prefer LE Coded S=8", "on a coded PHY", "ble repeats : default → 3",
       "ble interval: default → 40 ms", "(saved to NVS)"});
  // The settings as read: carrier, network id, power, scheme, greeting, mode.
  const Bytes dect =
      cat({reply({0x03, 0x20}), reply({0, 0, 0, 1}), reply({4}), reply({1}), reply({0}), reply({0})});
  put_words(
      "set_dect",
      line(0, "", "", 2, words({"--carrier", "1000", "--netid", "0x1234", "--mcs", "2"}),
           cat({dect, reply({0x03, 0xE8}), reply({0, 0, 0x12, 0x34}), reply({2}), reply({})})),
      {"carrier : 800 → 1000", "netid   : 0x00000001 → 0x00001234", "mcs     : 1 → 2", "(saved to NVS)"});
  // The page files the target makes: a page of two chunks, then the two it refuses.
  const std::string pages = orvane_fuzz::tool_words::kPageDir;
  put_words("pages_put",
            line(0, "", "", 22, words({"put", "+7", "/page/fuzz.tvn", pages + "/page.tvn"}),
                 cat({reply({}), reply({}), reply({}), reply({})})),
            {"slot 7: /page/fuzz.tvn <- ", "bytes in 2 chunks)", "(route registered immediately"});
  put_words("pages_put_oversize",
            line(0, "", "", 22, words({"put", "7", "/x.tvn", pages + "/oversize"}), plain),
            {"velder browsers request `/page/…` paths", "a stored page may have at most 65536"});
  put_words("pages_put_empty", line(0, "", "", 22, words({"put", "7", "/page/e", pages + "/empty"}), plain),
            {"/empty is empty"});

  // Registration files: the file's name, then what it holds; each read as
  // a station reads it, to the station and address made, or refused.
  const auto put_station = [](const std::string& name, std::string_view file, std::string_view text,
                              std::optional<std::int32_t> id, std::string_view host, std::uint16_t port) {
    std::int32_t got_id = 0;
    const bool named = calvor::parse_node_file(std::string(file).c_str(), got_id);
    need(named == id.has_value() && (!named || got_id == *id), "calvor_station", name,
         named ? "it names station " + std::to_string(got_id) : "its file name is refused");
    calvor::Address addr;
    const bool parsed = calvor::parse_registration(text, addr);
    need(parsed == !host.empty() && (!parsed || (addr.host() == host && addr.port() == port)),
         "calvor_station", name,
         parsed ? "it registers " + addr.host() + " " + std::to_string(addr.port()) : "it is refused");
    put("calvor_station", name, cat({chunk(str(file)), str(text)}));
  };
  put_station("v4", "station.7", "4242 127.0.0.1 40001\n", 7, "127.0.0.1", 40001);
  put_station("v6", "station.-3", "1 ::1 9\n", -3, "::1", 9);
  put_station("refused", "station.", "12 host 0\nx", std::nullopt, "", 0);
}

// The frames a LoRa interface puts on the air for one packet, as a chip
// listening on the same channel reads them.
std::vector<Bytes> lora_frames(const std::string& name, const Bytes& packet) {
  namespace irq = orvane_sx1262::irq;
  bench::Medium m;
  bench::Station& tx = m.add_iface(1, 0x2468);
  bench::Station& rx = m.add_raw(2);
  need(tx.iface && rx.raw && rx.raw->start_rx(), "lora_air", name, "the stations did not start");
  std::vector<Bytes> frames;
  bool reading = false;
  const auto read = [&] {
    if (reading) return;
    reading = true;
    const auto flags = rx.raw->get_irq_status();
    if (flags && (*flags & irq::kRxDone) != 0) {
      std::array<std::uint8_t, orvane_sx1262::kMaxFrame> buf{};
      const auto got = rx.raw->read_frame(buf);
      (void)rx.raw->clear_irq_status(irq::kAll);
      if (got && got.value().length > 0) frames.emplace_back(buf.begin(), buf.begin() + got.value().length);
    }
    reading = false;
  };
  m.after_delay = read;
  tx.iface->rx_window(500);
  need(tx.iface->transmit(orvane_node::FrameKind::Data, packet).ok(), "lora_air", name,
       "the interface did not send the packet");
  m.ether.advance_us(2'000);
  read();
  need(frames.size() == (packet.size() > 254 ? 2u : 1u), "lora_air", name,
       "the listener did not read every frame");
  return frames;
}

// LoRa inputs begin with the conditions byte: the rendezvous off, or as given.
void put_lora_air(const std::string& name, const Bytes& steps, std::initializer_list<std::string_view> expect,
                  std::uint8_t conditions = 0) {
  int none = 0;
  put_checked("lora_air", name, cat({Bytes{conditions}, steps}), expect, none,
              [](int&, const Bytes& b) { orvane_fuzz::feed_lora_air(b); });
}

// A step of the LoRa target: how the frame goes and the wait after it.
Bytes lora_step(std::uint8_t how, std::uint8_t wait, const Bytes& frame) {
  return cat({Bytes{static_cast<std::uint8_t>(wait << 2 | how)}, chunk(frame)});
}

void seeds_lora_air() {
  namespace pk = orvane_packet;
  namespace ts = orvane_node_testsupport;
  const orvane_fuzz::TransitPeers& peers = orvane_fuzz::TransitPeers::get();
  orvane_fuzz::LoraAir probe;
  orvane_node::Node& node = probe.fixture().node();
  const orvane_node::Hash16 own = node.destinations().node();
  const orvane_node::Hash16 us = node.identity().hash();

  // Data for the near peer through this node, longer than one frame.
  const Bytes to_near =
      via(packet_of(pk::kPacketData, pk::kDestSingle, peers.near_dest, 0, Bytes(400, 0x71)), us);
  const auto relay = lora_frames("relay_split", to_near);
  put_lora_air("relay_split", cat({lora_step(0, 1, relay[0]), lora_step(0, 2, relay[1])}),
               {"[relay] forwarded"});

  // With the rendezvous on, a peer's announce among plain frames, and the
  // same split packet.
  orvane_supe::frame::Announce peer;
  peer.top = 3;
  peer.power = 14;
  static const std::array<std::uint8_t, 4> peer_entry = {0x70, 0x71, 0x72, 0x73};
  peer.entries = peer_entry;
  std::array<std::uint8_t, orvane_supe::frame::kBufLen> peer_out{};
  const auto peer_n = orvane_supe::frame::Frame{peer}.encode(peer_out);
  need(peer_n.ok(), "lora_air", "rendezvous_on", "the announce did not encode");
  put_lora_air(
      "rendezvous_on",
      cat({lora_step(0, 1, Bytes(peer_out.begin(), peer_out.begin() + static_cast<std::ptrdiff_t>(*peer_n))),
           lora_step(0, 1, relay[0]), lora_step(0, 2, relay[1])}),
      {"supe: peer 707172", "[relay] forwarded"}, 1);

  // Halves out of order, a first half repeated, one gone stale and the
  // second of the pair colliding, before the pair comes whole, then again.
  const Bytes other =
      via(packet_of(pk::kPacketData, pk::kDestSingle, peers.near_dest, 0, Bytes(300, 0x72)), us);
  const auto late = lora_frames("halves_shuffled", other);
  put_lora_air("halves_shuffled",
               cat({lora_step(0, 1, late[1]), lora_step(0, 63, late[0]), lora_step(0, 1, late[1]),
                    lora_step(2, 0, late[0]), lora_step(1, 0, late[1]), lora_step(0, 40, relay[1]),
                    lora_step(0, 0, late[0]), lora_step(0, 0, late[0]), lora_step(0, 1, late[1]),
                    lora_step(3, 0, late[0]), lora_step(3, 0, late[1]), lora_step(0, 1, relay[0])}),
               {"[relay] forwarded", "frame(s) dropped", "[qvs] filtered duplicate packet"});

  // A single packet sealed to the node, longer than one frame.
  std::array<std::uint8_t, 500> out{};
  const auto n = node.identity_encrypt(node.identity().public_key(), std::nullopt, Bytes(330, 0x73), out);
  need(n.has_value(), "lora_air", "sealed_split", "the packet did not seal");
  const auto sealed = lora_frames(
      "sealed_split", packet_of(pk::kPacketData, pk::kDestSingle, own, 0,
                                Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n))));
  put_lora_air("sealed_split", cat({lora_step(0, 0, sealed[0]), lora_step(0, 5, sealed[1])}),
               {"[qvs] proved data on orvane.node"});

  // An announce with the longest application data the node takes comes as
  // two frames.
  ts::PeerAnnounce long_app;
  long_app.app_data = Bytes(orvane_announce::kMaxAppData, 0x74);
  const auto ann = lora_frames("announce_split", ts::make_announce(ts::peer_identity(0x35), long_app));
  put_lora_air("announce_split", cat({lora_step(0, 0, ann[0]), lora_step(0, 3, ann[1])}),
               {"[qvs] rx announce peer-fp", "[qvs] paths: +dest"});
}

// A step of the rendezvous sending target: control byte, chunk, wait.
Bytes supe_step(std::uint8_t ctl, const Bytes& chunk_bytes, std::uint8_t wait) {
  const bool wide = (ctl & 3) == 0 && (ctl & 4) != 0;
  return cat({Bytes{ctl}, wide ? chunk16(chunk_bytes) : chunk(chunk_bytes), Bytes{wait}});
}

void put_supe_send(const std::string& name, const Bytes& bytes,
                   std::initializer_list<std::string_view> expect) {
  int none = 0;
  put_checked("supe_send", name, bytes, expect, none,
              [](int&, const Bytes& b) { orvane_fuzz::feed_supe_send(b); });
}

void seeds_supe_send() {
  namespace fr = orvane_supe::frame;
  const auto enc = [](const fr::Frame& f) {
    std::array<std::uint8_t, fr::kBufLen> out{};
    auto n = f.encode(out);
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n.value()));
  };
  // Unicasts for the peer; the target writes its tag into the destination.
  const auto unicast = [](std::size_t len, std::uint8_t salt) {
    Bytes p = Bytes(len, salt);
    p[0] = 0x00;
    p[1] = 0;
    p[18] = 0;
    return p;
  };
  constexpr std::uint8_t kSend = 0x08, kSendLong = 0x0C, kFrame = 0x01, kAnswer = 0x05, kBurstFrame = 0x02;
  const auto ready = [&](std::uint8_t step, std::uint8_t frames) {
    fr::Ready r;
    r.power = 14;
    r.step = step;
    r.frames = frames;
    r.rssi = -90;
    r.snr = 20;
    return enc(fr::Frame{r});
  };
  static const std::array<std::uint8_t, 1> first_missing = {0x01};
  const Bytes resend = enc(fr::Frame{fr::Resend{first_missing}});
  const Bytes bye = enc(fr::Frame{fr::Bye{}});
  // Two packets held, one of them split; the peer takes three frames and
  // asks for the first again, then has everything. On the single channel
  // the burst flies one rate step up; on the EU plan at the calling rate on
  // a meeting channel.
  const Bytes held =
      cat({supe_step(kSend, unicast(60, 0x11), 0), supe_step(kSendLong, unicast(300, 0x12), 40)});
  put_supe_send("repair_single",
                cat({Bytes{0x30}, held, supe_step(kAnswer, ready(1, 3), 60), supe_step(kFrame, resend, 40),
                     supe_step(kFrame, bye, 40)}),
                {"supe: Retuned", "supe: burst frame 3 away", "supe: burst frame 1 away (repair, position 0)",
                 "supe: BYE — the peer has everything"});
  put_supe_send("repair_eu863",
                cat({Bytes{0x31}, held, supe_step(kAnswer, ready(0, 3), 60), supe_step(kFrame, resend, 40),
                     supe_step(kFrame, bye, 40)}),
                {"supe: hail implies", "supe: burst frame 3 away", "supe: RESEND — flying the repair round"});

  // The peer answers our END with a GOT that misses our second frame and
  // sends a burst of its own: the meeting turns around.
  fr::Got g;
  g.power = 14;
  g.step = 1;
  g.frames = 2;
  g.rssi = -90;
  g.snr = 20;
  g.own_frames = 1;
  g.units = 20;
  static const std::array<std::uint8_t, 1> second_missing = {0x02};
  g.mask = second_missing;
  const Bytes theirs = Bytes(40, 0x33);
  static std::array<std::uint8_t, 1> their_id{};
  their_id[0] = fr::crc8(cat({Bytes{0x20}, theirs}));
  fr::End e;
  e.power = 14;
  e.rssi = -90;
  e.snr = 20;
  e.ids = their_id;
  put_supe_send(
      "turnaround",
      cat({Bytes{0x30}, supe_step(kSend, unicast(60, 0x21), 0), supe_step(kSend, unicast(80, 0x22), 40),
           supe_step(kAnswer, ready(1, 2), 60), supe_step(kAnswer, enc(fr::Frame{g}), 20),
           supe_step(kBurstFrame, cat({Bytes{0x20}, theirs}), 10), supe_step(kFrame, enc(fr::Frame{e}), 60),
           supe_step(kFrame, bye, 40)}),
      {"supe: burst frame 2 away", "the meeting turns around"});

  // The peer hails us while our hail to it is out.
  fr::Hail h;
  h.to = {0x4E, 0x4F, 0x50};
  h.power = 14;
  h.nonce = 3;
  h.step = 1;
  h.frames = 1;
  h.units = 20;
  h.from = orvane_supe::Tag{0x70, 0x71, 0x72};
  put_supe_send(
      "crossed",
      cat({Bytes{0x30}, supe_step(kSend, unicast(60, 0x31), 2), supe_step(kFrame, enc(fr::Frame{h}), 60),
           supe_step(kAnswer, ready(1, 1), 80), supe_step(kFrame, bye, 80)}),
      {"supe: our hail crossed one from 707172"});

  // A link relayed for the peer: its request heard, then flown on in a
  // meeting's burst; the link's proof heard from further away; then packets
  // on the link, one heard before, each sent on toward one end.
  namespace pk = orvane_packet;
  orvane_node::Hash16 far{};
  far.fill(0x5D);
  std::copy(orvane_fuzz::SupeSend::kPeer.begin(), orvane_fuzz::SupeSend::kPeer.begin() + 3, far.begin());
  const Bytes request_heard = packet_of(pk::kPacketLinkRequest, pk::kDestSingle, far, 0, Bytes(64, 0x41), 1);
  Bytes request_on = request_heard;
  request_on[1] = 2;
  const auto link = orvane_supe::addr::link_id(request_heard, fake_sha256);
  need(link.has_value(), "supe_send", "relayed_link", "no link id");
  const auto on_link = [&](std::uint8_t type, std::uint8_t context, std::uint8_t hops, std::uint8_t salt) {
    return packet_of(type, pk::kDestLink, *link, context, Bytes(40, salt), hops);
  };
  constexpr std::uint8_t kHeard = 0x03, kSendRequest = 0x20;
  put_supe_send(
      "relayed_link",
      cat({Bytes{0x30}, supe_step(kHeard, request_heard, 2), supe_step(kSendRequest, request_on, 40),
           supe_step(kAnswer, ready(1, 1), 60), supe_step(kFrame, bye, 100),
           supe_step(kHeard, on_link(pk::kPacketProof, pk::kCtxLinkProof, 3, 0x42), 2),
           supe_step(kHeard, on_link(pk::kPacketData, 0, 1, 0x43), 2),
           supe_step(0x10, on_link(pk::kPacketData, 0, 2, 0x43), 2),
           supe_step(0x10, on_link(pk::kPacketData, 0, 4, 0x44), 2),
           supe_step(0x10, on_link(pk::kPacketProof, pk::kCtxLinkProof, 2, 0x45), 255)}),
      {"supe: burst frame 1 away", "supe: Hailed"});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz-seeds <corpus dir>\n");
    return 2;
  }
  g_root = argv[1];
  // An encoder that fails on inputs made here throws from its result; the
  // line names the seeds that were being made.
  static const char* making = "";
  std::set_terminate([] {
    std::fprintf(stderr, "fuzz-seeds: cannot make the %s seeds: an encoder failed\n", making);
    std::abort();
  });
  const std::pair<const char*, void (*)()> groups[] = {
      {"framing", seeds_framing},
      {"air", seeds_air},
      {"supe", seeds_supe},
      {"page and record", seeds_pages_and_records},
      {"host", seeds_host},
      {"node_air", seeds_node_air},
      {"node_link", seeds_links},
      {"node_boot", seeds_boot},
      {"console and env", seeds_console_env},
      {"calvor", seeds_calvor},
      {"tool input", seeds_tool_inputs},
      {"relay chat input", seeds_chat_input},
      {"lora_air", seeds_lora_air},
      {"supe_send", seeds_supe_send},
  };
  for (const auto& [name, make] : groups) {
    making = name;
    make();
  }
  return 0;
}
