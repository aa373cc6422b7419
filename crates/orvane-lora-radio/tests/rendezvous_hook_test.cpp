// Where the rendezvous state joins the plain paths: what the interface asks
// of it and what it does with the answers. Without the state these branches
// are skipped (the other suites run that way).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvane_lora_radio/rendezvous.hpp"
#include "orvane_node/radio_phy.hpp"
#include "script_chip.hpp"

using namespace script;
using orvane_lora_radio::iface::Rendezvous;
using orvane_lora_radio::iface::TxRoute;
using orvane_node::FrameKind;
using orvane_node::RadioError;

namespace {

// Puts a fake rendezvous state behind the interface and checks how its answers steer sending,
// receiving, airtime caps and sensing. Some of the fake's fields are answers a test sets, the
// others are vectors that record the arguments it was called with. HookRig gives the fake to the
// interface but keeps a raw pointer, so a test can change an answer between calls and read the
// records afterwards. The scripted chip's command record shows whether the radio was touched at
// all.
struct Frame {
  Bytes bytes;
  std::int16_t rssi;
  std::int16_t snr;
};

// The overrides copy the bytes behind each span, since the records are read after the call has
// returned and the caller's buffer may be gone.
class FakeRendezvous final : public Rendezvous {
 public:
  bool is_enabled = true;
  bool is_retuned = false;
  bool blocked = false;
  bool appointment = false;
  // Differs from the 125'000 Hz the interface uses itself, so the caps test can tell which
  // bandwidth was asked about.
  std::uint32_t home_bw = 62'500;
  // Left at its default it is neither Held, Wait nor Burst, so transmit() goes on to plain
  // sending.
  TxRoute next_route;
  std::optional<orvane_node::OwnAirtime> own;

  std::vector<std::pair<std::uint32_t, std::int8_t>> caps_asked;
  std::vector<std::uint32_t> left;
  std::vector<std::int8_t> powers;
  std::vector<Frame> control, plain, learned;
  std::vector<Bytes> sent;
  std::vector<std::uint8_t> route_headers;
  std::vector<std::pair<std::size_t, bool>> booked;

  bool enabled() override { return is_enabled; }
  bool retuned() override { return is_retuned; }
  std::uint32_t home_bandwidth() override { return home_bw; }
  // Hands the amount out once: the exchange leaves nullopt behind, so a second call finds nothing.
  std::optional<orvane_node::OwnAirtime> take_own_airtime() override {
    return std::exchange(own, std::nullopt);
  }
  void set_airtime_left(std::span<const std::uint32_t> l) override { left.assign(l.begin(), l.end()); }
  std::optional<orvane_node::PoliteCaps> polite_caps(std::uint32_t bw, std::int8_t gain) override {
    caps_asked.emplace_back(bw, gain);
    // A fixed answer; the tests look at whether caps came back and at the arguments recorded
    // above.
    return orvane_node::PoliteCaps{160, -810, true};
  }
  void on_tx_power(std::int8_t dbm) override { powers.push_back(dbm); }
  bool sensing_blocked() override { return blocked; }
  void on_control_frame(std::span<const std::uint8_t> f, std::int16_t rssi, std::int16_t snr) override {
    control.push_back({Bytes(f.begin(), f.end()), rssi, snr});
  }
  // This hook is given no signal levels, so the record holds zeros for them.
  void on_plain_frame(std::span<const std::uint8_t> f) override {
    plain.push_back({Bytes(f.begin(), f.end()), 0, 0});
  }
  void learn_received(std::span<const std::uint8_t> p, std::int16_t rssi, std::int16_t snr) override {
    learned.push_back({Bytes(p.begin(), p.end()), rssi, snr});
  }
  // Repeats the same answer until a test changes it. The length of route_headers tells how often
  // the route was asked.
  TxRoute route(FrameKind, std::span<const std::uint8_t>, std::uint8_t header) override {
    route_headers.push_back(header);
    return next_route;
  }
  bool appointment_reached(std::uint32_t) override { return appointment; }
  void learn_sent(std::span<const std::uint8_t> p) override { sent.emplace_back(p.begin(), p.end()); }
  // Not reached in these tests: transmit() asks it only while releasing() is true, and the plain
  // case below, booked by the gate, shows that the inherited releasing() answers false.
  bool airtime_allows(std::uint32_t) override { return true; }
  void book_flown(std::size_t len, bool own) override { booked.emplace_back(len, own); }
};

// Lets one comparison check both that a call failed and why: success becomes nullopt, which equals
// no RadioError, and error() is read only after ok() was false.
template <class Status>
std::optional<RadioError> failure(const Status& s) {
  if (s.ok()) return std::nullopt;
  return s.error();
}

struct HookRig : Rig {
  FakeRendezvous* rv;
  HookRig() {
    auto r = std::make_unique<FakeRendezvous>();
    // Taken before the move, which leaves r null. The interface owns the fake from then on, so rv
    // is valid only as long as the interface keeps it.
    rv = r.get();
    iface->prepare_rendezvous(std::move(r));
    chip->cad_flags = 0x0080;  // a clear channel
  }
};

}  // namespace

TEST(RendezvousHook, TransmitFollowsTheRoute) {
  // Long enough to need two frames: 254 bytes behind a header byte make 255, and the other 46 with
  // their header make 47, the lengths expected in booked.
  const Bytes packet(300, 0x42);
  {
    HookRig rig;
    rig.rv->next_route = {TxRoute::Kind::Held, 0};
    const auto r = rig.iface->transmit(FrameKind::Data, packet);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, orvane_node::TxBooking::Radio);  // booked when it flies
    EXPECT_TRUE(rig.rv->booked.empty());
    EXPECT_TRUE(rig.chip->commands.empty());  // held: nothing touches the radio
    ASSERT_EQ(rig.rv->route_headers.size(), 1u);
    // The header also carries random bits, so only the low nibble can be compared.
    EXPECT_EQ(rig.rv->route_headers[0] & 0x0F, 0x01);  // a split packet's header
    EXPECT_EQ(rig.iface->counters().tx_calls, 1u);
    // Learning happens in send_frames() after all frames have gone out, which a held packet has
    // not reached.
    EXPECT_TRUE(rig.rv->sent.empty());
  }
  {
    Capture log;
    HookRig rig;
    // The 3 is the route's own burst_frames, which is what the log line prints; it is not the
    // number of frames this packet splits into.
    rig.rv->next_route = {TxRoute::Kind::Burst, 3};
    const auto r = rig.iface->transmit(FrameKind::Data, packet);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, orvane_node::TxBooking::Radio);
    // Each frame is booked by the radio as it flew.
    const std::vector<std::pair<std::size_t, bool>> frames = {{255, true}, {47, true}};
    EXPECT_EQ(rig.rv->booked, frames);
    EXPECT_EQ(rig.chip->count(0x83), 2u);  // both frames
    EXPECT_EQ(rig.chip->count(0xC5), 0u);  // without listening
    EXPECT_EQ(log.lines, std::vector<std::string>{"supe: burst frame 3 away"});
    EXPECT_EQ(rig.rv->sent, std::vector<Bytes>{packet});
  }
  {
    HookRig rig;
    rig.rv->next_route = {TxRoute::Kind::Wait, 1};
    EXPECT_EQ(failure(rig.iface->transmit(FrameKind::Data, packet)), RadioError::meeting_holds());
    EXPECT_EQ(rig.chip->count(0x83), 0u);
  }
  {
    HookRig rig;  // plain: listened for, sent, learnt from, charged by the gate
    const auto r = rig.iface->transmit(FrameKind::Data, packet);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, orvane_node::TxBooking::Gate);
    const std::vector<std::pair<std::size_t, bool>> frames = {{255, false}, {47, false}};
    EXPECT_EQ(rig.rv->booked, frames);
    // One detection covers both frames, because listen_before_talk() runs once per packet, ahead
    // of the frame loop.
    EXPECT_EQ(rig.chip->count(0xC5), 1u);
    EXPECT_EQ(rig.chip->count(0x83), 2u);
    EXPECT_EQ(rig.rv->sent, std::vector<Bytes>{packet});
  }
}

// Both refusals come before listen_before_talk(), which is why no chip command may appear.
// transmit() makes these two checks whether or not the state is enabled, as a radio tuned
// elsewhere must not send plain frames in either case.
TEST(RendezvousHook, PlainSendingWaitsWhileRetunedOrBeforeAnAppointment) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    HookRig rig;
    rig.rv->is_enabled = enabled;
    rig.rv->is_retuned = true;
    EXPECT_EQ(failure(rig.iface->transmit(FrameKind::Data, Bytes(40, 1))), RadioError::meeting_holds());
    EXPECT_TRUE(rig.chip->commands.empty());
    rig.rv->is_retuned = false;
    rig.rv->appointment = true;
    EXPECT_EQ(failure(rig.iface->transmit(FrameKind::Data, Bytes(40, 1))), RadioError::meeting_holds());
    EXPECT_TRUE(rig.chip->commands.empty());
    // The route is asked only while the meeting engine runs.
    EXPECT_EQ(rig.rv->route_headers.size(), enabled ? 2u : 0u);
  }
  // With the state present but disabled and nothing in the way, the packet goes out, yet
  // learn_sent() is skipped because it depends on enabled().
  HookRig rig;
  rig.rv->is_enabled = false;
  EXPECT_TRUE(rig.iface->transmit(FrameKind::Data, Bytes(40, 1)).ok());
  EXPECT_TRUE(rig.rv->sent.empty());
}

TEST(RendezvousHook, ReceptionHandsFramesOverWhileEnabled) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    HookRig rig;
    rig.rv->is_enabled = enabled;
    rig.iface->rx_window(500);
    rig.chip->mode = 5;
    // Drains after each frame, since the chip's rx holds one frame and the next assignment would
    // overwrite it.
    const auto frame_in = [&](Bytes f) {
      rig.chip->rx = std::move(f);
      rig.chip->irq = 0x0002;
      rig.iface->drain_radio();
    };
    frame_in({0xC4, 1, 2, 3});
    frame_in({0x30, 7, 7, 7, 7});
    // Control frames are foreign only while the protocol is off.
    EXPECT_EQ(rig.iface->counters().rx_foreign, enabled ? 0u : 1u);
    if (enabled) {
      ASSERT_EQ(rig.rv->control.size(), 1u);
      EXPECT_EQ(rig.rv->control[0].bytes, (Bytes{0xC4, 1, 2, 3}));
      EXPECT_EQ(rig.rv->control[0].rssi, -120);
      EXPECT_EQ(rig.rv->control[0].snr, 20);
      // The plain hook gets the whole frame with its header byte, while learn_received() gets the
      // packet without it.
      ASSERT_EQ(rig.rv->plain.size(), 1u);
      EXPECT_EQ(rig.rv->plain[0].bytes, (Bytes{0x30, 7, 7, 7, 7}));
      ASSERT_EQ(rig.rv->learned.size(), 1u);
      EXPECT_EQ(rig.rv->learned[0].bytes, (Bytes{7, 7, 7, 7}));
    } else {
      EXPECT_TRUE(rig.rv->control.empty());
      EXPECT_TRUE(rig.rv->plain.empty());
      EXPECT_TRUE(rig.rv->learned.empty());
    }
    // The plain packet is queued either way.
    std::array<std::uint8_t, 512> buf{};
    EXPECT_EQ(rig.iface->poll_recv(buf).len, 4u);
  }
}

TEST(RendezvousHook, BudgetsCapsPowerAndSensing) {
  HookRig rig;
  auto& i = *rig.iface;
  rig.rv->own = orvane_node::OwnAirtime{869'525'000, 120};
  EXPECT_EQ(i.take_own_airtime()->airtime_ms, 120u);
  EXPECT_FALSE(i.take_own_airtime().has_value());

  std::array<std::uint32_t, 12> left{};
  // Distinct values, 1000 to 1011, so a dropped or reordered entry would show.
  for (std::size_t k = 0; k < left.size(); ++k) left[k] = static_cast<std::uint32_t>(1000 + k);
  i.set_airtime_left(left);
  EXPECT_EQ(rig.rv->left, std::vector<std::uint32_t>(left.begin(), left.end()));

  ASSERT_TRUE(i.set_param(orvane_node::RadioParam::i8(orvane_node::ParamId::LoraAntennaGain, 25)));
  EXPECT_TRUE(i.polite_caps().has_value());
  rig.rv->is_retuned = true;
  EXPECT_TRUE(i.polite_caps().has_value());
  // The own bandwidth, then the home bandwidth of the meeting tuning.
  EXPECT_EQ(rig.rv->caps_asked,
            (std::vector<std::pair<std::uint32_t, std::int8_t>>{{125'000, 25}, {62'500, 25}}));

  rig.rv->is_retuned = false;
  ASSERT_TRUE(i.set_param(orvane_node::RadioParam::i8(orvane_node::ParamId::LoraTxPower, -3)));
  EXPECT_EQ(rig.rv->powers, std::vector<std::int8_t>{-3});

  rig.rv->blocked = true;
  // Forgets the commands the settings above may have caused, so the empty record checked below
  // proves that the refused census and survey sent nothing.
  rig.chip->clear();
  std::array<orvane_node::CadPair, 6> pairs{};
  EXPECT_EQ(i.cad_census(0, pairs).value(), 0);  // no tries: answered before the check
  const auto c = i.cad_census(2, pairs);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code, 1);
  std::array<orvane_node::SweepPoint, 64> points{};
  const auto s = i.survey(orvane_node::SweepSpec{869'000'000, 100'000, 3, 2}, points);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, 1);
  EXPECT_TRUE(rig.chip->commands.empty());

  // Retuned, the upkeep takes no noise samples of the foreign channel.
  rig.rv->is_retuned = true;
  // Several passes, so that a sample taken on a later one would show too.
  for (int k = 0; k < 8; ++k) i.service();
  EXPECT_EQ(rig.chip->count(0x15), 0u);
}
