// Interface settings on a node whose radio is the LoRa interface over a
// simulated chip: what the host reads back and what the chip itself holds
// agree, after a change, a band-plan refusal and a radio that fails midway.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <vector>

#include "calvor/sim.hpp"
#include "calvor/sim_hal.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_lora_radio/iface.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_sx1262/sx1262.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace {

using namespace orvane_node;
using orvane_lora_radio::LoRaIface;
using orvane_node_testsupport::Bytes;
namespace tp = orvane_tarvik_proto;

// The interface as the node sees it, except that pushes of the listed
// settings report a failure after the interface has carried them out: a
// radio that took part of a change it could not finish.
class FailingAfter final : public RadioPhy {
 public:
  // Keeps only a reference, so the interface has to outlive the wrapper; the fixture declares
  // iface_ before radio_ for that.
  explicit FailingAfter(LoRaIface& inner) : in_(inner) {}
  // Ids as found in RadioParam::id. While the set is empty the wrapper passes everything through;
  // a test fills or clears it between calls.
  std::set<std::uint8_t> failing;

  std::uint8_t kind() override { return in_.kind(); }
  bool is_active() override { return in_.is_active(); }
  std::size_t max_payload() override { return in_.max_payload(); }
  std::uint32_t airtime_estimate_ms(std::size_t len) override { return in_.airtime_estimate_ms(len); }
  std::optional<OwnAirtime> take_own_airtime() override { return in_.take_own_airtime(); }
  void set_airtime_left(std::span<const std::uint32_t, kPlanSlices> left) override {
    in_.set_airtime_left(left);
  }
  std::optional<PoliteCaps> polite_caps() override { return in_.polite_caps(); }
  void service() override { in_.service(); }
  std::optional<Carrier> carrier() override { return in_.carrier(); }
  TxStatus transmit(FrameKind k, std::span<const std::uint8_t> p) override { return in_.transmit(k, p); }
  RxInfo poll_recv(std::span<std::uint8_t> buf) override { return in_.poll_recv(buf); }
  void rx_window(std::uint32_t ms) override { in_.rx_window(ms); }
  // The inner call comes first, so the chip already holds the new value when the error is
  // returned. A push that restores a listed setting is reported as failed too, yet it is carried
  // out, which is what lets the old value come back.
  RadioStatus set_param(const RadioParam& p) override {
    const RadioStatus s = in_.set_param(p);
    if (failing.count(p.id)) return RadioError::backend(-1);
    return s;
  }
  RadioParam get_param(std::uint8_t id) override { return in_.get_param(id); }
  orvane_tarvik_proto::RadioStats radio_stats() override { return in_.radio_stats(); }
  SenseResult cad_census(std::uint8_t tries, std::span<CadPair, kCadPairs> out) override {
    return in_.cad_census(tries, out);
  }
  std::optional<std::uint16_t> occupancy_permille() override { return in_.occupancy_permille(); }
  SenseResult survey(const SweepSpec& s, std::span<SweepPoint, kSweepPoints> out) override {
    return in_.survey(s, out);
  }

 private:
  LoRaIface& in_;
};

// What the chip holds of the LoRa settings.
struct ChipLora {
  std::uint32_t freq_hz;
  std::uint32_t bw_hz;
  std::uint8_t sf;
  // Denominator of the coding rate: 5 means 4/5.
  std::uint8_t cr;
  std::int8_t power_dbm;

  friend bool operator==(const ChipLora&, const ChipLora&) = default;
};

// gtest prints both sides with this when a comparison fails. The int conversions are needed
// because the 8-bit fields would otherwise be streamed as characters.
std::ostream& operator<<(std::ostream& os, const ChipLora& c) {
  return os << c.freq_hz << " Hz, " << c.bw_hz << " Hz, SF" << int{c.sf} << ", CR4/" << int{c.cr} << ", "
            << int{c.power_dbm} << " dBm";
}

// Stacks a node on the failing wrapper, the LoRa interface, the SX1262 driver and a simulated
// chip. The tests change settings from the host's side and then compare three views of them:
// chip() from the chip, got() through host commands and reported() from the interface.
class SimulatedChip : public ::testing::Test {
 protected:
  SimulatedChip() {
    using calvor::sim_hal::Pin;
    using calvor::sim_hal::PinKind;
    chip_ = ether_.add(1, calvor::ChipOptions{false, true});
    // One state object is shared by the SPI bus, the pins and the delay, so that they all act on
    // the same chip and the same ether.
    auto s = std::make_shared<calvor::sim_hal::State>();
    s->ether = &ether_;
    s->chip = chip_;
    auto radio = orvane_sx1262::Sx1262Radio::with_clock(
        std::make_unique<calvor::sim_hal::Spi>(s), std::make_unique<Pin>(s, PinKind::Nss),
        std::make_unique<Pin>(s, PinKind::Nreset), std::make_unique<Pin>(s, PinKind::Busy),
        std::make_unique<Pin>(s, PinKind::Dio1), std::make_unique<calvor::sim_hal::Delay>(s));
    EXPECT_TRUE(radio.ok());
    iface_ = std::make_unique<LoRaIface>(std::move(radio).value(), 7);
    // Simulated microseconds become milliseconds, cut to 32 bits. The interface thus runs on the
    // ether's time and not on the time the test takes.
    iface_->set_clock([this] { return static_cast<std::uint32_t>(ether_.now_us() / 1000); });
    iface_->set_rx_tap([](std::span<const std::uint8_t>, std::int16_t, std::int16_t) {});
    radio_ = std::make_unique<FailingAfter>(*iface_);
    // The node gets its radios as plain pointers with each call; ownership stays with the fixture.
    radios_[0] = radio_.get();

    auto p = std::make_unique<orvane_node_testsupport::FakePlatform>();
    // Taken before the move below; it stays usable for as long as node_ keeps the platform.
    platform_ = p.get();
    auto n = Node::create(std::move(p));
    EXPECT_TRUE(n.ok());
    node_ = std::move(n).value();
    // The first pass puts the stored settings on the chip.
    node_->poll(radios_, {});
  }

  ChipLora chip() {
    const calvor::ChipView v = chip_->view();
    return {v.freq_hz, v.bw_hz, v.sf, v.cr, v.power_dbm};
  }
  // The settings as the host reads them back.
  ChipLora got() {
    // The two 32-bit values travel most significant byte first, the others as one byte. Transmit
    // power is signed, so its byte is cast back: 0xF7 would read as -9. The at(0) calls throw on
    // an empty answer instead of reading past it.
    return {orvane_core::load_be32(get(tp::CMD_LORA_FREQ).data()),
            orvane_core::load_be32(get(tp::CMD_LORA_BW).data()), get(tp::CMD_LORA_SF).at(0),
            get(tp::CMD_LORA_CR).at(0), static_cast<std::int8_t>(get(tp::CMD_LORA_TXPWR).at(0))};
  }
  // And as the interface reports them.
  ChipLora reported() {
    // Parameters 4 to 8 follow the field order of ChipLora.
    return {iface_->get_param(4).as_u32(), iface_->get_param(5).as_u32(), iface_->get_param(6).as_u8(),
            iface_->get_param(7).as_u8(), iface_->get_param(8).as_i8()};
  }

  // One request and its one answer frame, unframed.
  Bytes ask(std::uint8_t cmd, const Bytes& payload = {}) {
    // Counting from here leaves out frames sent earlier, such as those of the first poll.
    const std::size_t from = platform_->host_frames.size();
    node_->host_command(radios_, cmd, payload);
    EXPECT_EQ(platform_->host_frames.size(), from + 1);
    // gtest's ASSERT macros cannot be used in a function that returns a value, so a wrong frame
    // count is recorded above and an empty answer goes back.
    if (platform_->host_frames.size() != from + 1) return {};
    const Bytes& f = platform_->host_frames.back().bytes;
    return Bytes(f.begin() + 1, f.end() - 1);  // no byte of these answers needs escaping
  }
  Bytes get(std::uint8_t cmd) {
    Bytes a = ask(cmd);
    // A refusal lands here as well, since it starts with CMD_REFUSED and not with the command
    // asked for.
    if (a.empty() || a[0] != cmd) {
      ADD_FAILURE() << "no answer to get 0x" << std::hex << int{cmd};
      // Four bytes, so that load_be32 in got() has enough to read after a failure.
      return Bytes(4, 0);
    }
    return Bytes(a.begin() + 1, a.end());
  }

  // Members are destroyed from the bottom up: the node goes before the radios it was given, those
  // before the ether and chip below them, and the log capture last.
  orvane_node_testsupport::LogCapture logs_;
  calvor::VirtualEther ether_;
  calvor::SimChip* chip_ = nullptr;
  std::unique_ptr<LoRaIface> iface_;
  std::unique_ptr<FailingAfter> radio_;
  std::array<RadioPhy*, 1> radios_{};
  orvane_node_testsupport::FakePlatform* platform_ = nullptr;
  std::unique_ptr<Node> node_;
};

Bytes be32(std::uint32_t v) {
  Bytes b(4);
  orvane_core::store_be32(b.data(), v);
  return b;
}

// What a newly created node puts on the chip; the tests below check this before they build on it.
const ChipLora kDefaults{869'475'000, 125'000, 7, 5, 14};

TEST_F(SimulatedChip, AChangeReachesTheChipAndReadsBack) {
  ASSERT_EQ(chip(), kDefaults);
  // 0x33D3E608 is 869525000.
  EXPECT_EQ(ask(tp::CMD_LORA_FREQ, be32(869'525'000)), (Bytes{tp::CMD_LORA_FREQ, 0x33, 0xD3, 0xE6, 0x08}));
  EXPECT_EQ(ask(tp::CMD_LORA_SF, {10}), (Bytes{tp::CMD_LORA_SF, 10}));
  // The answer carries the value in force, not the one requested: 62530 is brought to the 62500 Hz
  // bandwidth, 0xF424.
  EXPECT_EQ(ask(tp::CMD_LORA_BW, be32(62'530)), (Bytes{tp::CMD_LORA_BW, 0, 0, 0xF4, 0x24}));
  const ChipLora want{869'525'000, 62'500, 10, 5, 14};
  EXPECT_EQ(chip(), want);
  EXPECT_EQ(got(), want);
  EXPECT_EQ(reported(), want);
}

TEST_F(SimulatedChip, ABandPlanRefusalLeavesTheChipUntouched) {
  // Power moves off its default of 14 first, so a chip reset to defaults could not pass for one
  // left alone. It also feeds the last refusal below: 20 dBm plus 7.1 makes the 27.1.
  ASSERT_EQ(ask(tp::CMD_LORA_TXPWR, {20}), (Bytes{tp::CMD_LORA_TXPWR, 20}));
  (void)chip_->take_command_log();
  // The log was emptied just above, so whatever it holds at the end came from the refused
  // requests.
  const ChipLora before = chip();
  ASSERT_EQ(before.power_dbm, 20);
  // At 500 kHz around 869.475 MHz the channel would span 869.225 to 869.725 MHz, although its
  // centre is allowed.
  for (const auto& [cmd, payload] : std::vector<std::pair<std::uint8_t, Bytes>>{
           {tp::CMD_LORA_FREQ, be32(868'650'000)},  // an alarm slice
           {tp::CMD_LORA_FREQ, be32(870'000'000)},  // past the plan's edge
           {tp::CMD_LORA_BW, be32(500'000)},        // reaches an alarm slice
           {tp::CMD_RADIO_OPT, {1, 71}}}) {         // 27.1 dBm e.r.p.: above every ceiling
    EXPECT_EQ(ask(cmd, payload), (Bytes{tp::CMD_REFUSED, tp::REFUSE_BAND_PLAN})) << int{cmd};
  }
  EXPECT_TRUE(chip_->take_command_log().empty()) << "the chip was spoken to";
  EXPECT_EQ(chip(), before);
  EXPECT_EQ(got(), before);
  EXPECT_EQ(reported(), before);
}

TEST_F(SimulatedChip, ARadioThatFailsMidwayIsPutBackAsItWas) {
  const ChipLora before = chip();
  ASSERT_EQ(before, kDefaults);
  // The chip will take a new spreading factor and the node will still be told that it failed.
  radio_->failing = {static_cast<std::uint8_t>(ParamId::LoraSpreadingFactor)};

  // One setting at a time, as the host changes them.
  EXPECT_EQ(ask(tp::CMD_LORA_SF, {11}), (Bytes{tp::CMD_REFUSED, tp::REFUSE_BAD_VALUE}));
  EXPECT_EQ(chip(), before);
  EXPECT_EQ(got(), before);

  // Several at once: the ones pushed before the failure are undone too.
  const tp::LoRaConfig old_cfg = node_->ifaces().first().config().lora;
  // Four fields change and the coding rate stays, so the failing spreading factor comes amid
  // settings that the radio accepts.
  tp::LoRaConfig next = old_cfg;
  next.frequency = 869'525'000;
  next.bandwidth = 250'000;
  next.spreading_factor = 9;
  next.tx_power = 20;
  const auto r = node_->lora_apply(radios_, 0, old_cfg, next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), tp::REFUSE_BAD_VALUE);
  EXPECT_EQ(chip(), before);
  EXPECT_EQ(got(), before);
  EXPECT_EQ(reported(), before);
  // A channel change that was undone must not leave an announce burst planned for it.
  EXPECT_FALSE(node_->announces().schedule().channel_burst_at().has_value());

  // The radio mended, the same change goes through whole.
  radio_->failing.clear();
  // old_cfg is a copy made before the first attempt and is still right here, because that attempt
  // was undone. The same values now pass, so the earlier refusal came from the radio and not from
  // the request.
  ASSERT_TRUE(node_->lora_apply(radios_, 0, old_cfg, next).ok());
  const ChipLora after{869'525'000, 250'000, 9, 5, 20};
  EXPECT_EQ(chip(), after);
  EXPECT_EQ(got(), after);
}

TEST_F(SimulatedChip, OptionsThisRadioLacksAreRefusedAndTheSweepGivesTheChannelBack) {
  EXPECT_EQ(ask(tp::CMD_RADIO_OPT, {3}), (Bytes{tp::CMD_REFUSED, tp::REFUSE_BAD_VALUE}));
  EXPECT_EQ(ask(tp::CMD_RADIO_OPT, {4, 1}), (Bytes{tp::CMD_REFUSED, tp::REFUSE_BAD_VALUE}));
  // Without arguments option 5 only answers whether it is there; with arguments, as below, it runs
  // the sweep.
  EXPECT_EQ(ask(tp::CMD_RADIO_OPT, {5}), (Bytes{tp::CMD_RADIO_OPT, 5, 1}));

  // Three points from 868.0 MHz, 100 kHz apart, two readings each.
  const Bytes sweep = {5, 0x00, 0xA1, 0xBC, 0x33, 0xA0, 0x86, 0x01, 0x00, 3, 2};
  // The sweep's numbers are least significant byte first, unlike those of CMD_LORA_FREQ: 00 A1 BC
  // 33 is 0x33BCA100, or 868000000, and A0 86 01 00 is 100000.
  const Bytes a = ask(tp::CMD_RADIO_OPT, sweep);
  // A four-byte head ending in the point count, then seven bytes per point, 25 in all. The last
  // byte of each point, at 10, 17 and 24, is its number of readings.
  ASSERT_EQ(a.size(), 4u + 3 * 7);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), (Bytes{tp::CMD_RADIO_OPT, 5, 0, 3}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(a[4 + 7 * i + 6], 2) << i;
  // The sweep tuned the chip elsewhere, so its own channel has to be back before the answer is
  // out.
  EXPECT_EQ(chip(), kDefaults);

  const Bytes c = ask(tp::CMD_RADIO_OPT, {6, 2});
  // Six records of two bytes follow the head. The first begins at byte 4 with 7, the sixth at byte
  // 14 with 12.
  ASSERT_EQ(c.size(), 4u + 2 * 6);
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 4), (Bytes{tp::CMD_RADIO_OPT, 6, 0, 6}));
  EXPECT_EQ(c[4], 7);
  EXPECT_EQ(c[14], 12);
  EXPECT_EQ(chip(), kDefaults);
  EXPECT_EQ(got(), kDefaults);
}

}  // namespace
