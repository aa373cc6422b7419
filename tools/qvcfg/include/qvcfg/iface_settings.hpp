#pragma once

// One interface's radio settings: get shows them, set changes them one at a
// time, config lists everything the node will tell as key: value lines.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvcfg/args.hpp"
#include "qvcfg/console.hpp"
#include "qvcfg/transact.hpp"

namespace re2 {
class RE2;
}

namespace qvcfg {

using IfaceOpt = std::optional<std::uint8_t>;

inline bool is_lora_kind(std::uint8_t kind) { return kind == kKindLoraSubGhz || kind == kKindLora24; }

// A DECT NR+ interface as the tool reads it.
struct DectSettings {
  std::uint16_t carrier = 0;
  std::uint32_t netid = 0;
  std::uint8_t txpwr = 0;
  std::uint8_t mcs = 0;
  std::uint8_t greet = 0;
  std::uint8_t mode = 0;
};

// A LoRa interface as the tool reads it.
struct LoraSettings {
  std::uint32_t freq_hz = 0;
  std::uint32_t bw_hz = 0;
  std::uint16_t duty_permille = 0;  // 0 when the board gave none
  std::uint8_t sf = 0;
  std::uint8_t cr = 0;  // the denominator of 4/x
  std::int8_t txpower_dbm = 0;
  std::uint8_t mode = 0;
  std::int8_t antenna = 0;  // tenths of a dBd; 0 is a dipole
  bool multi_sf = false;
  bool rx_boost_on = false;
  bool rx_boost_auto = false;
};

Res<DectSettings> get_config(Port& port, IfaceOpt iface);
Res<LoraSettings> get_lora_config(Port& port, IfaceOpt iface);
Done print_dect_config(Port& port, IfaceOpt iface);
Done print_lora_config(Port& port, IfaceOpt iface);
Done print_ble_config(Port& port, std::uint8_t iface);

// A gain as get and set show it; 0 reads as a dipole.
std::string antenna_shown(std::int8_t gain_tenth_dbd);
std::string_view multi_sf_text(bool on);
std::string_view rx_boost_text(std::uint8_t v);
std::string_view frame_gap_text(std::uint8_t v);

// Asks the node to save its running configuration (of that interface) and
// prints "(saved to NVS)"; a failure says the change reverts at reboot.
Done persist(Port& port, IfaceOpt iface);

// What one run of set asks for; each setting absent or given.
struct SetRequest {
  IfaceOpt iface;
  std::optional<std::uint16_t> carrier;
  std::optional<std::uint32_t> netid;
  std::optional<std::uint8_t> txpwr;
  std::optional<std::uint8_t> mcs;
  std::optional<std::uint32_t> freq_hz;
  std::optional<std::uint32_t> bw_hz;
  std::optional<std::uint8_t> sf;
  std::optional<std::uint8_t> cr;
  std::optional<std::int8_t> txpower_dbm;
  std::optional<std::uint16_t> duty_permille;
  std::optional<std::int8_t> antenna;
  std::optional<bool> multi_sf;
  std::optional<std::uint8_t> rx_boost;
  std::optional<std::uint8_t> ble_phy;
  std::optional<std::uint8_t> ble_repeats;
  std::optional<std::uint16_t> ble_interval_ms;
  std::optional<std::uint8_t> mode;
  std::optional<bool> greet;
  std::optional<bool> frame_gap;

  bool dect() const { return carrier || netid || txpwr || mcs; }
  bool lora() const {
    return freq_hz || bw_hz || sf || cr || txpower_dbm || duty_permille || antenna || multi_sf || rx_boost;
  }
  bool ble() const { return ble_phy || ble_repeats || ble_interval_ms; }
};

// The words after PORT, parsed and checked as a whole; nothing is opened.
Res<SetRequest> parse_set(Words words);
// A gain in dBi as typed, in tenths of a dBd.
Res<std::int8_t> parse_antenna_dbi(std::string_view word);
std::optional<std::uint8_t> mode_from_word(std::string_view word);
std::optional<std::uint8_t> ble_phy_from_word(std::string_view word);

using ConfigPairs = std::vector<std::pair<std::string, std::string>>;
// Every key the node's answers give, in the order asked.
ConfigPairs collect_config(Port& port);

// The config command's optional key pattern.
struct ConfigFilter {
  std::shared_ptr<const re2::RE2> pattern;  // none: every key

  bool matches(const std::string& key) const;
};
// The words after PORT, checked before any port is opened.
Res<ConfigFilter> parse_config_words(Words words);
Done config_on(Port& port, std::string_view port_name, const ConfigFilter& filter);

Done cmd_get(const std::string& port, Words rest);
Done cmd_set(const std::string& port, Words rest);
Done cmd_config(const std::string& port, Words rest);
Done get_on(Port& port, IfaceOpt iface);
Done set_on(Port& port, const SetRequest& req);

}  // namespace qvcfg
