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

// Our HAIL as it went out.
struct HailSent {
  std::uint32_t at = 0;
  std::uint32_t window_ms = 0;    // how long its answer is awaited
  std::uint32_t retry_in_ms = 0;  // a retry round's next try comes this much later
  bool yields = false;            // ours is the higher tag of two hailing each other
  bool back = false;              // a hail-back
  std::optional<OurHail> ours;    // its id, with the host's hash
};

// What the end of a repair round leaves the receiver to say.
enum class RepairsOver : std::uint8_t {
  AllHere,  // a BYE
  Verdict,  // a RESEND naming what never arrived
  Silence,  // nothing: our side of the meeting is over
};

class Engine {
 public:
  static constexpr std::uint32_t kHailBackMs = 3'000;
  // The pause after a frame that turns the meeting, before its answer.
  static constexpr std::uint32_t kAnswerPauseMs = 10;
  static constexpr std::uint32_t kMeetingMaxMs = 8'000;

  static constexpr std::size_t kOwedSlots = 4;

  // The protocol is on; `multi_channel`: the plan has meeting channels.
  void turn_on(bool multi_channel);
  // A meeting that hears nothing for this long has gone silent.
  void set_silence_ms(std::uint32_t ms) { silence_ms_ = ms; }

  // A packet for the partner waits: a round of hails to it begins.
  void start_hail_retry(const Tag& partner, std::uint32_t now);
  // Nothing is left to hail for.
  void drop_hail_retry() { hail_retry_.reset(); }
  // The round of hails ran out; unless the last miss was already taken
  // (`missed`), the partner goes on its record as not answering.
  void give_up_hailing(bool missed);
  void on_hail_sent(const HailSent& h);
  // The partner hailed us as we hailed it: ours gives way.
  void on_hail_crossed();
  // The clock reads `now`: our hail's answer window may be over, and a
  // meeting heard from is timed from the last frame. Whether the meeting
  // has gone silent or run too long.
  bool time_passes(std::uint32_t now);
  // The peer whose hail went unanswered, once.
  std::optional<Tag> take_gave_up();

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
  // Our READY went out: we receive the peer's burst. `holding`: we hold
  // packets for it.
  void on_ready_sent(const HailRecord& hail, bool holding);
  // No GOT could be built for the hail: it is answered with a READY.
  void answer_without_got();
  // Our GOT answering the hail went out, offering `offered` frames: the
  // peer's READY is awaited until `deadline`.
  void on_got_answer_sent(std::uint8_t offered, std::uint32_t now, std::uint32_t deadline);
  // The hail being answered is given up.
  void drop_answer();
  // A GOT answered our END: the meeting turns around. The frames of ours to
  // send again, counting both halves of a split packet (bit i of
  // `split_pairs`: frames i and i + 1 are one packet).
  std::optional<std::uint8_t> on_answering_got(std::span<const std::uint8_t> mask,
                                               std::uint16_t split_pairs = 0);
  bool on_got_confirmed(std::uint8_t step, std::uint8_t frames, std::uint8_t cap, std::uint32_t now);
  bool on_got_sent(std::uint32_t now, std::uint8_t frames, std::uint8_t step);
  void on_bye_sent();
  // Our RESEND went out: the repair round is awaited until `repairs_until`.
  void on_resend_sent(std::uint32_t repairs_until);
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

  // The burst is to fly at another rate step; `retuned` once it does.
  void retune_to(const RateStep& step);
  void retuned() { retune_.reset(); }
  // `count` frames of our burst have gone; the last ends it.
  void on_burst_frames(std::uint8_t count);
  // The last frame of our burst or repair round went out.
  void on_burst_sent();
  // Our END went out after the burst.
  void on_end_sent();
  // A frame of the peer's burst arrived, known by its CRC-8.
  void on_burst_frame(std::uint8_t crc, Receiver::Half half);
  // Nothing of ours goes out before `until`.
  void arm_listen(std::uint32_t until) { listen_until_ = until; }

  // A RESEND asking for `count` frames (after repair_list) reached us; only
  // after our END does it start the repair round. Whether it was taken.
  bool on_resend(std::uint8_t count);
  // A BYE. Only one that answers our END, or the repair round that followed
  // it, says the peer has everything we sent and closes our burst; any
  // other, from whichever station, changes nothing. Whether it closed it.
  bool on_bye_received();
  // Our sender waits for the answer to its END or to its repair round.
  bool awaits_answer() const;
  // A RESEND after our repair round: the peer's verdict that `missing`
  // frames never arrived. Whether it was taken.
  bool on_verdict(std::uint8_t missing);
  // The peer's END with the ids of its burst. The receiver matches what it
  // heard; the next step is a GOT when we hold packets for the peer, else a
  // RESEND when frames are missing, else a BYE, after a 10 ms pause. Our own
  // sender, waiting at SendGot, goes on to resend or is done. The step, or
  // none when no burst was being received.
  std::optional<Step> on_end_received(std::span<const std::uint8_t> ids, bool holding, std::uint32_t now);
  // Read too late to answer with a burst of ours: a BYE is due.
  void answer_bye() { receiver_step_ = Step::of(Step::Kind::SendBye); }
  // The repair round we awaited is over: the receiver keeps what is still
  // missing and we answer after a pause, at once when the round timed out.
  // Frames missing after repairs that flew are named in a RESEND, the
  // verdict; when none of the round came, the sender may never have had
  // our RESEND and would take another as one, so our side ends without a
  // word. Needs a receiver.
  RepairsOver end_repairs(std::uint32_t now);

  // The rate step a hailer retunes to on a READY: never faster than it
  // proposed.
  std::optional<std::uint8_t> agreed_on_ready(std::uint8_t ready_step) const;

  // Ends the meeting with the outcome.
  void close(Close c);
  // The receiver's result for the outcome: none without a receiver or after
  // our GOT, else whether frames are missing and how many.
  std::optional<std::pair<bool, std::uint8_t>> receiver_result() const;

  // Our burst's frames may fly at `now`: the pause after the peer's last
  // frame is over, and so is the gap after the GOT that opened the burst,
  // or without one the gap after the meeting began.
  bool burst_may_fly(std::uint32_t now) const;

  const std::optional<HailRetry>& hail_retry() const { return hail_retry_; }
  const std::optional<std::uint32_t>& listen_until() const { return listen_until_; }
  const std::optional<std::uint32_t>& got_timer() const { return got_timer_; }
  const std::optional<std::uint32_t>& repair_until() const { return repair_until_; }
  const std::optional<Receiver>& receiver() const { return receiver_; }
  const std::optional<RateStep>& retune() const { return retune_; }
  const Phase& phase() const { return phase_; }
  const std::optional<HailRecord>& answered_hail() const { return answered_hail_; }
  const std::optional<Tag>& gave_up_on() const { return gave_up_on_; }
  const std::optional<Tag>& hail_id() const { return hail_id_; }
  std::uint32_t hail_sent_at() const { return hail_sent_at_; }
  std::uint32_t answer_window_ms() const { return answer_window_ms_; }
  std::uint32_t started_at() const { return started_at_; }
  std::uint32_t last_heard_at() const { return last_heard_at_; }
  std::uint32_t silence_ms() const { return silence_ms_; }
  const std::optional<OurHail>& our_hail() const { return our_hail_; }
  Close last_close() const { return last_close_; }
  const std::optional<Step>& receiver_step() const { return receiver_step_; }
  bool enabled() const { return enabled_; }
  bool heard() const { return heard_; }
  bool multi_channel() const { return multi_channel_; }
  const Sender& sender() const { return sender_; }
  const Tag& partner() const { return partner_; }

 private:
  std::optional<HailRetry> hail_retry_;
  std::optional<std::uint32_t> listen_until_;
  std::optional<std::uint32_t> got_timer_;
  std::optional<std::uint32_t> repair_until_;
  std::optional<Receiver> receiver_;
  std::optional<RateStep> retune_;
  Phase phase_{};
  std::optional<HailRecord> answered_hail_;
  std::optional<Tag> gave_up_on_;
  std::optional<Tag> hail_id_;
  std::uint32_t hail_sent_at_ = 0;
  std::uint32_t answer_window_ms_ = 0;
  std::uint32_t started_at_ = 0;
  std::uint32_t last_heard_at_ = 0;
  std::uint32_t silence_ms_ = 0;
  std::optional<OurHail> our_hail_;
  Close last_close_{};
  std::optional<Step> receiver_step_;
  bool enabled_ = false;
  bool heard_ = false;
  bool multi_channel_ = false;
  Sender sender_{};
  Tag partner_{};
  std::array<std::optional<Owed>, kOwedSlots> owed_{};
  std::optional<std::uint32_t> hail_back_rest_;  // no hail-back before this

  // Phase change bookkeeping.
  void touch(std::uint32_t now);
  void open(std::uint8_t n, std::uint8_t step);
  void clear_owed_partner();
  bool hailed(Phase::Kind k, const HailRecord& hail, std::uint32_t now, const Tag& tag,
              std::optional<std::uint32_t> listen);
};

}  // namespace orvane_supe::engine
