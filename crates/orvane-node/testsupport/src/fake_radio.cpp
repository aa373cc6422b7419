/*
 * A radio driven by queues and preset values instead of hardware. A test loads received frames,
 * transmit results and airtime figures beforehand, and afterwards reads the recorded packets,
 * windows, parameters and call counts. Queued entries are used up in order, one per call, and many
 * calls also leave a note of themselves, so their order can be checked.
 */
#include "orvane_node_testsupport/fake_radio.hpp"

#include <algorithm>
#include <cstring>

namespace orvane_node_testsupport {

using namespace orvane_node;

std::uint8_t FakeRadio::kind() { return kind_value; }

bool FakeRadio::is_active() {
  ++is_active_calls;
  return active;
}

std::uint32_t FakeRadio::airtime_estimate_ms(std::size_t len) {
  const std::uint32_t a = airtime_fn ? airtime_fn(len) : airtime_ms;
  // An estimate is never 0, even when airtime_fn or airtime_ms says so.
  return std::max<std::uint32_t>(a, 1);
}

std::optional<OwnAirtime> FakeRadio::take_own_airtime() {
  note("radio.take_own_airtime");
  if (own_airtime.empty()) return std::nullopt;
  OwnAirtime a = own_airtime.front();
  own_airtime.pop_front();
  return a;
}

void FakeRadio::set_airtime_left(std::span<const std::uint32_t, kPlanSlices> left_ms) {
  note("radio.set_airtime_left");
  std::array<std::uint32_t, kPlanSlices> copy{};
  std::copy(left_ms.begin(), left_ms.end(), copy.begin());
  airtime_left.push_back(copy);
}

void FakeRadio::seed_airtime_spent(std::span<const std::uint32_t, kPlanSlices> spent_ms) {
  std::array<std::uint32_t, kPlanSlices> copy{};
  std::copy(spent_ms.begin(), spent_ms.end(), copy.begin());
  airtime_seeds.push_back(copy);
}

std::optional<PoliteCaps> FakeRadio::polite_caps() {
  ++polite_caps_calls;
  return caps;
}

std::optional<Carrier> FakeRadio::carrier() {
  note("radio.carrier");
  ++carrier_calls;
  return carrier_value;
}

TxStatus FakeRadio::transmit(FrameKind kind, std::span<const std::uint8_t> packet) {
  note("radio.transmit");
  ++transmit_calls;
  RadioStatus r = default_tx;
  // Scripted results come first, one per call; default_tx answers once the script is used up.
  if (!tx_script.empty()) {
    r = tx_script.front();
    tx_script.pop_front();
  }
  // A failed transmit is counted and uses up its script entry, but its packet does not reach sent.
  if (!r.ok()) return r.error();
  sent.push_back({kind, Bytes(packet.begin(), packet.end())});
  return booked;
}

RxInfo FakeRadio::poll_recv(std::span<std::uint8_t> buf) {
  note("radio.poll_recv");
  ++poll_recv_calls;
  if (rx_queue.empty()) return RxInfo{};
  QueuedFrame f = std::move(rx_queue.front());
  rx_queue.pop_front();
  // The copy is cut to the buffer, yet len reports the full frame: 10 bytes polled into 4 copy 4
  // and answer 10, so the caller can tell it was cut.
  const std::size_t n = std::min(f.bytes.size(), buf.size());
  if (n) std::memcpy(buf.data(), f.bytes.data(), n);
  RxInfo info;
  info.len = f.bytes.size();
  info.kind = static_cast<std::uint8_t>(f.kind);
  info.rssi = f.rssi;
  info.snr = f.snr;
  return info;
}

void FakeRadio::rx_window(std::uint32_t ms) {
  note("radio.rx_window");
  rx_windows.push_back(ms);
}

RadioStatus FakeRadio::set_param(const RadioParam& param) {
  note("radio.set_param");
  params_set.push_back(param);
  // params_set records each attempt, while params changes only on success, so get_param still
  // answers the old value after a refused set.
  if (set_param_result.ok()) params[param.id] = param;
  return set_param_result;
}

RadioParam FakeRadio::get_param(std::uint8_t id) {
  auto it = params.find(id);
  if (it == params.end()) return RadioParam::unsupported();
  return it->second;
}

}  // namespace orvane_node_testsupport
