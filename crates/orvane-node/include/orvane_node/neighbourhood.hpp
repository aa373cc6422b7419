#pragma once

// What the node hears around it: the neighbours' last SNR, the signal of
// each announcer, the signal on each held link and the ring of frames heard
// that the heard log reads.

#include <cstdint>
#include <optional>

#include "orvane_link/link_table.hpp"
#include "orvane_node/heard_ring.hpp"
#include "orvane_node/link_tables.hpp"
#include "orvane_node/peer_tables.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/rx_frame.hpp"
#include "orvane_node/services.hpp"
#include "orvane_node/tables.hpp"
#include "orvane_tarvik_proto/heard_log.hpp"

namespace orvane_node {

// What the neighbourhood asks of the rest of the node.
class NeighbourhoodPort {
 public:
  virtual const orvane_link::LinkTable& links() const = 0;

 protected:
  ~NeighbourhoodPort() = default;
};

class Neighbourhood : private NodePart<NeighbourhoodPort> {
 public:
  using NodePart::NodePart;

  // A frame from a radio starts; the announce it may carry names its sender.
  void begin_frame() { heard_.begin_frame(); }
  // A decoded frame heard with a signal goes into the ring.
  void hear(const RxFrame& frame, const Hash16& destination, std::uint8_t hops, std::uint8_t packet_type,
            std::uint64_t now);
  // A frame on a link: its signal is kept for links the node holds.
  void hear_on_link(const Hash16& link_id, const RxFrame& frame, std::uint64_t now);
  void note_announcer(const Hash16& identity_hash, const RxFrame& frame, std::uint64_t now);

  // The index-th stored reception, oldest first.
  std::optional<orvane_tarvik_proto::HeardLogEntry> heard_log_entry(std::uint16_t index,
                                                                    std::uint64_t now) const;
  void clear_heard_log() { heard_.clear(); }

  const NeighbourTable& neighbours() const { return neighbours_; }
  const SignalTable& signals() const { return signals_; }
  const LinkSignals& link_signals() const { return link_signals_; }
  const HeardRing& heard() const { return heard_; }

 private:
  NeighbourTable neighbours_;
  SignalTable signals_;
  LinkSignals link_signals_;
  HeardRing heard_;
};

}  // namespace orvane_node
