#pragma once

// The services the node engine needs from its host. The node never touches
// the operating system except through these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvane_core/result.hpp"

namespace orvane_node {

// Kind byte of a stored record's key.
enum class KvKind : std::uint8_t {
  Identity = 0,
  LoRaConfig = 1,
  AuthKeys = 2,
  MgmtAcl = 3,
  NodeConfig = 4,
  Mesh = 5,
  WifiSta = 6,
  WifiAp = 7,
  Page = 8,
  TcpUplink = 9,
  NodeName = 10,
  BootCounter = 11,
  Ratchets = 12,
  DutyLedger = 13,
  MailboxRules = 14,
};

struct KvKey {
  KvKind kind;
  std::uint8_t index = 0;

  friend bool operator==(const KvKey&, const KvKey&) = default;
};

struct PlatformError {
  enum class Kind : std::uint32_t { Random = 0, StoreRead = 1, StoreWrite = 2, Backend = 3, StoreLong = 4 };
  Kind kind;
  std::int32_t code = 0;  // host-specific, Backend only

  static PlatformError random() { return {Kind::Random, 0}; }
  static PlatformError store_read() { return {Kind::StoreRead, 0}; }
  static PlatformError store_write() { return {Kind::StoreWrite, 0}; }
  static PlatformError backend(std::int32_t c) { return {Kind::Backend, c}; }
  static PlatformError store_long() { return {Kind::StoreLong, 0}; }

  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

// "Random", "StoreRead", "StoreWrite", "Backend(-5)", "StoreLong".
inline std::string debug_text(const PlatformError& e) {
  switch (e.kind) {
    case PlatformError::Kind::Random: return "Random";
    case PlatformError::Kind::StoreRead: return "StoreRead";
    case PlatformError::Kind::StoreWrite: return "StoreWrite";
    case PlatformError::Kind::Backend: return fmt::format("Backend({})", e.code);
    case PlatformError::Kind::StoreLong: return "StoreLong";
  }
  return "?";
}

struct LogStats {
  std::uint64_t buffered = 0;  // bytes held in the log ring
  std::uint32_t dropped = 0;   // bytes lost to overflow, saturating
};

using KvLoad = orvane_core::Result<std::optional<std::size_t>, PlatformError>;
using PlatformStatus = orvane_core::Status<PlatformError>;

// The length of a loaded record, or none for an absent record or a store
// error, which boot treats alike.
inline std::optional<std::size_t> loaded_len(const KvLoad& r) {
  if (!r.ok() || !r.value().has_value()) return std::nullopt;
  return *r.value();
}

class Platform {
 public:
  virtual ~Platform() = default;

  // Milliseconds since the host process started; monotonic.
  virtual std::uint64_t now_ms() = 0;
  // Absent (nullopt), or the record's length after copying it into buf;
  // StoreRead when the store fails; StoreLong when the record is longer
  // than buf, which then holds its first bytes.
  virtual KvLoad kv_load(KvKey key, std::span<std::uint8_t> buf) = 0;
  // Replaces the record whole.
  virtual PlatformStatus kv_save(KvKey key, std::span<const std::uint8_t> bytes) = 0;
  // Removing an absent record succeeds.
  virtual PlatformStatus kv_delete(KvKey key) = 0;
  virtual void log_clear() = 0;
  // Moves the oldest buffered log bytes (at most 240) into buf, which holds
  // at least 240 bytes, and answers their count.
  virtual std::size_t log_drain(std::span<std::uint8_t> buf) = 0;
  virtual LogStats log_stats() = 0;
  virtual PlatformStatus fill_random(std::span<std::uint8_t> buf) = 0;
  // One finished KISS frame; in_host_command is set while the node answers
  // a host command, so the host can tell replies from unsolicited frames.
  virtual void host_send(std::span<const std::uint8_t> frame, bool in_host_command) = 0;
  // The host ends the process after the current service pass.
  virtual void request_reboot() = 0;
  // Read once per process.
  virtual bool host_keeps_mail() = 0;
  // Whether a host holds the door now, so that a frame pushed to it is
  // taken rather than lost.
  virtual bool host_holds_door() = 0;
};

// Boot failures. Only Identity is produced in this build.
enum class NodeError : std::uint8_t { TooManyIfaces = 0, NoIfaces = 1, Identity = 2 };

inline std::string_view debug_name(NodeError e) {
  switch (e) {
    case NodeError::TooManyIfaces: return "TooManyIfaces";
    case NodeError::NoIfaces: return "NoIfaces";
    case NodeError::Identity: return "Identity";
  }
  return "?";
}

}  // namespace orvane_node

template <>
struct fmt::formatter<orvane_node::PlatformError> : fmt::formatter<std::string_view> {
  auto format(const orvane_node::PlatformError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_node::debug_text(e), ctx);
  }
};

template <>
struct fmt::formatter<orvane_node::NodeError> : fmt::formatter<std::string_view> {
  auto format(orvane_node::NodeError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_node::debug_name(e), ctx);
  }
};
