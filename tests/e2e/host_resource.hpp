/*
 * Builds requests to a node and runs resource transfers in both directions from the host's end of
 * a link. HostResourceIo is the engine's way out to the door; receive_resource and send_resource
 * are its way in, passing it the packets Modem hears for this link and running its watchdog
 * between them. Requests, hashmap updates and cancels are link tokens opened one by one, while the
 * stream is encrypted once as a whole, so parts are handed over unopened. Both transfers need a
 * link that open_link has completed, because the keys come from l.accepted.
 */
#pragma once

// Requests on a host link and the resources that answer them: the test's
// host asks a node for a path and receives the transfer through a node's
// door, with the host link's keys.

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "host_link.hpp"
#include "orvane_resource/resource.hpp"

namespace orvane_e2e::host_link {

namespace ores = orvane_resource;

inline Hash16 path_of(std::string_view path) {
  return first16(orvane_crypto::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(path.data()), path.size())));
}

// [time, path hash, data?]
inline Bytes request_for(std::string_view path, const Bytes& data = {}) {
  // MessagePack: 0x92 opens an array of two, 0x93 an array of three, and 0xCB announces a 64-bit
  // float.
  Bytes out = {static_cast<std::uint8_t>(data.empty() ? 0x92 : 0x93), 0xCB};
  const double t = 1.0;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &t, sizeof bits);
  // Big-endian, as MessagePack wants: 1.0 has the bits 0x3FF0000000000000, so 3F F0 and six zero
  // bytes go out.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  out.push_back(0xC4);
  out.push_back(0x10);
  const Hash16 h = path_of(path);
  out.insert(out.end(), h.begin(), h.end());
  // Appended as it stands, so data must already be one encoded MessagePack value; the 0x93 above
  // promises exactly one more element.
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Opens a token with the keys of an accepted link; l.accepted must be set. The buffer starts as
// long as the token and is cut to the decrypted length, and a token that fails gives nullopt.
inline std::optional<Bytes> open_token(const HostLink& l, std::span<const std::uint8_t> token) {
  Bytes plain(token.size());
  const auto n = ol::token_decrypt(l.accepted->hmac_key(), l.accepted->enc_key(), token, plain);
  if (!n.ok()) return std::nullopt;
  plain.resize(*n);
  return plain;
}

// The test's side of a transfer: what the engine sends goes to the link
// through a node's door, encrypted with the host's link keys.
class HostResourceIo final : public ores::ResourceIo {
 public:
  // Keeps references only: the modem and the link must outlive this object.
  HostResourceIo(Modem& modem, const HostLink& link) : modem_(modem), link_(link) {}

  bool send_packet(std::uint8_t context, orvane_core::Bytes payload) override {
    // Proofs go out unencrypted and as their own packet type, which is how from_receiver in
    // send_resource expects them from the other side too.
    if (context == ores::kCtxProof) return emit(pk::kPacketProof, context, payload);
    if (context == ores::kCtxRequest) ++requests;
    return sent(link_.encrypted(context, payload));
  }
  bool emit(std::uint8_t packet_type, std::uint8_t context, orvane_core::Bytes payload) override {
    const Bytes p = packet(ores::link_header(link_.id, packet_type, context), payload);
    // Counted before the send, so a part the door then refuses is in the list as well.
    if (context == ores::kCtxPart) part_packets.push_back(p.size());
    return sent(p);
  }
  bool fill_random(orvane_core::MutBytes out) override {
    // The generator has a fixed seed, so each new object yields the same byte sequence and a run
    // can be repeated.
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return true;
  }
  std::uint64_t now_ms() override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<Millis>(Clock::now().time_since_epoch()).count());
  }
  bool failed() const override { return failed_; }
  bool duty_short() const override { return false; }

  int requests = 0;
  std::vector<std::size_t> part_packets;  // the length of every part packet sent

 private:
  bool sent(const Bytes& p) {
    // The failure sticks: after one refused or unencodable packet every later call returns false
    // too, and both transfer loops stop. Use a new object for the next transfer.
    if (p.empty() || !modem_.send(p)) failed_ = true;
    return !failed_;
  }

  Modem& modem_;
  const HostLink& link_;
  std::mt19937 rng_{7};
  bool failed_ = false;
};

// A resource received whole, its parts as large as a frame split in two
// carries, and proved: the data, or why not.
struct Received {
  std::optional<Bytes> data;
  std::string error;
  std::size_t parts = 0;
};

inline Received receive_resource(Modem& modem, const HostLink& l, const Bytes& adv_plain, HostResourceIo& io,
                                 std::chrono::seconds limit = std::chrono::seconds(120)) {
  Received out;
  auto accepted =
      ores::SegmentedReceiver::accept(adv_plain, ores::ResourceConfig::for_link(500, 250), io, 4096);
  if (!accepted.ok()) {
    out.error = fmt::format("not accepted: {}", accepted.error());
    return out;
  }
  ores::SegmentedReceiver rx = std::move(accepted).value();
  // Packets that do not match stay in the modem's store for other readers.
  const auto from_sender = [&](const Bytes& p) {
    const auto s = seen(p);
    return s && s->dest == l.id && s->packet_type == pk::kPacketData &&
           (s->context == ores::kCtxPart || s->context == ores::kCtxHashmapUpdate ||
            s->context == ores::kCtxSenderCancel);
  };
  const auto end = Clock::now() + limit;
  auto& r = rx.receiver();
  while (r.state() == ores::ReceiverState::Transferring && Clock::now() < end && !io.failed()) {
    // The short wait lets the watchdog below run about every 100 ms even when nothing is heard.
    // Packets that came in while the modem waited for an acknowledgement are found first.
    if (const auto p = modem.next(from_sender, Millis(100))) {
      const auto s = seen(*p);
      if (s->context == ores::kCtxPart) {
        r.receive_part(s->data, io);
      } else if (const auto plain = open_token(l, s->data)) {
        if (s->context == ores::kCtxHashmapUpdate) r.receive_hashmap_update(*plain, io);
        if (s->context == ores::kCtxSenderCancel) r.receive_cancel(*plain);
      }
    }
    if (r.state() == ores::ReceiverState::Transferring) r.watchdog(io.now_ms(), io);
  }
  out.parts = r.parts();
  // Checked before the state, so a refused packet is reported as the cause rather than the
  // unfinished transfer it leads to.
  if (io.failed()) {
    out.error = "the door refused a packet";
    return out;
  }
  if (r.state() != ores::ReceiverState::Assembled) {
    out.error =
        fmt::format("{} with {} of {} parts", ores::debug_name(r.state()), r.received_parts(), r.parts());
    return out;
  }
  auto stream = r.take_stream();
  if (!stream) {
    out.error = "no stream";
    return out;
  }
  Bytes plain = std::move(*stream);
  // Parts were joined still encrypted; the link token spans the whole stream and can be opened
  // only now.
  if ((r.flags() & ores::kFlagEncrypted) != 0) {
    const auto opened = open_token(l, plain);
    if (!opened) {
      out.error = "the stream does not decrypt";
      return out;
    }
    plain = *opened;
  }
  const auto done = rx.finish_segment(plain, io);
  // Only a resource of a single segment counts as received; one with more to come ends here with
  // an error.
  if (!done.ok() || *done != ores::SegmentDone::Complete) {
    out.error = done.ok() ? "more segments follow" : fmt::format("{}", done.error());
    return out;
  }
  out.data = rx.take_data();
  return out;
}

// A resource sent from the test's side of a link: how its sender ended, and
// whether the receiver proved it.
struct Sent {
  ores::SenderState state = ores::SenderState::New;
  bool proved = false;
  std::string error;
};

inline Sent send_resource(Modem& modem, const HostLink& l, const Bytes& plain, HostResourceIo& io,
                          std::chrono::seconds limit = std::chrono::seconds(120)) {
  Sent out;
  // The stream: four random bytes, then the data, under the link's keys.
  Bytes prefixed(4);
  io.fill_random(prefixed);
  prefixed.insert(prefixed.end(), plain.begin(), plain.end());
  std::array<std::uint8_t, 16> iv{};
  io.fill_random(iv);
  // Leaves 64 bytes of room for what the token adds; the resize below cuts the stream to its real
  // length.
  Bytes stream(prefixed.size() + 64);
  const auto n = ol::token_encrypt(l.accepted->hmac_key(), l.accepted->enc_key(), iv, prefixed, stream);
  if (!n.ok()) {
    out.error = "the stream does not encrypt";
    return out;
  }
  stream.resize(*n);
  ores::ResourceMeta meta;
  // Tells the receiver to decrypt the assembled stream, the same flag receive_resource tests.
  meta.flags = ores::kFlagEncrypted;
  auto created = ores::ResourceSender::create(plain, std::move(stream),
                                              ores::ResourceConfig::for_link(500, 250), std::move(meta), io);
  if (!created.ok()) {
    out.error = fmt::format("no sender: {}", created.error());
    return out;
  }
  ores::ResourceSender tx = std::move(created).value();
  tx.advertise(io);
  const auto from_receiver = [&](const Bytes& p) {
    const auto s = seen(p);
    return s && s->dest == l.id &&
           ((s->packet_type == pk::kPacketData &&
             (s->context == ores::kCtxRequest || s->context == ores::kCtxReceiverCancel)) ||
            (s->packet_type == pk::kPacketProof && s->context == ores::kCtxProof));
  };
  const auto end = Clock::now() + limit;
  while (!tx.finished() && Clock::now() < end && !io.failed()) {
    if (const auto p = modem.next(from_receiver, Millis(100))) {
      const auto s = seen(*p);
      if (s->context == ores::kCtxProof) {
        out.proved = true;
        tx.handle_proof(s->data);
      } else if (const auto opened = open_token(l, s->data)) {
        if (s->context == ores::kCtxRequest) tx.handle_request(*opened, io);
        if (s->context == ores::kCtxReceiverCancel) tx.handle_cancel(*opened);
      }
    }
    if (!tx.finished()) tx.watchdog(io.now_ms(), io);
  }
  // Reaching the limit sets no error, so a caller tells a timeout by the state.
  out.state = tx.state();
  if (io.failed()) out.error = "the door refused a packet";
  return out;
}

}  // namespace orvane_e2e::host_link
