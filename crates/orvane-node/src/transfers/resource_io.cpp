/*
 * Carries the packets of a resource transfer onto one link: send_packet encrypts a payload with
 * the link keys, emit adds the link header and hands the packet to the duty gate. Proofs skip the
 * encryption and go straight to emit. The bool results and two sticky flags report the outcome:
 * failed_ means the transfer cannot go on, while duty_short_ means a packet did not go out for
 * now, and the call still returns true. Neither flag is cleared, so callers build a new io for a
 * call and read the flags after it.
 */
#include "resource_io.hpp"

#include <array>

#include "orvane_link/token.hpp"
#include "orvane_resource/wire.hpp"

namespace orvane_node {

namespace pk = orvane_packet;
namespace ores = orvane_resource;

namespace {
constexpr std::size_t kEmitBuf = 640;
// Leaves 40 of the 640 bytes in kEmitBuf for the link header, so a full token still fits the
// packet.
constexpr std::size_t kTokenBuf = 600;
}  // namespace

bool McuResourceIo::emit(std::uint8_t packet_type, std::uint8_t context, orvane_core::Bytes payload) {
  std::array<std::uint8_t, kEmitBuf> buf{};
  const auto len = pk::encode_packet(ores::link_header(link_id_, packet_type, context), payload, buf);
  if (!len.ok()) {
    failed_ = true;
    return false;
  }
  const std::span<const std::uint8_t> packet(buf.data(), *len);
  RadioPhy* radio = iface_ < radios_.size() ? radios_[iface_] : nullptr;
  // A pass lends the radio of interface 0 only.
  if (iface_ != 0 || radio == nullptr || !first_.active() || !radio->is_active() ||
      packet.size() > radio->max_payload()) {
    failed_ = true;
    return false;
  }
  const std::uint32_t airtime = radio->airtime_estimate_ms(packet.size());
  const std::uint64_t now = platform_.now_ms();
  // Short of budget the packet waits for the engine's own timers; the
  // gate would refuse it, which would fail the transfer.
  if (gate_.short_of_budget(now, airtime)) {
    duty_short_ = true;
    return true;
  }
  switch (gate_.transmit(*radio, 0, FrameKind::LinkData, packet, false)) {
    case TxOutcome::Sent:
    case TxOutcome::Deferred: return true;
    // A drop at the gate counts like a short budget, so the transfer stays alive.
    case TxOutcome::Dropped: duty_short_ = true; return true;
    case TxOutcome::Refused: break;
  }
  failed_ = true;
  return false;
}

bool McuResourceIo::send_packet(std::uint8_t context, orvane_core::Bytes payload) {
  if (context == ores::kCtxProof) return emit(pk::kPacketProof, context, payload);
  std::array<std::uint8_t, 16> iv{};
  if (!fill_random(iv)) return false;
  std::array<std::uint8_t, kTokenBuf> token{};
  const std::size_t key_len = orvane_link::key_len(keys_.mode);
  // The key mode decides how many leading bytes of the stored keys are used, the same count for
  // both.
  const auto n = orvane_link::token_encrypt(keys_.hmac.span().first(key_len), keys_.enc.span().first(key_len),
                                            iv, payload, token);
  if (!n.ok()) {
    failed_ = true;
    return false;
  }
  return emit(pk::kPacketData, context, orvane_core::Bytes(token.data(), *n));
}

bool McuResourceIo::fill_random(orvane_core::MutBytes out) {
  if (!platform_.fill_random(out).ok()) {
    failed_ = true;
    return false;
  }
  return true;
}

std::uint64_t McuResourceIo::now_ms() { return platform_.now_ms(); }

}  // namespace orvane_node
