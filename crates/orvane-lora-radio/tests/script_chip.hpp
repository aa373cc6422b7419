#pragma once

// A chip that answers from a script, for the cases the simulated chip does
// not produce on its own: a detection that never completes, chosen RSSI
// readings, chosen interrupt words. Every command is recorded as the bytes
// written under NSS.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane_hal/hal.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_radio/iface.hpp"
#include "orvane_sx1262/sx1262.hpp"

namespace script {

using Bytes = std::vector<std::uint8_t>;

struct Chip {
  std::uint16_t irq = 0;
  // Chip mode for GetStatus (bits 6..4): 5 receive, 2 standby.
  std::uint8_t mode = 2;
  std::deque<std::uint8_t> rssi;  // GetRssiInst answers; then rssi_default
  std::uint8_t rssi_default = 234;
  Bytes rx;  // the frame in the buffer
  std::uint8_t pkt_rssi = 120;
  std::int8_t pkt_snr = 20;
  // Flags raised by SetCad; none: the detection never completes.
  std::optional<std::uint16_t> cad_flags;
  // Flags raised by SetTx: TxDone, or Timeout for a transmission that fails.
  std::uint16_t tx_flags = 0x0001;

  std::vector<Bytes> commands;
  Bytes out;
  bool selected = false;

  void clear() { commands.clear(); }
  std::size_t count(std::uint8_t opcode) const {
    std::size_t n = 0;
    for (const auto& c : commands) n += (!c.empty() && c[0] == opcode) ? 1 : 0;
    return n;
  }

  void answer(std::uint8_t* a, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) a[i] = 0;
    if (out.empty() || n == 0) return;
    switch (out[0]) {
      case 0x12:
        a[0] = static_cast<std::uint8_t>(irq >> 8);
        if (n > 1) a[1] = static_cast<std::uint8_t>(irq);
        break;
      case 0xC0: a[0] = static_cast<std::uint8_t>(mode << 4 | 0x02); break;
      case 0x13:
        a[0] = static_cast<std::uint8_t>(rx.size());
        if (n > 1) a[1] = 0;
        break;
      case 0x1E:
        for (std::size_t i = 0; i < n && i < rx.size(); ++i) a[i] = rx[i];
        break;
      case 0x14:
        a[0] = pkt_rssi;
        if (n > 1) a[1] = static_cast<std::uint8_t>(pkt_snr);
        break;
      case 0x15:
        if (rssi.empty()) {
          a[0] = rssi_default;
        } else {
          a[0] = rssi.front();
          rssi.pop_front();
        }
        break;
      default: break;
    }
  }

  void end_frame() {
    if (out.empty()) return;
    commands.push_back(out);
    switch (out[0]) {
      case 0x02:
        if (out.size() >= 3) irq = static_cast<std::uint16_t>(irq & ~((out[1] << 8) | out[2]));
        break;
      case 0x82: mode = 5; break;
      case 0x80: mode = 2; break;
      case 0x83: irq |= tx_flags; break;
      case 0xC5:
        if (cad_flags) irq |= *cad_flags;
        break;
      default: break;
    }
  }
};

class Spi final : public orvane_hal::SpiBus {
 public:
  explicit Spi(std::shared_ptr<Chip> c) : c_(std::move(c)) {}
  bool write(std::span<const std::uint8_t> b) override {
    c_->out.insert(c_->out.end(), b.begin(), b.end());
    return true;
  }
  bool read(std::span<std::uint8_t> o) override {
    c_->answer(o.data(), o.size());
    return true;
  }

 private:
  std::shared_ptr<Chip> c_;
};

class Pin final : public orvane_hal::OutputPin, public orvane_hal::InputPin {
 public:
  Pin(std::shared_ptr<Chip> c, bool nss) : c_(std::move(c)), nss_(nss) {}
  bool set_low() override {
    if (nss_) {
      c_->selected = true;
      c_->out.clear();
    }
    return true;
  }
  bool set_high() override {
    if (nss_ && c_->selected) {
      c_->end_frame();
      c_->selected = false;
    }
    return true;
  }
  bool is_high() override { return false; }

 private:
  std::shared_ptr<Chip> c_;
  bool nss_;
};

class Delay final : public orvane_hal::DelayNs {
 public:
  explicit Delay(std::uint64_t& ns) : ns_(ns) {}
  void delay_ns(std::uint32_t ns) override { ns_ += ns; }

 private:
  std::uint64_t& ns_;
};

// An interface over a scripted chip, brought up, its bring-up forgotten.
struct Rig {
  std::shared_ptr<Chip> chip = std::make_shared<Chip>();
  std::uint64_t delayed_ns = 0;
  std::unique_ptr<orvane_lora_radio::LoRaIface> iface;

  explicit Rig(std::uint32_t seed = 7) {
    auto radio = orvane_sx1262::Sx1262Radio::with_clock(
        std::make_unique<Spi>(chip), std::make_unique<Pin>(chip, true), std::make_unique<Pin>(chip, false),
        std::make_unique<Pin>(chip, false), std::make_unique<Pin>(chip, false),
        std::make_unique<Delay>(delayed_ns));
    iface = std::make_unique<orvane_lora_radio::LoRaIface>(std::move(radio).value(), seed);
    iface->set_clock([this] { return static_cast<std::uint32_t>(delayed_ns / 1'000'000); });
    chip->clear();
  }
};

// Log lines at Info and above while alive.
class Capture final : public orvane_log::Logger {
 public:
  Capture() {
    orvane_log::set_logger(this);
    orvane_log::set_max_level(orvane_log::Level::Info);
  }
  ~Capture() override { orvane_log::set_logger(nullptr); }
  void log(orvane_log::Level, std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

}  // namespace script
