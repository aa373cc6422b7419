#pragma once

// The node's operations on one radio interface, and their value types.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvane_core/result.hpp"
#include "orvane_tarvik_proto/band_plan.hpp"
#include "orvane_tarvik_proto/records.hpp"

namespace orvane_node {

enum class FrameKind : std::uint8_t {
  Beacon = 0,
  LinkRequest = 1,
  LinkProof = 2,
  LinkRtt = 3,
  LinkData = 4,
  LinkClose = 5,
  Data = 6,
};

// Kind byte of an RxInfo when nothing was queued.
inline constexpr std::uint8_t kNoFrame = 255;

inline std::string_view debug_name(FrameKind k) {
  switch (k) {
    case FrameKind::Beacon: return "Beacon";
    case FrameKind::LinkRequest: return "LinkRequest";
    case FrameKind::LinkProof: return "LinkProof";
    case FrameKind::LinkRtt: return "LinkRtt";
    case FrameKind::LinkData: return "LinkData";
    case FrameKind::LinkClose: return "LinkClose";
    case FrameKind::Data: return "Data";
  }
  return "?";
}

// The kind of a received kind byte, or nothing for a value outside the enum.
inline std::optional<FrameKind> frame_kind_from(std::uint8_t v) {
  if (v > static_cast<std::uint8_t>(FrameKind::Data)) return std::nullopt;
  return static_cast<FrameKind>(v);
}

struct RadioError {
  enum class Kind : std::uint32_t {
    PayloadTooLarge = 0,
    ChannelBusy = 1,
    UnsupportedParam = 2,
    BadValue = 3,
    Backend = 4,
  };
  // ChannelBusy: the channel itself was busy, or a meeting of the radio's
  // holds plain sending until it ends.
  enum : std::int32_t { kBusyChannel = 0, kBusyMeeting = 1 };

  Kind kind;
  std::int32_t code = 0;  // Backend's code; ChannelBusy's cause

  static RadioError payload_too_large() { return {Kind::PayloadTooLarge, 0}; }
  static RadioError channel_busy() { return {Kind::ChannelBusy, kBusyChannel}; }
  static RadioError meeting_holds() { return {Kind::ChannelBusy, kBusyMeeting}; }
  static RadioError unsupported_param() { return {Kind::UnsupportedParam, 0}; }
  static RadioError bad_value() { return {Kind::BadValue, 0}; }
  static RadioError backend(std::int32_t c) { return {Kind::Backend, c}; }

  bool held_by_meeting() const { return kind == Kind::ChannelBusy && code == kBusyMeeting; }

  friend bool operator==(const RadioError&, const RadioError&) = default;
};

// "payload too large", "channel busy", "unsupported param", "bad value",
// "backend error -3".
inline std::string display_text(const RadioError& e) {
  switch (e.kind) {
    case RadioError::Kind::PayloadTooLarge: return "payload too large";
    case RadioError::Kind::ChannelBusy: return "channel busy";
    case RadioError::Kind::UnsupportedParam: return "unsupported param";
    case RadioError::Kind::BadValue: return "bad value";
    case RadioError::Kind::Backend: return fmt::format("backend error {}", e.code);
  }
  return "?";
}

// Radio setting ids.
enum class ParamId : std::uint8_t {
  DectCarrier = 0,
  DectNetworkId = 1,
  DectMcs = 2,
  DectTxPower = 3,
  LoraFrequency = 4,
  LoraBandwidth = 5,
  LoraSpreadingFactor = 6,
  LoraCodingRate = 7,
  LoraTxPower = 8,
  LoraAntennaGain = 9,
  LoraFrameGap = 10,
  LoraMultiSf = 11,
  LoraRxBoost = 12,
  BlePhy = 13,
  BleTxPower = 14,
  BleRepeats = 15,
  BleInterval = 16,
  BleEnabled = 17,
  Unsupported = 255,
};

// One radio setting: an id and a payload whose width follows the id.
struct RadioParam {
  enum class Width : std::uint8_t { U8, I8, U16, U32 };

  std::uint8_t id = 255;
  std::uint32_t raw = 0;  // the payload, zero-extended (signed ids as two's complement)

  static RadioParam u8(ParamId id, std::uint8_t v) { return {static_cast<std::uint8_t>(id), v}; }
  static RadioParam i8(ParamId id, std::int8_t v) {
    return {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(v)};
  }
  static RadioParam u16(ParamId id, std::uint16_t v) { return {static_cast<std::uint8_t>(id), v}; }
  static RadioParam u32(ParamId id, std::uint32_t v) { return {static_cast<std::uint8_t>(id), v}; }
  static RadioParam unsupported() { return {255, 0}; }

  std::uint8_t as_u8() const { return static_cast<std::uint8_t>(raw); }
  std::int8_t as_i8() const { return static_cast<std::int8_t>(static_cast<std::uint8_t>(raw)); }
  std::uint16_t as_u16() const { return static_cast<std::uint16_t>(raw); }
  std::uint32_t as_u32() const { return raw; }

  // Payload width of a setting id; nothing for an id outside the table.
  static std::optional<Width> width_of(std::uint8_t id) {
    switch (id) {
      case 0:
      case 16: return Width::U16;
      case 1:
      case 4:
      case 5: return Width::U32;
      case 8:
      case 9:
      case 14: return Width::I8;
      case 2:
      case 3:
      case 6:
      case 7:
      case 10:
      case 11:
      case 12:
      case 13:
      case 15:
      case 17:
      case 255: return Width::U8;
      default: return std::nullopt;
    }
  }

  friend bool operator==(const RadioParam&, const RadioParam&) = default;
};

struct RxInfo {
  std::uint64_t len = 0;
  std::uint8_t kind = kNoFrame;  // a FrameKind value, or kNoFrame
  std::int16_t rssi = 0;         // half-dBm; -240 is -120 dBm
  std::int16_t snr = 0;          // quarter-dB
};

// The interface's polite-access terms, as the band plan reads them.
using PoliteCaps = orvane_tarvik_proto::PoliteCaps;

struct OwnAirtime {
  std::uint32_t freq_hz = 0;
  std::uint32_t airtime_ms = 0;
};

struct Carrier {
  std::uint32_t freq_hz = 0;
  std::uint32_t bandwidth_hz = 0;
  std::int8_t power_dbm = 0;
};

struct CadPair {
  std::uint8_t sf = 0;
  std::uint8_t detections = 0;
};

struct SweepSpec {
  std::uint32_t start_hz = 0;
  std::uint32_t step_hz = 0;
  std::uint8_t points = 0;
  std::uint8_t samples = 0;
};

// One channel of a survey answer; levels in deci-dBm.
struct SweepPoint {
  std::int16_t min = 0;
  std::int16_t max = 0;
  std::int16_t mean = 0;
  std::uint8_t samples = 0;
  std::uint8_t reserved = 0;
};
static_assert(sizeof(SweepPoint) == 8);

// Interface kinds answered by RadioPhy::kind.
enum class IfaceKind : std::uint8_t {
  Dect = 1,
  LoraSubGhz = 2,
  Lora24 = 3,
  Tcp = 4,
  Ble = 5,
  WifiMesh = 6,
  Flrc = 7,
  Fsk = 8,
  Ieee802154 = 9,
};

inline constexpr std::size_t kPlanSlices = 12;
inline constexpr std::size_t kCadPairs = 6;
inline constexpr std::size_t kSweepPoints = 64;

using RadioStatus = orvane_core::Status<RadioError>;

// Who books the airtime of a packet the radio took. The gate charges a
// packet that flew on the interface's own channel; one the radio held, or
// sent on another channel, the radio books itself at the frequency and for
// the time it flew, and reports it as its own airtime.
enum class TxBooking : std::uint8_t { Gate = 0, Radio = 1 };
using TxStatus = orvane_core::Result<TxBooking, RadioError>;
// The one-byte failure code of a sensing operation (1 busy, 3 no completion).
// A type of its own: a result whose value and error are both u8 cannot be built.
struct SenseError {
  std::uint8_t code = 0;

  friend bool operator==(const SenseError&, const SenseError&) = default;
};

// Pairs or points filled, or a failure code.
using SenseResult = orvane_core::Result<std::uint8_t, SenseError>;

class RadioPhy {
 public:
  virtual ~RadioPhy() = default;

  virtual std::uint8_t kind() = 0;
  virtual bool is_active() = 0;
  virtual std::size_t max_payload() = 0;
  // At least 1.
  virtual std::uint32_t airtime_estimate_ms(std::size_t len) = 0;
  virtual std::optional<OwnAirtime> take_own_airtime() = 0;
  virtual void set_airtime_left(std::span<const std::uint32_t, kPlanSlices> left_ms) = 0;
  // What each slice's ledger held when the node booted, handed once: a radio
  // that keeps hourly limits of its own counts it as already flown there.
  virtual void seed_airtime_spent(std::span<const std::uint32_t, kPlanSlices> spent_ms) { (void)spent_ms; }
  virtual std::optional<PoliteCaps> polite_caps() = 0;
  virtual void service() = 0;
  virtual std::optional<Carrier> carrier() = 0;
  virtual TxStatus transmit(FrameKind kind, std::span<const std::uint8_t> packet) = 0;
  virtual RxInfo poll_recv(std::span<std::uint8_t> buf) = 0;
  virtual void rx_window(std::uint32_t ms) = 0;
  virtual RadioStatus set_param(const RadioParam& param) = 0;
  // Id 255 when the setting is unsupported.
  virtual RadioParam get_param(std::uint8_t id) = 0;
  virtual orvane_tarvik_proto::RadioStats radio_stats() = 0;
  virtual SenseResult cad_census(std::uint8_t tries, std::span<CadPair, kCadPairs> out) = 0;
  virtual std::optional<std::uint16_t> occupancy_permille() = 0;
  virtual SenseResult survey(const SweepSpec& sweep, std::span<SweepPoint, kSweepPoints> out) = 0;
};

}  // namespace orvane_node

template <>
struct fmt::formatter<orvane_node::FrameKind> : fmt::formatter<std::string_view> {
  auto format(orvane_node::FrameKind k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_node::debug_name(k), ctx);
  }
};

template <>
struct fmt::formatter<orvane_node::RadioError> : fmt::formatter<std::string_view> {
  auto format(const orvane_node::RadioError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_node::display_text(e), ctx);
  }
};
