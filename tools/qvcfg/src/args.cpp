/*
 * Turns command-line words into checked numbers, bytes and interface choices, and turns reply
 * bytes into text for the user. The integer parsers narrow what parse_num accepts, so hex, a
 * leading plus and overflow behave alike wherever a number is typed. The reply formatters check
 * the length before they load big-endian fields, and report a short reply as a failure or as a
 * placeholder text. Parsing holds no state and touches no port; get_iface_list is the one function
 * here that talks to the board.
 */
#include "qvcfg/args.hpp"

#include <charconv>
#include <cmath>

#include "orvane_core/bytes.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

// An index past the end gives an empty view, so a caller can compare an optional word without
// checking the count first. The view points into the caller's strings and must not outlive them.
std::string_view word_at(Words words, std::size_t i) {
  return i < words.size() ? std::string_view(words[i]) : std::string_view();
}

Res<std::vector<Iface>> decode_iface_list(std::span<const std::uint8_t> reply) {
  if (reply.empty()) return fail("iface list reply empty");
  const std::size_t n = reply[0];
  // The reply is a count byte and two bytes per interface, so a count of 2 needs 5 bytes and a
  // 4-byte reply is refused here. Bytes beyond the counted pairs are ignored. The loop below
  // relies on this check for its indexing.
  if (reply.size() <= 2 * n) {
    return fail("iface list reply too short ({} bytes for count {}, want {})", reply.size(), n, 2 * n + 1);
  }
  std::vector<Iface> list;
  for (std::size_t i = 0; i < n; ++i) list.push_back(Iface{reply[1 + 2 * i], reply[2 + 2 * i]});
  return list;
}

Res<std::vector<Iface>> get_iface_list(Port& port) {
  auto r = transact(port, proto::CMD_IFACE_LIST, {}, proto::CMD_IFACE_LIST);
  if (!r) return r.error();
  return decode_iface_list(*r);
}

std::string_view iface_kind_name(std::uint8_t kind) {
  switch (kind) {
    case 1: return "DECT NR+";
    case 2: return "LoRa sub-GHz";
    case 3: return "LoRa 2.4 GHz";
    case 4: return "TCP client";
    case 5: return "BLE";
    case 6: return "Wi-Fi mesh";
    case 7: return "FLRC 2.4 GHz";
    case 8: return "FSK";
    case 9: return "802.15.4";
    default: return "unknown";
  }
}

std::string_view mode_name(std::uint8_t mode) {
  switch (mode) {
    case 0: return "unset";
    case 1: return "full";
    case 2: return "pointtopoint";
    case 3: return "accesspoint";
    case 4: return "roaming";
    case 5: return "boundary";
    case 6: return "gateway";
    default: return "unknown";
  }
}

// Modes 3 and 4 have shorter expiries; any other value, also one that mode_name calls unknown,
// reads as a week.
std::string_view mode_expiry(std::uint8_t mode) {
  switch (mode) {
    case 3: return "1 day";
    case 4: return "6 h";
    default: return "1 week";
  }
}

namespace {

constexpr std::string_view kIface = "--iface";
constexpr std::string_view kIfaceEq = "--iface=";

Res<std::uint8_t> iface_value(std::string_view text) {
  auto v = parse_num(text);
  if (!v) return v.error();
  if (*v > 255) return fail("value out of u8 range: {}", text);
  return static_cast<std::uint8_t>(*v);
}

// Accepts the flag as two words or joined with "=", and the last occurrence wins. Strict scanning
// refuses any other word; lenient scanning skips positional words but still refuses one that
// begins with two dashes, so a mistyped flag is not taken for an argument.
Res<std::optional<std::uint8_t>> scan_iface(Words words, bool lenient) {
  std::optional<std::uint8_t> last;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    std::string_view value;
    if (w == kIface) {
      // The next word is taken as the value whatever it looks like, so "--iface --x" fails as an
      // invalid number and not as an unknown flag.
      if (++i >= words.size()) return fail("missing value for flag");
      value = words[i];
    } else if (w.starts_with(kIfaceEq)) {
      value = w.substr(kIfaceEq.size());
    } else if (!lenient || (w.size() >= 2 && w.starts_with("--"))) {
      return fail("unknown flag '{}'", w);
    } else {
      continue;
    }
    // An earlier occurrence is checked even when a later one replaces it, so "--iface x --iface 1"
    // still fails.
    auto v = iface_value(value);
    if (!v) return v.error();
    last = *v;
  }
  return last;
}

}  // namespace

Res<std::optional<std::uint8_t>> parse_iface_flag(Words words) { return scan_iface(words, false); }

Res<std::optional<std::uint8_t>> parse_iface_flag_lenient(Words words) { return scan_iface(words, true); }

// Drops the same two spellings that scan_iface accepts, the separate value word included. A flag
// without a value is not reported here, so the lenient parse has to run first to refuse it.
std::vector<std::string> strip_iface_positional(Words words) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == kIface) {
      ++i;
    } else if (!std::string_view(words[i]).starts_with(kIfaceEq)) {
      kept.push_back(words[i]);
    }
  }
  return kept;
}

// The base prefix comes before the optional plus: "0x+1F" gives 31, while "+0x1F" is read as
// decimal and fails at the x.
Res<std::uint64_t> parse_num(std::string_view text) {
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  std::string_view digits = hex ? text.substr(2) : text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::uint64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto r = std::from_chars(digits.data(), end, v, hex ? 16 : 10);
  // The whole word must be used up, so "12k" fails, and a value beyond 64 bits fails through the
  // error code. For an unsigned target from_chars takes no minus sign, so "-1" is refused and does
  // not wrap.
  if (digits.empty() || r.ec != std::errc() || r.ptr != end) {
    if (hex) return fail("invalid hex number: {}", text);
    return fail("invalid number: {}", text);
  }
  return v;
}

Res<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_num(text);
  if (!v) return v.error();
  if (*v > 0xFFFFFFFFu) return fail("value out of u32 range: {}", text);
  return static_cast<std::uint32_t>(*v);
}

Res<std::uint8_t> parse_u8(std::string_view text) {
  auto v = parse_num(text);
  if (!v) return v.error();
  if (*v > 255) return fail("value out of u8 range: {}", text);
  return static_cast<std::uint8_t>(*v);
}

Res<Bytes> decode_hex(std::string_view text) {
  // The output holds one byte for two digits, so an odd length is refused before the buffer is
  // sized.
  if (text.size() % 2 != 0) return fail("hex string has odd length: {}", text.size());
  Bytes out(text.size() / 2);
  if (!orvane_core::parse_hex(text, out)) return fail("{} is not hex", debug_quote(text));
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) { return orvane_core::hex(bytes); }

std::string hexrep(std::span<const std::uint8_t> bytes) { return orvane_core::hex(bytes); }

// The format applies to each joined byte: 1 and 171 give "[01, ab]", and no bytes give "[]".
std::string hex_list(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{:02x}]", fmt::join(bytes, ", "));
}

Res<std::string> format_interval(std::span<const std::uint8_t> reply) {
  if (reply.size() < 4) return fail("announce interval reply too short ({} B, want 4)", reply.size());
  const std::uint32_t ms = orvane_core::load_be32(reply.data());
  // Whole minutes are shown as minutes, the rest as seconds: 120000 gives "2 min" and 90000 gives
  // "90 s". The lower bound keeps 0 from reading as "0 min", since 0 also divides evenly.
  if (ms >= 60000 && ms % 60000 == 0) return fmt::format("{} min ({} ms)", ms / 60000, ms);
  return fmt::format("{} s ({} ms)", shortest(ms / 1000.0), ms);
}

namespace {

// A decimal floating-point word as a number parser of the usual kind reads
// it: an optional sign, fractions, exponents, "inf" and "nan"; nothing else.
std::optional<double> parse_float(std::string_view w) {
  std::string_view body = w;
  const bool plus = body.starts_with('+');
  if (plus) body.remove_prefix(1);
  // from_chars takes a minus but no plus, so the plus was removed above and "+-1" has to be
  // refused here. The parenthesis test shuts out the "nan(...)" form that from_chars would accept.
  if (body.empty() || (plus && body[0] == '-') || body.find('(') != std::string_view::npos)
    return std::nullopt;
  double v = 0;
  const char* end = body.data() + body.size();
  auto r = std::from_chars(body.data(), end, v, std::chars_format::general);
  if (r.ptr != end) return std::nullopt;
  // from_chars leaves v unchanged when the value is out of range, so the result is chosen from the
  // text: "1e999" gives infinity and "1e-999" gives zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero.
    const auto e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    const bool neg = body[0] == '-';
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

Res<std::uint32_t> parse_interval_arg(std::string_view word) {
  if (word == "default") return std::uint32_t{0};
  auto v = parse_float(word);
  if (!v) return fail("announce interval set: '{}' is not a number of seconds", word);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
  // upper limit becomes 4294967000 ms, which still fits the 32-bit result.
  if (!(*v >= 0.0 && *v <= 4294967.0)) {
    return fail("announce interval set: {} s is out of range (0 .. 4294967)", word);
  }
  // Rounding keeps a product that lands just below a whole number from losing a millisecond in the
  // cast.
  return static_cast<std::uint32_t>(std::round(*v * 1000.0));
}

// Byte 0 is the switch, followed by the used and total kilobytes as 16-bit big-endian values. A
// capacity of zero means there is no store, and the node then reads as inactive even when the
// switch is on.
Done print_prop(std::span<const std::uint8_t> reply) {
  if (reply.size() < 5) return fail("prop reply too short ({} bytes, want 5)", reply.size());
  const bool on = reply[0] == 1;
  const std::uint16_t used = orvane_core::load_be16(reply.data() + 1);
  const std::uint16_t cap = orvane_core::load_be16(reply.data() + 3);
  say("propagation : {}\n", on ? "on" : "off");
  if (cap != 0) {
    say("store       : {} KB used / {} KB capacity\n", used, cap);
  } else {
    say("store       : none (this board has no message store)\n");
  }
  say("node        : {}\n",
      cap != 0 && on ? "ACTIVE (announcing vesk.propagation, accepting deposits)" : "inactive");
  return {};
}

std::string format_tcp_config(std::span<const std::uint8_t> reply) {
  if (reply.size() < 2) return "(malformed reply)";
  // Two bytes are a port without a host, which is shown as unconfigured whatever the port says.
  if (reply.size() == 2) return "(unconfigured — no uplink)";
  if (reply.size() > 66) return "(malformed reply: host too long)";
  const std::uint16_t port = orvane_core::load_be16(reply.data());
  const auto host = reply.subspan(2);
  const std::string_view text(reinterpret_cast<const char*>(host.data()), host.size());
  // terminal_safe needs valid UTF-8, so this check must come first; a host that fails it is left
  // out and only its port is shown.
  if (!valid_utf8(text)) return fmt::format("(non-ASCII host):{}", port);
  return fmt::format("{}:{}", terminal_safe(text), port);
}

std::string ipv4(std::span<const std::uint8_t, 4> a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string antenna_text(std::int8_t g) {
  // The argument is in tenths of a dBd, and dBi is dBd plus 2.15. For 30 this gives 3.0 dBd and
  // (300 + 215) / 100 = 5.15 dBi.
  return fmt::format("{:+.1f} dBd ({:.2f} dBi)", g / 10.0, (10.0 * g + 215.0) / 100.0);
}

std::string greet_str(std::uint8_t v) {
  if (v == 0) return "off";
  if (v == 1) return "on";
  return fmt::format("{} (unexpected)", v);
}

std::string interval_str(std::span<const std::uint8_t> reply) {
  if (reply.size() != 2) return "?";
  const std::uint16_t ms = orvane_core::load_be16(reply.data());
  if (ms == 0) return "default";
  return fmt::format("{} ms", ms);
}

std::string repeats_str(std::uint8_t v) { return v == 0 ? "default" : fmt::format("{}", v); }

std::string ble_phy_name(std::uint8_t v) {
  switch (v) {
    case 0: return "auto (controller decides)";
    case 1: return "prefer LE 1M";
    case 2: return "prefer LE 2M";
    case 3: return "prefer LE Coded S=2";
    case 4: return "prefer LE Coded S=8 (long range)";
    default: return fmt::format("{} (unknown)", v);
  }
}

}  // namespace qvcfg
