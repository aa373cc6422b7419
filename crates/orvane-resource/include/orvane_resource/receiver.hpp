#pragma once

// The receiving side of a transfer: it asks for parts in windows that follow
// the measured rate, keeps them by their map hashes, asks for more of the
// hash map when it runs out, retries on silence, and proves the whole.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "orvane_core/result.hpp"
#include "orvane_resource/config.hpp"
#include "orvane_resource/error.hpp"
#include "orvane_resource/io.hpp"
#include "orvane_resource/wire.hpp"

namespace orvane_resource {

// The map hashes the receiver knows, one slot per part.
class KnownHashes {
 public:
  explicit KnownHashes(std::size_t parts = 0) : flat_(parts * kMapHashLen, 0), known_(parts, 0) {}

  std::size_t parts() const { return known_.size(); }
  std::size_t count() const { return count_; }
  bool known(std::size_t k) const { return k < known_.size() && known_[k]; }
  Bytes at(std::size_t k) const { return Bytes(flat_).subspan(k * kMapHashLen, kMapHashLen); }
  bool matches(std::size_t k, const MapHash& h) const;
  // Part k's hash is `h` (4 bytes) from now on.
  void set(std::size_t k, Bytes h);

 private:
  std::vector<std::uint8_t> flat_;
  std::vector<std::uint8_t> known_;
  std::size_t count_ = 0;
};

// The parts received so far. Their bytes together never exceed the
// advertised transfer size, whatever the peer sends.
class PartStore {
 public:
  PartStore() = default;
  PartStore(std::size_t parts, std::size_t transfer_size);

  std::size_t parts() const { return have_.size(); }
  bool received(std::size_t k) const { return k < have_.size() && have_[k]; }
  // False when part k is in already or the bytes would overflow the transfer.
  bool store(std::size_t k, Bytes payload);
  // The last part of the unbroken run from part 0; -1 while part 0 is missing.
  std::int64_t consecutive_height() const { return height_; }
  std::size_t count() const { return count_; }
  bool complete() const { return count_ == have_.size(); }
  std::uint64_t bytes() const { return buf_.size(); }
  // The parts joined in order; the store is empty afterwards.
  std::vector<std::uint8_t> assemble();

 private:
  std::vector<std::uint8_t> buf_;  // parts in arrival order
  std::vector<std::uint32_t> offset_;
  std::vector<std::uint32_t> len_;
  std::vector<std::uint8_t> have_;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  std::int64_t height_ = -1;
};

// How many parts one request asks for, and the bounds it moves within.
class ReceiveWindow {
 public:
  static constexpr std::uint8_t kStartMax = 10;
  static constexpr std::uint8_t kStartMin = 2;
  static constexpr std::uint8_t kFlexibility = 4;
  static constexpr std::uint8_t kFastMax = 75;
  static constexpr std::uint8_t kVerySlowMax = 4;
  static constexpr std::uint8_t kFastRounds = 4;
  static constexpr std::uint8_t kVerySlowRounds = 2;
  static constexpr std::uint64_t kFastRate = 6'250;    // bytes/s
  static constexpr std::uint64_t kVerySlowRate = 250;  // bytes/s

  explicit ReceiveWindow(std::uint8_t initial = kInitialWindow) : window_(initial) {}

  std::uint8_t size() const { return window_; }
  std::uint8_t max() const { return max_; }
  std::uint8_t min() const { return min_; }
  std::uint8_t fast_rounds() const { return fast_; }
  std::uint8_t very_slow_rounds() const { return very_slow_; }

  // A first answer to a request came at this many bytes/s.
  void note_response_rate(std::uint64_t rate);
  // Every part of a request came in.
  void grow();
  // ... at this many bytes/s over the whole request.
  void note_request_rate(std::uint64_t rate);
  // A request went unanswered.
  void shrink();

 private:
  void count_fast();
  std::uint8_t window_;
  std::uint8_t max_ = kStartMax;
  std::uint8_t min_ = kStartMin;
  std::uint8_t flexibility_ = kFlexibility;
  std::uint8_t fast_ = 0;
  std::uint8_t very_slow_ = 0;
};

enum class ReceiverState : std::uint8_t {
  Transferring = 0,
  Assembled = 1,
  Complete = 2,
  Failed = 3,
  Corrupt = 4,
};

std::string_view debug_name(ReceiverState s);

// What became of one part packet.
enum class PartOutcome : std::uint8_t {
  Stored,     // it filled a missing part
  Unmatched,  // its hash names no missing part in the window, or it is a duplicate
  Ignored,    // the receiver is not transferring
};

struct AssembledData {
  std::vector<std::uint8_t> data;
  std::optional<std::vector<std::uint8_t>> metadata;
};

// Asked with the checked data of a whole resource before it is proved; a
// refusal cancels the transfer, so its sender never counts it delivered.
using Admit = std::function<bool(Bytes data)>;

class ResourceReceiver {
 public:
  static constexpr std::uint8_t kRetries = 16;
  static constexpr std::uint32_t kMaxSegments = 4'096;
  static constexpr std::uint64_t kMaxTransfer = 1'056'767;
  // An advertisement's hash map must be shorter than this (at most 74 hashes).
  static constexpr std::size_t kMaxAdvHashmap = 300;

  // It owns the parts received: moved, never copied.
  ResourceReceiver(ResourceReceiver&&) = default;
  ResourceReceiver& operator=(ResourceReceiver&&) = default;
  ResourceReceiver(const ResourceReceiver&) = delete;
  ResourceReceiver& operator=(const ResourceReceiver&) = delete;

  // Validates the advertisement (plaintext) and sends the first request.
  static orvane_core::Result<ResourceReceiver, AcceptError> accept(Bytes adv, const ResourceConfig& config,
                                                                   ResourceIo& io);

  void request_next(ResourceIo& io);
  // Cancels towards the sender: the resource is bad.
  void corrupt(ResourceIo& io);

  // A part as received (context 1).
  PartOutcome receive_part(Bytes payload, ResourceIo& io);
  // Decrypted payloads of the sender's packets; malformed ones change nothing.
  void receive_hashmap_update(Bytes payload, ResourceIo& io);
  // True when the cancel ended the transfer.
  bool receive_cancel(Bytes payload);
  // Once per service pass, while transferring.
  void watchdog(std::uint64_t now, ResourceIo& io);

  // The assembled stream, once; none before every part is in.
  std::optional<std::vector<std::uint8_t>> take_stream();
  // After the stream was read (decrypted when the flags say so): checks the
  // plaintext against the resource hash, proves it and hands out the data.
  // With admit, the data is split from its metadata and offered to it
  // before the proof; refused, the sender is cancelled instead (Refused).
  orvane_core::Result<AssembledData, FinalizeError> finalize(Bytes plaintext, ResourceIo& io,
                                                             const Admit& admit = {});

  ReceiverState state() const { return state_; }
  // Why a Failed receiver failed.
  std::optional<FailReason> fail_reason() const { return fail_reason_; }
  const ResourceHash& hash() const { return hash_; }
  const ResourceHash& first_segment_hash() const { return first_segment_hash_; }
  std::uint32_t segment_index() const { return segment_index_; }
  std::uint32_t total_segments() const { return total_segments_; }
  std::uint8_t flags() const { return flags_; }
  std::size_t parts() const { return parts_; }
  std::uint64_t transfer_size() const { return transfer_size_; }
  std::size_t received_parts() const { return store_.count(); }
  std::int64_t consecutive_height() const { return store_.consecutive_height(); }
  std::int64_t outstanding() const { return outstanding_; }
  std::size_t known_hashes() const { return hashes_.count(); }
  bool waiting_for_hashmap() const { return waiting_hmu_; }
  const ReceiveWindow& window() const { return window_; }
  std::uint8_t retries_left() const { return retries_; }
  std::optional<std::uint64_t> rtt_ms() const { return rtt_; }
  std::uint64_t expected_rate_bps() const { return expected_rate_; }
  std::uint64_t measured_rate() const { return rate_; }
  std::uint64_t response_rate() const { return rr_rate_; }
  // The time one part takes to arrive, smoothed over the gaps between parts.
  std::uint64_t part_gap_ms() const { return part_gap_ms_; }
  // How many requests went out.
  std::uint32_t requests_sent() const { return requests_sent_; }

 private:
  friend class SegmentedReceiver;
  ResourceReceiver() = default;
  // The refusals of an advertisement, in the order they are tested.
  static std::optional<AcceptError> check(const ResourceAdvertisement& adv, const ResourceConfig& config);
  // A receiver for a checked advertisement, its first request sent.
  static ResourceReceiver start(const ResourceAdvertisement& adv, const ResourceConfig& config,
                                ResourceIo& io);
  // What one part in flight is allowed at the rates measured so far.
  std::uint64_t per_part_ms(std::uint64_t eifr) const;
  void fail(FailReason reason) {
    state_ = ReceiverState::Failed;
    fail_reason_ = reason;
  }

  std::optional<std::uint64_t> rtt_;
  std::optional<std::uint64_t> first_part_ms_;
  PartStore store_;
  std::optional<std::vector<std::uint8_t>> assembled_;
  KnownHashes hashes_;
  ResourceConfig config_;
  ResourceHash hash_{};
  ResourceHash first_segment_hash_{};
  std::size_t parts_ = 0;
  std::uint64_t transfer_size_ = 0;
  std::int64_t outstanding_ = 0;
  std::uint8_t timeout_factor_ = 4;
  std::uint64_t expected_rate_ = 1;
  std::uint64_t req_ms_ = 0;
  std::uint64_t req_size_ = 0;
  std::uint64_t bytes_at_req_ = 0;
  std::uint64_t rr_rate_ = 0;
  std::uint64_t rate_ = 0;
  std::uint64_t last_activity_ms_ = 0;
  std::uint64_t last_part_ms_ = 0;
  std::uint64_t part_gap_ms_ = 0;
  std::uint32_t requests_sent_ = 0;
  Nonce nonce_{};
  std::uint32_t segment_index_ = 0;
  std::uint32_t total_segments_ = 0;
  bool waiting_hmu_ = false;
  ReceiverState state_ = ReceiverState::Transferring;
  std::optional<FailReason> fail_reason_;
  std::uint8_t flags_ = 0;
  ReceiveWindow window_;
  std::uint8_t retries_ = kRetries;
};

enum class SegmentDone : std::uint8_t { AwaitingNext, Complete };

// A resource the sender split into segments, each its own transfer: their
// data is kept as each is proven, up to the owner's limit.
class SegmentedReceiver {
 public:
  // Accepts segment 1 only. `limit` bounds the data kept over all segments.
  static orvane_core::Result<SegmentedReceiver, AcceptError> accept(Bytes adv, const ResourceConfig& config,
                                                                    ResourceIo& io, std::uint64_t limit);

  // The next segment's advertisement, while one is awaited.
  bool is_continuation(const ResourceAdvertisement& adv) const;
  // Replaces the finished segment's receiver with the next one's.
  orvane_core::Status<AcceptError> continue_with(Bytes adv, ResourceIo& io);

  ResourceReceiver& receiver() { return rx_; }
  const ResourceReceiver& receiver() const { return rx_; }

  // Finalizes the current segment and keeps its data (segment 1 also gives
  // the metadata). Admit is asked at the last segment, with the data of all.
  orvane_core::Result<SegmentDone, FinalizeError> finish_segment(Bytes plaintext, ResourceIo& io,
                                                                 const Admit& admit = {});

  bool awaiting_next() const { return awaiting_; }
  // How long the next segment may take, from the proof of the last one.
  std::uint64_t next_segment_limit_ms() const;
  // The next segment is awaited and has not come within that limit.
  bool next_segment_overdue(std::uint64_t now) const;
  std::uint32_t current_segment() const { return current_; }
  std::uint32_t total_segments() const { return total_; }
  const std::vector<std::uint8_t>& data() const { return data_; }
  std::vector<std::uint8_t> take_data() { return std::move(data_); }
  const std::optional<std::vector<std::uint8_t>>& metadata() const { return metadata_; }

 private:
  explicit SegmentedReceiver(ResourceReceiver rx) : rx_(std::move(rx)) {}

  ResourceReceiver rx_;
  std::vector<std::uint8_t> data_;
  std::optional<std::vector<std::uint8_t>> metadata_;
  ResourceHash first_segment_hash_{};
  ResourceConfig config_;
  std::uint64_t limit_ = 0;
  std::uint32_t total_ = 0;
  std::uint32_t current_ = 0;
  std::uint64_t awaiting_since_ms_ = 0;
  bool awaiting_ = false;
};

}  // namespace orvane_resource
