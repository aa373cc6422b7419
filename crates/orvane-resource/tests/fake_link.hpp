#pragma once

// A fake io for each end of a link and a scripted channel between them. The
// io keeps what the engine sends as plain packets: encryption is the node's
// business, and the engine only ever sees plaintext.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>

#include "orvane_msgpack/msgpack.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_resource/config.hpp"
#include "orvane_resource/io.hpp"
#include "orvane_resource/receiver.hpp"
#include "orvane_resource/sender.hpp"
#include "orvane_resource/wire.hpp"

namespace orvane_resource {
inline void PrintTo(SenderState s, std::ostream* os) { *os << debug_name(s); }
inline void PrintTo(ReceiverState s, std::ostream* os) { *os << debug_name(s); }
inline void PrintTo(FailReason r, std::ostream* os) { *os << debug_name(r); }
inline void PrintTo(FinalizeError e, std::ostream* os) { *os << debug_name(e); }
inline void PrintTo(ResourceError e, std::ostream* os) { *os << debug_name(e); }
inline void PrintTo(SenderError e, std::ostream* os) { *os << debug_name(e); }
inline void PrintTo(const AcceptError& e, std::ostream* os) { *os << debug_text(e); }
}  // namespace orvane_resource

namespace fake {

using namespace orvane_resource;

struct Packet {
  std::uint8_t type = orvane_packet::kPacketData;
  std::uint8_t context = 0;
  std::vector<std::uint8_t> payload;
};

class Io : public ResourceIo {
 public:
  explicit Io(std::uint64_t& clock, std::uint32_t seed = 1) : clock_(clock), rng_(seed) {}

  bool send_packet(std::uint8_t context, orvane_core::Bytes payload) override {
    const auto type = context == kCtxProof ? orvane_packet::kPacketProof : orvane_packet::kPacketData;
    return put(type, context, payload);
  }
  bool emit(std::uint8_t type, std::uint8_t context, orvane_core::Bytes payload) override {
    return put(type, context, payload);
  }
  bool fill_random(orvane_core::MutBytes out) override {
    if (random_fails) {
      failed_ = true;
      return false;
    }
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return true;
  }
  std::uint64_t now_ms() override { return clock_; }
  bool failed() const override { return failed_; }
  bool duty_short() const override { return duty_short_; }

  // The owner builds a fresh io per call; these tests keep one and clear it.
  void clear_flags() { failed_ = duty_short_ = false; }

  std::vector<Packet> take() {
    std::vector<Packet> out(sent.begin(), sent.end());
    sent.clear();
    return out;
  }
  std::vector<Packet> of(std::uint8_t context) const {
    std::vector<Packet> out;
    for (const auto& p : sent) {
      if (p.context == context) out.push_back(p);
    }
    return out;
  }

  std::deque<Packet> sent;
  bool random_fails = false;
  // Sends of this context fail (the transmit path refused them).
  std::optional<std::uint8_t> refuse_context;
  // Sends of this context are held back for lack of duty budget.
  std::optional<std::uint8_t> short_context;

 private:
  bool put(std::uint8_t type, std::uint8_t context, orvane_core::Bytes payload) {
    if (refuse_context == context) {
      failed_ = true;
      return false;
    }
    if (short_context == context) {
      duty_short_ = true;
      return true;
    }
    sent.push_back({type, context, std::vector<std::uint8_t>(payload.begin(), payload.end())});
    return true;
  }

  std::uint64_t& clock_;
  std::mt19937 rng_;
  bool failed_ = false;
  bool duty_short_ = false;
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 7) {
  std::mt19937 g(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}

// An advertisement with every field chosen by the test.
struct Adv {
  std::uint64_t t = 1000, d = 996, n = 3;
  ResourceHash h{};
  Nonce r{};
  ResourceHash o{};
  std::uint64_t i = 1, l = 1, f = 0;
  std::vector<std::uint8_t> m = std::vector<std::uint8_t>(12, 0x11);

  std::vector<std::uint8_t> encode() const {
    std::vector<std::uint8_t> out(1024);
    orvane_msgpack::Encoder e(out);
    auto key = [&](const char* k) { (void)e.write_str(k); };
    (void)e.write_map_header(11);
    key("t");
    (void)e.write_uint(t);
    key("d");
    (void)e.write_uint(d);
    key("n");
    (void)e.write_uint(n);
    key("h");
    (void)e.write_bin(h);
    key("r");
    (void)e.write_bin(r);
    key("o");
    (void)e.write_bin(o);
    key("i");
    (void)e.write_uint(i);
    key("l");
    (void)e.write_uint(l);
    key("q");
    (void)e.write_nil();
    key("f");
    (void)e.write_uint(f);
    key("m");
    (void)e.write_bin(m);
    out.resize(e.len());
    return out;
  }
};

// A stream as the node builds it, without the encryption: 4 random bytes,
// then the plaintext.
inline std::vector<std::uint8_t> plain_stream(const std::vector<std::uint8_t>& plaintext) {
  std::vector<std::uint8_t> s = {0xA5, 0x5A, 0x01, 0x02};
  // Sized first: GCC 12 takes an insert into a small vector of known size for a write past its end.
  s.reserve(s.size() + plaintext.size());
  s.insert(s.end(), plaintext.begin(), plaintext.end());
  return s;
}

inline ResourceConfig config(std::uint64_t sdu = 464, std::uint64_t rtt = 250) {
  ResourceConfig c;
  c.sdu = sdu;
  c.rtt_ms = rtt;
  c.adv_timeout_ms = 6 * rtt;
  return c;
}

// Both ends of one link, driven as the node drives them: packets are
// handed over one at a time, each taking `hop_ms` of clock; when the channel
// is quiet the clock moves on by `idle_ms` and both watchdogs run.
class Link {
 public:
  // True drops the packet; `n` counts the packets offered so far.
  using Script = std::function<bool(const Packet& p, std::size_t n, bool to_receiver)>;

  explicit Link(ResourceConfig cfg = config()) : cfg_(cfg) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::uint64_t clock = 1'000;
  Io tx_io{clock, 11};
  Io rx_io{clock, 22};
  Script script = [](const Packet&, std::size_t, bool) { return false; };
  std::uint64_t hop_ms = 20;
  std::uint64_t idle_ms = 100;
  std::uint64_t limit = 1'048'576;

  std::vector<ResourceSender> senders;  // one per segment, advertised in turn
  std::size_t current = 0;
  std::optional<SegmentedReceiver> rx;
  std::optional<std::vector<std::uint8_t>> delivered;
  std::optional<AcceptError> refused;
  std::optional<FinalizeError> finalize_error;
  std::size_t unmatched_parts = 0;
  std::size_t requests = 0;
  std::size_t offered = 0;
  // Sees each packet the receiver is handed (a corruption can change it).
  std::function<void(Packet&)> tamper;
  // The owner's say before a whole resource is proved; none asks nothing.
  Admit admit;

  ResourceSender& sender() { return senders[current]; }

  void start() { sender().advertise(tx_io); }

  // Until the sender is finished and the receiver is done or gone.
  void run(std::size_t max_steps = 200'000) {
    for (std::size_t i = 0; i < max_steps && !done(); ++i) {
      if (!step()) {
        clock += idle_ms;
        sender().watchdog(clock, tx_io);
        if (rx && rx->receiver().state() == ReceiverState::Transferring)
          rx->receiver().watchdog(clock, rx_io);
      }
    }
  }

  bool done() {
    const bool rx_done = !rx || rx->receiver().state() != ReceiverState::Transferring || delivered;
    const bool tx_done =
        sender().finished() && (current + 1 == senders.size() || sender().state() != SenderState::Complete);
    return tx_done && rx_done && tx_io.sent.empty() && rx_io.sent.empty();
  }

  // A sender for the next segment (or the only one), built as the node builds one.
  ResourceSender& add(const std::vector<std::uint8_t>& plaintext, ResourceMeta meta = {},
                      std::optional<std::vector<std::uint8_t>> stream = std::nullopt) {
    auto s = ResourceSender::create(plaintext, stream ? *stream : plain_stream(plaintext), cfg_,
                                    std::move(meta), tx_io);
    if (!s) throw std::runtime_error("sender refused");
    senders.push_back(std::move(*s));
    return senders.back();
  }

 private:
  // Hands over one packet; false when none was waiting.
  bool step() {
    if (!rx_io.sent.empty()) {
      Packet p = rx_io.sent.front();
      rx_io.sent.pop_front();
      clock += hop_ms;
      if (!script(p, offered++, false)) to_sender(p);
      return true;
    }
    if (!tx_io.sent.empty()) {
      Packet p = tx_io.sent.front();
      tx_io.sent.pop_front();
      clock += hop_ms;
      if (!script(p, offered++, true)) {
        if (tamper) tamper(p);
        to_receiver(p);
      }
      return true;
    }
    return false;
  }

  void to_sender(const Packet& p) {
    auto& s = sender();
    switch (p.context) {
      case kCtxRequest: s.handle_request(p.payload, tx_io); break;
      case kCtxProof: s.handle_proof(p.payload); break;
      case kCtxReceiverCancel: s.handle_cancel(p.payload); break;
      default: break;
    }
    if (s.state() == SenderState::Complete && current + 1 < senders.size()) {
      ++current;
      sender().advertise(tx_io);
    }
  }

  void to_receiver(const Packet& p) {
    if (p.context == kCtxRequest) ++requests;
    if (p.context == kCtxAdvertisement) {
      auto adv = parse_advertisement(p.payload);
      if (!adv) return;
      if (rx && adv->hash == rx->receiver().hash()) return;  // sent again
      if (rx && rx->is_continuation(*adv)) {
        auto st = rx->continue_with(p.payload, rx_io);
        if (!st) refused = st.error();
        return;
      }
      if (rx) return;
      auto r = SegmentedReceiver::accept(p.payload, cfg_, rx_io, limit);
      if (!r) {
        refused = r.error();
        return;
      }
      rx.emplace(std::move(*r));
      return;
    }
    if (!rx) return;
    auto& r = rx->receiver();
    switch (p.context) {
      case kCtxPart:
        if (r.receive_part(p.payload, rx_io) == PartOutcome::Unmatched) ++unmatched_parts;
        break;
      case kCtxHashmapUpdate: r.receive_hashmap_update(p.payload, rx_io); break;
      case kCtxSenderCancel: r.receive_cancel(p.payload); break;
      default: break;
    }
    if (r.state() == ReceiverState::Assembled) {
      auto stream = r.take_stream();
      auto done = rx->finish_segment(*stream, rx_io, admit);
      if (!done) {
        finalize_error = done.error();
      } else if (*done == SegmentDone::Complete) {
        delivered = rx->take_data();
      }
    }
  }

  ResourceConfig cfg_;
};

}  // namespace fake
