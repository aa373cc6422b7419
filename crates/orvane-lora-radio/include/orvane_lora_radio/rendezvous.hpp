#pragma once

// Where the supe rendezvous state joins the interface's plain paths. The
// interface holds no rendezvous state of its own: without an installed
// Rendezvous the protocol is off and every branch below is skipped.

#include <cstdint>
#include <optional>
#include <span>

#include "orvane_node/radio_phy.hpp"

namespace orvane_lora_radio::iface {

class LoRaIface;

// What the rendezvous state made of a packet handed to transmit.
struct TxRoute {
  enum class Kind : std::uint8_t {
    Plain,  // send it with listen-before-talk
    Held,   // kept for a meeting: transmit answers Ok
    Burst,  // stored as frames of the running burst: send now, without listening
    Wait,   // for the running burst, but a meeting appointment comes first: nothing stored
  };
  Kind kind = Kind::Plain;
  std::uint8_t burst_frames = 0;  // burst frame count after storing (Burst only)
};

class Rendezvous {
 public:
  virtual ~Rendezvous() = default;

  // The interface that installed the state; it lives as long as the state.
  virtual void attach(LoRaIface& iface) { (void)iface; }

  // The meeting engine runs: a plan was chosen.
  virtual bool enabled() = 0;
  // A meeting tuning is in place: the radio is away from its own channel.
  virtual bool retuned() = 0;
  // A meeting is under way or our hail awaits its answer: a plain frame
  // sent now would deafen us to the partner.
  virtual bool meeting_under_way() { return false; }
  // Bandwidth of the home settings while retuned.
  virtual std::uint32_t home_bandwidth() = 0;

  virtual std::optional<orvane_node::OwnAirtime> take_own_airtime() = 0;
  virtual void set_airtime_left(std::span<const std::uint32_t> left_ms) = 0;
  // The node's ledgers as they stood at boot, per band slice.
  virtual void seed_airtime_spent(std::span<const std::uint32_t> spent_ms) { (void)spent_ms; }
  // The chosen plan's polite-access terms at this bandwidth, the antenna gain
  // taken off the threshold; none under a plan without them.
  virtual std::optional<orvane_node::PoliteCaps> polite_caps(std::uint32_t bandwidth_hz,
                                                             std::int8_t antenna_gain) = 0;
  // The settings' transmit power changed; the home power follows it.
  virtual void on_tx_power(std::int8_t dbm) = 0;
  // A census or survey must not take the radio now: an exchange is under way
  // or arranged, the radio is retuned, or the driver is busy.
  virtual bool sensing_blocked() = 0;

  // Reception, called only while enabled. A frame not in plain framing:
  virtual void on_control_frame(std::span<const std::uint8_t> frame, std::int16_t rssi, std::int16_t snr) = 0;
  // Every plain frame before it is unpacked (kept when a burst is being received).
  virtual void on_plain_frame(std::span<const std::uint8_t> frame) = 0;
  // A complete received packet, after the tap.
  virtual void learn_received(std::span<const std::uint8_t> packet, std::int16_t rssi, std::int16_t snr) = 0;

  // Transmission. Called only while enabled, with the radio-frame header byte
  // already drawn.
  virtual TxRoute route(orvane_node::FrameKind kind, std::span<const std::uint8_t> packet,
                        std::uint8_t header) = 0;
  // A pending meeting appointment that a transmission of this many ms would
  // reach or pass.
  virtual bool appointment_reached(std::uint32_t airtime_ms) = 0;
  // A packet that went out (plain or in a burst), called only while enabled.
  virtual void learn_sent(std::span<const std::uint8_t> packet) = 0;
  // A held packet is on its way out: the gate charged nothing for it.
  virtual bool releasing() { return false; }
  // Whether this many ms may fly at the present tuning: the plan's limits
  // and the duty left in the band slice of the frequency.
  virtual bool airtime_allows(std::uint32_t airtime_ms) = 0;
  // A frame of this length flew at the present tuning, called only while
  // enabled. `own`: nobody else books it (a meeting's frame, a released
  // packet); otherwise the gate did, and only the slice's running figure
  // counts it until the node hands over fresh ones.
  virtual void book_flown(std::size_t frame_len, bool own) = 0;

 protected:
  Rendezvous() = default;
  Rendezvous(const Rendezvous&) = default;
  Rendezvous& operator=(const Rendezvous&) = default;
};

}  // namespace orvane_lora_radio::iface
