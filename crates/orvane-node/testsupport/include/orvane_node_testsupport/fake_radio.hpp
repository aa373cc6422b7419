/*
 * Stands in for a radio so that a test decides what the node meets and can read back what it did.
 * Inputs are plain public fields set before the node runs: scripts and queues for results that
 * change from call to call, single values for those that stay. Outputs are the list of sent
 * frames, the recorded settings and the call counters. A frame moves between two fakes when a test
 * copies it from one's sent list into the other's receive queue.
 */
#pragma once

// A RadioPhy for tests: scripted transmit results and airtime, a receive
// queue, and a record of everything the node asked of it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "orvane_node/radio_phy.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"

namespace orvane_node_testsupport {

struct SentFrame {
  orvane_node::FrameKind kind;
  Bytes bytes;
};

// A frame waiting to be received, with the kind and signal readings the node will see for it. The
// defaults match those of queue_rx.
struct QueuedFrame {
  Bytes bytes;
  orvane_node::FrameKind kind = orvane_node::FrameKind::Data;
  std::int16_t rssi = -200;
  std::int16_t snr = 20;
};

class FakeRadio : public orvane_node::RadioPhy {
 public:
  explicit FakeRadio(Trace* trace = nullptr) : trace(trace) {}

  // Not owned and may be null; when set it must outlive the radio.
  Trace* trace;

  std::uint8_t kind_value = static_cast<std::uint8_t>(orvane_node::IfaceKind::LoraSubGhz);
  bool active = true;
  std::size_t max_payload_value = 255;
  // Airtime of a frame: the function when set, else a fixed figure.
  std::function<std::uint32_t(std::size_t)> airtime_fn;
  // Used only while airtime_fn is empty, so setting it has no effect once a function is installed.
  std::uint32_t airtime_ms = 10;

  std::deque<orvane_node::OwnAirtime> own_airtime;
  std::vector<std::array<std::uint32_t, orvane_node::kPlanSlices>> airtime_left;
  std::vector<std::array<std::uint32_t, orvane_node::kPlanSlices>> airtime_seeds;
  std::optional<orvane_node::PoliteCaps> caps;
  std::optional<orvane_node::Carrier> carrier_value;

  // Results of transmit in order; once used up, default_tx.
  std::deque<orvane_node::RadioStatus> tx_script;
  // Success by default, so a test that scripts nothing has its frames sent, and one that scripts a
  // single busy result sees the next transmit succeed.
  orvane_node::RadioStatus default_tx = orvane_node::RadioStatus::success();
  // Who books the airtime of a packet a successful transmit took.
  orvane_node::TxBooking booked = orvane_node::TxBooking::Gate;
  // Station::carry_to remembers its place in this list as an index. Removing entries in mid-test
  // would make it pass over frames sent later.
  std::vector<SentFrame> sent;
  // Every transmit call, successful or not.
  std::size_t transmit_calls = 0;

  std::deque<QueuedFrame> rx_queue;
  std::size_t poll_recv_calls = 0;
  std::vector<std::uint32_t> rx_windows;

  std::vector<orvane_node::RadioParam> params_set;
  orvane_node::RadioStatus set_param_result = orvane_node::RadioStatus::success();
  std::map<std::uint8_t, orvane_node::RadioParam> params;

  orvane_tarvik_proto::RadioStats stats{};
  std::optional<std::uint16_t> occupancy;

  std::size_t is_active_calls = 0;
  std::size_t carrier_calls = 0;
  std::size_t polite_caps_calls = 0;
  std::size_t service_calls = 0;

  // Adds a frame behind those already waiting. The bytes are taken by value, so a caller that
  // passes a frame from another radio's sent list keeps its own copy.
  void queue_rx(Bytes bytes, orvane_node::FrameKind kind = orvane_node::FrameKind::Data,
                std::int16_t rssi = -200, std::int16_t snr = 20) {
    rx_queue.push_back({std::move(bytes), kind, rssi, snr});
  }

  std::uint8_t kind() override;
  bool is_active() override;
  std::size_t max_payload() override { return max_payload_value; }
  std::uint32_t airtime_estimate_ms(std::size_t len) override;
  std::optional<orvane_node::OwnAirtime> take_own_airtime() override;
  void set_airtime_left(std::span<const std::uint32_t, orvane_node::kPlanSlices> left_ms) override;
  void seed_airtime_spent(std::span<const std::uint32_t, orvane_node::kPlanSlices> spent_ms) override;
  std::optional<orvane_node::PoliteCaps> polite_caps() override;
  void service() override { ++service_calls; }
  std::optional<orvane_node::Carrier> carrier() override;
  orvane_node::TxStatus transmit(orvane_node::FrameKind kind, std::span<const std::uint8_t> packet) override;
  orvane_node::RxInfo poll_recv(std::span<std::uint8_t> buf) override;
  void rx_window(std::uint32_t ms) override;
  orvane_node::RadioStatus set_param(const orvane_node::RadioParam& param) override;
  orvane_node::RadioParam get_param(std::uint8_t id) override;
  orvane_tarvik_proto::RadioStats radio_stats() override { return stats; }
  // This radio cannot sense the channel: the census and the survey below return an error at once
  // and leave the output span untouched.
  orvane_node::SenseResult cad_census(std::uint8_t,
                                      std::span<orvane_node::CadPair, orvane_node::kCadPairs>) override {
    return orvane_node::SenseError{1};
  }
  // Empty until a test sets a figure, which stands for a radio with no occupancy reading.
  std::optional<std::uint16_t> occupancy_permille() override { return occupancy; }
  orvane_node::SenseResult survey(const orvane_node::SweepSpec&,
                                  std::span<orvane_node::SweepPoint, orvane_node::kSweepPoints>) override {
    return orvane_node::SenseError{1};
  }

 private:
  // Does nothing without a trace, so callers need not check for one.
  void note(const char* e) {
    if (trace) trace->add(e);
  }
};

}  // namespace orvane_node_testsupport
