#pragma once

// The transceiver operations the LoRa interface asks of its radio driver,
// beyond the driver's own command primitives.

#include <cstdint>
#include <span>

namespace orvane_lora_radio {

class LoRaRadio {
 public:
  // Answers of rx_lock.
  static constexpr std::uint8_t kRxIdle = 0;      // nothing arriving
  static constexpr std::uint8_t kRxPreamble = 1;  // a preamble was detected
  static constexpr std::uint8_t kRxHeader = 2;    // a valid header was seen: a packet is arriving

  // Answers of transmit.
  static constexpr std::uint8_t kTxSent = 255;
  static constexpr std::uint8_t kTxChipBusy = 0;  // the chip stayed busy
  static constexpr std::uint8_t kTxTimedOut = 1;
  static constexpr std::uint8_t kTxBadLength = 2;  // not 1 to 255 bytes; nothing was sent

  virtual ~LoRaRadio() = default;

  virtual std::uint8_t rx_lock() = 0;
  // Whether the receiver, as configured, hears frames sent at this SF.
  virtual bool hears_sf(std::uint8_t sf) = 0;
  // One radio frame; blocks until it is on the air or has failed.
  virtual std::uint8_t transmit(std::span<const std::uint8_t> frame) = 0;
  // Starts one channel-activity detection; the caller polls its completion.
  virtual void start_cad() = 0;

 protected:
  LoRaRadio() = default;
  LoRaRadio(const LoRaRadio&) = default;
  LoRaRadio& operator=(const LoRaRadio&) = default;
};

}  // namespace orvane_lora_radio
