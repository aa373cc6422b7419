#pragma once

// A board for the sense and duty tests: it answers the interface list, the
// LoRa settings, the duty ledger and gate, and hands the radio's sweep and
// census requests to the test. Wrapped requests are answered for their inner
// command, as a node does.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "fake_node.hpp"
#include "orvane_core/bytes.hpp"

namespace testing_support {

struct SurveyBoard {
  Bytes iface_list = {1, 2, 1};  // one live LoRa sub-GHz interface
  Bytes duty;                    // the ledger reply
  std::optional<std::uint8_t> duty_refusal;
  std::uint8_t gate = 1;  // the state the gate answers
  std::optional<std::uint8_t> gate_refusal;
  bool gate_read_refused = false;
  std::uint32_t freq_hz = 868'100'000;
  std::uint32_t bw_hz = 125'000;
  std::int8_t power_dbm = 14;
  std::int8_t antenna = 0;
  std::optional<std::uint8_t> lora_refusal;
  // Sweep (option 5 with its request) and census (option 6) requests.
  std::function<Reply(const Bytes& payload)> sense;

  Reply answer(std::uint8_t cmd, const Bytes& d) {
    switch (cmd) {
      case proto::CMD_IFACE_LIST: return iface_list.empty() ? refuse(1) : answer_of(cmd, iface_list);
      case proto::CMD_DUTY_STATS:
        if (duty_refusal) return refuse(*duty_refusal);
        return answer_of(cmd, duty);
      case proto::CMD_DUTY_GATE:
        if (d.empty()) return gate_read_refused ? refuse(2) : answer_of(cmd, {gate});
        if (gate_refusal) return refuse(*gate_refusal);
        if (d[0] <= 2) gate = d[0];
        return answer_of(cmd, {gate});
      case proto::CMD_LORA_FREQ:
      case proto::CMD_LORA_BW: {
        if (lora_refusal) return refuse(*lora_refusal);
        Bytes v(4);
        orvane_core::store_be32(v.data(), cmd == proto::CMD_LORA_FREQ ? freq_hz : bw_hz);
        return answer_of(cmd, v);
      }
      case proto::CMD_LORA_TXPWR: return answer_of(cmd, {static_cast<std::uint8_t>(power_dbm)});
      case proto::CMD_LORA_SF: return answer_of(cmd, {9});
      case proto::CMD_LORA_CR: return answer_of(cmd, {5});
      case proto::CMD_IFACE_MODE: return answer_of(cmd, {1});
      case proto::CMD_LORA_DUTY: return answer_of(cmd, {0, 0});
      case proto::CMD_RADIO_OPT:
        if (d.empty()) return refuse(1);
        if (d[0] == 1) return answer_of(cmd, {1, static_cast<std::uint8_t>(antenna)});
        if ((d[0] == 5 || d[0] == 6) && sense) return sense(d);
        return refuse(2);
      default: return silence();
    }
  }

 private:
  static Reply answer_of(std::uint8_t cmd, const Bytes& d) { return testing_support::answer(cmd, d); }
};

inline FakeNode::Script survey_script(std::shared_ptr<SurveyBoard> board) {
  auto mu = std::make_shared<std::mutex>();
  return FakeNode::greeting_then([board, mu](const Frame& f) {
    std::lock_guard lock(*mu);
    if (f.cmd == proto::CMD_IFACE_WRAP) {
      if (f.data.size() < 2) return refuse(1);
      return board->answer(f.data[1], Bytes(f.data.begin() + 2, f.data.end()));
    }
    return board->answer(f.cmd, f.data);
  });
}

}  // namespace testing_support
