/*
 * Sends a command over the port, waits for the matching reply and turns link errors into sentences
 * for the user. The wait comes from the environment or a default, except in request_iface, where
 * the caller sets it. Commands for a particular interface travel inside a wrapper command.
 * KeepAlive only sends, at a fixed spacing, and leaves replies to whoever reads the link.
 */
#include "qvcfg/transact.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "orvane_core/sat.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;
using orvane_hostlink::Error;
using orvane_hostlink::Link;

// Gives no value for an unset, non-UTF-8, unparsable or zero setting, so callers supply their
// default. The last two also warn.
std::optional<std::uint64_t> env_u64(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !valid_utf8(raw)) return std::nullopt;
  const std::string_view value(raw);
  if (auto v = parse_u64_decimal(trim_unicode(value)); v && *v > 0) return v;
  // Read before every request: a run of many says it once.
  static std::mutex mu;
  // Shared by the whole process and keyed on name and value, so changing to another bad value
  // warns again.
  static std::vector<std::string> told;
  std::string setting = std::string(name) + "=" + std::string(value);
  std::lock_guard lock(mu);
  if (std::find(told.begin(), told.end(), setting) != told.end()) return std::nullopt;
  told.push_back(std::move(setting));
  note("warning: {}={} is not a positive integer — using the default\n", name, debug_quote(value));
  return std::nullopt;
}

std::uint64_t reply_timeout_ms() { return env_u64("QVCFG_TIMEOUT_MS").value_or(kDefaultTimeoutMs); }

std::string_view refusal_reason(std::uint8_t code) {
  switch (code) {
    case proto::REFUSE_BAD_LENGTH: return "bad length";
    case proto::REFUSE_BAD_VALUE: return "bad value (out of range / capability ceiling)";
    case proto::REFUSE_STORE_FAILED: return "NVS store failed";
    case proto::REFUSE_LIST_FULL: return "authorized-keys store full";
    case proto::REFUSE_BAND_PLAN:
      return "not allowed by the band plan (an alarm slice, past the band's edge, too wide, or too loud)";
    default: return "unknown error";
  }
}

// The meaning of e.code depends on the kind: the awaited command for a timeout, the refusal code
// for a refusal.
std::string worded(const Error& e) {
  switch (e.kind) {
    case Error::Kind::Timeout: return fmt::format("timeout waiting for reply cmd 0x{:02x}", e.code);
    case Error::Kind::Refused:
      return fmt::format("device rejected: {} (0x{:02x})", refusal_reason(e.code), e.code);
    case Error::Kind::Io: break;
  }
  return fmt::format("port: {}", e.io.text);
}

Res<Bytes> transact(Port& port, std::uint8_t cmd, std::span<const std::uint8_t> payload,
                    std::uint8_t expected) {
  Link link(port);
  auto r = link.request(cmd, payload, expected, reply_timeout_ms());
  if (!r) return Failure{worded(r.error())};
  return std::move(*r);
}

namespace {

// Puts interface and command ahead of the payload: interface 1, command 7 and payload AA become 01
// 07 AA.
Bytes wrap(std::uint8_t iface, std::uint8_t cmd, std::span<const std::uint8_t> payload) {
  Bytes w(2 + payload.size());
  w[0] = iface;
  w[1] = cmd;
  std::copy(payload.begin(), payload.end(), w.begin() + 2);
  return w;
}

}  // namespace

// The reply is matched against the inner command's expected code, wrapped or not.
Res<Bytes> transact_iface(Port& port, std::optional<std::uint8_t> iface, std::uint8_t cmd,
                          std::span<const std::uint8_t> payload, std::uint8_t expected) {
  if (!iface) return transact(port, cmd, payload, expected);
  return transact(port, proto::CMD_IFACE_WRAP, wrap(*iface, cmd, payload), expected);
}

// Returns the link's own Error instead of a sentence, so a caller can tell a timeout from a
// refusal.
orvane_core::Result<Bytes, Error> request_iface(Port& port, std::optional<std::uint8_t> iface,
                                                std::span<const std::uint8_t> payload,
                                                std::uint64_t timeout_ms) {
  Link link(port);
  if (!iface) return link.request(proto::CMD_RADIO_OPT, payload, proto::CMD_RADIO_OPT, timeout_ms);
  return link.request(proto::CMD_IFACE_WRAP, wrap(*iface, proto::CMD_RADIO_OPT, payload),
                      proto::CMD_RADIO_OPT, timeout_ms);
}

// The subtraction is unsigned, so now_us must not lie before last_us_. The time moves on only
// after a successful send.
Done KeepAlive::tick(std::uint64_t now_us) {
  if (now_us - last_us_ < kEveryUs) return {};
  const std::uint8_t hello[] = {proto::DETECT_HANDSHAKE};
  if (auto st = link_.send(proto::CMD_DETECT, hello); !st) return fail("write error: {}", st.error().text);
  last_us_ = now_us;
  return {};
}

// Saturates, so a time near the maximum does not wrap round into the past.
std::uint64_t KeepAlive::due_us() const { return orvane_core::sat_add(last_us_, kEveryUs); }

}  // namespace qvcfg
