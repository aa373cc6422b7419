#pragma once

// The sending side of a transfer: it advertises the resource, answers the
// receiver's part requests from its stream, sends further segments of the
// hash map when asked, and waits for the proof.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/result.hpp"
#include "orvane_resource/config.hpp"
#include "orvane_resource/error.hpp"
#include "orvane_resource/io.hpp"
#include "orvane_resource/wire.hpp"

namespace orvane_resource {

// The map hash of every part of a stream, kept flat.
class SenderHashmap {
 public:
  // A part's hash must not repeat any of the hashes this many before it,
  // since the sender searches that many for each requested hash.
  static constexpr std::size_t kCollisionSpan = 224;

  // False when a hash repeats one within the span; the caller draws a new nonce.
  bool build(Bytes stream, std::uint64_t sdu, const Nonce& nonce);

  std::size_t size() const { return flat_.size() / kMapHashLen; }
  Bytes at(std::size_t k) const { return Bytes(flat_).subspan(k * kMapHashLen, kMapHashLen); }
  // The hashes of parts [from, to), concatenated.
  Bytes range(std::size_t from, std::size_t to) const;
  // The first part in [from, to) whose hash is `h`.
  std::optional<std::size_t> find(Bytes h, std::size_t from, std::size_t to) const;

 private:
  std::vector<std::uint8_t> flat_;
};

// Which parts have gone out at least once.
class SentParts {
 public:
  explicit SentParts(std::size_t parts = 0) : sent_(parts, 0) {}
  // True the first time part k is marked.
  bool mark(std::size_t k);
  bool all() const { return count_ == sent_.size(); }
  std::size_t count() const { return count_; }

 private:
  std::vector<std::uint8_t> sent_;
  std::size_t count_ = 0;
};

enum class SenderState : std::uint8_t {
  New = 0,
  Advertised = 1,
  Transferring = 2,
  AwaitingProof = 3,
  Complete = 4,
  Rejected = 5,  // the receiver cancelled
  Failed = 6,
};

std::string_view debug_name(SenderState s);

class ResourceSender {
 public:
  // The plaintext must be shorter than this.
  static constexpr std::size_t kMaxPlaintext = 1'048'576;
  static constexpr std::uint8_t kAdvRetries = 4;
  static constexpr std::uint8_t kTransferRetries = 16;
  static constexpr std::uint8_t kProofRetries = 3;
  // Requests are searched this many parts from the search base.
  static constexpr std::size_t kSearchSpan = 224;

  // It owns the whole stream: moved, never copied.
  ResourceSender(ResourceSender&&) = default;
  ResourceSender& operator=(ResourceSender&&) = default;
  ResourceSender(const ResourceSender&) = delete;
  ResourceSender& operator=(const ResourceSender&) = delete;

  // `plaintext` is the data the receiver proves (without the stream's random
  // prefix); `stream` is what goes out in parts. Draws the nonce from the io.
  static orvane_core::Result<ResourceSender, SenderError> create(Bytes plaintext,
                                                                 std::vector<std::uint8_t> stream,
                                                                 const ResourceConfig& config,
                                                                 ResourceMeta meta, ResourceIo& io);

  orvane_core::Result<std::size_t, ResourceError> encode_adv(std::span<std::uint8_t, kControlLen> out) const;

  void advertise(ResourceIo& io);
  // Cancels towards the receiver and fails.
  void fail_send(ResourceIo& io, FailReason reason = FailReason::SendFailed);

  // Decrypted payloads of the receiver's packets; malformed ones change nothing.
  void handle_request(Bytes payload, ResourceIo& io);
  void handle_proof(Bytes payload);
  void handle_cancel(Bytes payload);

  // Once per service pass.
  void watchdog(std::uint64_t now, ResourceIo& io);

  SenderState state() const { return state_; }
  bool finished() const { return state_ >= SenderState::Complete; }
  std::optional<FailReason> fail_reason() const { return fail_reason_; }
  const ResourceHash& hash() const { return hash_; }
  const Nonce& nonce() const { return nonce_; }
  std::size_t parts() const { return parts_; }
  std::size_t parts_sent() const { return sent_.count(); }
  std::size_t transfer_size() const { return stream_.size(); }
  std::uint8_t retries_left() const { return retries_; }
  std::optional<std::uint64_t> measured_rtt_ms() const { return rtt_; }
  std::uint64_t search_base() const { return search_base_; }

 private:
  ResourceSender() = default;
  std::uint64_t rtt_or_config() const { return rtt_ ? *rtt_ : config_.rtt_ms; }
  void cancel(ResourceIo& io);
  void fail(ResourceIo& io, FailReason reason);
  // Advertisement out; false when it could not be built (already failed) or sent.
  bool send_adv(ResourceIo& io, bool resend);

  std::optional<std::uint64_t> rtt_;
  std::vector<std::uint8_t> stream_;
  SenderHashmap map_;
  SentParts sent_;
  ResourceMeta meta_;
  ResourceConfig config_;
  ResourceHash hash_{};
  ResourceHash expected_proof_{};
  std::size_t parts_ = 0;
  std::uint64_t search_base_ = 0;
  std::uint64_t last_adv_ms_ = 0;
  std::uint64_t last_part_ms_ = 0;
  std::uint64_t last_activity_ms_ = 0;
  std::uint32_t plaintext_len_ = 0;
  Nonce nonce_{};
  SenderState state_ = SenderState::New;
  std::optional<FailReason> fail_reason_;
  std::uint8_t retries_ = kAdvRetries;
};

}  // namespace orvane_resource
