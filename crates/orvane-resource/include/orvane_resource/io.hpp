#pragma once

// The engine's view of the one link a transfer runs on. The owner builds one
// for each call into the engine and reads its two flags afterwards.

#include <cstdint>

#include "orvane_core/bytes.hpp"

namespace orvane_resource {

class ResourceIo {
 public:
  virtual ~ResourceIo() = default;

  // Context 5 (proof) goes out as a plain proof packet; every other context
  // is token-encrypted with the link's keys and a fresh IV and sent as a data
  // packet with that context. True when the packet was handed to the
  // transmit path or held back for lack of duty budget.
  virtual bool send_packet(std::uint8_t context, orvane_core::Bytes payload) = 0;

  // One packet to the link as given, not encrypted again (the parts, whose
  // bytes are already a slice of the encrypted stream, and the proof). The io
  // builds the header: it knows the link.
  virtual bool emit(std::uint8_t packet_type, std::uint8_t context, orvane_core::Bytes payload) = 0;

  // False when the random source failed; the io then reports failed().
  virtual bool fill_random(orvane_core::MutBytes out) = 0;

  // Node time in ms.
  virtual std::uint64_t now_ms() = 0;

  // Building, encrypting or sending a packet failed, or the random source did.
  virtual bool failed() const = 0;
  // A packet was held back because the duty budget was too small for it;
  // never a failure: the protocol's own timers ask again.
  virtual bool duty_short() const = 0;
};

}  // namespace orvane_resource
