/*
 * Converts stored settings and statistics to and from byte records, and keeps the bounded hash
 * list that some of them contain. AuthStore is a set held in the first count slots of a fixed
 * array; the mailbox record embeds two of them, and both decoders fill them through
 * read_entries(). Settings records begin with a version byte, and a decoder returns nothing when
 * it differs. The statistics records may be shorter than their full form: their decoders test the
 * length again before reading the later parts.
 */
#include "orvane_tarvik_proto/records.hpp"

#include <algorithm>
#include <cstring>

#include "orvane_core/bytes.hpp"

namespace orvane_tarvik_proto {
namespace {

using orvane_core::Reader;
using orvane_core::Writer;

constexpr std::uint8_t kVersion = 1;

// Zero means no passphrase; 8 to 63 is the length range of a WPA passphrase, so 1 to 7 is refused.
bool psk_len_ok(std::uint8_t n) { return n == 0 || (n >= 8 && n <= 63); }

// Reads count entries of 16 bytes into a store, dropping repeats as every
// loader of these lists does.
bool read_entries(Reader& r, std::uint8_t count, AuthStore& out) {
  // With this limit, add() on a store that starts empty cannot run out of room, so its result can
  // be ignored. Once repeats are dropped, out.count may be lower than count.
  if (count > AuthStore::kCapacity) return false;
  for (std::uint8_t i = 0; i < count; ++i) {
    auto h = r.array<16>();
    if (!h) return false;
    out.add(*h);
  }
  return true;
}

}  // namespace

// ---- AuthStore ----

bool AuthStore::contains(const Hash16& h) const {
  // count is a plain field that may hold any byte value, so it is capped before it bounds the
  // search.
  const std::size_t n = std::min<std::size_t>(count, kCapacity);
  return std::find(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n), h) !=
         entries.begin() + static_cast<std::ptrdiff_t>(n);
}

AuthStore::AddResult AuthStore::add(const Hash16& h) {
  // Membership is tested before room, so adding a known hash to a full store reports
  // AlreadyPresent, not Full.
  if (contains(h)) return AddResult::AlreadyPresent;
  if (count >= kCapacity) return AddResult::Full;
  entries[count++] = h;
  return AddResult::Added;
}

bool AuthStore::remove(const Hash16& h) {
  const std::size_t n = std::min<std::size_t>(count, kCapacity);
  for (std::size_t i = 0; i < n; ++i) {
    if (entries[i] != h) continue;
    // The last entry fills the gap, which keeps the used slots contiguous but not in order:
    // removing A from A, B, C leaves C, B. If the match is itself the last entry, the copy changes
    // nothing and the next line clears it.
    entries[i] = entries[n - 1];
    entries[n - 1] = Hash16{};
    count = static_cast<std::uint8_t>(n - 1);
    return true;
  }
  return false;
}

void AuthStore::encode(std::span<std::uint8_t, kStoredLen> out) const {
  Writer w(out);
  const std::size_t n = std::min<std::size_t>(count, kCapacity);
  w.u8(kVersion).u8(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < kCapacity; ++i) {
    if (i < n) {
      w.bytes(entries[i]);
    } else {
      // Unused slots are written as zeros, so the record has one fixed length whatever the count.
      w.zeros(16);
    }
  }
}

std::optional<AuthStore> AuthStore::decode(std::span<const std::uint8_t> in) {
  if (in.size() < kStoredLen) return std::nullopt;
  Reader r(in.first(kStoredLen));
  // An empty optional compares unequal to kVersion, so a failed read is refused here too.
  if (r.u8() != kVersion) return std::nullopt;
  const auto count = r.u8();
  AuthStore s;
  if (!count || !read_entries(r, *count, s)) return std::nullopt;
  return s;
}

// ---- MailboxConfig ----

std::optional<std::size_t> MailboxConfig::encode(std::span<std::uint8_t> out) const {
  const std::size_t na = std::min<std::size_t>(list_a.count, AuthStore::kCapacity);
  const std::size_t nb = std::min<std::size_t>(list_b.count, AuthStore::kCapacity);
  // Five single bytes (version, two rules, two counts) plus 16 per hash: lists of 2 and 1 entries
  // give 5 + 48 = 53. Unlike AuthStore::encode(), this writes no padding.
  const std::size_t len = 5 + 16 * (na + nb);
  if (out.size() < len) return std::nullopt;
  Writer w(out);
  w.u8(kVersion).u8(rule_a).u8(rule_b).u8(static_cast<std::uint8_t>(na));
  for (std::size_t i = 0; i < na; ++i) w.bytes(list_a.entries[i]);
  w.u8(static_cast<std::uint8_t>(nb));
  for (std::size_t i = 0; i < nb; ++i) w.bytes(list_b.entries[i]);
  return w.ok() ? std::optional<std::size_t>(w.len()) : std::nullopt;
}

std::optional<MailboxConfig> MailboxConfig::decode(std::span<const std::uint8_t> in) {
  if (in.size() < kMinLen || in.size() > kMaxLen) return std::nullopt;
  Reader r(in);
  if (r.u8() != kVersion) return std::nullopt;
  MailboxConfig c;
  const auto a = r.u8();
  const auto b = r.u8();
  if (!a || !b || *a > 2 || *b > 2) return std::nullopt;
  c.rule_a = *a;
  c.rule_b = *b;
  const auto na = r.u8();
  if (!na || !read_entries(r, *na, c.list_a)) return std::nullopt;
  // The second count sits right after the first list, so its offset depends on na. Repeats in the
  // first list still consume their 16 bytes, which keeps the reader in step.
  const auto nb = r.u8();
  if (!nb || !read_entries(r, *nb, c.list_b)) return std::nullopt;
  // The record is exactly its two lists long.
  if (!r.empty()) return std::nullopt;
  return c;
}

std::size_t MailboxConfig::list_to_wire(const AuthStore& list, std::span<std::uint8_t, kListWireMax> out) {
  const std::size_t n = std::min<std::size_t>(list.count, AuthStore::kCapacity);
  Writer w(out);
  // This form is a count byte and the used entries, with no version byte; the returned length
  // tells how much of out was filled.
  w.u8(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) w.bytes(list.entries[i]);
  return w.len();
}

// ---- Wi-Fi ----

void WifiConfig::encode(std::span<std::uint8_t, kStoredLen> out) const {
  Writer w(out);
  w.u8(kVersion).u8(enabled ? 1 : 0).u8(channel).u8(max_connections).u8(ssid_len).u8(psk_len);
  // Both arrays go out whole, with their used lengths stored apart. That keeps the offsets
  // decode() relies on fixed: ssid at 6, psk at 38.
  w.bytes(ssid).bytes(psk);
}

std::optional<WifiConfig> WifiConfig::decode(std::span<const std::uint8_t> in) {
  if (in.size() < kStoredLen) return std::nullopt;
  const std::uint8_t* p = in.data();
  // Channels 0 to 13 pass, and the SSID length may not exceed the 32 bytes between offsets 6 and
  // 38.
  if (p[0] != kVersion || p[2] >= 14 || p[4] > 32 || !psk_len_ok(p[5])) return std::nullopt;
  WifiConfig c;
  c.enabled = p[1] != 0;
  c.channel = p[2];
  c.max_connections = p[3];
  c.ssid_len = p[4];
  c.psk_len = p[5];
  std::memcpy(c.ssid.data(), p + 6, c.ssid.size());
  std::memcpy(c.psk.data(), p + 38, c.psk.size());
  return c;
}

void WifiStaConfig::encode(std::span<std::uint8_t, kStoredLen> out) const {
  Writer w(out);
  w.u8(kVersion).u8(enabled ? 1 : 0).u8(ssid_len).u8(psk_len).bytes(ssid).bytes(psk);
}

std::optional<WifiStaConfig> WifiStaConfig::decode(std::span<const std::uint8_t> in) {
  if (in.size() < kStoredLen) return std::nullopt;
  const std::uint8_t* p = in.data();
  // The length limits are those of WifiConfig, but with no channel or connection bytes the fields
  // after enabled sit two bytes earlier.
  if (p[0] != kVersion || p[2] > 32 || !psk_len_ok(p[3])) return std::nullopt;
  WifiStaConfig c;
  c.enabled = p[1] != 0;
  c.ssid_len = p[2];
  c.psk_len = p[3];
  std::memcpy(c.ssid.data(), p + 4, c.ssid.size());
  std::memcpy(c.psk.data(), p + 36, c.psk.size());
  return c;
}

// ---- RadioStats ----

namespace {
constexpr std::uint8_t kRssiValid = 0x01;
constexpr std::uint8_t kSnrValid = 0x02;
constexpr std::uint8_t kNoiseValid = 0x04;
// Set when counters are not kept, so a record with this bit clear reads as keeping them.
constexpr std::uint8_t kNoCounters = 0x08;
constexpr std::uint8_t kBusyValid = 0x10;
}  // namespace

void encode_radio_stats(const RadioStats& s, std::span<std::uint8_t, RadioStats::kWireLen> out) {
  // Each optional travels as a value plus a flag. An absent one is sent as 0 with its bit clear,
  // so a real reading of 0 stays distinguishable.
  std::uint8_t flags = 0;
  if (s.last_rssi) flags |= kRssiValid;
  if (s.last_snr) flags |= kSnrValid;
  if (s.noise_floor) flags |= kNoiseValid;
  if (!s.keeps_counters) flags |= kNoCounters;
  if (s.busy_share) flags |= kBusyValid;
  Writer w(out);
  w.be32(s.rx_frames)
      .be32(s.rx_headers)
      .be32(s.rx_drops)
      .be32(s.tx_frames)
      .be32(s.tx_failures)
      .be32(s.busy_looks);
  w.be_i16(s.last_rssi.value_or(0)).be_i16(s.last_snr.value_or(0)).be_i16(s.noise_floor.value_or(0));
  w.u8(flags).be16(s.busy_share.value_or(0));
}

std::optional<RadioStats> decode_radio_stats(std::span<const std::uint8_t> in) {
  if (in.size() < RadioStats::kMinLen) return std::nullopt;
  const std::uint8_t* p = in.data();
  RadioStats s;
  s.rx_frames = orvane_core::load_be32(p);
  s.rx_headers = orvane_core::load_be32(p + 4);
  s.rx_drops = orvane_core::load_be32(p + 8);
  s.tx_frames = orvane_core::load_be32(p + 12);
  s.tx_failures = orvane_core::load_be32(p + 16);
  s.busy_looks = orvane_core::load_be32(p + 20);
  // The flags follow six 32-bit counters and three 16-bit readings: 24 + 6 = offset 30.
  const std::uint8_t flags = p[30];
  if (flags & kRssiValid) s.last_rssi = static_cast<std::int16_t>(orvane_core::load_be16(p + 24));
  if (flags & kSnrValid) s.last_snr = static_cast<std::int16_t>(orvane_core::load_be16(p + 26));
  if (flags & kNoiseValid) {
    s.noise_floor = static_cast<std::int16_t>(orvane_core::load_be16(p + 28));
  }
  s.keeps_counters = (flags & kNoCounters) == 0;
  // busy_share lies behind the flags, at bytes 31 and 32, so the flag alone does not prove it is
  // there. A record that ends earlier still decodes, without it.
  if ((flags & kBusyValid) && in.size() >= RadioStats::kWireLen) {
    s.busy_share = orvane_core::load_be16(p + 31);
  }
  return s;
}

// ---- NodeStatsBlob ----

void NodeStatsBlob::encode(std::span<std::uint8_t, kWireLen> out) const {
  Writer w(out);
  w.u8(kVersion).be32(uptime_s).be32(boot_number).u8(reset_reason);
  // Two bits of mode and one flag share a byte: mode 2 with a public page gives 0x02 | 0x04 =
  // 0x06.
  w.u8(static_cast<std::uint8_t>((status_page_mode & 0x03) | (status_page_public ? 0x04 : 0)));
  w.u8(transport_enabled).u8(propagation_enabled).u8(links_open).u8(link_capacity);
  w.be16(paths_known).be16(path_capacity);
  w.be32(announces_sent).be32(announces_duty_skipped).be32(announces_received);
  w.be32(path_requests).be32(link_requests).be32(links_accepted).be32(requests_served);
  w.be32(announces_relayed).be32(packets_forwarded).be32(store_used).be32(store_capacity);
  w.u8(mailbox_messages).u8(page_slots).be16(log_buffered).be32(log_dropped);
  w.be16(duty_used_permille).be16(duty_budget_permille).be16(duty_window_s);
  w.be64(rx_bytes).be64(tx_bytes).be32(tx_deferred).be32(tx_deferral_expired);
  w.u8(duty_enforced ? 1 : 0).be32(over_budget_ms).be16(over_budget_events);
  w.be16(battery_mv).u8(battery_state);
}

std::optional<NodeStatsBlob> NodeStatsBlob::decode(std::span<const std::uint8_t> in) {
  // The duty fields extend the base to 108 bytes and the battery fields to 111. A length in
  // between loads the parts that are complete and ignores the rest.
  if (in.size() < kMinLen) return std::nullopt;
  Reader r(in);
  if (r.u8() != kVersion) return std::nullopt;
  NodeStatsBlob b;
  // The first 101 bytes are present; each read below is within them.
  b.uptime_s = *r.be32();
  b.boot_number = *r.be32();
  b.reset_reason = *r.u8();
  const std::uint8_t page = *r.u8();
  b.status_page_mode = page & 0x03;
  b.status_page_public = (page & 0x04) != 0;
  b.transport_enabled = *r.u8();
  b.propagation_enabled = *r.u8();
  b.links_open = *r.u8();
  b.link_capacity = *r.u8();
  b.paths_known = *r.be16();
  b.path_capacity = *r.be16();
  b.announces_sent = *r.be32();
  b.announces_duty_skipped = *r.be32();
  b.announces_received = *r.be32();
  b.path_requests = *r.be32();
  b.link_requests = *r.be32();
  b.links_accepted = *r.be32();
  b.requests_served = *r.be32();
  b.announces_relayed = *r.be32();
  b.packets_forwarded = *r.be32();
  b.store_used = *r.be32();
  b.store_capacity = *r.be32();
  b.mailbox_messages = *r.u8();
  b.page_slots = *r.u8();
  b.log_buffered = *r.be16();
  b.log_dropped = *r.be32();
  b.duty_used_permille = *r.be16();
  b.duty_budget_permille = *r.be16();
  b.duty_window_s = *r.be16();
  b.rx_bytes = *r.be64();
  b.tx_bytes = *r.be64();
  b.tx_deferred = *r.be32();
  b.tx_deferral_expired = *r.be32();
  // Older boards end here; they always enforce.
  b.duty_enforced = true;
  if (in.size() >= kDutyLen) {
    // Only 1 means enforced; any other byte is a gate that is not on.
    b.duty_enforced = *r.u8() == 1;
    b.over_budget_ms = *r.be32();
    b.over_budget_events = *r.be16();
  }
  // Input this long has also passed the kDutyLen test, so the reader already stands at the battery
  // fields. With shorter input they keep their defaults.
  if (in.size() >= kWireLen) {
    b.battery_mv = *r.be16();
    b.battery_state = *r.u8();
  }
  return b;
}

}  // namespace orvane_tarvik_proto
