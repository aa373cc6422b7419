/*
 * Runs the sending end of one resource transfer as a state machine that moves when its methods are
 * called. create() cuts the stream into parts and hashes each with a nonce, advertise() offers the
 * transfer, handle_request() answers with parts and further map hashes, and a matching
 * handle_proof() completes it. The owner must keep calling watchdog() with the current time,
 * because that is where silence becomes a resend or a failure. It picks its deadline from state_,
 * retries_ and the timestamps the other methods leave behind.
 */
#include "orvane_resource/sender.hpp"

#include <algorithm>
#include <cstring>

#include "orvane_core/sat.hpp"
#include "orvane_msgpack/msgpack.hpp"

namespace orvane_resource {

using orvane_core::sat_add;
using orvane_core::sat_mul;
using orvane_core::sat_sub;

namespace {

bool same(Bytes a, Bytes b) { return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0; }

bool lists(Bytes wanted, Bytes h) {
  for (std::size_t i = 0; i + kMapHashLen <= wanted.size(); i += kMapHashLen) {
    if (std::memcmp(wanted.data() + i, h.data(), kMapHashLen) == 0) return true;
  }
  return false;
}

constexpr std::uint64_t kAdvGraceMs = 1'000;
constexpr std::uint64_t kProofRtts = 3;
constexpr std::uint64_t kProofGraceMs = 10'000;
// An exhausted request's base goes back this far behind the last known hash,
// so parts the receiver still lacks before it stay within reach.
constexpr std::uint64_t kSearchBackoff = 76;

}  // namespace

// Returns false for a nonce under which two parts at most kCollisionSpan apart share a map hash,
// since requests name parts by that hash alone. Parts with equal bytes collide under any nonce.
// After a false, flat_ holds a partial map.
bool SenderHashmap::build(Bytes stream, std::uint64_t sdu, const Nonce& nonce) {
  flat_.clear();
  const auto parts = static_cast<std::size_t>(parts_for(stream.size(), sdu));
  flat_.reserve(parts * kMapHashLen);
  for (std::size_t k = 0; k < parts; ++k) {
    const std::size_t from = k * sdu;
    // The last part may be short: 1,000 bytes at an sdu of 464 give parts of 464, 464 and 72.
    const auto h = map_hash(stream.subspan(from, std::min<std::size_t>(sdu, stream.size() - from)), nonce);
    const std::size_t back = std::min(k, kCollisionSpan);
    for (std::size_t j = k - back; j < k; ++j) {
      if (std::memcmp(flat_.data() + j * kMapHashLen, h.data(), kMapHashLen) == 0) return false;
    }
    flat_.insert(flat_.end(), h.begin(), h.end());
  }
  return true;
}

Bytes SenderHashmap::range(std::size_t from, std::size_t to) const {
  to = std::min(to, size());
  if (from >= to) return {};
  return Bytes(flat_).subspan(from * kMapHashLen, (to - from) * kMapHashLen);
}

std::optional<std::size_t> SenderHashmap::find(Bytes h, std::size_t from, std::size_t to) const {
  to = std::min(to, size());
  for (std::size_t k = from; k < to; ++k) {
    if (same(at(k), h)) return k;
  }
  return std::nullopt;
}

// Counts a part once however often it is sent again, so count_ is the number of distinct parts
// sent.
bool SentParts::mark(std::size_t k) {
  if (k >= sent_.size() || sent_[k]) return false;
  sent_[k] = 1;
  ++count_;
  return true;
}

std::string_view debug_name(SenderState s) {
  switch (s) {
    case SenderState::New: return "New";
    case SenderState::Advertised: return "Advertised";
    case SenderState::Transferring: return "Transferring";
    case SenderState::AwaitingProof: return "AwaitingProof";
    case SenderState::Complete: return "Complete";
    case SenderState::Rejected: return "Rejected";
    case SenderState::Failed: return "Failed";
  }
  return "New";
}

orvane_core::Result<ResourceSender, SenderError> ResourceSender::create(Bytes plaintext,
                                                                        std::vector<std::uint8_t> stream,
                                                                        const ResourceConfig& config,
                                                                        ResourceMeta meta, ResourceIo& io) {
  if (plaintext.size() >= kMaxPlaintext) return SenderError::TooLarge;
  if (stream.empty() || stream.size() > kMaxAdvTransfer) return SenderError::Empty;
  // Parts of no size, or more parts than an advertisement can say, cannot go.
  if (config.sdu == 0 || parts_for(stream.size(), config.sdu) > kMaxAdvParts) return SenderError::TooLarge;

  ResourceSender s;
  s.parts_ = static_cast<std::size_t>(parts_for(stream.size(), config.sdu));
  constexpr int kNonces = 16;
  bool built = false;
  // A new nonce changes the map hashes, so a chance collision is likely gone on the next try.
  for (int attempt = 0; attempt < kNonces && !built; ++attempt) {
    if (!io.fill_random(s.nonce_)) s.nonce_ = {};
    built = s.map_.build(stream, config.sdu, s.nonce_);
  }
  if (!built) return SenderError::HashmapCollision;

  // Must follow the loop, as the hash has to use the nonce the map was built with. The hash and
  // proof cover the plaintext, while the map covers the stream.
  s.hash_ = resource_hash(plaintext, s.nonce_);
  s.expected_proof_ = compute_proof(plaintext, s.hash_);
  s.stream_ = std::move(stream);
  s.sent_ = SentParts(s.parts_);
  s.meta_ = std::move(meta);
  s.config_ = config;
  s.plaintext_len_ = static_cast<std::uint32_t>(plaintext.size());
  return s;
}

orvane_core::Result<std::size_t, ResourceError> ResourceSender::encode_adv(
    std::span<std::uint8_t, kControlLen> out) const {
  std::uint8_t flags = meta_.flags;
  if (meta_.is_response) {
    flags |= kFlagResponse;
  } else if (meta_.request_id) {
    flags |= kFlagRequest;
  }
  if (meta_.total_segments >= 2) flags |= kFlagSplit;
  const std::size_t shown = std::min(parts_, kHashesPerSegment);

  orvane_msgpack::Encoder e(out);
  auto key = [&](char k) { return e.write_str(std::string_view(&k, 1)); };
  // A braced list is evaluated left to right, which fixes the order of the entries. All steps run
  // even after one fails, and the loop below reports the first error. The header's 11 must match
  // the number of pairs.
  orvane_msgpack::Status steps[] = {
      e.write_map_header(11),
      key('t'),
      e.write_uint(static_cast<std::uint32_t>(stream_.size())),
      key('d'),
      e.write_uint(meta_.data_size ? *meta_.data_size : plaintext_len_),
      key('n'),
      e.write_uint(parts_),
      key('h'),
      e.write_bin(hash_),
      key('r'),
      e.write_bin(nonce_),
      key('o'),
      e.write_bin(meta_.first_segment_hash ? *meta_.first_segment_hash : hash_),
      key('i'),
      e.write_uint(meta_.segment_index),
      key('l'),
      e.write_uint(meta_.total_segments),
      key('q'),
      meta_.request_id ? e.write_bin(*meta_.request_id) : e.write_nil(),
      key('f'),
      e.write_uint(flags),
      key('m'),
      e.write_bin(map_.range(0, shown)),
  };
  for (const auto& s : steps) {
    if (!s) {
      return s.error().kind == orvane_msgpack::MsgpackError::Kind::BufferFull ? ResourceError::BufferTooSmall
                                                                              : ResourceError::Truncated;
    }
  }
  return e.len();
}

void ResourceSender::cancel(ResourceIo& io) { io.send_packet(kCtxSenderCancel, hash_); }

// The result of sending the cancel is not looked at, so the state becomes Failed even when the
// link refuses it.
void ResourceSender::fail(ResourceIo& io, FailReason reason) {
  cancel(io);
  state_ = SenderState::Failed;
  fail_reason_ = reason;
}

void ResourceSender::fail_send(ResourceIo& io, FailReason reason) { fail(io, reason); }

// A resend restarts the clocks but leaves retries_ alone; resetting it would let watchdog()
// advertise forever. False means fail() has already run.
bool ResourceSender::send_adv(ResourceIo& io, bool resend) {
  std::array<std::uint8_t, kControlLen> buf{};
  auto len = encode_adv(buf);
  if (!len || !io.send_packet(kCtxAdvertisement, Bytes(buf).first(*len))) {
    fail(io, FailReason::SendFailed);
    return false;
  }
  last_adv_ms_ = last_part_ms_ = io.now_ms();
  if (!resend) {
    state_ = SenderState::Advertised;
    retries_ = kAdvRetries;
  }
  return true;
}

void ResourceSender::advertise(ResourceIo& io) { send_adv(io, false); }

// Requests are still taken in AwaitingProof, so lost parts can go out again. The state test needs
// the finished states to sort after AwaitingProof.
void ResourceSender::handle_request(Bytes payload, ResourceIo& io) {
  if (state_ > SenderState::AwaitingProof) return;
  const auto req = parse_part_request(payload);
  if (!req || req->hash != hash_) return;

  const std::uint64_t now = io.now_ms();
  // Measured once, from the latest advertisement to the first request that matches.
  if (!rtt_) rtt_ = sat_sub(now, last_adv_ms_);
  state_ = SenderState::Transferring;
  retries_ = kTransferRetries;

  const std::size_t base = static_cast<std::size_t>(search_base_);
  const std::size_t end =
      static_cast<std::size_t>(std::min<std::uint64_t>(parts_, search_base_ + kSearchSpan));
  // Walks the window in part order, whatever order the request lists. A wanted hash outside the
  // window is passed over without an error.
  for (std::size_t k = base; k < end; ++k) {
    if (!lists(req->wanted, map_.at(k))) continue;
    const std::size_t from = k * config_.sdu;
    const std::size_t len = std::min<std::size_t>(config_.sdu, stream_.size() - from);
    if (!io.emit(orvane_packet::kPacketData, kCtxPart, Bytes(stream_).subspan(from, len))) {
      fail(io, FailReason::SendFailed);
      return;
    }
    sent_.mark(k);
    last_part_ms_ = last_activity_ms_ = now;
  }

  if (!req->exhausted) {
    if (sent_.all()) {
      state_ = SenderState::AwaitingProof;
      retries_ = kProofRetries;
    }
    return;
  }

  // The receiver names the last map hash it holds, so e is the index after it, or the window's end
  // if it is not found. The lookup uses the window from before search_base_ moves.
  const auto at = map_.find(req->last_known, base, end);
  const std::size_t e = at ? *at + 1 : end;
  // With e at 100 the next window starts at 24; with e at 76 or less it starts at 0.
  search_base_ = e > kSearchBackoff ? e - kSearchBackoff : 0;
  // Map hashes go out in whole segments, so a receiver that has used up its share stops on a
  // segment boundary. Any other e means the two ends disagree on position.
  if (e % kHashesPerSegment != 0) {
    fail(io, FailReason::Sequencing);
    return;
  }
  const std::size_t segment = e / kHashesPerSegment;
  const std::size_t first = segment * kHashesPerSegment;
  std::array<std::uint8_t, kControlLen> buf{};
  auto len = encode_hmu(hash_, static_cast<std::uint32_t>(segment),
                        map_.range(first, first + kHashesPerSegment), buf);
  if (!len || !io.send_packet(kCtxHashmapUpdate, Bytes(buf).first(*len))) {
    fail_send(io, FailReason::SendFailed);
    return;
  }
  last_part_ms_ = now;
  if (sent_.all()) {
    state_ = SenderState::AwaitingProof;
    retries_ = kProofRetries;
  }
}

void ResourceSender::handle_proof(Bytes payload) {
  if (payload.size() != kProofLen || state_ > SenderState::AwaitingProof) return;
  // The payload is the resource hash followed by the proof. A mismatch in either is ignored, and
  // the transfer goes on waiting.
  if (!same(payload.first(kHashLen), hash_) || !same(payload.subspan(kHashLen), expected_proof_)) return;
  state_ = SenderState::Complete;
}

void ResourceSender::handle_cancel(Bytes payload) {
  if (payload.size() < kHashLen || state_ > SenderState::AwaitingProof) return;
  if (!same(payload.first(kHashLen), hash_)) return;
  state_ = SenderState::Rejected;
  fail_reason_ = FailReason::RemoteCancelled;
}

void ResourceSender::watchdog(std::uint64_t now, ResourceIo& io) {
  const std::uint64_t rtt = rtt_or_config();
  switch (state_) {
    case SenderState::Advertised:
      // With an advertisement at 1,000 ms and a timeout of 1,500 ms, this passes at 3,500 ms. The
      // saturating sums keep a huge timeout from wrapping into an early deadline.
      if (now < sat_add(sat_add(last_adv_ms_, config_.adv_timeout_ms), kAdvGraceMs)) return;
      if (retries_ == 0) {
        fail(io, FailReason::Timeout);
        return;
      }
      --retries_;
      send_adv(io, true);
      return;
    case SenderState::Transferring:
      // A request that yields neither a part nor a map update does not extend this deadline, as
      // last_part_ms_ stays put.
      if (now >= sat_add(last_part_ms_, stall_limit_ms(rtt))) {
        fail(io, FailReason::Timeout);
      }
      return;
    case SenderState::AwaitingProof:
      // A retry here grants another wait and sends nothing. At an rtt of 250 ms one wait is 3 *
      // 250 + 10,000 = 10,750 ms.
      if (now < sat_add(sat_add(last_activity_ms_, sat_mul(kProofRtts, rtt)), kProofGraceMs)) return;
      if (retries_ == 0) {
        fail(io, FailReason::Timeout);
        return;
      }
      --retries_;
      last_activity_ms_ = now;
      return;
    default: return;
  }
}

}  // namespace orvane_resource
