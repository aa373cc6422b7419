/*
 * Turns a list of simulated costs into real delays. At start-up apply_env parses the environment
 * value and apply copies the result into the namespace's globals, which the charging functions
 * read on each call. Curve costs take effect through the hook that apply fills with CHARGED, whose
 * methods forward to the functions at the end; service_charge needs no hook and is called
 * directly. Both paths end in sleep_us.
 */
#include "cost.hpp"

#include <time.h>

#include <cerrno>

#include "console.hpp"
#include "env.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_crypto/curve.hpp"
#include "orvane_log/log.hpp"

namespace pondra::cost {

std::uint64_t X25519_US = 0;
std::uint64_t PUBLIC_US = 0;
std::uint64_t SIGN_US = 0;
std::uint64_t VERIFY_US = 0;
std::uint64_t SERVICE_US = 0;
std::uint64_t SERVICE_DEBT_US = 0;

const Charged CHARGED;

Costs parse(std::string_view value) {
  Costs c;
  while (true) {
    // Without a comma, npos makes substr take the whole rest, so the last item is handled before
    // the loop ends. Empty items pass silently, and a repeated name keeps its last value.
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_ws(value.substr(0, comma));
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      const auto number = eq == std::string_view::npos
                              ? std::nullopt
                              : parse_unsigned(trim_ws(item.substr(eq + 1)), UINT64_MAX);
      if (!number) {
        orvane_log::warn("[boot] PONDRA_COSTS: {}: not name=microseconds, ignored", item);
      } else {
        const std::string_view name = trim_ws(item.substr(0, eq));
        std::uint64_t* slot = name == "x25519"    ? &c.x25519_us
                              : name == "public"  ? &c.public_us
                              : name == "sign"    ? &c.sign_us
                              : name == "verify"  ? &c.verify_us
                              : name == "service" ? &c.service_us
                                                  : nullptr;
        if (slot == nullptr) {
          orvane_log::warn("[boot] PONDRA_COSTS: {}: not x25519, public, sign, verify or service, ignored",
                           name);
        } else {
          *slot = *number;
          // Never cleared again: "sign=5,sign=0" ends with a sign cost of 0 but still gets CHARGED
          // installed.
          if (*number != 0 && name != "service") c.curve = true;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return c;
}

void apply(const Costs& c) {
  X25519_US = c.x25519_us;
  PUBLIC_US = c.public_us;
  SIGN_US = c.sign_us;
  VERIFY_US = c.verify_us;
  SERVICE_US = c.service_us;
  if (SERVICE_US != 0)
    orvane_log::info("[boot] radio services charged in virtual time: {} µs each", SERVICE_US);
  if (c.curve) {
    // Stored after the costs with release order, so a thread that acquires the pointer also sees
    // them.
    orvane_id::softcrypto::accel::INSTALLED.store(&CHARGED, std::memory_order_release);
    orvane_log::info(
        "[boot] curve operations charged in virtual time: x25519 {} µs, public {} µs, sign {} µs, verify {} "
        "µs",
        X25519_US, PUBLIC_US, SIGN_US, VERIFY_US);
  }
}

void apply_env() {
  if (auto value = env_text("PONDRA_COSTS")) apply(parse(*value));
}

void sleep_us(std::uint64_t us) {
  if (us == 0) return;
  // Lines still held would otherwise appear only after the sleep.
  console::write_held();
  timespec req{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  // clock_nanosleep returns its error instead of setting errno, and leaves the unslept time in rem
  // for the next try.
  timespec rem{};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

std::uint64_t service_charge() {
  // At 1400 µs a step, successive calls sleep 1, 1 and 2 ms and carry 400, 800 and 200 µs.
  const std::uint64_t total = orvane_core::sat_add(SERVICE_DEBT_US, SERVICE_US);
  SERVICE_DEBT_US = total % 1000;
  const std::uint64_t ms = total / 1000;
  if (ms != 0) sleep_us(orvane_core::sat_mul<std::uint64_t>(ms, 1000));
  return ms;
}

bool x25519(std::span<const std::uint8_t, 32>, std::optional<std::span<const std::uint8_t, 32>>,
            std::span<std::uint8_t, 32>) {
  sleep_us(X25519_US);
  return false;
}

bool ed25519_public(std::span<const std::uint8_t, 32>, std::span<std::uint8_t, 32>) {
  sleep_us(PUBLIC_US);
  return false;
}

bool ed25519_sign(std::span<const std::uint8_t, 64>, std::span<const std::uint8_t>,
                  std::span<std::uint8_t, 64>) {
  sleep_us(SIGN_US);
  return false;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> msg,
                    std::span<const std::uint8_t, 64> signature) {
  sleep_us(VERIFY_US);
  return orvane_crypto::ed25519_verify(public_key, msg, signature);
}

}  // namespace pondra::cost
