/*
 * Collects an interface's LoRa settings, one request per value, and is compiled only when the
 * header qvcfg/iface_settings.hpp cannot be found. Frequency, bandwidth and power are required, so
 * the first failure among them ends the call with no partial result.
 */
#include "qvcfg/lora_read.hpp"

#if !__has_include("qvcfg/iface_settings.hpp")

#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

Res<LoraSettings> get_lora_config(Port& port, IfaceOpt iface) {
  LoraSettings s;
  auto freq = transact_iface(port, iface, proto::CMD_LORA_FREQ, {}, proto::CMD_LORA_FREQ);
  if (!freq) return freq.error();
  if (freq->size() < 4) return fail("freq reply too short");
  s.freq_hz = orvane_core::load_be32(freq->data());

  auto bw = transact_iface(port, iface, proto::CMD_LORA_BW, {}, proto::CMD_LORA_BW);
  if (!bw) return bw.error();
  if (bw->size() < 4) return fail("bandwidth reply too short");
  s.bw_hz = orvane_core::load_be32(bw->data());

  auto power = transact_iface(port, iface, proto::CMD_LORA_TXPWR, {}, proto::CMD_LORA_TXPWR);
  if (!power) return power.error();
  if (power->empty()) return fail("txpower reply empty");
  // The byte is a signed number: 0xF7 means -9 dBm, not 247.
  s.txpower_dbm = static_cast<std::int8_t>((*power)[0]);

  // A board without the antenna option has a dipole.
  constexpr std::uint8_t kAntenna = 1;
  const std::uint8_t ask[] = {kAntenna};
  auto gain = transact_iface(port, iface, proto::CMD_RADIO_OPT, ask, proto::CMD_RADIO_OPT);
  // The reply must repeat the option number before its second byte is used. On an error or any
  // other answer, antenna keeps the default from LoraSettings.
  if (gain && gain->size() >= 2 && (*gain)[0] == kAntenna) s.antenna = static_cast<std::int8_t>((*gain)[1]);
  return s;
}

}  // namespace qvcfg

#endif
