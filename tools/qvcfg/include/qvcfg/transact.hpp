#pragma once

// The tool's requests: one command on a fresh link, its reply or a worded
// failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_hostlink/link.hpp"
#include "orvane_hostlink/port.hpp"
#include "qvcfg/console.hpp"

namespace qvcfg {

using Bytes = std::vector<std::uint8_t>;
using orvane_hostlink::Port;

inline constexpr std::uint64_t kDefaultTimeoutMs = 2000;

// A positive whole number from the environment. An unset variable, or one
// that is not UTF-8, gives nothing silently; any other unusable value gives
// nothing after a warning, given once a run for each value.
std::optional<std::uint64_t> env_u64(const char* name);

// QVCFG_TIMEOUT_MS, read anew at each call.
std::uint64_t reply_timeout_ms();

// How the tool words a refusal code.
std::string_view refusal_reason(std::uint8_t code);
std::string worded(const orvane_hostlink::Error& e);

Res<Bytes> transact(Port& port, std::uint8_t cmd, std::span<const std::uint8_t> payload,
                    std::uint8_t expected);

// With an interface the command goes wrapped, and the reply of the inner
// command is awaited.
Res<Bytes> transact_iface(Port& port, std::optional<std::uint8_t> iface, std::uint8_t cmd,
                          std::span<const std::uint8_t> payload, std::uint8_t expected);

// A radio-option request with the caller's timeout; the link's own error.
orvane_core::Result<Bytes, orvane_hostlink::Error> request_iface(Port& port,
                                                                 std::optional<std::uint8_t> iface,
                                                                 std::span<const std::uint8_t> payload,
                                                                 std::uint64_t timeout_ms);

// While a command waits on the board for long, it shows the board now and
// then that its host is still there.
class KeepAlive {
 public:
  static constexpr std::uint64_t kEveryUs = 2'000'000;

  KeepAlive(orvane_hostlink::Link& link, std::uint64_t now_us) : link_(link), last_us_(now_us) {}

  // Greets the board when one is due; a failed write is the command's end.
  Done tick(std::uint64_t now_us);
  // When the next greeting is due: a wait should end by then.
  std::uint64_t due_us() const;

 private:
  orvane_hostlink::Link& link_;
  std::uint64_t last_us_;
};

}  // namespace qvcfg
