#pragma once

// A node over the test fakes for the fuzz targets: each input boots a fresh
// node on a copy of a store made once, so one input cannot leave state for
// the next and the identity is not worked out again for every input. It is
// finished as pondra's start-up finishes one, on a radio that carries what
// the LoRa interface carries. A transit node carries traffic between two
// peers whose paths it knows.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "announce_maker.hpp"
#include "fuzz_input.hpp"
#include "node_setup.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_radio/split.hpp"
#include "orvane_node/classify.hpp"
#include "orvane_node/mailbox.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "quiet_log.hpp"

namespace orvane_fuzz {

// A booted node made the node pondra runs: no policy variable is set, so
// every policy is the default. Its radio carries the interface's packets.
inline void as_pondra_runs(orvane_node::Node& node, orvane_node_testsupport::FakeRadio& radio) {
  radio.max_payload_value = orvane_lora_radio::iface::kMaxPacket;
  pondra::finish_node(node, [](const char*) { return std::optional<std::string>(); });
}

// The transit node's two peers: `near` is heard directly, `far` two hops
// away behind `relay`. Each announces its delivery destination.
struct TransitPeers {
  using Bytes = std::vector<std::uint8_t>;

  static const TransitPeers& get() {
    static const TransitPeers peers;
    return peers;
  }

  orvane_id::Identity near = orvane_node_testsupport::peer_identity(0x21);
  orvane_id::Identity far = orvane_node_testsupport::peer_identity(0x47);
  orvane_node::Hash16 relay = [] {
    orvane_node::Hash16 h{};
    h.fill(0x3E);
    return h;
  }();
  orvane_node::Hash16 near_dest = orvane_node_testsupport::peer_destination(near, "vesk.delivery");
  orvane_node::Hash16 far_dest = orvane_node_testsupport::peer_destination(far, "vesk.delivery");
  Bytes near_announce = orvane_node_testsupport::make_announce(near, {});
  Bytes far_announce = [this] {
    orvane_node_testsupport::PeerAnnounce a;
    a.hops = 1;
    a.transport_id = relay;
    return orvane_node_testsupport::make_announce(far, a);
  }();
};

class NodeFixture {
 public:
  enum class Role { Plain, Transit };

  // The store a first boot left, with the node's identity in it.
  static const orvane_node_testsupport::FakeStore& booted_store() {
    static const std::shared_ptr<orvane_node_testsupport::FakeStore> booted = [] {
      quiet_logs();
      auto store = std::make_shared<orvane_node_testsupport::FakeStore>();
      auto p = std::make_unique<orvane_node_testsupport::FakePlatform>(store);
      p->now = 1'000;
      auto n = orvane_node::Node::create(std::move(p));
      if (!n.ok()) std::abort();
      return store;
    }();
    return *booted;
  }

  explicit NodeFixture(Role role = Role::Plain) {
    store_ = std::make_shared<orvane_node_testsupport::FakeStore>(booted_store());
    auto p = std::make_unique<orvane_node_testsupport::FakePlatform>(store_);
    p->now = 1'000;
    platform_ = p.get();
    auto n = orvane_node::Node::create(std::move(p));
    if (!n.ok()) std::abort();
    node_ = std::move(n).value();
    as_pondra_runs(*node_, radio_);
    if (role == Role::Transit) {
      node_->set_transport_enabled(true);
      const TransitPeers& peers = TransitPeers::get();
      for (const auto* a : {&peers.near_announce, &peers.far_announce})
        radio_.queue_rx(*a, orvane_node::FrameKind::Beacon, -90, 20);
      poll(0);
    }
  }

  orvane_node::Node& node() { return *node_; }
  orvane_node_testsupport::FakePlatform& platform() { return *platform_; }
  // One host command, as a pass hands it.
  void host(std::uint8_t cmd, std::span<const std::uint8_t> payload) {
    node_->host_command(radios_, cmd, payload);
    drop_host_frames();
  }
  // From now on the command byte of every frame to the host goes to `seen`.
  void watch_host(std::vector<std::uint8_t>* seen) { host_seen_ = seen; }
  orvane_node_testsupport::FakeRadio& radio() { return radio_; }

  // One service pass, `ms` later, with the host bytes given (at most 256).
  void poll(std::uint64_t ms, std::span<const std::uint8_t> host = {}) {
    platform_->now += ms;
    node_->poll(radios_, host);
    // What the node sent is not looked at; the fakes must not grow with it.
    drop_host_frames();
    radio_.sent.clear();
  }

 private:
  void drop_host_frames() {
    if (host_seen_ != nullptr) {
      for (const auto& frame : platform_->host_frames)
        if (frame.bytes.size() > 1) host_seen_->push_back(frame.bytes[1]);
    }
    platform_->host_frames.clear();
  }

  std::vector<std::uint8_t>* host_seen_ = nullptr;
  std::shared_ptr<orvane_node_testsupport::FakeStore> store_;
  orvane_node_testsupport::FakeRadio radio_;
  std::array<orvane_node::RadioPhy*, 1> radios_{&radio_};
  orvane_node_testsupport::FakePlatform* platform_ = nullptr;
  std::unique_ptr<orvane_node::Node> node_;
};

// A node's receive path, as the radio target drives it. First the radio's
// conditions: the interface mode (bits 0-2), a slow channel (bit 3), every
// transmission refused as the channel busy (bit 4), the first 0-3 of them
// refused so (bits 5-6), so that the deferred frames go later; the node's
// host lists both peers' identities as authorized keys (bit 7), so their
// mail may run mailbox commands. Then frames, each a delay byte and the
// frame, with the kind the radio's receive queue gives it, one pass after
// another.
inline void feed_air(NodeFixture& f, std::span<const std::uint8_t> data) {
  Input in(data.data(), data.size());
  const std::uint8_t conditions = in.byte();
  // Modes outside 1..6 are refused and leave the interface full.
  const std::uint8_t mode[] = {static_cast<std::uint8_t>(conditions & 7)};
  f.host(orvane_tarvik_proto::CMD_IFACE_MODE, mode);
  if ((conditions & 8) != 0) f.radio().airtime_ms = 400;
  if ((conditions & 16) != 0) f.radio().default_tx = orvane_node::RadioError::channel_busy();
  if ((conditions & 0x80) != 0) {
    const TransitPeers& peers = TransitPeers::get();
    for (const auto* peer : {&peers.near, &peers.far})
      f.host(orvane_tarvik_proto::CMD_AUTH_ADD, peer->hash());
  }
  for (int i = 0; i < (conditions >> 5 & 3); ++i)
    f.radio().tx_script.push_back(orvane_node::RadioError::channel_busy());
  while (!in.empty()) {
    const std::uint8_t ms = in.byte();
    const auto frame = in.chunk();
    f.radio().queue_rx(std::vector<std::uint8_t>(frame.begin(), frame.end()),
                       orvane_node::engine::classify_frame(frame), static_cast<std::int16_t>(-40 - ms % 90),
                       static_cast<std::int16_t>(ms % 40 - 10));
    f.poll(ms * 5u);
  }
  for (int i = 0; i < 4; ++i) f.poll(250);
}

// A node's host link, as the host target drives it: passes of host bytes,
// each the time since the last one (in 7 ms) and up to 256 bytes.
inline void feed_host(NodeFixture& f, std::span<const std::uint8_t> data) {
  Input in(data.data(), data.size());
  while (!in.empty()) {
    const std::uint64_t ms = in.byte() * 7u;
    f.poll(ms, in.chunk());
  }
  for (int i = 0; i < 4; ++i) f.poll(250);
}

// The mailbox, as the mailbox target drives it: steps, each chosen by a
// byte. 0: single-packet mail taken in; 1: an entry stored raw in a mailbox
// of entries the node would never store; 2: a title and content read as
// command words; 3: an answer written over both mailboxes; 4: a time as a
// date. Answers how many steps of each kind took effect.
struct MailboxSteps {
  std::size_t proved = 0;    // mail taken in and to be proved
  std::size_t stored = 0;    // raw entries stored
  std::size_t commands = 0;  // texts read as commands
  std::size_t answered = 0;  // answers with some text
};

inline MailboxSteps feed_mailbox(NodeFixture& f, std::span<const std::uint8_t> data) {
  namespace on = orvane_node;
  on::Node& n = f.node();
  on::Mailbox raw;
  MailboxSteps steps;
  Input in(data.data(), data.size());
  while (!in.empty()) {
    switch (in.byte() % 5) {
      case 0: steps.proved += n.accept_opportunistic_vesk(in.chunk(true)) ? 1 : 0; break;
      case 1: {
        const auto env = in.chunk(true);
        const std::uint8_t b = in.byte();
        const auto r = raw.store(env, on::MailFlags{(b & 1) != 0, (b & 2) != 0, (b & 4) != 0}, std::nullopt);
        steps.stored += r ? 1 : 0;
        break;
      }
      case 2: {
        const auto title = in.chunk();
        const auto content = in.chunk(true);
        const auto text = on::mbox::command_text(title, content);
        if (on::mbox::is_command(text)) {
          (void)on::mbox::parse_command(text);
          ++steps.commands;
        }
        break;
      }
      case 3: {
        on::mbox::PendingAnswer a;
        a.kind = static_cast<on::mbox::Kind>(in.byte() % 9);
        a.flag = (in.byte() & 1) != 0;
        a.n = in.u16();
        a.part = in.u16();
        const std::size_t room = in.byte() * 2u;
        const on::Mailbox* boxes[] = {&n.mailroom().mailbox(), &raw};
        for (const on::Mailbox* box : boxes) {
          on::mbox::Answer out(room);
          on::mbox::write_answer(a, on::mbox::AnswerContext{*box, n.mailbox_rules()}, out);
          if (out.size() > out.room()) std::abort();
          steps.answered += out.size() != 0 ? 1 : 0;
        }
        break;
      }
      default: {
        std::uint64_t s = 0;
        for (int i = 0; i < 8; ++i) s = s << 8 | in.byte();
        const on::mbox::Utc t = on::mbox::utc(s);
        if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59)
          std::abort();
        break;
      }
    }
  }
  f.poll(250);
  return steps;
}

// Boots as the boot target does: a node on `store`, finished as pondra
// finishes one, a few service passes, one past the periodic save.
inline void boot_and_run(const std::shared_ptr<orvane_node_testsupport::FakeStore>& store,
                         std::uint64_t start) {
  namespace on = orvane_node;
  namespace ts = orvane_node_testsupport;
  auto p = std::make_unique<ts::FakePlatform>(store);
  p->now = start;
  ts::FakePlatform* platform = p.get();
  auto n = on::Node::create(std::move(p));
  if (!n.ok()) return;
  ts::FakeRadio radio;
  std::array<on::RadioPhy*, 1> radios{&radio};
  as_pondra_runs(*n.value(), radio);
  for (const std::uint64_t step : {0u, 250u, 250u, 61'000u, 600'000u}) {
    platform->now += step;
    n.value()->poll(radios, {});
    radio.sent.clear();
    platform->host_frames.clear();
  }
}

// The boot target's input: records, each the kind (its top bit: index 1
// instead of 0) and the record (two length bytes), put in a copy of the
// booted store; then a boot, and a second boot on what the first saved.
inline void feed_boot(std::span<const std::uint8_t> data) {
  namespace on = orvane_node;
  namespace ts = orvane_node_testsupport;
  constexpr std::uint8_t kKinds = static_cast<std::uint8_t>(on::KvKind::MailboxRules) + 1;
  auto store = std::make_shared<ts::FakeStore>(NodeFixture::booted_store());
  Input in(data.data(), data.size());
  while (!in.empty()) {
    const std::uint8_t which = in.byte();
    const auto rec = in.chunk(true);
    store->put(
        on::KvKey{static_cast<on::KvKind>((which & 0x7F) % kKinds), static_cast<std::uint8_t>(which >> 7)},
        ts::Bytes(rec.begin(), rec.end()));
  }
  boot_and_run(store, 1'000);
  store->save_log.clear();
  boot_and_run(store, 5'000);
}

}  // namespace orvane_fuzz
