#pragma once

// Simulated processor costs: chosen curve operations and radio service
// steps take real time, as they would on a small processor, so that a
// simulated mesh keeps the timing of a real one.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvane_id/softcrypto.hpp"

namespace pondra::cost {

// Microseconds per operation, 0 for none. Set once at start-up, before the
// engine runs.
extern std::uint64_t X25519_US;
extern std::uint64_t PUBLIC_US;
extern std::uint64_t SIGN_US;
extern std::uint64_t VERIFY_US;
extern std::uint64_t SERVICE_US;
// The service charge below one millisecond, carried to the next step.
extern std::uint64_t SERVICE_DEBT_US;

struct Costs {
  std::uint64_t x25519_us = 0;
  std::uint64_t public_us = 0;
  std::uint64_t sign_us = 0;
  std::uint64_t verify_us = 0;
  std::uint64_t service_us = 0;
  // A curve cost was set to something other than 0 at some point.
  bool curve = false;
};

// The items of a PONDRA_COSTS value; bad items are warned about and skipped.
Costs parse(std::string_view value);
// Sets the costs, logs them and, with curve costs, installs CHARGED.
void apply(const Costs& costs);
// Start-up: PONDRA_COSTS, when set and UTF-8.
void apply_env();

// A relative sleep on the monotonic clock, resumed when interrupted.
void sleep_us(std::uint64_t us);

// Once per radio service step; answers the whole milliseconds slept.
std::uint64_t service_charge();

// The curve-cost entries: the first three sleep their cost and decline, so
// the software computes the result; verify sleeps and then verifies strictly.
bool x25519(std::span<const std::uint8_t, 32> secret, std::optional<std::span<const std::uint8_t, 32>> peer,
            std::span<std::uint8_t, 32> out);
bool ed25519_public(std::span<const std::uint8_t, 32> seed, std::span<std::uint8_t, 32> out);
bool ed25519_sign(std::span<const std::uint8_t, 64> signing_key, std::span<const std::uint8_t> msg,
                  std::span<std::uint8_t, 64> out);
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> msg,
                    std::span<const std::uint8_t, 64> signature);

class Charged final : public orvane_id::softcrypto::accel::CurveOps {
 public:
  bool x25519(std::span<const std::uint8_t, 32> secret, std::optional<std::span<const std::uint8_t, 32>> peer,
              std::span<std::uint8_t, 32> out) const override {
    return cost::x25519(secret, peer, out);
  }
  bool ed25519_public(std::span<const std::uint8_t, 32> seed,
                      std::span<std::uint8_t, 32> out) const override {
    return cost::ed25519_public(seed, out);
  }
  bool ed25519_sign(std::span<const std::uint8_t, 64> signing_key, std::span<const std::uint8_t> msg,
                    std::span<std::uint8_t, 64> out) const override {
    return cost::ed25519_sign(signing_key, msg, out);
  }
  bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> msg,
                      std::span<const std::uint8_t, 64> signature) const override {
    return cost::ed25519_verify(public_key, msg, signature);
  }
};

// The table installed into the identity code's hook.
extern const Charged CHARGED;

}  // namespace pondra::cost
