/*
 * Requests reach the state along one path: the FakeNode script calls serve(), which takes the
 * mutex and passes the frame to handle(). There the hook gets the first say, node-wide commands
 * come next, and the rest go to the group handler for the interface's radio kind. A set in a group
 * handler changes a copy, checks it, stores it and then answers through the same code as a get.
 * The script and the test share one state block, so a test can read the settings or swap the hook
 * while the node is running.
 */
#pragma once

// A node that keeps interface settings and answers the settings commands
// as the node does: gets, checked sets, the interface wrap, radio options,
// save. A hook may answer any request first, to script refusals and odd
// replies.

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_node.hpp"
#include "orvane_core/bytes.hpp"

namespace testing_support {

// One struct carries the fields of each radio family, and kind decides which group answers: 1 for
// DECT, 2 or 3 for LoRa, 5 for BLE. A command for another family is refused with 2. The defaults
// pass lora_valid() and plan_ok(), so a fresh interface takes a valid set of a single field.
struct FakeIface {
  std::uint8_t kind = 2;
  std::uint8_t flags = 1;  // bit 0: live
  std::uint8_t mode = 0;   // 0 reads as full
  // LoRa
  std::uint32_t freq = 869'475'000;
  std::uint32_t bw = 125'000;
  std::uint16_t duty = 0;  // 0: the band's own figure
  std::uint8_t sf = 7;
  std::uint8_t cr = 5;
  std::int8_t power = 14;
  std::int8_t antenna = 0;
  // DECT NR+
  std::uint16_t carrier = 1657;
  std::uint32_t netid = 0x0000ABCD;
  std::uint8_t txpwr = 10;
  std::uint8_t mcs = 1;
  // BLE
  std::uint8_t phy = 0;
  std::int8_t ble_power = 0;
  std::uint8_t repeats = 0;
  std::uint16_t interval = 0;

  bool lora() const { return kind == 2 || kind == 3; }
};

struct FakeState {
  // The position in this vector is the interface number that wrapped requests name. Unwrapped
  // requests act on position 0.
  std::vector<FakeIface> ifaces = {FakeIface{}};
  // Radio options 3 and 4 exist only on some radios.
  bool has_multi_sf = false;
  bool has_rx_boost = false;
  std::uint8_t multi_sf = 0;
  std::uint8_t rx_boost = 0;  // 0 off, 1 on, 2 auto
  std::uint8_t frame_gap = 0;
  std::uint8_t greet = 0;
  // The highest radiated power the channel admits, tenths of a dBm.
  int ceiling_tenth_dbm = 270;
  // Reported in place of a duty of 0, both on a get and as the answer to setting 0. The default
  // goes out as 00 0a.
  std::uint16_t derived_duty = 10;
  // A save only raises this count. Sets take effect at once and do not wait for it.
  int saves = 0;
};

class SettingsNode {
 public:
  // Answers (interface, command, payload) before the node does; nullopt lets
  // the node answer.
  using Hook = std::function<std::optional<Reply>(std::uint8_t iface, std::uint8_t cmd, const Bytes&)>;

  // shared_ must be initialised before node_, because the script copies the pointer. That copy
  // keeps the state alive for as long as the script exists.
  explicit SettingsNode(FakeState state = {}, Hook hook = {})
      : shared_(std::make_shared<Shared>(std::move(state), std::move(hook))),
        node_(FakeNode::greeting_then([s = shared_](const Frame& f) { return s->serve(f); })) {}

  const std::string& path() const { return node_.path(); }
  FakeNode& fake() { return node_; }
  // Returns a copy taken between requests, so later sets don't show in it. A hook must not call
  // this or set_hook(): hooks run with the mutex held, and it is not recursive.
  FakeState state() const {
    std::lock_guard lock(shared_->mu);
    return shared_->state;
  }
  void set_hook(Hook hook) {
    std::lock_guard lock(shared_->mu);
    shared_->hook = std::move(hook);
  }
  // The requests after the greeting as "cmd payload" in hex, "9e 01 01" for a
  // wrapped frequency get.
  std::vector<std::string> trace() const {
    // Built from the frames as they were sent, so a wrapped request shows the wrap command, the
    // interface and the inner command, whatever the hook answered.
    std::vector<std::string> out;
    for (const auto& f : node_.commands()) {
      std::string t = fmt::format("{:02x}", f.cmd);
      for (auto b : f.data) t += fmt::format(" {:02x}", b);
      out.push_back(t);
    }
    return out;
  }

 private:
  struct Shared {
    Shared(FakeState s, Hook h) : state(std::move(s)), hook(std::move(h)) {}

    FakeState state;
    Hook hook;
    std::mutex mu;

    // The one place in the request path that locks. handle() calls itself for wrapped requests, so
    // a lock there would be taken twice by the same thread.
    Reply serve(const Frame& f) {
      std::lock_guard lock(mu);
      return handle(0, f.cmd, f.data);
    }

    Reply ok(std::uint8_t cmd, Bytes data) { return answer(cmd, data); }

    // High byte first; the cast keeps the low eight bits. Carrier 1657 is 0x0679 and becomes 06
    // 79.
    static Bytes be16(std::uint16_t v) {
      return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }
    static Bytes be32(std::uint32_t v) {
      return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }

    // Judges the whole interface, not just the field being set, so a test that starts from an
    // invalid field has its LoRa sets refused with 2. The bandwidth must equal a table entry:
    // 125000 passes, 125001 does not.
    static bool lora_valid(const FakeIface& c) {
      static constexpr std::array<std::uint32_t, 10> kBw = {7'810,  10'420, 15'630,  20'830,  31'250,
                                                            41'670, 62'500, 125'000, 250'000, 500'000};
      return c.freq >= 137'000'000 && c.freq <= 2'500'000'000 &&
             std::find(kBw.begin(), kBw.end(), c.bw) != kBw.end() && c.sf >= 5 && c.sf <= 12 && c.cr >= 5 &&
             c.cr <= 8 && c.power >= -9 && c.power <= 22 && c.duty <= 1000 && c.mode <= 6;
    }

    // Power is in whole dBm and antenna gain in tenths, hence the factor of ten. With the default
    // ceiling of 270, 22 dBm and a gain of 50 make exactly 270 and pass; a gain of 51 fails.
    bool plan_ok(const FakeIface& c) const { return c.power * 10 + c.antenna <= state.ceiling_tenth_dbm; }

    Reply handle(std::uint8_t i, std::uint8_t cmd, const Bytes& p) {
      // A wrapped request meets the hook twice: first as the wrap command on interface 0, then as
      // the inner command on the named interface. A hook that counts or refuses must tell the two
      // apart.
      if (hook) {
        if (auto r = hook(i, cmd, p)) return *r;
      }
      auto& ifs = state.ifaces;
      switch (cmd) {
        case proto::CMD_IFACE_WRAP: {
          // The payload is interface, inner command, inner payload. Both leading bytes must be
          // present before they are read. Each level removes two bytes, so even nested wraps come
          // to an end.
          if (p.size() < 2) return refuse(1);
          if (p[0] >= ifs.size()) return refuse(2);
          return handle(p[0], p[1], Bytes(p.begin() + 2, p.end()));
        }
        case proto::CMD_IFACE_LIST: {
          // A count, then a kind and flags pair for each interface. The default state gives 01 02
          // 01.
          Bytes r = {static_cast<std::uint8_t>(ifs.size())};
          for (const auto& e : ifs) {
            r.push_back(e.kind);
            r.push_back(e.flags);
          }
          return ok(cmd, r);
        }
        case proto::CMD_IFACE_SAVE: ++state.saves; return ok(cmd, {0});
        case proto::CMD_GREET:
          if (p.size() > 1) return refuse(1);
          if (p.size() == 1) {
            if (p[0] > 1) return refuse(2);
            state.greet = p[0];
          }
          return ok(cmd, {state.greet});
        default: break;
      }
      // Node-wide commands have been answered by now, so they work even with no interfaces. This
      // check must stay ahead of the indexing, since a direct request arrives as interface 0 even
      // when the list is empty.
      if (i >= ifs.size()) return refuse(2);
      FakeIface& e = ifs[i];
      switch (cmd) {
        case proto::CMD_IFACE_MODE:
          if (p.size() > 1) return refuse(1);
          if (p.size() == 1) {
            // 0 can be a starting value but cannot be set. A stored mode outside 1 to 6 reads back
            // as 1.
            if (p[0] < 1 || p[0] > 6) return refuse(2);
            e.mode = p[0];
          }
          return ok(cmd, {static_cast<std::uint8_t>(e.mode >= 1 && e.mode <= 6 ? e.mode : 1)});
        case proto::CMD_LORA_FREQ:
        case proto::CMD_LORA_BW:
        case proto::CMD_LORA_TXPWR:
        case proto::CMD_LORA_SF:
        case proto::CMD_LORA_CR:
        case proto::CMD_LORA_DUTY: return lora(e, cmd, p);
        case proto::CMD_DECT_CARRIER:
        case proto::CMD_DECT_NETID:
        case proto::CMD_DECT_TXPWR:
        case proto::CMD_DECT_MCS: return dect(e, cmd, p);
        case proto::CMD_BLE_PHY:
        case proto::CMD_BLE_TXPWR:
        case proto::CMD_BLE_REPEATS:
        case proto::CMD_BLE_INTERVAL: return ble(e, cmd, p);
        case proto::CMD_RADIO_OPT: return option(i, e, p);
        // An unknown command gets no reply, whereas an unknown radio option is refused with 2.
        default: return silence();
      }
    }

    // An empty payload is a get. A set is checked in a fixed order that decides the refusal code:
    // wrong length gives 1, a value out of range 2, too much radiated power 5.
    Reply lora(FakeIface& e, std::uint8_t cmd, const Bytes& p) {
      if (!e.lora()) return refuse(2);
      if (p.empty()) {
        switch (cmd) {
          case proto::CMD_LORA_FREQ: return ok(cmd, be32(e.freq));
          case proto::CMD_LORA_BW: return ok(cmd, be32(e.bw));
          case proto::CMD_LORA_TXPWR: return ok(cmd, {static_cast<std::uint8_t>(e.power)});
          case proto::CMD_LORA_SF: return ok(cmd, {e.sf});
          case proto::CMD_LORA_CR: return ok(cmd, {e.cr});
          default: return ok(cmd, be16(e.duty == 0 ? state.derived_duty : e.duty));
        }
      }
      // Edits go to a copy, so a refused set leaves the interface as it was.
      FakeIface n = e;
      const std::size_t want = cmd == proto::CMD_LORA_FREQ || cmd == proto::CMD_LORA_BW ? 4
                               : cmd == proto::CMD_LORA_DUTY                            ? 2
                                                                                        : 1;
      if (p.size() != want) return refuse(1);
      switch (cmd) {
        case proto::CMD_LORA_FREQ: n.freq = orvane_core::load_be32(p.data()); break;
        case proto::CMD_LORA_BW: n.bw = orvane_core::load_be32(p.data()); break;
        // The byte is two's complement: f7 is -9, the lowest power accepted.
        case proto::CMD_LORA_TXPWR: n.power = static_cast<std::int8_t>(p[0]); break;
        case proto::CMD_LORA_SF: n.sf = p[0]; break;
        case proto::CMD_LORA_CR: n.cr = p[0]; break;
        default: n.duty = orvane_core::load_be16(p.data()); break;
      }
      if (!lora_valid(n)) return refuse(2);
      // Duty does not affect radiated power, so it is stored without the plan check and can be set
      // even when the present power is over the ceiling.
      if (cmd == proto::CMD_LORA_DUTY) {
        e = n;
        return ok(cmd, be16(n.duty == 0 ? state.derived_duty : n.duty));
      }
      // Applies to the other LoRa sets too, even when power is unchanged. With the ceiling lowered
      // to 130, the default 14 dBm counts as 140 and a frequency set is refused with 5.
      if (!plan_ok(n)) return refuse(5);
      e = n;
      Bytes none;
      // The empty payload takes the get branch, so the reply shows what was stored and the
      // recursion stops after one step.
      return lora(e, cmd, none);
    }

    Reply dect(FakeIface& e, std::uint8_t cmd, const Bytes& p) {
      if (e.kind != 1) return refuse(2);
      if (p.empty()) {
        switch (cmd) {
          case proto::CMD_DECT_CARRIER: return ok(cmd, be16(e.carrier));
          case proto::CMD_DECT_NETID: return ok(cmd, be32(e.netid));
          case proto::CMD_DECT_TXPWR: return ok(cmd, {e.txpwr});
          default: return ok(cmd, {e.mcs});
        }
      }
      FakeIface n = e;
      const std::size_t want = cmd == proto::CMD_DECT_CARRIER ? 2 : cmd == proto::CMD_DECT_NETID ? 4 : 1;
      if (p.size() != want) return refuse(1);
      switch (cmd) {
        case proto::CMD_DECT_CARRIER: n.carrier = orvane_core::load_be16(p.data()); break;
        case proto::CMD_DECT_NETID: n.netid = orvane_core::load_be32(p.data()); break;
        case proto::CMD_DECT_TXPWR: n.txpwr = p[0]; break;
        default: n.mcs = p[0]; break;
      }
      // Carrier 0 and 0xFFFF and network id 0 are refused, while txpwr may be 0 to 12 and mcs 0 to
      // 4. There is no radiated power check for this family.
      if (n.carrier == 0 || n.carrier == 0xFFFF || n.netid == 0 || n.txpwr > 12 || n.mcs > 4)
        return refuse(2);
      e = n;
      Bytes none;
      return dect(e, cmd, none);
    }

    Reply ble(FakeIface& e, std::uint8_t cmd, const Bytes& p) {
      if (e.kind != 5) return refuse(2);
      if (p.empty()) {
        switch (cmd) {
          case proto::CMD_BLE_PHY: return ok(cmd, {e.phy});
          case proto::CMD_BLE_TXPWR: return ok(cmd, {static_cast<std::uint8_t>(e.ble_power)});
          case proto::CMD_BLE_REPEATS: return ok(cmd, {e.repeats});
          default: return ok(cmd, be16(e.interval));
        }
      }
      FakeIface n = e;
      if (p.size() != (cmd == proto::CMD_BLE_INTERVAL ? 2u : 1u)) return refuse(1);
      switch (cmd) {
        case proto::CMD_BLE_PHY: n.phy = p[0]; break;
        case proto::CMD_BLE_TXPWR: n.ble_power = static_cast<std::int8_t>(p[0]); break;
        case proto::CMD_BLE_REPEATS: n.repeats = p[0]; break;
        default: n.interval = orvane_core::load_be16(p.data()); break;
      }
      // An interval of 0 is allowed apart from the range: 0 and 20 pass, 19 and 10241 do not.
      if (n.phy >= 5 || n.ble_power < -40 || n.ble_power > 3 || n.repeats > 32 ||
          (n.interval != 0 && (n.interval < 20 || n.interval > 10'240))) {
        return refuse(2);
      }
      e = n;
      Bytes none;
      return ble(e, cmd, none);
    }

    // The first payload byte picks the option. One byte reads it, two bytes set it, and both forms
    // answer with the option number and the current value.
    Reply option(std::uint8_t i, FakeIface& e, const Bytes& p) {
      constexpr std::uint8_t R = proto::CMD_RADIO_OPT;
      if (p.empty()) return refuse(1);
      switch (p[0]) {
        case 1:
          if (!e.lora()) return refuse(2);
          if (p.size() == 2) {
            FakeIface n = e;
            n.antenna = static_cast<std::int8_t>(p[1]);
            // Gain counts towards the same ceiling as power, so raising it can be refused with 5
            // just as raising power can.
            if (!plan_ok(n)) return refuse(5);
            e = n;
          } else if (p.size() != 1) {
            return refuse(1);
          }
          return ok(R, {1, static_cast<std::uint8_t>(e.antenna)});
        case 2:
          if (p.size() == 2) {
            if (p[1] > 1) return refuse(2);
            // Kept once for the node, so setting it through one interface changes what the others
            // report.
            state.frame_gap = p[1];
          } else if (p.size() != 1) {
            return refuse(1);
          }
          return ok(R, {2, state.frame_gap});
        case 3:
        case 4: {
          const bool has = p[0] == 3 ? state.has_multi_sf : state.has_rx_boost;
          // These two options answer only on interface 0, and only if it is LoRa and the state
          // says the radio has them. This comes before the length check, so an absent option gives
          // 2 even for an overlong payload.
          if (!has || i != 0 || !e.lora()) return refuse(2);
          std::uint8_t& v = p[0] == 3 ? state.multi_sf : state.rx_boost;
          if (p.size() == 2) {
            // Option 3 takes 0 or 1, option 4 takes 0 to 2. The check must precede the write,
            // because v refers straight to the stored state.
            if (p[1] > (p[0] == 3 ? 1 : 2)) return refuse(2);
            v = p[1];
          } else if (p.size() != 1) {
            return refuse(1);
          }
          return ok(R, {p[0], v});
        }
        default: return refuse(2);
      }
    }
  };

  std::shared_ptr<Shared> shared_;
  FakeNode node_;
};

}  // namespace testing_support
