#pragma once

// The two directions of a burst in a meeting, and how a meeting ends.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

namespace orvane_supe::meeting {

inline constexpr std::uint8_t kMaxFrames = 12;
inline constexpr std::uint8_t kMaxLog = 24;
// Frames one burst of ours carries, and so frames one repair round resends.
inline constexpr std::uint8_t kMaxBurst = 4;

struct Close {
  enum class Kind : std::uint8_t { Whole = 0, Holed = 1, Silent = 2 };
  Kind kind = Kind::Whole;
  std::uint8_t missing = 0;  // Holed only

  static constexpr Close whole() { return {Kind::Whole, 0}; }
  static constexpr Close holed(std::uint8_t m) { return {Kind::Holed, m}; }
  static constexpr Close silent() { return {Kind::Silent, 0}; }

  friend constexpr bool operator==(const Close& a, const Close& b) {
    return a.kind == b.kind && (a.kind != Kind::Holed || a.missing == b.missing);
  }
};

struct Step {
  enum class Kind : std::uint8_t {
    Closed,
    SendBurst,
    SendRepair,
    SendEnd,
    SendResend,
    SendBye,
    SendGot,
    Listen
  };
  Kind kind = Kind::Closed;
  Close close{};           // Closed only
  std::uint8_t count = 0;  // SendBurst and SendRepair only

  static constexpr Step closed(Close c) { return {Kind::Closed, c, 0}; }
  static constexpr Step of(Kind k, std::uint8_t count = 0) { return {k, {}, count}; }

  // The wire tag: Closed takes 0 to 2 through its Close.
  constexpr std::uint8_t tag() const {
    return kind == Kind::Closed ? static_cast<std::uint8_t>(close.kind)
                                : static_cast<std::uint8_t>(2 + static_cast<int>(kind));
  }
  constexpr bool is(Kind k) const { return kind == k; }

  friend constexpr bool operator==(const Step& a, const Step& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::Closed) return a.close == b.close;
    if (a.kind == Kind::SendBurst || a.kind == Kind::SendRepair) return a.count == b.count;
    return true;
  }
};

// "Whole", "Holed { missing: 2 }", "Silent".
std::string debug_text(const Close& c);
// "Closed(Whole)", "SendBurst { count: 0 }", "SendEnd".
std::string debug_text(const Step& s);

struct Sender {
  enum Mode : std::uint8_t { Opened = 0, TurnedAround = 1, Idle = 2 };
  std::uint8_t mode = Idle;
  bool multi_channel = false;
  Step step{};
  std::uint8_t frames = 0;     // frames of our first burst, 1 to 4
  std::uint8_t rate_step = 0;  // agreed step; 0 is the calling rate
  std::uint8_t resend = 0;     // frames the peer misses, to send again

  bool idle() const { return mode == Idle; }
  // The last frame of a burst went out.
  void on_burst_sent();
};

struct Receiver {
  // What a heard frame was of its packet: the whole of it, or a half of one
  // sent as two frames.
  enum Half : std::uint8_t { Whole = 0, FirstHalf = 1, SecondHalf = 2 };

  std::array<std::optional<std::uint8_t>, kMaxLog> log{};
  std::uint64_t heard_count = 0;
  std::uint64_t count = 0;
  std::uint64_t log_count = 0;
  std::uint64_t missing_count = 0;
  std::uint64_t repair_pos = 0;
  std::array<bool, kMaxFrames> received{};
  std::array<std::uint8_t, kMaxFrames> heard_ids{};
  std::array<std::uint8_t, kMaxFrames> ids{};
  std::array<std::uint8_t, kMaxFrames> missing_at{};
  std::array<std::uint8_t, kMaxFrames> heard_halves{};  // by heard order
  std::array<std::uint8_t, kMaxFrames> halves{};        // by the END's positions
  std::optional<bool> missing_any;
  std::uint8_t missing = 0;
  bool repairing = false;
  bool holding = false;
  bool end_seen = false;
  bool got_sent = false;
  // The repair round is over with frames still missing: the RESEND that
  // names them is the verdict, not a request for another round.
  bool verdict = false;

  // The missing mask over the END's frames (at most 2 bytes); its length.
  std::size_t write_mask(std::span<std::uint8_t> out) const;
  // Frames of the END's list that have not arrived.
  std::uint8_t missing_now() const;

  // A burst frame arrived, known by its CRC-8. In a repair round it fills
  // the missing frame whose id it carries, whatever its position: a repair
  // may come in another order or with frames that were never missing.
  void on_frame(std::uint8_t crc, Half half = Whole);
  // The sender's END listed these ids: what arrived is matched by id.
  void take_end(std::span<const std::uint8_t> end_ids);
  // A missing frame may still come in the repair round.
  bool awaiting_repairs() const { return repairing && missing_now() > 0; }
  // Frames the repair round flies: each missing frame, and with a missing
  // half of a split packet the half that did arrive, since the sender
  // repeats both. At most a burst's worth.
  std::uint8_t repair_frames_expected() const;
};

// The frames to send again for a missing mask over `frames` frames, in
// sending order. Bit i of `split_pairs` marks frame i as the first half of a
// packet sent as two frames (i and i + 1): a missing half brings both, since
// a lone half cannot be joined back in the right order. At most 4.
struct RepairList {
  std::array<std::uint8_t, kMaxBurst> index{};
  std::uint8_t count = 0;
};
RepairList repair_list(std::span<const std::uint8_t> mask, std::uint8_t frames, std::uint16_t split_pairs);

// The outcome of a finished meeting from the receiver's result (none, or
// whether frames are missing and how many) and the sender's close.
Close outcome(const std::optional<std::pair<bool, std::uint8_t>>& receiver,
              const std::optional<Close>& sender);

}  // namespace orvane_supe::meeting

template <>
struct fmt::formatter<orvane_supe::meeting::Close> : fmt::formatter<std::string> {
  auto format(const orvane_supe::meeting::Close& c, format_context& ctx) const {
    return fmt::formatter<std::string>::format(orvane_supe::meeting::debug_text(c), ctx);
  }
};

template <>
struct fmt::formatter<orvane_supe::meeting::Step> : fmt::formatter<std::string> {
  auto format(const orvane_supe::meeting::Step& s, format_context& ctx) const {
    return fmt::formatter<std::string>::format(orvane_supe::meeting::debug_text(s), ctx);
  }
};
