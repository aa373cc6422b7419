#pragma once

// The state machine of one supe meeting. It holds no radio and sends
// nothing: reception and the driver tick call its event methods and read its
// state to decide what is due. Times are the rendezvous clock (wrapping u32
// milliseconds).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_supe/meeting.hpp"
#include "orvane_supe/rate_step.hpp"
#include "orvane_supe/tag.hpp"

namespace orvane_supe::engine {

using meeting::Close;
using meeting::Receiver;
using meeting::Sender;
using meeting::Step;

// A hail as the hailed node keeps it.
struct HailRecord {
  std::int16_t rssi = 0;
  std::int16_t snr = 0;
  Tag id{};               // first 3 bytes of the SHA-256 of the HAIL as sent
  std::uint8_t step = 0;  // the step proposed (once agreed, the agreed one)
  std::uint8_t frames = 0;

  friend bool operator==(const HailRecord&, const HailRecord&) = default;
};

struct Phase {
  enum class Kind : std::uint8_t {
    Quiet = 0,
    Hailing = 1,
    Sending = 2,
    Receiving = 3,
    Answering = 4,
    AnsweringHolding = 5,
    AwaitingConfirm = 6,
  };
  Kind kind = Kind::Quiet;
  std::uint8_t slot_index = 0;  // Hailing
  HailRecord hail{};            // Answering, AnsweringHolding, AwaitingConfirm
  std::uint8_t offered = 0;     // AwaitingConfirm
  std::uint32_t deadline = 0;   // AwaitingConfirm

  static Phase quiet() { return {}; }
  static Phase hailing(std::uint8_t slot) { return {Kind::Hailing, slot, {}, 0, 0}; }
  static Phase of(Kind k) { return {k, 0, {}, 0, 0}; }
  static Phase with_hail(Kind k, const HailRecord& h) { return {k, 0, h, 0, 0}; }
  static Phase awaiting(std::uint8_t offered, const HailRecord& h, std::uint32_t deadline) {
    return {Kind::AwaitingConfirm, 0, h, offered, deadline};
  }

  bool is(Kind k) const { return kind == k; }
  // Compares the payload only of the variants that carry one.
  friend bool operator==(const Phase& a, const Phase& b);
};

struct HailRetry {
  std::uint32_t first_at = 0;
  std::uint32_t next_at = 0;
  std::uint8_t tries = 0;
};

struct Owed {
  std::uint32_t until = 0;
  Tag tag{};
};

struct OurHail {
  Tag id{};
  std::uint8_t step = 0;
  std::uint8_t frames = 0;
};

class Engine {
 public:
  static constexpr std::uint32_t kHailBackMs = 3'000;
  static constexpr std::uint32_t kStartGapMs = 50;

  static constexpr std::size_t kOwedSlots = 4;

  std::optional<HailRetry> hail_retry;
  std::optional<std::uint32_t> listen_until;
  std::optional<std::uint32_t> got_timer;
  std::optional<std::uint32_t> repair_until;
  std::optional<Receiver> receiver;
  std::optional<RateStep> retune;
  Phase phase{};
  std::optional<HailRecord> answered_hail;
  std::optional<Tag> gave_up_on;
  std::optional<Tag> hail_id;
  std::uint32_t hail_sent_at = 0;
  std::uint32_t answer_window_ms = 0;
  std::uint32_t started_at = 0;
  std::uint32_t last_heard_at = 0;
  std::uint32_t silence_ms = 0;
  std::optional<OurHail> our_hail;
  Close last_close{};
  std::optional<Step> receiver_step;
  bool enabled = false;
  bool heard = false;
  bool multi_channel = false;
  Sender sender{};
  Tag partner{};

  // Opens our burst of min(a, b) frames at `step`; with none, the meeting
  // closes whole.
  bool open_burst(std::uint8_t a, std::uint8_t b, std::uint8_t step);
  // A READY for our hail arrived.
  void on_answered(std::uint32_t now);
  bool on_hailed_by(const HailRecord& hail, std::uint32_t now, const Tag& tag);
  bool on_hailed_holding(const HailRecord& hail, std::uint32_t now, const Tag& tag);
  // A GOT heard at a follow-up slot.
  bool on_followup_got(const HailRecord& hail, std::uint32_t now, const Tag& tag);
  // A GOT answered our hail.
  bool on_opened_with_got(const HailRecord& hail, std::uint32_t now);
  // A GOT answered our END: the meeting turns around. The frames of ours to
  // send again, counting both halves of a split packet (bit i of
  // `split_pairs`: frames i and i + 1 are one packet).
  std::optional<std::uint8_t> on_answering_got(std::span<const std::uint8_t> mask,
                                               std::uint16_t split_pairs = 0);
  bool on_got_confirmed(std::uint8_t step, std::uint8_t frames, std::uint8_t cap, std::uint32_t now);
  bool on_got_sent(std::uint32_t now, std::uint8_t frames, std::uint8_t step);
  void on_bye_sent();
  void drop_turnaround();
  void on_hail_unanswerable(const Tag& tag, std::uint32_t now);
  // The owed hail-back due now, in order: entries whose time has run out
  // are dropped on the way; the first still owed becomes the partner.
  std::optional<Tag> next_hail_back(std::uint32_t now);
  // Our hail-back went out at `now` with this answer window: none follows
  // for two more windows after it.
  void hail_back_sent(std::uint32_t now, std::uint32_t window_ms);
  const std::array<std::optional<Owed>, kOwedSlots>& owed() const { return owed_; }
  std::size_t owed_count() const;

  // A RESEND asking for `count` frames (after repair_list) reached us; only
  // after our END does it start the repair round. Whether it was taken.
  bool on_resend(std::uint8_t count);
  // A BYE: the peer has everything we sent.
  void on_bye_received();
  // A RESEND after our repair round: the peer's verdict that `missing`
  // frames never arrived. Whether it was taken.
  bool on_verdict(std::uint8_t missing);
  // The peer's END with the ids of its burst. The receiver matches what it
  // heard; the next step is a GOT when we hold packets for the peer, else a
  // RESEND when frames are missing, else a BYE, after a 10 ms pause. Our own
  // sender, waiting at SendGot, goes on to resend or is done. The step, or
  // none when no burst was being received.
  std::optional<Step> on_end_received(std::span<const std::uint8_t> ids, bool holding, std::uint32_t now);

  // The rate step a hailer retunes to on a READY: never faster than it
  // proposed.
  std::optional<std::uint8_t> agreed_on_ready(std::uint8_t ready_step) const;

  // Ends the meeting with the outcome.
  void close(Close c);
  // Phase change bookkeeping.
  void touch(std::uint32_t now);
  // The receiver's result for the outcome: none without a receiver or after
  // our GOT, else whether frames are missing and how many.
  std::optional<std::pair<bool, std::uint8_t>> receiver_result() const;

 private:
  std::array<std::optional<Owed>, kOwedSlots> owed_{};
  std::optional<std::uint32_t> hail_back_rest_;  // no hail-back before this

  void open(std::uint8_t n, std::uint8_t step);
  void clear_owed_partner();
  bool hailed(Phase::Kind k, const HailRecord& hail, std::uint32_t now, const Tag& tag,
              std::optional<std::uint32_t> listen);
};

}  // namespace orvane_supe::engine
