/*
 * Tracks which frames of a burst arrived and which must be repeated. The receiver collects
 * checksums as frames come in, matches them against the list in the END and reports the gaps as a
 * bit mask. repair_list turns such a mask into frame indexes, and repairs come back through
 * on_frame, which then fills gaps instead of collecting. outcome merges what the two ends
 * concluded.
 */
#include "orvane_supe/meeting.hpp"

#include <algorithm>

namespace orvane_supe::meeting {

namespace {

bool bit(std::span<const std::uint8_t> mask, std::size_t i) {
  return i / 8 < mask.size() && (mask[i / 8] >> (i % 8)) & 1;
}

}  // namespace

std::string debug_text(const Close& c) {
  switch (c.kind) {
    case Close::Kind::Whole: return "Whole";
    case Close::Kind::Holed: return fmt::format("Holed {{ missing: {} }}", c.missing);
    case Close::Kind::Silent: return "Silent";
  }
  return "?";
}

std::string debug_text(const Step& s) {
  using K = Step::Kind;
  switch (s.kind) {
    case K::Closed: return fmt::format("Closed({})", debug_text(s.close));
    case K::SendBurst: return fmt::format("SendBurst {{ count: {} }}", s.count);
    case K::SendRepair: return fmt::format("SendRepair {{ count: {} }}", s.count);
    case K::SendEnd: return "SendEnd";
    case K::SendResend: return "SendResend";
    case K::SendBye: return "SendBye";
    case K::SendGot: return "SendGot";
    case K::Listen: return "Listen";
  }
  return "?";
}

void Sender::on_burst_sent() {
  switch (step.kind) {
    case Step::Kind::SendBurst:
      // A burst sent on several channels or at a nonzero rate step moves on to repairs with the
      // same count; otherwise sending it closes the meeting as whole.
      step = multi_channel || rate_step != 0 ? Step::of(Step::Kind::SendRepair, step.count)
                                             : Step::closed(Close::whole());
      break;
    case Step::Kind::SendResend: step = Step::of(Step::Kind::SendBye); break;
    case Step::Kind::Listen: step = Step::closed(Close::whole()); break;
    default: break;
  }
}

// Bit i, lowest first, is set for a frame still missing: with 10 frames and just frame 9 missing,
// the bytes are 0x00, 0x02. A short out leaves the later frames unreported.
std::size_t Receiver::write_mask(std::span<std::uint8_t> out) const {
  if (count == 0) return 0;
  const std::size_t len = std::min<std::size_t>({(count + 7) / 8, 2, out.size()});
  std::fill_n(out.begin(), len, 0);
  for (std::size_t i = 0; i < count && i < kMaxFrames; ++i) {
    if (!received[i] && i / 8 < len) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (1u << (i % 8)));
  }
  return len;
}

std::uint8_t Receiver::missing_now() const {
  std::uint8_t n = 0;
  for (std::size_t i = 0; i < count && i < kMaxFrames; ++i) n = static_cast<std::uint8_t>(n + !received[i]);
  return n;
}

void Receiver::on_frame(std::uint8_t crc, Half half) {
  if (repairing) {
    std::optional<std::uint8_t> hit;
    for (std::size_t k = 0; k < missing_count && k < kMaxFrames; ++k) {
      const std::uint8_t i = missing_at[k];
      // The first open gap with this checksum is filled, so two missing frames with equal
      // checksums need two repairs.
      if (!received[i] && ids[i] == crc) {
        received[i] = true;
        hit = i;
        break;
      }
    }
    ++repair_pos;
    // An empty entry records a repair that filled no gap; the position advances for it as well.
    if (log_count < kMaxLog) log[log_count++] = hit;
    return;
  }
  if (end_seen || heard_count >= kMaxFrames) return;
  heard_halves[heard_count] = half;
  heard_ids[heard_count++] = crc;
}

void Receiver::take_end(std::span<const std::uint8_t> end_ids) {
  // A second copy of the END must not undo the repairs matched since.
  if (end_seen) return;
  count = std::min<std::size_t>(end_ids.size(), kMaxFrames);
  end_seen = true;
  std::array<bool, kMaxFrames> used{};
  missing_count = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ids[i] = end_ids[i];
    received[i] = false;
    halves[i] = Whole;
    for (std::size_t h = 0; h < heard_count; ++h) {
      // A heard frame answers for one id at most: ids 7, 7, 9 with 7 and 9 heard leave index 1
      // missing.
      if (!used[h] && heard_ids[h] == ids[i]) {
        used[h] = true;
        received[i] = true;
        halves[i] = heard_halves[h];
        break;
      }
    }
    if (!received[i]) missing_at[missing_count++] = static_cast<std::uint8_t>(i);
  }
  repair_pos = 0;
  repairing = missing_count > 0;
}

// A gap next to a received half costs an extra frame, because repair_list repeats both frames of a
// split pair. Missing frame 1 with frame 2 heard as a second half gives 2.
std::uint8_t Receiver::repair_frames_expected() const {
  const std::size_t n = std::min<std::size_t>(count, kMaxFrames);
  std::size_t frames = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (received[i]) continue;
    ++frames;
    if (i + 1 < n && received[i + 1] && halves[i + 1] == SecondHalf) ++frames;
    if (i > 0 && received[i - 1] && halves[i - 1] == FirstHalf) ++frames;
  }
  return static_cast<std::uint8_t>(std::min<std::size_t>(frames, kMaxBurst));
}

RepairList repair_list(std::span<const std::uint8_t> mask, std::uint8_t frames, std::uint16_t split_pairs) {
  RepairList out;
  frames = std::min(frames, kMaxFrames);
  std::array<bool, kMaxFrames> want{};
  for (std::uint8_t i = 0; i < frames; ++i) {
    if (!bit(mask, i)) continue;
    want[i] = true;
    // Bit i of split_pairs joins frames i and i + 1: mask 0b0010 with split_pairs 0b0010 asks for
    // frames 1 and 2.
    if ((split_pairs >> i) & 1 && i + 1 < frames) want[i + 1] = true;
    if (i > 0 && (split_pairs >> (i - 1)) & 1) want[i - 1] = true;
  }
  for (std::uint8_t i = 0; i < frames && out.count < kMaxBurst; ++i) {
    if (want[i]) out.index[out.count++] = i;
  }
  return out;
}

// A Silent or Holed sender outranks the receiver, while a Whole sender still yields Holed if the
// receiver's flag is set. With neither side present the result is Whole.
Close outcome(const std::optional<std::pair<bool, std::uint8_t>>& receiver,
              const std::optional<Close>& sender) {
  if (sender && sender->kind == Close::Kind::Silent) return Close::silent();
  if (sender && sender->kind == Close::Kind::Holed) return Close::holed(sender->missing);
  if (receiver && receiver->first) return Close::holed(receiver->second);
  return Close::whole();
}

}  // namespace orvane_supe::meeting
