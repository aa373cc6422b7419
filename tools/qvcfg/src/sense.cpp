/*
 * Measures how busy the radio channels are, in one of two ways: a census that counts LoRa
 * preambles at each spreading factor, or a sweep that reads signal levels across a band.
 * parse_sense turns the words into options and sense_on picks the way. A sweep asks whether the
 * interface reads levels, settles the range, gathers the points chunk by chunk and pass by pass
 * into one Channel per frequency, then prints. Levels stay in tenths of a dBm until they are
 * printed.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "orvane_core/sat.hpp"
#include "orvane_tarvik_proto/channel_sense.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/iface_settings.hpp"
#include "qvcfg/survey.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;
using orvane_hostlink::Error;
using proto::CensusRequest;
using proto::SweepPoint;
using proto::SweepRequest;

namespace {

// Twenty pauses of 500 ms make the ten seconds that read_levels names when it gives up; change
// them together.
constexpr std::uint32_t kBusyRetries = 20;
constexpr std::chrono::milliseconds kBusyPause{500};
constexpr std::uint64_t kCensusTimeoutMs = 5000;
constexpr std::uint64_t kMaxPoints = 2000;
constexpr std::size_t kBarMax = 40;
constexpr std::string_view kBlock = "\u2588";

std::string blocks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kBlock;
  return out;
}

std::optional<double> parse_decimal(std::string_view word) {
  std::string_view digits = word;
  // from_chars takes a minus but no plus, so one plus is removed here, and "+-5" is refused by
  // hand.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  double v = 0;
  const char* end = digits.data() + digits.size();
  const auto r = std::from_chars(digits.data(), end, v);
  // The whole word must be used up, so "868MHz" fails. from_chars does accept "nan" and "inf"; the
  // callers' range checks turn those away.
  if (digits.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

// MHz as typed to Hz; a frequency whose hertz do not fit 32 bits is no
// frequency the node can be asked to tune to.
Res<std::uint32_t> parse_mhz(std::string_view word) {
  const auto v = parse_decimal(word);
  if (!v) return fail("'{}' is not a frequency in MHz", word);
  const double hz = std::round(*v * 1e6);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused. The
  // 32-bit limit bites first: 4300 MHz is 4,300,000,000 Hz, above 4,294,967,295.
  if (!(*v >= 1 && *v <= 6000) || hz > std::numeric_limits<std::uint32_t>::max()) {
    return fail("{} MHz is not a frequency a radio here tunes to", word);
  }
  return static_cast<std::uint32_t>(hz);
}

Res<std::uint32_t> parse_khz(std::string_view word) {
  const auto v = parse_decimal(word);
  if (!v) return fail("'{}' is not a step in kHz", word);
  // The lower bound keeps a typed step above zero, which sweep divides by.
  if (!(*v >= 1 && *v <= 10000)) return fail("a {} kHz step is out of range (1 to 10000)", word);
  return static_cast<std::uint32_t>(std::round(*v * 1e3));
}

double mhz(std::uint64_t hz) { return static_cast<double>(hz) / 1e6; }

std::string status_text(std::span<const std::uint8_t> reply) {
  if (reply.size() < 2) return "None";
  return fmt::format("Some({})", reply[1]);
}

// ---- census ----

Done census(Port& port, const SenseOptions& o) {
  if (o.tries < 1 || o.tries > CensusRequest::kMaxTries) {
    return fail("--tries takes 1 to {}", CensusRequest::kMaxTries);
  }
  constexpr std::uint8_t kFirstSf = 7;
  constexpr std::uint8_t kLastSf = 12;
  // Kept wider than the node's counts, so no number of passes wraps them.
  std::array<std::uint64_t, kLastSf - kFirstSf + 1> detections{};
  std::uint64_t total = 0;
  const std::uint8_t ask[] = {CensusRequest::kOption, o.tries};
  for (std::uint64_t pass = 1; pass <= o.passes; ++pass) {
    auto r = request_iface(port, o.iface, ask, kCensusTimeoutMs);
    if (!r) {
      if (r.error().kind == Error::Kind::Refused && r.error().code == proto::REFUSE_BAD_VALUE) {
        return fail("sense --cad: this board's firmware has no census; update it");
      }
      return fail("{}", r.error());
    }
    const Bytes& reply = *r;
    if (reply.size() < 2) return fail("sense --cad: the census failed ({})", status_text(reply));
    switch (reply[1]) {
      case proto::SENSE_DONE: {
        const std::size_t count = reply.size() > 2 ? reply[2] : 0;
        // kMaxPairs and the bytes really present bound the loop, not just the count in the reply.
        // Spreading factors outside 7 to 12 have no slot and are passed over.
        for (std::size_t i = 0; i < std::min(count, CensusRequest::kMaxPairs); ++i) {
          const std::size_t at = proto::SENSE_REPLY_HEAD + 2 * i;
          if (at + 2 > reply.size()) break;
          const std::uint8_t sf = reply[at];
          if (sf >= kFirstSf && sf <= kLastSf) detections[sf - kFirstSf] += reply[at + 1];
        }
        total += o.tries;
        break;
      }
      case proto::SENSE_UNSUPPORTED:
        return fail("sense --cad: this interface has no channel-activity detection");
      case proto::SENSE_BUSY: note("(pass {}: the radio was busy; skipped)\n", pass); break;
      default: return fail("sense --cad: the census failed ({})", status_text(reply));
    }
  }
  say("LoRa preambles on the channel, {} detections at each spreading factor:\n", total);
  // Busy passes add nothing to total, so it can be 0, and the divisor must not be.
  const std::uint64_t over = std::max<std::uint64_t>(total, 1);
  for (std::size_t i = 0; i < detections.size(); ++i) {
    // The bar is rounded up so that a single detection still shows: 1 of 100 gives (40 + 99) / 100
    // = 1 block, while 0 gives 99 / 100 = 0.
    const std::uint64_t d = detections[i];
    // A node cannot detect more often than it tried; a report that says so
    // still draws at most a full bar.
    const std::uint64_t k = std::min<std::uint64_t>((d * kBarMax + over - 1) / over, kBarMax);
    say("  SF{:<2}  {:>4}  {}\n", kFirstSf + i, d, blocks(k));
  }
  return {};
}

// ---- sweep ----

struct Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t step = 0;
  std::uint32_t receiver = 0;
  // Empty for BLE, so no line of the table is marked.
  std::optional<std::uint32_t> own;
};

Res<Range> default_range(Port& port, const SenseOptions& o) {
  const std::uint8_t index = o.iface.value_or(0);
  // A failed list is no error here: the LoRa settings are then tried, and their error is the one
  // reported.
  auto list = get_iface_list(port);
  if (list && index < list->size() && (*list)[index].kind == kKindBle) {
    return Range{2'400'000'000, 2'483'000'000, 1'000'000, 1'000'000, std::nullopt};
  }
  auto lora = get_lora_config(port, o.iface);
  if (!lora) return lora.error();
  Range r;
  const std::uint32_t f = lora->freq_hz;
  // A node on 868.1 MHz at 125 kHz gets 862 to 870 MHz, 8,000,000 / 125,000 + 1 = 65 points; one
  // on 915 MHz at 250 kHz gets 914 to 916 MHz, 9 points.
  if (f >= 862'000'000 && f <= 869'000'000) {
    r.start = 862'000'000;
    r.end = 870'000'000;
  } else {
    constexpr std::uint32_t kSide = 1'000'000;
    r.start = f > kSide ? f - kSide : 0;
    r.end = f < std::numeric_limits<std::uint32_t>::max() - kSide ? f + kSide
                                                                  : std::numeric_limits<std::uint32_t>::max();
  }
  r.step = std::max<std::uint32_t>(lora->bw_hz, 1);
  r.receiver = r.step;
  r.own = f;
  return r;
}

// Sums one mean per pass, so passes weigh the same however many samples each took. highest starts
// at the smallest value so that the first reading replaces it.
struct Channel {
  std::int64_t sum = 0;
  std::uint32_t readings = 0;
  std::int16_t highest = std::numeric_limits<std::int16_t>::min();
};

// The points of one sweep reply, added to the channels of its chunk.
void add_points(const Bytes& b, std::span<Channel> chunk) {
  const std::size_t count = b.size() > 2 ? b[2] : 0;
  const std::size_t whole =
      b.size() > proto::SENSE_REPLY_HEAD ? (b.size() - proto::SENSE_REPLY_HEAD) / SweepPoint::kWireLen : 0;
  // The smallest of what the reply claims, what was asked for and what the bytes can hold, so
  // neither span is overrun.
  const std::size_t take = std::min({count, chunk.size(), whole});
  for (std::size_t i = 0; i < take; ++i) {
    const auto p = SweepPoint::decode(
        std::span(b).subspan(proto::SENSE_REPLY_HEAD + SweepPoint::kWireLen * i, SweepPoint::kWireLen));
    // A point without samples is skipped but keeps its place, since points match channels by
    // position.
    if (!p || p->samples == 0) continue;
    Channel& c = chunk[i];
    c.sum += p->mean;
    ++c.readings;
    c.highest = std::max(c.highest, p->highest);
  }
}

// Whether the interface reads a level at all.
Done sweep_supported(Port& port, const SenseOptions& o) {
  const std::uint8_t probe[] = {SweepRequest::kOption};
  auto can = request_iface(port, o.iface, probe, reply_timeout_ms());
  if (!can) {
    if (can.error().kind == Error::Kind::Refused && can.error().code == proto::REFUSE_BAD_VALUE) {
      return fail("sense: this board's firmware has no sweep; update it");
    }
    return fail("{}", can.error());
  }
  if (can->size() < 2 || (*can)[1] != 1) {
    return fail("sense: this interface reads no level (its radio has no instant RSSI)");
  }
  return {};
}

// The interface's own band, narrowed or widened as the options ask.
Res<Range> sweep_range(Port& port, const SenseOptions& o) {
  // Asked for even if --from, --to and --step are all given, since the receiver width and the
  // node's own channel come from it as well.
  auto range = default_range(port, o);
  if (!range) return range.error();
  Range r = *range;
  if (o.from_hz) r.start = *o.from_hz;
  if (o.to_hz) r.end = *o.to_hz;
  if (o.step_hz) r.step = *o.step_hz;
  // Checked after merging, so a lone --from is held against the default end. Equal ends are
  // allowed and give one point.
  if (r.end < r.start) return fail("sense: --to is below --from");
  return r;
}

// Every pass over the range, in the largest chunks the node takes at once;
// a busy radio is asked again after a pause, up to ten seconds in all.
Res<std::vector<Channel>> read_levels(Port& port, const SenseOptions& o, const Range& r, std::uint64_t points,
                                      const Sleep& sleep) {
  // Each point costs its samples plus 4 against kWorkMax, so more samples mean fewer points a
  // request. The count is sent as one byte and must fit it.
  const std::uint64_t chunk =
      std::min<std::uint64_t>(SweepRequest::kMaxPoints, SweepRequest::kWorkMax / (o.samples + 4u));
  std::vector<Channel> channels(points);
  // One allowance for the whole run: it is not refilled for a new chunk or pass.
  std::uint32_t busy_left = kBusyRetries;
  for (std::uint64_t pass = 0; pass < o.passes; ++pass) {
    std::uint64_t first = 0;
    while (first < points) {
      const std::uint64_t n = std::min(chunk, points - first);
      // first stays below points, so this does not pass r.end and the cast to 32 bits loses
      // nothing. The product is taken in 64 bits.
      const std::uint64_t chunk_start = r.start + std::uint64_t{r.step} * first;
      const SweepRequest req{static_cast<std::uint32_t>(chunk_start), r.step, static_cast<std::uint8_t>(n),
                             o.samples};
      std::array<std::uint8_t, SweepRequest::kWireLen> wire{};
      req.encode(wire);
      // The user's timeout may be as long as they like; the work added must
      // not bring it round to nothing.
      auto reply =
          request_iface(port, o.iface, wire, orvane_core::sat_add(reply_timeout_ms(), n * (o.samples + 4u)));
      if (!reply) return fail("{}", reply.error());
      const Bytes& b = *reply;
      if (b.size() < 2) return fail("sense: the radio failed (status {})", status_text(b));
      switch (b[1]) {
        case proto::SENSE_DONE: break;
        case proto::SENSE_UNSUPPORTED: return fail("sense: this interface reads no level");
        case proto::SENSE_BUSY:
          if (busy_left == 0) return fail("sense: the radio stayed busy for ten seconds; try again");
          --busy_left;
          sleep(kBusyPause);
          // Goes round the while loop with first unchanged, so the same chunk is asked again; the
          // break for SENSE_DONE only leaves the switch.
          continue;
        case proto::SENSE_OUT_OF_RANGE:
          return fail("sense: the radio does not tune to {:.3f} MHz (or not on this antenna path)",
                      mhz(chunk_start));
        default: return fail("sense: the radio failed (status {})", status_text(b));
      }
      add_points(b, std::span(channels).subspan(first, n));
      first += n;
    }
  }
  return channels;
}

void print_levels(const SenseOptions& o, const Range& r, std::span<const Channel> channels) {
  say("{} to {} MHz, {} kHz apart, {} reading(s) a channel{}, in the {} kHz receiver of interface {}\n",
      shortest(mhz(r.start)), shortest(mhz(r.end)), shortest(r.step / 1e3), o.samples,
      o.passes > 1 ? fmt::format(", {} passes", o.passes) : std::string(), r.receiver / 1000,
      o.iface.value_or(0));
  say("      MHz    level   peak (dBm)\n");
  // Half a step, rounded up, with a strict comparison marks at most one point. With 125 kHz steps
  // from 862 MHz, a node on 868.1 MHz is 25 kHz from 868.125, under 62.5, so that line is marked.
  const std::uint64_t near = (std::uint64_t{r.step} + 1) / 2;
  std::optional<std::pair<std::uint64_t, std::int64_t>> loudest;
  for (std::uint64_t i = 0; i < channels.size(); ++i) {
    const std::uint64_t f = r.start + std::uint64_t{r.step} * i;
    const bool own = r.own && (f > *r.own ? f - *r.own : *r.own - f) < near;
    const std::string_view marker = own ? "  ◀ this node's channel" : "";
    const Channel& c = channels[i];
    if (c.readings == 0) {
      say("  {:>8.3f}   no reading{}\n", mhz(f), marker);
      continue;
    }
    const std::int64_t level = c.sum / c.readings;
    say("  {:>8.3f}  {:>6.1f}  {:>6.1f}  {}{}\n", mhz(f), level / 10.0, c.highest / 10.0,
        level_bar(static_cast<std::int16_t>(level)), marker);
    if (!loudest || level > loudest->second) loudest = {{f, level}};
  }
  if (loudest) {
    say("loudest: {:.3f} MHz at {:.1f} dBm. Levels are the radio's own, uncalibrated: compare channels, not "
        "boards.\n",
        mhz(loudest->first), loudest->second / 10.0);
  }
}

Done sweep(Port& port, const SenseOptions& o, const Sleep& sleep) {
  if (auto can = sweep_supported(port, o); !can) return can;
  auto range = sweep_range(port, o);
  if (!range) return range.error();
  const Range& r = *range;
  // sweep_range has made sure that end is not below start, so the subtraction cannot wrap; the 1
  // counts the start itself.
  const std::uint64_t points = (std::uint64_t{r.end} - r.start) / r.step + 1;
  if (points > kMaxPoints) return fail("sense: {} points is too many; take a larger --step", points);
  const auto channels = read_levels(port, o, r, points, sleep);
  if (!channels) return channels.error();
  print_levels(o, r, *channels);
  return {};
}

}  // namespace

std::string level_bar(std::int16_t level) {
  // Each block is 2 dB above -130 dBm: -900 gives 400 / 20 = 20 blocks, and from -500 up the bar
  // stays at 40. The early return also keeps a negative number out of the cast to size_t.
  if (level < -1280) return {};
  return blocks(static_cast<std::size_t>(std::min(level + 1300, 800) / 20));
}

Res<SenseOptions> parse_sense(Words words) {
  SenseOptions o;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "--cad") {
      o.census = true;
      continue;
    }
    if (w == "sweep") continue;
    const bool flag = w == "--from" || w == "--to" || w == "--step" || w == "--samples" || w == "--tries" ||
                      w == "--repeat" || w == "--iface";
    if (!flag) return Failure{std::string(kSenseUsageText)};
    // The next word is the value whatever it looks like, and a flag given twice keeps the last.
    if (++i >= words.size()) return fail("missing value for flag");
    const std::string_view value = words[i];
    if (w == "--from" || w == "--to") {
      auto hz = parse_mhz(value);
      if (!hz) return hz.error();
      (w == "--from" ? o.from_hz : o.to_hz) = *hz;
    } else if (w == "--step") {
      auto hz = parse_khz(value);
      if (!hz) return hz.error();
      o.step_hz = *hz;
    } else if (w == "--repeat") {
      auto n = parse_u32(value);
      if (!n) return n.error();
      o.passes = std::max<std::uint32_t>(*n, 1);
    } else {
      auto n = parse_u8(value);
      if (!n) return n.error();
      if (w == "--samples") o.samples = *n;
      if (w == "--tries") o.tries = *n;
      if (w == "--iface") o.iface = *n;
    }
  }
  // Checked for a census as well; --tries is left to census to check.
  if (o.samples < 1 || o.samples > SweepRequest::kMaxSamples) {
    return fail("--samples takes 1 to {}", SweepRequest::kMaxSamples);
  }
  return o;
}

// The sleep is passed in so that the caller decides how a pause is spent; the census has no use
// for it.
Done sense_on(Port& port, const SenseOptions& options, const Sleep& sleep) {
  return options.census ? census(port, options) : sweep(port, options, sleep);
}

Done cmd_sense(const std::string& port, Words rest) {
  auto options = parse_sense(rest);
  if (!options) return options.error();
  return with_port(port, [&](Port& p) {
    return sense_on(p, *options, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  });
}

}  // namespace qvcfg
