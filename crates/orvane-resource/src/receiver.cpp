/*
 * Receives a resource: an advertisement is checked, parts are requested by map hash a window at a
 * time, and each arriving payload is matched by its hash and stored. When the last part of a round
 * is in, the window and rates are updated and the next request goes out; the watchdog repeats a
 * request whose answer is overdue. The finished stream is handed out for decryption, then its
 * plaintext is checked against the resource hash and proved. For a split resource an outer
 * receiver runs one such transfer per segment and joins the data. Time comes from the caller, and
 * sending goes through the io passed to each call.
 */
#include "orvane_resource/receiver.hpp"

#include <algorithm>
#include <cstring>

#include "orvane_core/sat.hpp"

namespace orvane_resource {

using orvane_core::sat_add;
using orvane_core::sat_mul;
using orvane_core::sat_sub;

namespace {

constexpr std::uint64_t kRetryStepMs = 500;
constexpr std::uint64_t kGraceMs = 250;
constexpr std::uint64_t kIdleFactor = 28'000;  // ms·bits per byte of a part, awaiting an answer
constexpr std::uint64_t kPartFactor = 8'000;
constexpr std::uint64_t kFirstFactor = 3'000;
constexpr std::size_t kMetaLenBytes = 3;

}  // namespace

bool KnownHashes::matches(std::size_t k, const MapHash& h) const {
  return known(k) && std::memcmp(flat_.data() + k * kMapHashLen, h.data(), kMapHashLen) == 0;
}

// Setting a hash again replaces it without counting it twice. request_next takes count_ - 1 as the
// index of the last known hash, so the count has to stay exact.
void KnownHashes::set(std::size_t k, Bytes h) {
  if (k >= known_.size() || h.size() != kMapHashLen) return;
  std::memcpy(flat_.data() + k * kMapHashLen, h.data(), kMapHashLen);
  if (!known_[k]) {
    known_[k] = 1;
    ++count_;
  }
}

// The whole stream is reserved up front; store never goes beyond capacity_, so appending does not
// reallocate.
PartStore::PartStore(std::size_t parts, std::size_t transfer_size)
    : offset_(parts, 0), len_(parts, 0), have_(parts, 0), capacity_(transfer_size) {
  buf_.reserve(transfer_size);
}

// Appends the payload in arrival order and records where it lies. Returns false, changing nothing,
// for an index out of range, a part already held, or bytes beyond the advertised size. The
// subtraction cannot wrap, since buf_ never outgrows capacity_.
bool PartStore::store(std::size_t k, Bytes payload) {
  if (k >= have_.size() || have_[k]) return false;
  if (payload.size() > capacity_ - buf_.size()) return false;
  offset_[k] = static_cast<std::uint32_t>(buf_.size());
  len_[k] = static_cast<std::uint32_t>(payload.size());
  buf_.insert(buf_.end(), payload.begin(), payload.end());
  have_[k] = 1;
  ++count_;
  // height_ is the last part of the unbroken run from part 0. With 0 and 2 held, storing 1 moves
  // it from 0 straight to 2.
  while (height_ + 1 < static_cast<std::int64_t>(have_.size()) &&
         have_[static_cast<std::size_t>(height_ + 1)]) {
    ++height_;
  }
  return true;
}

// Puts the parts in index order and leaves the store empty; call it once every part is held. If
// they arrived in order, the buffer already is the stream and is moved out. Arrival as 0, 2, 1
// puts part 1 behind part 2, so its offset does not fit and the parts are copied one by one.
std::vector<std::uint8_t> PartStore::assemble() {
  bool in_order = true;
  std::size_t at = 0;
  for (std::size_t k = 0; k < have_.size() && in_order; ++k) {
    in_order = offset_[k] == at;
    at += len_[k];
  }
  std::vector<std::uint8_t> out;
  if (in_order && at == buf_.size()) {
    out = std::move(buf_);
  } else {
    out.reserve(buf_.size());
    for (std::size_t k = 0; k < have_.size(); ++k) {
      out.insert(out.end(), buf_.begin() + offset_[k], buf_.begin() + offset_[k] + len_[k]);
    }
  }
  *this = PartStore();
  return out;
}

// The equality makes the maximum rise once, on the round that reaches kFastRounds; both callers
// stop counting there.
void ReceiveWindow::count_fast() {
  if (++fast_ == kFastRounds) max_ = kFastMax;
}

void ReceiveWindow::note_response_rate(std::uint64_t rate) {
  if (rate > kFastRate && fast_ < kFastRounds) count_fast();
}

// One step wider after a full round. The floor follows so that the gap stays under flexibility_:
// with a flexibility of 4, going from 7 to 8 over a floor of 4 lifts the floor to 5.
void ReceiveWindow::grow() {
  if (window_ >= max_) return;
  ++window_;
  if (window_ - min_ > flexibility_ - 1) ++min_;
}

// Slow rounds count only while no fast one has been seen, so a link that was fast once is not held
// to kVerySlowMax for a later slow spell.
void ReceiveWindow::note_request_rate(std::uint64_t rate) {
  if (rate > kFastRate && fast_ < kFastRounds) {
    count_fast();
  } else if (fast_ == 0 && very_slow_ < kVerySlowRounds && rate < kVerySlowRate) {
    if (++very_slow_ == kVerySlowRounds) max_ = kVerySlowMax;
  }
}

// One step narrower after a timeout, never below the floor. The maximum drops too, twice when it
// was far above the window: with a flexibility of 4, window 6 and maximum 10 become 5 and 8. The
// old values are kept because the test is about the gap before the step.
void ReceiveWindow::shrink() {
  if (window_ <= min_) return;
  const int old_window = window_;
  const int old_max = max_;
  --window_;
  if (max_ > min_) {
    --max_;
    if (old_max - old_window > flexibility_ - 1) --max_;
  }
}

std::string_view debug_name(ReceiverState s) {
  switch (s) {
    case ReceiverState::Transferring: return "Transferring";
    case ReceiverState::Assembled: return "Assembled";
    case ReceiverState::Complete: return "Complete";
    case ReceiverState::Failed: return "Failed";
    case ReceiverState::Corrupt: return "Corrupt";
  }
  return "Transferring";
}

// Decides whether an advertisement can be received with this configuration, before anything is
// allocated or sent. The order of the tests decides which error is reported when several apply.
std::optional<AcceptError> ResourceReceiver::check(const ResourceAdvertisement& a,
                                                   const ResourceConfig& config) {
  using K = AcceptError::Kind;
  const bool split = (a.flags & kFlagSplit) != 0;
  if (a.segment_index < 1 || a.segment_index > a.total_segments || a.total_segments > kMaxSegments ||
      split != (a.total_segments >= 2)) {
    return AcceptError::of(K::MultiSegment);
  }
  if (a.transfer_size == 0) return AcceptError::of(K::Empty);
  if (a.transfer_size > kMaxTransfer) return AcceptError::of(K::TooLarge);
  // Both sides must cut the stream alike, or the map hashes would not match the parts. At an sdu
  // of 400, 1000 bytes must be advertised as 3 parts.
  const std::uint64_t parts = parts_for(a.transfer_size, config.sdu);
  if (a.parts != parts) return AcceptError::of(K::SduMismatch);
  const std::size_t shown = a.hashmap.size() / kMapHashLen;
  // At least one hash is needed: a request that runs out of hashes has to name the last one known.
  if (shown < 1 || shown > parts || a.hashmap.size() >= kMaxAdvHashmap) return AcceptError::of(K::BadHashmap);
  return std::nullopt;
}

// Expects an advertisement that passed check, since the stores are sized from its fields. The
// first request goes out here; if that fails, the receiver is still returned, so the caller has to
// look at its state.
ResourceReceiver ResourceReceiver::start(const ResourceAdvertisement& a, const ResourceConfig& config,
                                         ResourceIo& io) {
  ResourceReceiver r;
  r.config_ = config;
  r.parts_ = static_cast<std::size_t>(a.parts);
  r.transfer_size_ = a.transfer_size;
  r.store_ = PartStore(r.parts_, static_cast<std::size_t>(a.transfer_size));
  r.hashes_ = KnownHashes(r.parts_);
  const std::size_t shown = a.hashmap.size() / kMapHashLen;
  for (std::size_t k = 0; k < shown; ++k) r.hashes_.set(k, a.hashmap.subspan(k * kMapHashLen, kMapHashLen));
  r.hash_ = a.hash;
  r.first_segment_hash_ = a.first_segment_hash;
  r.nonce_ = a.nonce;
  r.segment_index_ = a.segment_index;
  r.total_segments_ = a.total_segments;
  r.flags_ = a.flags;
  r.window_ = ReceiveWindow(config.initial_window);
  r.expected_rate_ = std::max<std::uint64_t>(config.initial_rate_bps, 1);
  r.last_activity_ms_ = io.now_ms();
  r.request_next(io);
  return r;
}

orvane_core::Result<ResourceReceiver, AcceptError> ResourceReceiver::accept(Bytes adv,
                                                                            const ResourceConfig& config,
                                                                            ResourceIo& io) {
  auto parsed = parse_advertisement(adv);
  if (!parsed) return AcceptError::bad_advertisement(parsed.error());
  if (auto e = check(*parsed, config)) return *e;
  return start(*parsed, config, io);
}

// Asks for the missing parts within the window after the unbroken run. It does nothing while a
// hash map update is awaited, so callers may call it freely; the update or the watchdog clears
// that flag first.
void ResourceReceiver::request_next(ResourceIo& io) {
  if (waiting_hmu_ || state_ != ReceiverState::Transferring) return;

  // Room for the longest request a window can make; a longer one fails.
  std::array<std::uint8_t, kControlLen> wanted{};
  std::size_t listed = 0;
  bool exhausted = false;
  bool overflow = false;
  MapHash last{};
  const std::int64_t from = store_.consecutive_height() + 1;
  const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(parts_), from + window_.size());
  for (std::int64_t i = from; i < to; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (store_.received(k)) continue;
    if (hashes_.known(k)) {
      if ((listed + 1) * kMapHashLen > wanted.size()) {
        overflow = true;
        break;
      }
      std::memcpy(wanted.data() + listed * kMapHashLen, hashes_.at(k).data(), kMapHashLen);
      ++listed;
      continue;
    }
    // The first part without a known hash ends the list, and the request then also asks for more
    // hashes. The sender is told the last known one, found as count - 1, which holds only if the
    // known hashes run from part 0 without a gap; otherwise the transfer fails.
    const std::size_t last_index = hashes_.count() - 1;
    if (hashes_.count() == 0 || !hashes_.known(last_index)) {
      fail(FailReason::Sequencing);
      return;
    }
    std::memcpy(last.data(), hashes_.at(last_index).data(), kMapHashLen);
    exhausted = true;
    break;
  }

  std::array<std::uint8_t, kControlLen> req{};
  orvane_core::Writer w(req);
  if (exhausted) {
    w.u8(kRequestExhausted).bytes(last);
  } else {
    w.u8(kRequestPlain);
  }
  // A plain request spends 33 bytes before the list, so at most (512 - 33) / 4 = 119 hashes fit.
  w.bytes(hash_).bytes(Bytes(wanted).first(listed * kMapHashLen));
  if (overflow || !w.ok()) {
    fail(FailReason::Sequencing);
    return;
  }
  waiting_hmu_ = exhausted;
  if (!io.send_packet(kCtxRequest, Bytes(req).first(w.len()))) {
    fail(FailReason::SendFailed);
    return;
  }
  // A sent request opens a new round: these values are the baseline for the response time, the
  // round's rate and the count of parts still due.
  const std::uint64_t now = io.now_ms();
  last_activity_ms_ = req_ms_ = now;
  ++requests_sent_;
  req_size_ = w.len();
  bytes_at_req_ = store_.bytes();
  first_part_ms_.reset();
  outstanding_ = static_cast<std::int64_t>(listed);
}

// The result of the send is ignored, since the transfer ends here either way.
void ResourceReceiver::corrupt(ResourceIo& io) {
  io.send_packet(kCtxReceiverCancel, hash_);
  state_ = ReceiverState::Corrupt;
}

PartOutcome ResourceReceiver::receive_part(Bytes payload, ResourceIo& io) {
  if (state_ != ReceiverState::Transferring) return PartOutcome::Ignored;
  const std::uint64_t now = io.now_ms();
  last_activity_ms_ = now;
  // Any part, even a duplicate, shows that the sender is alive, so it restarts the deadline and
  // restores the full retry count.
  retries_ = kRetries;

  if (!first_part_ms_) {
    first_part_ms_ = now;
    timeout_factor_ = 2;
    // Only the first part after a request is a round-trip sample. The estimate starts from the
    // configured value and then moves by at most a twentieth: from 200 ms, a sample of 100 gives
    // 190 and one of 300 gives 210.
    const std::uint64_t sample = sat_sub(now, req_ms_);
    if (!rtt_) {
      rtt_ = config_.rtt_ms;
    } else if (sample < *rtt_) {
      rtt_ = std::max(*rtt_ - *rtt_ / 20, sample);
    } else if (sample > *rtt_) {
      rtt_ = std::min(*rtt_ + *rtt_ / 20, sample);
    }
    // A sample of zero would divide by zero, so an answer within the same millisecond leaves the
    // rate as it was. The rate is in bytes per second and counts the request as well.
    if (req_ms_ < now) {
      rr_rate_ = sat_mul<std::uint64_t>(payload.size() + req_size_, 1000) / sample;
      window_.note_response_rate(rr_rate_);
    }
  }

  const MapHash h = map_hash(payload, nonce_);
  // The search reaches one part past the height, as far as the latest request did.
  const std::int64_t height = store_.consecutive_height();
  const auto from = static_cast<std::size_t>(std::max<std::int64_t>(height, 0));
  const auto to = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(parts_), height + 1 + window_.size()));
  bool stored = false;
  for (std::size_t k = from; k < to; ++k) {
    // A part carries no index, so its hash alone places it. It fills every open position in the
    // range that has this hash, and each one counts as answered.
    if (!hashes_.matches(k, h) || store_.received(k)) continue;
    if (store_.store(k, payload)) {
      --outstanding_;
      stored = true;
    }
  }
  if (stored) {
    // Parts of one answer follow each other at the pace the path allows.
    if (last_part_ms_ > req_ms_ && now > last_part_ms_) {
      const std::uint64_t gap = now - last_part_ms_;
      part_gap_ms_ = part_gap_ms_ == 0 ? gap : (3 * part_gap_ms_ + gap) / 4;
    }
    last_part_ms_ = now;
  }

  // This comes before the round's bookkeeping because assemble empties the store, and a finished
  // transfer must not send another request.
  if (store_.complete()) {
    assembled_ = store_.assemble();
    state_ = ReceiverState::Assembled;
    return PartOutcome::Stored;
  }
  // A duplicate or a stray part says nothing about the latest request.
  if (!stored) return PartOutcome::Unmatched;
  // The round is answered in full, so the window widens before the next request uses it. 4000
  // bytes in 2000 ms make a rate of 2000 bytes per second, and an expected rate of 16000 bits per
  // second.
  if (outstanding_ == 0) {
    window_.grow();
    if (req_ms_ != 0 && req_ms_ < now) {
      const std::uint64_t elapsed = now - req_ms_;
      const std::uint64_t bytes = sat_sub(store_.bytes(), bytes_at_req_);
      const std::uint64_t rate = sat_mul<std::uint64_t>(bytes, 1000) / elapsed;
      rate_ = rate;
      // Under one byte per second the rate rounds to zero, so the configured rate is expected
      // instead.
      expected_rate_ = sat_mul<std::uint64_t>(bytes, 1000) < elapsed ? config_.initial_rate_bps
                                                                     : sat_mul<std::uint64_t>(rate, 8);
      expected_rate_ = std::max<std::uint64_t>(expected_rate_, 1);
      bytes_at_req_ = store_.bytes();
      window_.note_request_rate(rate);
    }
    request_next(io);
  }
  return PartOutcome::Stored;
}

void ResourceReceiver::receive_hashmap_update(Bytes payload, ResourceIo& io) {
  auto u = parse_hmu(payload);
  if (!u || u->hash != hash_ || state_ != ReceiverState::Transferring) return;
  // Segment 1 starts at part 74. The product is taken in 64 bits so that a large segment number
  // cannot wrap past the range test, which drops the whole update if any hash lies beyond the last
  // part.
  const std::uint64_t first = std::uint64_t{u->segment} * kHashesPerSegment;
  const std::size_t count = u->hashes.size() / kMapHashLen;
  if (first + count > parts_) return;
  last_activity_ms_ = io.now_ms();
  retries_ = kRetries;
  for (std::size_t j = 0; j < count; ++j) {
    hashes_.set(static_cast<std::size_t>(first) + j, u->hashes.subspan(j * kMapHashLen, kMapHashLen));
  }
  waiting_hmu_ = false;
  request_next(io);
}

// Bytes after the hash are ignored. False means the cancel names another resource or comes when
// this transfer has already ended.
bool ResourceReceiver::receive_cancel(Bytes payload) {
  if (payload.size() < kHashLen || std::memcmp(payload.data(), hash_.data(), kHashLen) != 0) return false;
  if (state_ != ReceiverState::Transferring && state_ != ReceiverState::Assembled) return false;
  fail(FailReason::RemoteCancelled);
  return true;
}

// Repeats the request once its deadline has passed, with a smaller window, and fails when no
// retries are left. Each retry already used adds kRetryStepMs to the wait.
void ResourceReceiver::watchdog(std::uint64_t now, ResourceIo& io) {
  if (state_ != ReceiverState::Transferring) return;
  // Measured rates are in bytes per second, the configured one in bits, hence the factor 8. The
  // floor of 1 keeps the divisions below defined.
  const std::uint64_t eifr =
      std::max<std::uint64_t>(rate_ ? sat_mul<std::uint64_t>(rate_, 8) : config_.initial_rate_bps, 1);
  expected_rate_ = eifr;
  const std::uint64_t extra = sat_mul<std::uint64_t>(kRetries - retries_, kRetryStepMs);
  std::uint64_t deadline;
  if (rr_rate_) {
    // Every part still in flight is allowed the time one takes at the
    // measured rate, so none is asked for again while it may still come.
    const auto out = static_cast<std::uint64_t>(std::max<std::int64_t>(outstanding_, 0));
    const std::uint64_t expected = sat_mul(out, per_part_ms(eifr));
    const std::uint64_t idle =
        outstanding_ == 0 || waiting_hmu_ ? sat_mul(config_.sdu, kIdleFactor) / eifr : 0;
    // With 5 parts due at 400 ms each, a factor of 2 and no retry used, the wait after the last
    // activity is 2 * 5 * 400 + 250 = 4250 ms.
    deadline =
        sat_add(sat_add(sat_add(last_activity_ms_, idle), sat_mul<std::uint64_t>(timeout_factor_, expected)),
                sat_add(extra, kGraceMs));
  } else {
    const std::uint64_t first =
        std::max(sat_mul(config_.sdu, kFirstFactor) / eifr, sat_add(config_.rtt_ms, config_.part_airtime_ms));
    deadline = sat_add(sat_add(last_activity_ms_, sat_mul<std::uint64_t>(timeout_factor_, first)),
                       sat_add(extra, kGraceMs));
  }
  if (now < deadline) return;
  if (retries_ == 0) {
    fail(FailReason::Timeout);
    return;
  }
  window_.shrink();
  --retries_;
  // Without this, request_next would return at once and a lost hash map update would never be
  // asked for again.
  waiting_hmu_ = false;
  request_next(io);
}

// The longest of the estimates wins, so a part is not given up early. An sdu of 400 takes 400 ms
// at 8000 bits per second, but 800 ms if the first answer came at 500 bytes per second.
std::uint64_t ResourceReceiver::per_part_ms(std::uint64_t eifr) const {
  std::uint64_t ms = sat_mul(config_.sdu, kPartFactor) / eifr;
  // The first answer's rate carries the request's way there as well.
  if (rr_rate_) ms = std::max(ms, sat_mul<std::uint64_t>(config_.sdu, 1000) / rr_rate_);
  return std::max({ms, part_gap_ms_, config_.part_airtime_ms});
}

// Gives the stream out once; later calls return nothing. The state stays Assembled, which finalize
// requires.
std::optional<std::vector<std::uint8_t>> ResourceReceiver::take_stream() {
  if (state_ != ReceiverState::Assembled || !assembled_) return std::nullopt;
  auto s = std::move(assembled_);
  assembled_.reset();
  return s;
}

// Checks the decrypted stream, proves it to the sender and returns its data. The first 4 bytes are
// a prefix that neither the resource hash nor the proof covers. The state becomes Complete only
// after the proof has been sent, and a failed send returns no data.
orvane_core::Result<AssembledData, FinalizeError> ResourceReceiver::finalize(Bytes plaintext, ResourceIo& io,
                                                                             const Admit& admit) {
  if (state_ != ReceiverState::Assembled) return FinalizeError::InvalidState;
  // Compression is not supported: such a resource cannot be read.
  if (plaintext.size() < 4 || (flags_ & kFlagCompressed) != 0) {
    corrupt(io);
    return FinalizeError::Corrupt;
  }
  const Bytes rest = plaintext.subspan(4);
  if (resource_hash(rest, nonce_) != hash_) {
    corrupt(io);
    return FinalizeError::Corrupt;
  }
  // The data without its metadata; none when the metadata length is bad.
  const auto split = [&]() -> std::optional<AssembledData> {
    AssembledData out;
    if ((flags_ & kFlagMetadata) == 0) {
      out.data.assign(rest.begin(), rest.end());
      return out;
    }
    // The length is three bytes, high byte first: 00 01 02 means 258 bytes of metadata. A length
    // of zero gives metadata that is present but empty.
    const std::size_t meta_len =
        rest.size() >= kMetaLenBytes ? (std::size_t{rest[0]} << 16 | std::size_t{rest[1]} << 8 | rest[2]) : 0;
    if (plaintext.size() < 7 || rest.size() < kMetaLenBytes + meta_len) return std::nullopt;
    const Bytes meta = rest.subspan(kMetaLenBytes, meta_len);
    const Bytes data = rest.subspan(kMetaLenBytes + meta_len);
    out.metadata.emplace(meta.begin(), meta.end());
    out.data.assign(data.begin(), data.end());
    return out;
  };
  std::optional<AssembledData> out;
  if (admit) {
    // Nothing the owner has not seen and taken is proved.
    out = split();
    if (!out) {
      corrupt(io);
      return FinalizeError::Corrupt;
    }
    // The callback sees the data without its metadata. A refusal cancels towards the sender, so it
    // does not wait for a proof.
    if (!admit(out->data)) {
      io.send_packet(kCtxReceiverCancel, hash_);
      state_ = ReceiverState::Failed;
      return FinalizeError::Refused;
    }
  }
  std::array<std::uint8_t, kProofLen> proof{};
  const auto p = compute_proof(rest, hash_);
  // The proof packet is the resource hash followed by the proof hash, 32 bytes each.
  std::memcpy(proof.data(), hash_.data(), kHashLen);
  std::memcpy(proof.data() + kHashLen, p.data(), kHashLen);
  if (!io.send_packet(kCtxProof, proof)) {
    fail(FailReason::SendFailed);
    return FinalizeError::SendFailed;
  }
  if (!out) out = split();
  if (!out) {
    corrupt(io);
    return FinalizeError::Corrupt;
  }
  state_ = ReceiverState::Complete;
  return std::move(*out);
}

orvane_core::Result<SegmentedReceiver, AcceptError> SegmentedReceiver::accept(Bytes adv,
                                                                              const ResourceConfig& config,
                                                                              ResourceIo& io,
                                                                              std::uint64_t limit) {
  auto parsed = parse_advertisement(adv);
  if (!parsed) return AcceptError::bad_advertisement(parsed.error());
  if (auto e = ResourceReceiver::check(*parsed, config)) return *e;
  // Checked before the first request goes out, so a refused offer asks for nothing.
  if (parsed->segment_index != 1) return AcceptError::of(AcceptError::Kind::MultiSegment);
  if (parsed->transfer_size > limit) return AcceptError::of(AcceptError::Kind::TooLarge);
  SegmentedReceiver s(ResourceReceiver::start(*parsed, config, io));
  s.total_ = parsed->total_segments;
  s.current_ = 1;
  s.first_segment_hash_ = parsed->first_segment_hash;
  s.config_ = config;
  s.limit_ = limit;
  return s;
}

// The bound on current_ keeps current_ + 1 from wrapping to 0. Only the next segment of the same
// resource matches, and only between segments, so a repeated advertisement of the running one does
// not restart it.
bool SegmentedReceiver::is_continuation(const ResourceAdvertisement& adv) const {
  return awaiting_ && adv.first_segment_hash == first_segment_hash_ && current_ < 0xFFFF'FFFFu &&
         adv.segment_index == current_ + 1;
}

// All tests come before start, which sends a request. A refused advertisement therefore changes
// nothing, and the receiver still waits for the right one.
orvane_core::Status<AcceptError> SegmentedReceiver::continue_with(Bytes adv, ResourceIo& io) {
  using K = AcceptError::Kind;
  auto parsed = parse_advertisement(adv);
  if (!parsed) return AcceptError::bad_advertisement(parsed.error());
  if (!is_continuation(*parsed)) return AcceptError::of(K::MultiSegment);
  if (auto e = ResourceReceiver::check(*parsed, config_)) return *e;
  if (parsed->total_segments != total_) return AcceptError::of(K::MultiSegment);
  // The data of every segment is kept until the last: together they stay
  // within the owner's limit.
  if (parsed->transfer_size > sat_sub<std::uint64_t>(limit_, data_.size()))
    return AcceptError::of(K::TooLarge);
  rx_ = ResourceReceiver::start(*parsed, config_, io);
  ++current_;
  awaiting_ = false;
  return {};
}

// Uses the finished segment's measured round-trip time when there is one: 200 ms gives 96 * 200 +
// 78000 = 97200 ms.
std::uint64_t SegmentedReceiver::next_segment_limit_ms() const {
  return stall_limit_ms(rx_.rtt_ms().value_or(config_.rtt_ms));
}

bool SegmentedReceiver::next_segment_overdue(std::uint64_t now) const {
  return awaiting_ && now >= sat_add(awaiting_since_ms_, next_segment_limit_ms());
}

// Finishes the current segment and adds its data to what is kept. The owner's callback is asked at
// the last segment only, with the joined data; earlier segments are proved without it.
orvane_core::Result<SegmentDone, FinalizeError> SegmentedReceiver::finish_segment(Bytes plaintext,
                                                                                  ResourceIo& io,
                                                                                  const Admit& admit) {
  Admit whole;
  if (admit && current_ == total_) {
    whole = [&](Bytes last) {
      if (data_.empty()) return admit(last);
      // Joined in a copy, because data_ must stay as it is until finalize has succeeded.
      std::vector<std::uint8_t> all(data_);
      all.insert(all.end(), last.begin(), last.end());
      return admit(all);
    };
  }
  auto r = rx_.finalize(plaintext, io, whole);
  if (!r) return r.error();
  if (data_.empty()) {
    data_ = std::move(r->data);
  } else {
    data_.insert(data_.end(), r->data.begin(), r->data.end());
  }
  // Metadata is taken from the first segment; that of later ones is dropped.
  if (current_ == 1) metadata_ = std::move(r->metadata);
  // The wait for the next advertisement is timed from here, and awaiting_ is what lets
  // continue_with accept it.
  if (current_ < total_) {
    awaiting_ = true;
    awaiting_since_ms_ = io.now_ms();
    return SegmentDone::AwaitingNext;
  }
  return SegmentDone::Complete;
}

}  // namespace orvane_resource
