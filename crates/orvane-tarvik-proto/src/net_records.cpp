/*
 * Converts network records between structs and big-endian byte layouts: heard-log rows and their
 * summary, pages of paths, relay rules and duty figures. Encoders and decoders handle the same
 * fields in the same order, so a change to one side needs the same change to the other. Decoders
 * check the length before they read, then use the results without a further test; input longer
 * than the record is accepted and its tail ignored. A paths page is a header followed by
 * equal-sized rows, located by multiplying an index.
 */
#include <algorithm>

#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/duty_record.hpp"
#include "orvane_tarvik_proto/heard_log.hpp"
#include "orvane_tarvik_proto/path_wire.hpp"
#include "orvane_tarvik_proto/relay_rules.hpp"

namespace orvane_tarvik_proto {
namespace {

using orvane_core::Reader;
using orvane_core::Writer;

}  // namespace

// ---- HeardLogEntry ----

bool HeardLogEntry::has_identity() const {
  // An all-zero identity stands for none, so no separate presence flag travels in the record.
  return std::any_of(identity.begin(), identity.end(), [](std::uint8_t b) { return b != 0; });
}

void HeardLogEntry::encode(std::span<std::uint8_t, kWireLen> out) const {
  Writer(out)
      .bytes(destination)
      .be_i16(rssi)
      .be_i16(snr)
      .be32(age_s)
      .u8(hops)
      .u8(iface)
      .u8(kind)
      .bytes(identity);
}

std::optional<HeardLogEntry> HeardLogEntry::decode(std::span<const std::uint8_t> in) {
  // kWireLen has to cover the sum of the reads below, 43 bytes, because each result is
  // dereferenced unchecked.
  if (in.size() < kWireLen) return std::nullopt;
  Reader r(in.first(kWireLen));
  HeardLogEntry e;
  e.destination = *r.array<16>();
  e.rssi = *r.be_i16();
  e.snr = *r.be_i16();
  e.age_s = *r.be32();
  e.hops = *r.u8();
  e.iface = *r.u8();
  e.kind = *r.u8();
  e.identity = *r.array<16>();
  return e;
}

// ---- HeardLogSummary ----

void HeardLogSummary::encode(std::span<std::uint8_t, kWireLen> out) const {
  Writer(out).be16(stored).be16(dropped).be16(capacity);
}

std::optional<HeardLogSummary> HeardLogSummary::decode(std::span<const std::uint8_t> in) {
  if (in.size() < kWireLen) return std::nullopt;
  return HeardLogSummary{orvane_core::load_be16(in.data()), orvane_core::load_be16(in.data() + 2),
                         orvane_core::load_be16(in.data() + 4)};
}

// ---- PathWire ----

void PathWire::encode(std::span<std::uint8_t, kWireLen> out) const {
  Writer(out)
      .bytes(destination)
      .bytes(next_hop)
      .u8(hops)
      .u8(iface)
      .u8(iface_kind)
      .be32(age_s)
      .u8(unresponsive ? 1 : 0);
}

std::optional<PathWire> PathWire::decode(std::span<const std::uint8_t> in) {
  if (in.size() < kWireLen) return std::nullopt;
  Reader r(in.first(kWireLen));
  PathWire p;
  p.destination = *r.array<16>();
  p.next_hop = *r.array<4>();
  p.hops = *r.u8();
  p.iface = *r.u8();
  p.iface_kind = *r.u8();
  p.age_s = *r.be32();
  // Only bit 0 is the flag; the others are free for later use.
  p.unresponsive = (*r.u8() & 0x01) != 0;
  return p;
}

std::optional<PathsPage> PathsPage::decode_header(std::span<const std::uint8_t> in) {
  if (in.size() < kHeaderLen || in[0] != PATHS_LIST) return std::nullopt;
  // The count at byte 5 is what the sender claims; rows_present() limits it to the rows that
  // arrived.
  return PathsPage{orvane_core::load_be16(in.data() + 1), orvane_core::load_be16(in.data() + 3), in[5]};
}

std::size_t PathsPage::rows_present(std::span<const std::uint8_t> in, std::uint8_t count) {
  if (in.size() < kHeaderLen) return 0;
  // Integer division drops a row that was cut off: with a 6-byte header and 28-byte rows, 72 bytes
  // hold (72 - 6) / 28 = 2 whole rows, so a count of 3 gives 2.
  return std::min<std::size_t>(count, (in.size() - kHeaderLen) / PathWire::kWireLen);
}

std::optional<PathWire> PathsPage::row(std::span<const std::uint8_t> in, std::size_t i) {
  const std::size_t at = kHeaderLen + i * PathWire::kWireLen;
  // Only the bytes present limit i here; the page's count is not consulted. rows_present() gives
  // the bound that honours both.
  if (in.size() < at + PathWire::kWireLen) return std::nullopt;
  return PathWire::decode(in.subspan(at, PathWire::kWireLen));
}

std::optional<std::size_t> encode_paths_page(std::uint16_t total, std::uint16_t start,
                                             std::span<const PathWire> rows, std::span<std::uint8_t> out) {
  // Both refusals come before the first write, so out is untouched on failure.
  if (rows.size() > PATHS_PER_PAGE) return std::nullopt;
  const std::size_t len = PathsPage::kHeaderLen + rows.size() * PathWire::kWireLen;
  if (out.size() < len) return std::nullopt;
  Writer(out).u8(PATHS_LIST).be16(total).be16(start).u8(static_cast<std::uint8_t>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].encode(out.subspan(PathsPage::kHeaderLen + i * PathWire::kWireLen).first<PathWire::kWireLen>());
  }
  return len;
}

// ---- RelayRules ----

std::uint8_t hold_wire_to_engine(std::uint8_t wire) {
  // The two sides number these two hold values the opposite way round, so they trade places. Other
  // values pass through unchanged.
  if (wire == RELAY_HOLD_UNKNOWN) return RELAY_HOLD_NEWS;
  if (wire == RELAY_HOLD_NEWS) return RELAY_HOLD_UNKNOWN;
  return wire;
}

// The swap is its own inverse.
std::uint8_t hold_engine_to_wire(std::uint8_t engine) { return hold_wire_to_engine(engine); }

namespace {

// RELAY_DEFAULT is accepted whatever the maximum.
bool rule_ok(std::uint8_t v, std::uint8_t max) { return v <= max || v == RELAY_DEFAULT; }

}  // namespace

bool RelayRules::valid() const {
  // window_cap_ms has no limit here. decode() does not call this check, and neither encode() nor
  // decode() swaps hold; hold_wire_to_engine() is a separate step.
  return rule_ok(hold, 3) && rule_ok(stand_down, 3) && rule_ok(rediscover, 2) && rule_ok(answer, 2);
}

void RelayRules::encode(std::span<std::uint8_t, kWireLen> out) const {
  Writer(out).u8(hold).u8(stand_down).u8(rediscover).u8(answer).be32(window_cap_ms);
}

std::optional<RelayRules> RelayRules::decode(std::span<const std::uint8_t> in) {
  if (in.size() < kWireLen) return std::nullopt;
  return RelayRules{in[0], in[1], in[2], in[3], orvane_core::load_be32(in.data() + 4)};
}

// ---- DutyRecord ----

void DutyRecord::encode(std::span<std::uint8_t, kWireLen> out) const {
  Writer(out)
      .be16(used_permille)
      .be16(budget_permille)
      .be32(window_s)
      .u8(enforced ? 1 : 0)
      .be32(overrun_ms)
      .be16(overrun_count)
      .be32(spent_ms)
      .u8(ledgers_in_use);
}

std::optional<DutyRecord> DutyRecord::decode(std::span<const std::uint8_t> in) {
  // Insists on the full record; decode_prefix() is the one that takes shorter forms.
  if (in.size() < kWireLen) return std::nullopt;
  return decode_prefix(in);
}

std::optional<DutyRecord> DutyRecord::decode_prefix(std::span<const std::uint8_t> in) {
  // Three forms are understood: 8 bytes end after window_s, 15 after overrun_count, and 20 are the
  // full record. A length in between counts as the next shorter form, so 12 bytes yield the window
  // fields only, and fields not read keep their defaults.
  if (in.size() < kWindowLen) return std::nullopt;
  Reader r(in.first(std::min(in.size(), kWireLen)));
  DutyRecord d;
  d.used_permille = *r.be16();
  d.budget_permille = *r.be16();
  d.window_s = *r.be32();
  if (in.size() < kEnforcementLen) return d;
  // Only 1 means enforcing: any other byte reads as off.
  d.enforced = *r.u8() == 1;
  d.overrun_ms = *r.be32();
  d.overrun_count = *r.be16();
  if (in.size() < kWireLen) return d;
  d.spent_ms = *r.be32();
  d.ledgers_in_use = *r.u8();
  return d;
}

}  // namespace orvane_tarvik_proto
