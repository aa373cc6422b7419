#pragma once

// The supe rendezvous on the LoRa interface: the rendezvous state the
// interface carries, what its receive and transmit paths hand to it, and
// IfaceHost, the radio operations the driver tick performs through it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "orvane_lora_radio/iface.hpp"
#include "orvane_lora_radio/rendezvous.hpp"
#include "orvane_supe/driver.hpp"
#include "orvane_supe/frame.hpp"

namespace orvane_lora_radio::iface::supe_hook {

using orvane_supe::Tag;
using orvane_supe::driver::State;

// The meeting schedule a HAIL implies, from its two digests: the plan's
// channels with the highest duty, slots at the SF.
orvane_supe::schedule::Schedule meeting_schedule_of(const State& s, std::span<const std::uint8_t> hail,
                                                    std::uint8_t sf);

// The rendezvous state for an interface's prepare_rendezvous, with the
// announce interval and the host's SHA-256.
std::unique_ptr<Rendezvous> make_rendezvous(std::uint32_t announce_interval_ms, orvane_supe::HashFn hash);

class SupeRendezvous final : public Rendezvous {
 public:
  // A fresh state, the protocol off until turned on; it acts once the
  // interface has installed it.
  SupeRendezvous(std::uint32_t announce_interval_ms, orvane_supe::HashFn hash);

  State& state() { return *state_; }
  const State& state() const { return *state_; }
  LoRaIface& iface() { return *iface_; }

  // The time reception and transmission use: the tick's when one runs, else
  // the interface's clock. The rendezvous clock follows it.
  std::uint32_t now();
  // The same moment in 64-bit node milliseconds, for the tables' ages: it
  // goes on across the wrap of the 32-bit clock.
  std::uint64_t node_now(std::uint32_t now);

  // The meeting's tuning has ended: the calling sync word goes back into
  // the chip, also when the settings themselves never changed, and frames
  // are booked to the calling channel again.
  void calling_word_again();

  // What releasing a held packet to plain sending came to.
  enum class Release : std::uint8_t {
    Empty,    // the slot held nothing
    Sent,     // sent, or put into the running burst
    PutBack,  // the channel was busy: back in its slot
    Dropped,  // failed otherwise: logged and counted
  };
  // Takes held slot i out and hands it to the interface's transmit without
  // holding it again. `into_burst`: it goes into the running burst, so no
  // release line is logged.
  Release release_held(std::size_t i, bool into_burst);

  // The protocol's part of the engine's service step at `now`: the hour
  // ledgers roll, the receive path is drained, then, while the protocol is
  // on, the driver tick decides and performs one action and does its upkeep.
  void service(std::uint32_t now);
  // The engine loop should step every millisecond: a meeting, an
  // appointment, an answer, an armed follow-up or a slot listen is pending.
  bool wants_fine_steps() const;

  // Rendezvous
  void attach(LoRaIface& iface) override { iface_ = &iface; }
  bool enabled() override { return state_->driver().engine().enabled(); }
  bool retuned() override { return state_->meeting_return().has_value(); }
  bool meeting_under_way() override;
  std::uint32_t home_bandwidth() override;
  std::optional<orvane_node::OwnAirtime> take_own_airtime() override;
  void set_airtime_left(std::span<const std::uint32_t> left_ms) override;
  void seed_airtime_spent(std::span<const std::uint32_t> spent_ms) override;
  std::optional<orvane_node::PoliteCaps> polite_caps(std::uint32_t bandwidth_hz,
                                                     std::int8_t antenna_gain) override;
  void on_tx_power(std::int8_t dbm) override { state_->set_home_power(dbm); }
  bool sensing_blocked() override;
  void on_control_frame(std::span<const std::uint8_t> frame, std::int16_t rssi, std::int16_t snr) override;
  void on_plain_frame(std::span<const std::uint8_t> frame) override;
  void learn_received(std::span<const std::uint8_t> packet, std::int16_t rssi, std::int16_t snr) override;
  TxRoute route(orvane_node::FrameKind kind, std::span<const std::uint8_t> packet,
                std::uint8_t header) override;
  bool appointment_reached(std::uint32_t airtime_ms) override;
  void learn_sent(std::span<const std::uint8_t> packet) override;
  bool releasing() override { return state_->releasing(); }
  bool airtime_allows(std::uint32_t airtime_ms) override;
  void book_flown(std::size_t frame_len, bool own) override;

 private:
  struct Rx {
    std::span<const std::uint8_t> bytes;
    std::int16_t rssi = 0;
    std::int16_t snr = 0;
    std::int16_t snr_deci = 0;
    std::uint32_t now = 0;
    std::uint64_t node_now = 0;
  };

  void on_hail(const orvane_supe::frame::Hail& h, const Rx& rx);
  void on_announce(const orvane_supe::frame::Announce& a, const Rx& rx);
  void on_ready(const orvane_supe::frame::Ready& r, const Rx& rx);
  void on_got(const orvane_supe::frame::Got& g, const Rx& rx);
  void on_end(const orvane_supe::frame::End& e, const Rx& rx);
  void on_bye(const Rx& rx);
  void on_resend(const orvane_supe::frame::Resend& r, const Rx& rx);

  // The hail is for a tag we answer for.
  bool answers_for(const Tag& t, std::uint64_t node_now) const;
  // The radio settings a meeting is measured against: the calling ones
  // while retuned.
  const orvane_supe::driver::Settings& home_settings() const;
  orvane_supe::driver::HailContext hail_context(std::uint64_t node_now) const;
  // Our ladder step i with the partner, at the home settings.
  std::optional<orvane_supe::RateStep> partner_step(std::uint8_t i, std::uint64_t node_now) const;
  // Frames of our burst that are first halves of a packet sent as two.
  std::uint16_t split_pairs() const;
  void seed_followup(std::span<const std::uint8_t> frame, std::uint32_t t0, std::uint32_t bandwidth,
                     std::uint8_t sf, bool ours, std::int16_t rssi, std::int16_t snr);
  void seed_from_end_record();

  LoRaIface* iface_ = nullptr;
  std::unique_ptr<State> state_;
  std::uint64_t node_ms_ = 0;
  std::uint32_t node_last_ = 0;
  bool node_started_ = false;
};

// The radio operations of one driver tick over the interface.
class IfaceHost final : public orvane_supe::driver::Host {
 public:
  struct View {
    std::uint32_t now = 0;
    std::uint32_t header_margin_ms = 0;
    std::uint8_t held = 0;  // frames held for the partner
    std::uint8_t fits = 0;  // of them, the frames that fit one burst
  };

  IfaceHost(SupeRendezvous& rv, const View& view) : rv_(rv), s_(rv.state()), view_(view) {}

  // ⌊s × (p + 13) / 1000⌋ + 25 ms at the settings: a frame whose preamble
  // was heard has shown its header by then.
  static std::uint32_t header_margin_ms(const orvane_supe::driver::Settings& r);

  std::optional<orvane_supe::RateStep> resolve_step(const Tag& peer, std::uint8_t step) override;
  std::size_t build_announce(std::span<std::uint8_t, orvane_supe::driver::kFrameBuf> out) override;
  std::uint32_t answer_window_ms() override;
  void on_peer_answered(const Tag& peer) override;
  bool send(std::span<const std::uint8_t> frame) override;
  bool tune(std::uint8_t channel, std::uint8_t word,
            const std::optional<orvane_supe::RateStep>& step) override;
  std::uint32_t burst_ms(std::uint8_t n) override;
  std::size_t build_got(const orvane_supe::driver::HailRecord& hail,
                        std::optional<std::span<const std::uint8_t>> mask,
                        std::span<std::uint8_t, orvane_supe::driver::kFrameBuf> out) override;

  // Flies the next frame of the repair list, as it was stored for our
  // burst, and charges its airtime as a control frame's. Whether one went.
  bool send_repair_frame();

 private:
  // Whether the send gate lets the frame out now, counting what holds it.
  bool gate_allows(std::span<const std::uint8_t> frame, std::uint32_t t);
  bool listen_allows(bool opens);
  // `start` is the clock as the frame went out, which a long pass may have
  // left behind the tick's view.
  void charge(std::span<const std::uint8_t> frame, std::uint32_t t, std::uint32_t start);
  // The hour ledger of the channel, the own-airtime records and the band's
  // spent airtime.
  void charge_airtime(std::uint32_t t);

  SupeRendezvous& rv_;
  State& s_;
  View view_;
};

}  // namespace orvane_lora_radio::iface::supe_hook
