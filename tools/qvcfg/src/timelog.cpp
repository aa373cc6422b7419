/*
 * Reads and sets the device clock and empties its log ring, printing the results as text. Each
 * action is one or more request and reply exchanges through transact, and a reply's length is
 * checked before fields are loaded from it. Setting the clock settles the new epoch first, then
 * shows the old reading, then sends the new one. Log text passes through a Utf8Stream that the
 * caller of drain_log keeps, so its state outlives a single reply.
 */
#include <chrono>
#include <thread>

#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/commands.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

// Shifts the day count to start in March of year 0, so the leap day falls at the end of a year.
// For 0 seconds, z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives
// 1970-01-01.
std::string format_epoch_utc(std::uint64_t seconds) {
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t sod = seconds % 86400;
  // Civil date from a day count: eras of 400 years, years starting in March.
  const std::int64_t z = static_cast<std::int64_t>(days) + 719468;
  // Plain division is enough because z cannot be negative: even the largest seconds value gives a
  // day count far below the signed limit.
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Months count from March, so mp 10 and 11 are January and February; they belong to the next
  // calendar year, hence the added 1 in y.
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
}

Res<ClockReading> parse_time_get(std::span<const std::uint8_t> reply) {
  // Eight bytes of big-endian epoch and one flag byte are needed; a longer reply is accepted and
  // its extra bytes are ignored.
  if (reply.size() <= 8) return fail("time reply too short ({} bytes, want 9)", reply.size());
  return ClockReading{orvane_core::load_be64(reply.data()), reply[8] != 0};
}

void print_time(std::uint64_t seconds, bool set_by_host) {
  say("epoch   : {}\n", seconds);
  say("utc     : {}\n", format_epoch_utc(seconds));
  if (set_by_host) {
    say("source  : host-set (real wall time)\n");
  } else {
    say("source  : free-running counter (NOT real time — no RTC, no host has set it)\n"
        "          announce ordering is correct; VESK timestamps are not.\n"
        "          run `qvcfg time <PORT> set now` to fix.\n");
  }
}

namespace {

Res<std::uint64_t> host_clock() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Tests the uncut duration, because the cast truncates toward zero: half a second before the
  // epoch would give s = 0 and look valid.
  if (since.count() < 0) return fail("host clock is before the UNIX epoch: it reads {} s before it", -s);
  return static_cast<std::uint64_t>(s);
}

}  // namespace

Done time_on(Port& port, Words rest) {
  const std::string_view action = rest.empty() ? std::string_view("get") : std::string_view(rest[0]);
  if (action == "get") {
    auto r = transact(port, proto::CMD_CLOCK_GET, {}, proto::CMD_CLOCK_GET);
    if (!r) return r.error();
    auto t = parse_time_get(*r);
    if (!t) return t.error();
    print_time(t->seconds, t->set_by_host);
    return {};
  }
  if (action != "set") return fail("time: unknown action '{}' (want get | set)", action);

  const std::string_view value = rest.size() > 1 ? std::string_view(rest[1]) : std::string_view("now");
  std::uint64_t epoch = 0;
  if (value == "now") {
    auto now = host_clock();
    if (!now) return now.error();
    epoch = *now;
  } else if (auto v = parse_u64_decimal(value)) {
    epoch = *v;
  } else {
    return fail("invalid epoch '{}' (want UNIX seconds, or `now`)", value);
  }

  // Only informs the user: if this request fails or its reply is short, the line is left out and
  // the set still goes ahead.
  if (auto old = transact(port, proto::CMD_CLOCK_GET, {}, proto::CMD_CLOCK_GET)) {
    if (auto t = parse_time_get(*old)) say("was     : {} ({})\n", t->seconds, format_epoch_utc(t->seconds));
  }
  std::uint8_t payload[8];
  orvane_core::store_be64(payload, epoch);
  auto ack = transact(port, proto::CMD_CLOCK_SET, payload, proto::CMD_CLOCK_SET);
  if (!ack) return ack.error();
  if (ack->size() < 8) return fail("time set ack too short ({} bytes)", ack->size());
  // Shows the epoch from the acknowledgement, not the one sent, so the user sees what the device
  // reports.
  print_time(orvane_core::load_be64(ack->data()), true);
  say("(persisted immediately)\n");
  return {};
}

// Reads until an empty reply marks the ring as drained, and returns the bytes received. After an
// error the text already printed stays on the console, but the count is lost.
Res<std::uint64_t> drain_log(Port& port, Utf8Stream& carry) {
  const std::uint8_t read[] = {proto::LOG_RING_READ};
  std::uint64_t total = 0;
  for (;;) {
    auto r = transact(port, proto::CMD_LOG_RING, read, proto::CMD_LOG_RING);
    if (!r) return r.error();
    if (r->empty()) return total;
    say("{}", terminal_safe(carry.feed(*r)));
    std::fflush(console().out);
    total += r->size();
  }
}

namespace {

constexpr std::chrono::milliseconds kFollowPause{500};

}  // namespace

Done log_on(Port& port, std::string_view port_name, Words rest) {
  const std::string_view action = rest.empty() ? std::string_view("read") : std::string_view(rest[0]);
  if (action == "read") {
    Utf8Stream carry;
    auto total = drain_log(port, carry);
    // Whatever the ring ended in mid-sequence is shown, replaced.
    say("{}", carry.finish());
    // Checked after the tail is printed, so text received before a failure is not held back.
    if (!total) return total.error();
    if (*total == 0) say("(log empty — nothing buffered since the last read)\n");
    return {};
  }
  if (action == "follow") {
    note("(following {} — Ctrl-C to stop)\n", port_name);
    // One stream serves every pass, so a character split between two drains is still joined.
    Utf8Stream carry;
    for (;;) {
      if (auto r = drain_log(port, carry); !r) return r.error();
      std::this_thread::sleep_for(kFollowPause);
    }
  }
  if (action == "stats") {
    const std::uint8_t stats[] = {proto::LOG_RING_STATS};
    auto r = transact(port, proto::CMD_LOG_RING, stats, proto::CMD_LOG_RING);
    if (!r) return r.error();
    // Two bytes of buffered count, then four of dropped count, both big-endian: 01 00 00 00 00 05
    // means 256 buffered and 5 dropped.
    if (r->size() < 6) return fail("log stats reply too short ({} B, want 6)", r->size());
    const std::uint16_t buffered = orvane_core::load_be16(r->data());
    const std::uint32_t dropped = orvane_core::load_be32(r->data() + 2);
    say("buffered: {} B\n", buffered);
    say("dropped : {} B (overwritten before being read)\n", dropped);
    if (buffered == 0 && dropped == 0) {
      say("(nothing logged since boot or last clear — or this board has no log ring)\n");
    }
    return {};
  }
  if (action == "clear") {
    const std::uint8_t clear[] = {proto::LOG_RING_CLEAR};
    auto r = transact(port, proto::CMD_LOG_RING, clear, proto::CMD_LOG_RING);
    if (!r) return r.error();
    say("log cleared\n");
    return {};
  }
  return fail("log: unknown action '{}' (want read | follow | stats | clear)", action);
}

Done cmd_time(const std::string& port, Words rest) {
  return with_port(port, [rest](Port& p) { return time_on(p, rest); });
}

Done cmd_log(const std::string& port, Words rest) {
  return with_port(port, [&port, rest](Port& p) { return log_on(p, port, rest); });
}

}  // namespace qvcfg
