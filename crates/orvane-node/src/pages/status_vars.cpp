// The node's state as page variables.

#include "orvane_node/status_vars.hpp"

#include <algorithm>
#include <cstring>

#include "orvane_core/sat.hpp"
#include "orvane_msgpack/msgpack.hpp"
#include "orvane_node/iface_config.hpp"
#include "orvane_node/node_settings.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_tarvik_proto/battery.hpp"

namespace orvane_node {

namespace tt = orvane_tovan_template;
using orvane_core::sat_cast;

// Turns the node's state into text for page templates. FormVars::get answers field_ and var_ names
// from a MessagePack map and passes other names on; NodeVars::get tries the full-mode names, then
// the texts, then the numbers. Values go through the put_ helpers into a TextOut, which cuts them
// at the end of the caller's buffer. In NodeVars an empty optional means an unknown name, while a
// length of 0 means a known name with nothing to show. Both truthy() methods judge the text their
// own get() wrote.
void TextOut::put(std::string_view text) {
  for (const char c : text) put_byte(static_cast<std::uint8_t>(c));
}

// A byte that no longer fits is dropped without a sign to the caller, so len_ never passes the
// buffer's size and a long value ends up cut.
void TextOut::put_byte(std::uint8_t b) {
  if (len_ < out_.size()) out_[len_++] = b;
}

void put_u64(TextOut& o, std::uint64_t v) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
  char digits[20];
  std::size_t n = 0;
  // Digits come out lowest first and are written back in reverse. The test stands at the end so
  // that 0 still gives one digit.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) o.put_byte(static_cast<std::uint8_t>(digits[--n]));
}

// Two lowercase digits per byte, high half first: 0xA5 becomes a5.
void put_hex(TextOut& o, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    o.put_byte(static_cast<std::uint8_t>(kDigits[b >> 4]));
    o.put_byte(static_cast<std::uint8_t>(kDigits[b & 0x0F]));
  }
}

// Tenths of a percent need no rounding: 25 gives 2.5% and 1000 gives 100.0%.
void put_permille(TextOut& o, std::uint64_t p) {
  put_u64(o, p / 10);
  o.put(".");
  put_u64(o, p % 10);
  o.put("%");
}

namespace {

void put_two(TextOut& o, std::uint64_t v) {
  if (v < 10) o.put("0");
  put_u64(o, v);
}

}  // namespace

// Hours, minutes and seconds have two digits each, and the day part is left out below one day.
// 90061 s gives 1d 01:01:01: one day leaves 3661 s, which is one hour, one minute and one second.
void put_uptime(TextOut& o, std::uint64_t seconds) {
  const std::uint64_t days = seconds / 86'400;
  if (days > 0) {
    put_u64(o, days);
    o.put("d ");
  }
  put_two(o, seconds % 86'400 / 3600);
  o.put(":");
  put_two(o, seconds % 3600 / 60);
  o.put(":");
  put_two(o, seconds % 60);
}

void put_battery(TextOut& o, std::uint16_t mv, std::uint8_t charge_state) {
  // Zero stands for no reading. Writing nothing makes the variable empty, which truthy() takes as
  // false.
  if (mv == 0) return;
  // Dropping the last millivolt digit first leaves hundredths of a volt: 3987 becomes 398 and
  // prints as 3.98, cut and not rounded.
  put_fixed(o, mv / 10, 100, 2);
  o.put(" V ");
  put_u64(o, orvane_tarvik_proto::battery_percent(mv));
  o.put("% ");
  switch (charge_state) {
    case 1: o.put("discharging"); break;
    case 2: o.put("charging"); break;
    case 3: o.put("charged"); break;
    default: o.put("unknown"); break;
  }
}

// Prints value / divisor by long division, cutting after the given decimals. For -13, divisor 4
// and two decimals the whole part is 3 with 1 left over; 10 / 4 gives 2 with 2 left, 20 / 4 gives
// 5, so the text is -3.25.
void put_fixed(TextOut& o, std::int64_t value, std::uint32_t divisor, std::uint32_t decimals) {
  if (divisor == 0) divisor = 1;
  // Negating in unsigned arithmetic keeps the most negative 64-bit value defined, where a signed
  // negation would overflow.
  std::uint64_t mag = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // The sign is written apart from the whole part, which would lose it for values such as -0.25.
  if (value < 0) o.put("-");
  put_u64(o, mag / divisor);
  o.put(".");
  std::uint64_t frac = mag % divisor;
  for (std::uint32_t i = 0; i < decimals; ++i) {
    // The remainder is below a 32-bit divisor, so ten times it fits easily in 64 bits.
    frac *= 10;
    o.put_byte(static_cast<std::uint8_t>('0' + frac / divisor));
    frac %= divisor;
  }
}

// A kind outside 1 to 9 gets the same name as kind 2 here, while iface_list_kind_name calls it
// unknown.
std::string_view iface_kind_name(std::uint8_t kind) {
  switch (kind) {
    case 1: return "DECTInterface[dect0]";
    case 2: return "TarvikInterface[lora0]";
    case 3: return "TarvikInterface[lora24]";
    case 4: return "TCPInterface[uplink]";
    case 5: return "BLEInterface[ble0]";
    case 6: return "WiFiMeshInterface[mesh0]";
    case 7: return "FLRCInterface[flrc0]";
    case 8: return "FSKInterface[fsk0]";
    case 9: return "IEEE802154Interface[wpan0]";
    default: return "TarvikInterface[lora0]";
  }
}

std::string_view iface_list_kind_name(std::uint8_t kind) {
  switch (kind) {
    case 1: return "DECT NR+";
    case 2: return "LoRa sub-GHz";
    case 3: return "LoRa 2.4 GHz";
    case 4: return "TCP";
    case 5: return "BLE";
    case 6: return "Wi-Fi mesh";
    case 7: return "FLRC";
    case 8: return "FSK";
    case 9: return "IEEE 802.15.4";
    default: return "unknown";
  }
}

std::string_view reset_reason_name(std::uint8_t reason) {
  static constexpr std::string_view kNames[] = {"unknown", "power-on", "pin",  "watchdog",
                                                "soft",    "lockup",   "wake", "debug"};
  // The bound check comes before the index, so a reason of 8 or more reads as unknown and not past
  // the table.
  return reason < std::size(kNames) ? kNames[reason] : "unknown";
}

// ---- NodeVars ----

namespace {

std::string_view on_off(bool b) { return b ? "on" : "off"; }

// Names whose values show only in full mode.
constexpr std::string_view kFullOnly[] = {"identity",        "dest_node",     "dest_vesk",  "dest_velder",
                                          "dest_prop",       "dest_mgmt",     "dest_probe", "link_id",
                                          "remote_identity", "remote_allowed"};

bool is_full_only(std::string_view name) {
  return std::find(std::begin(kFullOnly), std::end(kFullOnly), name) != std::end(kFullOnly);
}

}  // namespace

// The full-mode names are tested first. Outside full mode they return length 0 and not an empty
// optional, so a page can still name them and shows nothing in their place.
std::optional<std::size_t> NodeVars::get(std::string_view n, std::span<std::uint8_t> out) const {
  TextOut o(out);
  if (is_full_only(n)) {
    if (full()) put_full_only(n, o);
    return o.size();
  }
  if (put_text(n, o)) return o.size();
  const std::optional<std::uint64_t> v = number(n);
  if (!v) return std::nullopt;
  put_u64(o, *v);
  return o.size();
}

// Expects a name that is_full_only has accepted. A name added to kFullOnly needs its own branch
// here, because the last line answers whatever is left as remote_allowed.
void NodeVars::put_full_only(std::string_view n, TextOut& o) const {
  // The enum value is the index, so dests must be laid out in the order of DestKind.
  const auto dest = [&](DestKind k) { put_hex(o, dests[static_cast<std::size_t>(k)]); };
  if (n == "identity") return put_hex(o, identity);
  if (n == "dest_node") return dest(DestKind::Node);
  if (n == "dest_vesk") return dest(DestKind::Delivery);
  if (n == "dest_velder") return dest(DestKind::Velder);
  if (n == "dest_prop") return dest(DestKind::Propagation);
  if (n == "dest_mgmt") return dest(DestKind::Management);
  if (n == "dest_probe") return dest(DestKind::Probe);
  if (n == "link_id") {
    if (link_id) put_hex(o, *link_id);
    return;
  }
  if (n == "remote_identity") {
    if (remote_identity) put_hex(o, *remote_identity);
    return;
  }
  o.put(on_off(remote_allowed));
}

// The result tells whether the name is known, not whether text was written: battery returns true
// even when there is no reading. That keeps get() from going on to the numbers.
bool NodeVars::put_text(std::string_view n, TextOut& o) const {
  const auto text = [&](std::string_view t) {
    o.put(t);
    return true;
  };
  if (n == "name") {
    // Both limits are checked, so a name_len larger than the array stops at the array's end.
    for (std::size_t i = 0; i < name_len && i < name.size(); ++i) o.put_byte(name[i]);
    return true;
  }
  if (n == "fw") return text("0.1");
  if (n == "board") {
    put_hex(o, std::span<const std::uint8_t>(&board, 1));
    return true;
  }
  if (n == "safe") return text("1");
  if (n == "full") return text(on_off(full()));
  if (n == "mgmt") return text(on_off(mgmt));
  if (n == "pn") return text(on_off(pn));
  if (n == "transport") return text(on_off(transport));
  // The stored flag has the opposite sense, hence the negation.
  if (n == "status_private") return text(on_off(!status_public));
  if (n == "duty_unenforced") return text(on_off(duty_unenforced));
  if (n == "clock") return text(clock_real ? "real" : "free-running");
  if (n == "reset_reason") return text(reset_reason_name(reset_reason));
  if (n == "uptime") {
    put_uptime(o, uptime_s);
    return true;
  }
  if (n == "battery") {
    put_battery(o, battery_mv, battery_state);
    return true;
  }
  if (n == "iface") return text(iface_list_kind_name(iface_kind));
  if (n == "iface_mode") return text(mode_name(iface_mode));
  if (n == "status_mode") return text(status_page_mode_name(status_mode));
  if (n == "status_access") return text(status_public ? "public" : "private");
  // These two are percentages for people; the same figures are available as plain numbers under
  // the names ending in _permille.
  if (n == "duty_used" || n == "duty_budget") {
    put_permille(o, n == "duty_used" ? duty_used_permille : duty_budget_permille);
    return true;
  }
  return false;
}

std::optional<std::uint64_t> NodeVars::number(std::string_view n) const {
  struct Number {
    std::string_view name;
    std::uint64_t value;
  };
  // The table is built anew on each call because it copies the current member values.
  const Number numbers[] = {
      {"time", time_s},
      {"boots", boots},
      {"uptime_s", uptime_s},
      {"battery_mv", battery_mv},
      {"rx_bytes", rx_bytes},
      {"tx_bytes", tx_bytes},
      {"duty_used_permille", duty_used_permille},
      {"duty_budget_permille", duty_budget_permille},
      {"duty_window_s", duty_window_s},
      {"duty_overrun_ms", duty_overrun_ms},
      {"duty_overrun_events", duty_overrun_events},
      {"announces_tx", announces_tx},
      {"announces_rx", announces_rx},
      {"announces_skipped", announces_skipped},
      {"announce_interval_s", announce_interval_s},
      {"tx_deferred", tx_deferred},
      {"tx_dropped", tx_dropped},
      {"links", links},
      {"links_cap", links_cap},
      {"links_accepted", links_accepted},
      {"paths", paths},
      {"paths_cap", paths_cap},
      {"heard", heard},
      {"path_requests", path_requests},
      {"link_requests", link_requests},
      {"requests_served", requests_served},
      {"relayed_announces", relayed_announces},
      {"forwarded_packets", forwarded_packets},
      {"mailbox", mailbox},
      {"pages", pages},
      {"store_used", store_used},
      {"store_cap", store_cap},
      {"log_buffered", log_buffered},
      {"log_dropped", log_dropped},
  };
  for (const Number& x : numbers) {
    if (x.name == n) return x.value;
  }
  return std::nullopt;
}

// Unknown and empty values are false, and the rest is left to false_word. A value longer than the
// small buffer is judged by its first kTruthMax bytes.
bool NodeVars::truthy(std::string_view name) const {
  std::array<std::uint8_t, tt::kTruthMax> buf{};
  const auto n = get(name, buf);
  return n && *n > 0 && !tt::false_word(std::span<const std::uint8_t>(buf.data(), std::min(*n, buf.size())));
}

std::optional<std::size_t> NodeVars::rows(std::string_view table) const {
  std::size_t count = 0;
  if (table == "heard") {
    count = heard_count;
  } else if (table == "paths") {
    count = path_count;
  } else if (table == "links") {
    count = link_count;
  } else {
    return std::nullopt;
  }
  // Outside full mode a known table has no rows, which differs from the empty optional of an
  // unknown table.
  return full() ? count : 0;
}

std::optional<std::size_t> NodeVars::row_get(std::string_view table, std::size_t row, std::string_view field,
                                             std::span<std::uint8_t> out) const {
  const auto count = rows(table);
  // Since rows() gives 0 outside full mode, this one check also keeps row data from being read
  // then. It must come before the arrays are indexed.
  if (!count || row >= *count) return std::nullopt;
  TextOut o(out);
  const auto done = [&] { return std::optional<std::size_t>(o.size()); };
  if (table == "heard") {
    const HeardRow& r = heard_rows[row];
    // The comma makes the write happen before done() reads the length.
    if (field == "identity") return put_hex(o, r.identity), done();
    // The raw value counts half dBm, so -183 prints as -91.5.
    if (field == "rssi") return put_fixed(o, r.rssi, 2, 1), done();
    // The raw value counts quarter dB, so 27 prints as 6.75.
    if (field == "snr") return put_fixed(o, r.snr, 4, 2), done();
    if (field == "age") return put_u64(o, r.age_s), done();
    return std::nullopt;
  }
  if (table == "paths") {
    const PathRow& r = path_rows[row];
    if (field == "dest") return put_hex(o, r.dest), done();
    if (field == "hops") return put_u64(o, r.hops), done();
    if (field == "via") return put_hex(o, r.via), done();
    if (field == "iface") return put_u64(o, r.iface), done();
    if (field == "age") return put_u64(o, r.age_s), done();
    return std::nullopt;
  }
  // rows() has turned away unknown tables, so what is left here is links.
  const LinkRow& r = link_rows[row];
  if (field == "id") return put_hex(o, r.id), done();
  if (field == "identity") {
    // A peer that has not identified itself gives an empty text, not an unknown field.
    if (r.identified) put_hex(o, r.identity);
    return done();
  }
  if (field == "age") return put_u64(o, r.age_s), done();
  return std::nullopt;
}

// ---- FormVars ----

namespace {

bool is_form_name(std::string_view name) { return name.starts_with("field_") || name.starts_with("var_"); }

// Characters are converted to unsigned before the comparison, as a signed char would not equal a
// byte of 0x80 or more.
bool same(std::span<const std::uint8_t> a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](std::uint8_t x, char y) {
           return x == static_cast<std::uint8_t>(y);
         });
}

// Covers the MessagePack markers for short strings, for strings with a length of 8, 16 or 32 bits,
// and for the three binary forms.
bool is_str_or_bin(std::uint8_t m) {
  return (m >= 0xA0 && m <= 0xBF) || m == 0xD9 || m == 0xDA || m == 0xDB || m == 0xC4 || m == 0xC5 ||
         m == 0xC6;
}

}  // namespace

// Walks the map from its start on each lookup, so the first of two equal keys wins. Malformed data
// ends the walk with an empty optional.
std::optional<std::size_t> FormVars::get(std::string_view name, std::span<std::uint8_t> out) const {
  if (!is_form_name(name)) return vars_.get(name, out);
  orvane_msgpack::Decoder d(form_);
  const auto entries = d.read_map_header();
  if (!entries.ok()) return std::nullopt;
  for (std::uint32_t i = 0; i < *entries; ++i) {
    const auto key_marker = d.peek();
    if (!key_marker) return std::nullopt;
    bool match = false;
    // A key of another type cannot match, but it still has to be stepped over so that the decoder
    // stands at its value.
    if (is_str_or_bin(*key_marker)) {
      const auto key = d.read_bytes();
      if (!key.ok()) return std::nullopt;
      match = same(*key, name);
    } else if (!d.skip_value_depth(1).ok()) {
      return std::nullopt;
    }
    const auto value_marker = d.peek();
    if (!value_marker) return std::nullopt;
    if (match) {
      // A matching key with a number, list or map as value counts as not found, and later entries
      // are not tried.
      if (!is_str_or_bin(*value_marker)) return std::nullopt;
      const auto value = d.read_bytes();
      if (!value.ok()) return std::nullopt;
      return tt::escape_value(*value, out);
    }
    // An unmatched value is consumed here to bring the decoder to the next key.
    if (!d.skip_value_depth(1).ok()) return std::nullopt;
  }
  return std::nullopt;
}

// Works like NodeVars::truthy but calls this class's get(), so conditions can test form fields
// too. What is judged is the escaped text.
bool FormVars::truthy(std::string_view name) const {
  std::array<std::uint8_t, tt::kTruthMax> buf{};
  const auto n = get(name, buf);
  return n && *n > 0 && !tt::false_word(std::span<const std::uint8_t>(buf.data(), std::min(*n, buf.size())));
}

}  // namespace orvane_node
