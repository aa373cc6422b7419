/*
 * Runs the tool's wifi, ble, tcp and mesh commands in-process against a scripted node and checks
 * exit status, exact output and the bytes that were sent. Small models hold the state a board
 * would keep, and their handlers, keyed by command byte, answer from it, so a change made by one
 * run shows in the next. Many tests therefore depend on the order of their cases: a network must
 * be named, for example, before it can be switched on. Bad words are expected to send no command
 * at all, and the last tests pin what happens when the port is absent or cannot be opened.
 */
#include <gtest/gtest.h>

#include <array>

#include "orvane_tarvik_proto/records.hpp"
#include "orvane_tarvik_proto/wifi_status.hpp"
#include "qvcfg/lists.hpp"
#include "scripted_node.hpp"

using namespace testing_support;
using orvane_tarvik_proto::WifiConfig;
using orvane_tarvik_proto::WifiStaConfig;
using orvane_tarvik_proto::WifiStaStatus;

namespace {

// Command bytes of the node protocol. They key the handlers in the scripts and are the first half
// of the pairs that sent() returns.
constexpr std::uint8_t kWifiEnable = 0xAA;
constexpr std::uint8_t kWifiSsid = 0xAB;
constexpr std::uint8_t kWifiPsk = 0xAC;
constexpr std::uint8_t kWifiChannel = 0xAD;
constexpr std::uint8_t kWifiMaxconn = 0xAE;
constexpr std::uint8_t kWifiConfig = 0xAF;
constexpr std::uint8_t kStaEnable = 0xB0;
constexpr std::uint8_t kStaSsid = 0xB1;
constexpr std::uint8_t kStaPsk = 0xB2;
constexpr std::uint8_t kStaConfig = 0xB3;
constexpr std::uint8_t kStaState = 0xB4;
constexpr std::uint8_t kBle = 0xA7;
constexpr std::uint8_t kIfaces = 0x8F;
constexpr std::uint8_t kTcp = 0x93;
constexpr std::uint8_t kSave = 0x53;
constexpr std::uint8_t kWrap = 0x9E;
constexpr std::uint8_t kRoles = 0xB5;
constexpr std::uint8_t kMesh = 0xB6;
constexpr std::uint8_t kMeshChannel = 0xB7;
// As the whole payload of a passphrase command, this single byte means "clear". An ordinary
// passphrase of one byte would be too short anyway, so the two cannot collide.
constexpr std::uint8_t kMarker = orvane_tarvik_proto::CLEAR_MARKER;
// UTF-8 for U+FFFD, the replacement character. The expected printouts have it wherever the node's
// text held a control byte or a byte that is not valid UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

using Sent = std::vector<std::pair<std::uint8_t, Bytes>>;

// Encodes a record at its full stored length. The buffer starts zeroed and has exactly kStoredLen
// bytes, which is the size a get reply must have to be recognised.
template <class R>
Bytes wire(const R& r) {
  std::array<std::uint8_t, R::kStoredLen> out{};
  r.encode(out);
  return Bytes(out.begin(), out.end());
}

// Stores a name and its length together. The field is zeroed first so that a shorter name leaves
// no tail of a longer one behind. The text must be at most 32 bytes, the size of the field.
void put(std::array<std::uint8_t, 32>& field, std::uint8_t& len, std::string_view text) {
  field.fill(0);
  std::copy(text.begin(), text.end(), field.begin());
  len = static_cast<std::uint8_t>(text.size());
}

// The access point and station records as a board with a Wi-Fi radio keeps
// them; the passphrase bytes never leave it.
struct WifiModel {
  // Only the passphrase length is ever recorded by the handlers below; the psk arrays keep
  // whatever they were constructed with.
  WifiConfig ap;
  WifiStaConfig sta;
  // Returned as it stands. Left empty, it plays a board that does not report its station status.
  Bytes state;  // the station status reply

  // Works on a copy, so the model itself is unchanged. The bytes are zeroed but psk_len stays,
  // which is how the tool can print "set, 13 bytes" without ever receiving the key.
  Bytes ap_reply() const {
    WifiConfig shown = ap;
    shown.psk.fill(0);
    return wire(shown);
  }
  Bytes sta_reply() const {
    WifiStaConfig shown = sta;
    shown.psk.fill(0);
    return wire(shown);
  }

  // Handlers hold a pointer to this model, so it must outlive the node that runs them; the local
  // helper is captured by copy because it is gone once this returns. Setters write into ap and
  // sta, and the get handlers encode those same records afresh for each request.
  FakeNode::Script script() {
    const auto one = [](std::uint8_t cmd, std::uint8_t v) { return answer(cmd, {v}); };
    return serve({
        {kWifiConfig, [this](const Bytes&) { return answer(kWifiConfig, ap_reply()); }},
        {kWifiEnable,
         [this, one](const Bytes& d) {
           // The refusal codes map to the tool's error texts: 1 is printed as "bad length", 2 as
           // "bad value" and 3 as "NVS store failed".
           if (d.size() != 1 || d[0] > 1) return refuse(2);
           // Switching on needs a name and a passphrase of at least 8 bytes. Switching off is
           // accepted in any state.
           if (d[0] == 1 && (ap.ssid_len == 0 || ap.psk_len < 8)) return refuse(2);
           ap.enabled = d[0] == 1;
           return one(kWifiEnable, d[0]);
         }},
        {kWifiSsid,
         [this](const Bytes& d) {
           // This bound also keeps put() inside its 32-byte field.
           if (d.empty() || d.size() > 32) return refuse(1);
           put(ap.ssid, ap.ssid_len, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
           return answer(kWifiSsid, d);
         }},
        {kWifiPsk,
         [this, one](const Bytes& d) {
           // The marker must be tested before the length check, which would refuse a one-byte
           // payload. Clearing also switches the access point off, so it is never left on without
           // a passphrase.
           if (d == Bytes{kMarker}) {
             ap.psk_len = 0;
             ap.enabled = false;
             return one(kWifiPsk, 0);
           }
           if (d.size() < 8 || d.size() > 63) return refuse(1);
           ap.psk_len = static_cast<std::uint8_t>(d.size());
           return one(kWifiPsk, ap.psk_len);
         }},
        {kWifiChannel,
         [this, one](const Bytes& d) {
           // Zero is accepted here and is what a fresh record prints as "auto". The tool itself
           // refuses to send 0, so this handler is wider than the command line.
           if (d.size() != 1 || d[0] > 13) return refuse(2);
           ap.channel = d[0];
           return one(kWifiChannel, d[0]);
         }},
        {kWifiMaxconn,
         [this, one](const Bytes& d) {
           // No ceiling is applied, so 255 is stored as requested. An empty payload makes at()
           // throw, which means d[0] below is reached only when there is a byte.
           ap.max_connections = d.at(0);
           return one(kWifiMaxconn, d[0]);
         }},
        {kStaConfig, [this](const Bytes&) { return answer(kStaConfig, sta_reply()); }},
        {kStaState, [this](const Bytes&) { return answer(kStaState, state); }},
        {kStaEnable,
         [this, one](const Bytes& d) {
           // Unlike the access point, the station needs just a name: joining an open network is
           // legal, so the passphrase length plays no part.
           if (d.size() != 1 || d[0] > 1 || (d[0] == 1 && sta.ssid_len == 0)) return refuse(2);
           sta.enabled = d[0] == 1;
           return one(kStaEnable, d[0]);
         }},
        {kStaSsid,
         [this](const Bytes& d) {
           put(sta.ssid, sta.ssid_len, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
           return answer(kStaSsid, d);
         }},
        {kStaPsk,
         [this, one](const Bytes& d) {
           // Clearing sets the length to 0 but leaves sta.enabled alone, in contrast to the access
           // point's handler. The Changes test relies on this when it expects "enabled : on" after
           // a clear.
           sta.psk_len = d == Bytes{kMarker} ? 0 : static_cast<std::uint8_t>(d.size());
           return one(kStaPsk, sta.psk_len);
         }},
    });
  }
};

// A record with default settings and a zeroed key. Encoded unchanged, it must print as kApUnset.
WifiConfig valid_ap() {
  WifiConfig c;
  c.psk.fill(0);
  return c;
}

const std::string kApUnset =
    "enabled : off\n"
    "ssid    : <unset>\n"
    "psk     : <unset>\n"
    "channel : auto\n"
    "maxconn : chip maximum (a REQUEST; the radio clamps it - 10 on the ESP32-S3)\n";

}  // namespace

// ---- wifi, access point ----

TEST(Wifi, PrintoutOfTheAccessPoint) {
  WifiConfig named = valid_ap();
  named.enabled = true;
  // Holds an escape byte and a stray 0xFF. Both must come out as U+FFFD, while the harmless "[31m"
  // after the escape stays readable, so a name cannot drive the terminal.
  put(named.ssid, named.ssid_len, "field\x1b[31m\xff");
  WifiConfig full = named;
  put(full.ssid, full.ssid_len, "Orvane-7");
  full.psk_len = 12;
  full.psk.fill('s');  // a board that sent its key anyway: never shown
  full.channel = 6;
  full.max_connections = 4;

  // One byte short of a full record.
  Bytes hundred = wire(full);
  hundred.pop_back();
  Bytes bad_channel = wire(full);
  // Right length, but one byte set to 14, just past the highest channel of 13. The tool is
  // expected to treat a record it cannot decode like a board with no radio: the "not supported"
  // line with status 0, not an error.
  bad_channel[2] = 14;
  const std::string unsupported = "wifi: not supported on this board (no WiFi radio)\n";
  const std::vector<std::pair<Bytes, std::string>> cases = {
      // A simulator has no radio: its zero record says so.
      {Bytes(101, 0), unsupported},
      {hundred, unsupported},
      {bad_channel, unsupported},
      {{}, unsupported},
      {wire(valid_ap()), kApUnset},
      {wire(named),
       "enabled : on\n"
       "ssid    : field" +
           kFffd + "[31m" + kFffd +
           "\n"
           "psk     : <unset>\n"
           "channel : auto\n"
           "maxconn : chip maximum (a REQUEST; the radio clamps it - 10 on the ESP32-S3)\n"
           "(incomplete: needs a name and an 8-63 byte passphrase before it will come up)\n"},
      {wire(full),
       "enabled : on\n"
       "ssid    : Orvane-7\n"
       "psk     : set, 12 bytes (write-only, never read back)\n"
       "channel : 6\n"
       "maxconn : 4 (a REQUEST; the radio clamps it - 10 on the ESP32-S3)\n"},
  };
  // Each reply is printed twice, once with no words and once with "get", and the two must match.
  // The final check shows that each run asks for the record once, with an empty payload.
  for (const auto& [reply, out] : cases) {
    FakeNode node(serve({{kWifiConfig, always(kWifiConfig, reply)}}));
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"get"}}) {
      const auto r = tool("wifi", node, words);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, out);
    }
    EXPECT_EQ(sent(node), (Sent{{kWifiConfig, {}}, {kWifiConfig, {}}}));
  }
}

TEST(Wifi, ChangesEndWithThePrintout) {
  WifiModel model;
  FakeNode node(model.script());
  struct Case {
    std::vector<std::string> words;
    std::string first;
    Bytes sent;
  };
  // The order matters, since the model refuses "on" until a name and passphrase are stored. "0x0d"
  // shows that hexadecimal numbers are taken (13), and "correct horse" is 7 + 1 + 5 = 13 bytes,
  // the count the reply carries back.
  const std::vector<Case> cases = {
      {{"ssid", "Orvane-7"}, "wifi.ssid: Orvane-7\n", text_bytes("Orvane-7")},
      {{"psk", "correct horse"}, "wifi.psk: set, 13 bytes stored\n", text_bytes("correct horse")},
      {{"channel", "0x0d"}, "wifi.channel: 13\n", {13}},
      {{"maxconn", "255"}, "wifi.max_connections_requested: 255\n", {255}},
      {{"on"}, "wifi: on\n", {1}},
  };
  for (const auto& c : cases) {
    const auto before = node.commands().size();
    const auto r = tool("wifi", node, c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, c.first.size()), c.first);
    const auto all = sent(node);
    // Two commands per change: the set at index before, then a fresh read of the record at before
    // + 1. The printout thus shows what the node stored, not what was typed.
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].second, c.sent);
    EXPECT_EQ(all[before + 1], (std::pair<std::uint8_t, Bytes>{kWifiConfig, {}}));
  }
  // All five changes accumulated in the one model, so a plain get now shows them together.
  EXPECT_EQ(tool("wifi", node).out,
            "enabled : on\n"
            "ssid    : Orvane-7\n"
            "psk     : set, 13 bytes (write-only, never read back)\n"
            "channel : 13\n"
            "maxconn : 255 (a REQUEST; the radio clamps it - 10 on the ESP32-S3)\n");

  // The tool sends the marker and then reads back; "enabled : off" appears because the model
  // dropped it while clearing, and the other settings survive.
  auto r = tool("wifi", node, {"psk", "clear"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "wifi.psk: cleared (the access point is now off - an open network is never implied)\n"
            "enabled : off\n"
            "ssid    : Orvane-7\n"
            "psk     : <unset>\n"
            "channel : 13\n"
            "maxconn : 255 (a REQUEST; the radio clamps it - 10 on the ESP32-S3)\n");
  // The last command is the read-back, so the change is the one before it.
  EXPECT_EQ(node.commands()[node.commands().size() - 2].data, (Bytes{kMarker}));

  r = tool("wifi", node, {"off"});
  EXPECT_EQ(r.out.substr(0, 10), "wifi: off\n");
}

TEST(Wifi, RefusedSwitches) {
  WifiModel model;
  FakeNode node(model.script());
  // A fresh model has no name or passphrase. The tool does not check this itself: it sends the
  // request, and adds the hint after the node refuses.
  auto r = tool("wifi", node, {"on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n"
            "(the node refuses to switch on until a name and an 8-63 character passphrase are set: `qvcfg "
            "wifi " +
                node.path() + " ssid NAME` then `psk PASS`)\n");
  EXPECT_EQ(r.out, "");

  // The hint belongs to a refused "on". Other refused changes give the plain error, and the count
  // of two commands shows that no read-back follows a refusal.
  FakeNode sim(serve({{kWifiEnable, refusing(3)}, {kWifiSsid, refusing(3)}}));
  r = tool("wifi", sim, {"off"});
  EXPECT_EQ(r.err, "error: device rejected: NVS store failed (0x03)\n");
  r = tool("wifi", sim, {"ssid", "x"});
  EXPECT_EQ(r.err, "error: device rejected: NVS store failed (0x03)\n");
  EXPECT_EQ(sim.commands().size(), 2u);
}

TEST(Wifi, WordChecksSendNothing) {
  FakeNode node(serve({}));
  const std::string usage = std::string(qvcfg::kWifiUsage);
  // The cases below compare against this same constant, so they would not notice an edit to it.
  // Pinning its length does.
  ASSERT_EQ(usage.size(), 178u);
  // Values sit just outside their limits: 7 and 64 around 8-63, 33 above 32, 0 and 14 around 1-13,
  // 256 above a byte. "On" shows that words are case-sensitive, and a wrong number of words gives
  // the usage text.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"psk", "1234567"}, "psk: WPA2 needs 8-63 bytes, got 7"},
      {{"psk", "short"}, "psk: WPA2 needs 8-63 bytes, got 5"},
      {{"psk", std::string(64, 'k')}, "psk: WPA2 needs 8-63 bytes, got 64"},
      {{"ssid", std::string(33, 'n')}, "ssid: 1-32 bytes, got 33"},
      {{"ssid", ""}, "ssid: 1-32 bytes, got 0"},
      {{"channel", "14"}, "channel: 1-13 (ETSI set), got 14"},
      {{"channel", "0"}, "channel: 1-13 (ETSI set), got 0"},
      {{"channel", "six"}, "invalid number: six"},
      {{"maxconn", "256"}, "value out of u8 range: 256"},
      {{"sta", "psk", "short"},
       "sta psk: WPA2 needs 8-63 bytes, got 5 (use `sta psk clear` for an open network)"},
      {{"sta", "ssid", std::string(33, 'n')}, "sta ssid: 1-32 bytes, got 33"},
      {{"get", "x"}, usage},
      {{"ssid"}, usage},
      {{"ssid", "two", "words"}, usage},
      {{"On"}, usage},
      {{"sta", "ssid", "a", "b"}, usage},
      {{"sta", "get", "x"}, usage},
      {{"sta", "maxconn", "3"}, usage},
  };
  for (const auto& [words, err] : cases) {
    const auto r = tool("wifi", node, words);
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  // The words are checked after the port is opened but before any command goes out.
  EXPECT_TRUE(node.commands().empty());
}

// ---- wifi, station ----

TEST(WifiSta, PrintoutWithWhatTheBoardReports) {
  WifiModel model;
  put(model.sta.ssid, model.sta.ssid_len, "home");
  model.sta.enabled = true;
  FakeNode node(model.script());
  // The same for all cases, because only model.state changes between them. A psk_len of 0 is
  // printed as an open network, not as something missing.
  const std::string head =
      "-- upstream network this node joins --\n"
      "enabled : on\n"
      "ssid    : home\n"
      "psk     : <none> - will join as an open network\n";

  // Associated but without an address, which must bring the DHCP remark. The trailing 0x07 in the
  // joined name is a control byte and must print as U+FFFD.
  WifiStaStatus no_lease;
  no_lease.flags = WifiStaStatus::kAssociated;
  no_lease.rssi_dbm = -67;
  no_lease.joined = text_bytes("home\x07");
  WifiStaStatus leased = no_lease;
  leased.flags |= WifiStaStatus::kLeaseHeld;
  leased.address = {192, 168, 1, 40};
  leased.gateway = {192, 168, 1, 1};
  leased.dns = {1, 1, 1, 1};
  leased.prefix_len = 24;
  WifiStaStatus lost;
  lost.flags = WifiStaStatus::kLeaseHeld;  // a lease kept from before, no association
  lost.address = {10, 0, 0, 2};
  lost.prefix_len = 8;
  // Same 22 bytes as the accepted reply except for the first one, so it must be rejected for its
  // content and not for its length.
  Bytes foreign = leased.encode();
  foreign[0] = 2;

  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "status  : not reported by this board\n"},
      {no_lease.encode(),
       "-- what actually happened --\n"
       "associated: yes\n"
       "joined    : home" +
           kFffd +
           "\n"
           "rssi      : -67 dBm\n"
           "dhcp lease: none\n"
           "(associated but no address: the router's DHCP server has not answered yet)\n"},
      {leased.encode(),
       "-- what actually happened --\n"
       "associated: yes\n"
       "joined    : home" +
           kFffd +
           "\n"
           "rssi      : -67 dBm\n"
           "dhcp lease: held\n"
           "address   : 192.168.1.40/24\n"
           "gateway   : 192.168.1.1\n"
           "dns       : 1.1.1.1\n"},
      {lost.encode(),
       "-- what actually happened --\n"
       "associated: no\n"
       "dhcp lease: held\n"
       "address   : 10.0.0.2/8\n"
       "gateway   : 0.0.0.0\n"
       "dns       : 0.0.0.0\n"},
      {Bytes(16, 1), "status  : unrecognised reply (16 bytes)\n"},
      {foreign, "status  : unrecognised reply (22 bytes)\n"},
  };
  // The node's handler reads model.state when asked, so assigning it here is enough to change the
  // next answer without building a new node.
  for (const auto& [state, tail] : cases) {
    model.state = state;
    for (const std::vector<std::string>& words : {std::vector<std::string>{"sta"}, {"sta", "get"}}) {
      const auto r = tool("wifi", node, words);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, head + tail);
    }
  }
  // The stored record is asked for first and the status second. The no-station case below depends
  // on that order, as the first answer alone decides it.
  EXPECT_EQ(sent(node).front(), (std::pair<std::uint8_t, Bytes>{kStaConfig, {}}));
  EXPECT_EQ(sent(node)[1], (std::pair<std::uint8_t, Bytes>{kStaState, {}}));

  // No station on the board: said, and nothing more is asked.
  FakeNode sim(serve({{kStaConfig, always(kStaConfig, Bytes(99, 0))}}));
  const auto r = tool("wifi", sim, {"sta"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wifi.sta: not supported on this board (no WiFi radio)\n");
  EXPECT_EQ(sim.commands().size(), 1u);

  // A status request that fails ends the command with its text.
  FakeNode silent(serve({{kStaConfig, always(kStaConfig, model.sta_reply())}, {kStaState, refusing(1)}}));
  // A refused status request is an error, unlike an empty status reply, which is printed as "not
  // reported" with status 0.
  EXPECT_EQ(tool("wifi", silent, {"sta"}).err, "error: device rejected: bad length (0x01)\n");
}

TEST(WifiSta, Changes) {
  WifiModel model;
  FakeNode node(model.script());
  // Refused because no name is stored yet; the hint therefore speaks of the name and calls the
  // passphrase optional.
  auto r = tool("wifi", node, {"sta", "on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n"
            "(name the network first: `qvcfg wifi " +
                node.path() +
                " sta ssid NAME`; a passphrase is optional, an open network is legal to join)\n");

  // model.state is never set in this test, so each printout ends with this line.
  const std::string tail = "status  : not reported by this board\n";
  struct Case {
    std::vector<std::string> words;
    std::string out;
    std::pair<std::uint8_t, Bytes> sent;
  };
  // Run in this order on one model: the name must come before "on", and each expected printout
  // includes what the earlier cases left. After "psk clear" the station is still on and will join
  // as an open network.
  const std::vector<Case> cases = {
      {{"sta", "ssid", "upstream"},
       "wifi.sta.ssid: upstream\n-- upstream network this node joins --\nenabled : off\nssid    : upstream\n"
       "psk     : <none> - will join as an open network\n",
       {kStaSsid, text_bytes("upstream")}},
      {{"sta", "psk", std::string(63, 'p')},
       "wifi.sta.psk: set, 63 bytes stored\n-- upstream network this node joins --\nenabled : off\n"
       "ssid    : upstream\npsk     : set, 63 bytes (write-only, never read back)\n",
       {kStaPsk, Bytes(63, 'p')}},
      {{"sta", "on"},
       "wifi.sta: on\n-- upstream network this node joins --\nenabled : on\nssid    : upstream\n"
       "psk     : set, 63 bytes (write-only, never read back)\n",
       {kStaEnable, {1}}},
      {{"sta", "psk", "clear"},
       "wifi.sta.psk: cleared (will join as an OPEN network)\n-- upstream network this node joins --\n"
       "enabled : on\nssid    : upstream\npsk     : <none> - will join as an open network\n",
       {kStaPsk, {kMarker}}},
      {{"sta", "off"},
       "wifi.sta: off\n-- upstream network this node joins --\nenabled : off\nssid    : upstream\n"
       "psk     : <none> - will join as an open network\n",
       {kStaEnable, {0}}},
  };
  for (const auto& c : cases) {
    const auto before = node.commands().size();
    r = tool("wifi", node, c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out + tail);
    EXPECT_EQ(sent(node).at(before), c.sent);
  }
}

// ---- ble ----

TEST(Ble, StateAndTheBleInterface) {
  // Shared ownership, because the handler is copied into the script and its copies must all see
  // one state. A one-byte payload sets it, and an empty one just reads it.
  auto on = std::make_shared<std::uint8_t>(0);
  const Handler ble = [on](const Bytes& d) {
    if (d.size() == 1) *on = d[0];
    return answer(kBle, {*on});
  };
  // A count of three, then the pairs (2, 1), (4, 0) and (5, 1). The expected text says interface
  // 2, the zero-based place of the last pair.
  FakeNode node(serve({{kBle, ble}, {kIfaces, always(kIfaces, {3, 2, 1, 4, 0, 5, 1})}}));
  const std::string iface = "(interface 2: BLE broadcast bearer — ";
  const std::string tail = "; `qvcfg get " + node.path() + " --iface 2` shows PHY and power)\n";
  struct Case {
    std::vector<std::string> words;
    std::string out;
    Bytes sent;
  };
  // "on" comes before "get" so that the get proves the state was kept. The interface list never
  // changes, so "idle" or "announcing" must follow the state reply. The extra word after "on" is
  // ignored, and the "persisted" line appears only after a change.
  const std::vector<Case> cases = {
      {{}, "ble: off\n" + iface + "idle, dormant to the engine" + tail, {}},
      {{"on", "extra"},
       "ble: on\n" + iface + "announcing and listening" + tail + "(persisted immediately)\n",
       {1}},
      {{"get"}, "ble: on\n" + iface + "announcing and listening" + tail, {}},
      {{"off"},
       "ble: off\n" + iface + "idle, dormant to the engine" + tail + "(persisted immediately)\n",
       {0}},
  };
  for (const auto& c : cases) {
    const auto before = node.commands().size();
    const auto r = tool("ble", node, c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(sent(node).at(before), (std::pair<std::uint8_t, Bytes>{kBle, c.sent}));
    EXPECT_EQ(sent(node).at(before + 1), (std::pair<std::uint8_t, Bytes>{kIfaces, {}}));
  }
}

TEST(Ble, OddBoardsAndWords) {
  // One entry, the same pair that came first in the longer list above, so no BLE interface is
  // found. That is a remark with status 0, and the "persisted" line is left out.
  FakeNode lora_only(serve({{kBle, always(kBle, {1})}, {kIfaces, always(kIfaces, {1, 2, 1})}}));
  auto r = tool("ble", lora_only, {"on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ble: on\n(this board has no BLE interface)\n");

  // An empty state reply reads as off, but an empty interface list is an error. The state line has
  // already been printed by then and stays in the output.
  FakeNode no_list(serve({{kBle, always(kBle, {})}, {kIfaces, always(kIfaces, {})}}));
  r = tool("ble", no_list);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ble: off\n");
  EXPECT_EQ(r.err, "error: iface list reply empty\n");

  FakeNode refusing_node(serve({{kBle, refusing(2)}}));
  r = tool("ble", refusing_node, {"on"});
  EXPECT_EQ(r.err, "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n");

  FakeNode node(serve({}));
  // The offending word is quoted with its newline escaped, which keeps the error on one line.
  r = tool("ble", node, {"toggle\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: ble: expected get, on or off, got \"toggle\\n\"\n");
  EXPECT_TRUE(node.commands().empty());
}

// ---- tcp ----

namespace {

// A TCP uplink peer per interface, and the save that follows a change.
struct TcpModel {
  // The raw payload as set: two port bytes, high byte first, then the host text.
  std::map<std::uint8_t, Bytes> peer;
  bool save_fails = false;
  // One entry per save request, in order: nullopt for a plain save, the interface number for a
  // wrapped one.
  std::vector<std::optional<std::uint8_t>> saves;

  // An empty payload reads, anything else sets, and both answer with the stored peer. An interface
  // with no peer answers two zero bytes, which the tool prints as unconfigured.
  Reply tcp(std::uint8_t iface, const Bytes& d) {
    if (!d.empty()) {
      // At least 2 port bytes and 1 host byte; at most 2 + 64 = 66, matching the host limit that
      // parse_host_port enforces. A refused payload leaves the old peer in place.
      if (d.size() < 3 || d.size() > 66) return refuse(1);
      peer[iface] = d;
    }
    return answer(kTcp, peer.count(iface) ? peer[iface] : Bytes{0, 0});
  }
  Reply save(std::optional<std::uint8_t> iface) {
    // Recorded before the outcome is decided, so failed attempts are counted too.
    saves.push_back(iface);
    return save_fails ? refuse(3) : answer(kSave, {});
  }

  // Plain commands act on interface 0. A wrapped one carries the interface, the inner command and
  // then that command's payload, so {1, kTcp} alone is a get on interface 1.
  FakeNode::Script script() {
    return serve({
        {kTcp, [this](const Bytes& d) { return tcp(0, d); }},
        {kSave, [this](const Bytes&) { return save(std::nullopt); }},
        {kWrap,
         [this](const Bytes& d) {
           // Both header bytes must be there before the inner payload is cut out after them.
           if (d.size() < 2) return refuse(1);
           const Bytes inner(d.begin() + 2, d.end());
           if (d[1] == kTcp) return tcp(d[0], inner);
           if (d[1] == kSave) return save(d[0]);
           return refuse(2);
         }},
    });
  }
};

}  // namespace

TEST(Tcp, GetAndSet) {
  TcpModel model;
  FakeNode node(model.script());
  auto r = tool("tcp", node);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tcp peer: (unconfigured — no uplink)\n");

  r = tool("tcp", node, {"set", "hub.example.net:4965"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tcp peer → hub.example.net:4965\n(saved to NVS)\n");
  // Port 4965 is 0x1365, sent as 0x13, 0x65 (19 * 256 + 101). Index 1, because the get above was
  // the first command.
  EXPECT_EQ(sent(node).at(1),
            (std::pair<std::uint8_t, Bytes>{kTcp, concat({{0x13, 0x65}, text_bytes("hub.example.net")})}));

  // The flag may stand before or after the action, as two words or joined by "=". The port is
  // reprinted from its parsed value, so "+80" comes back as 80, and the brackets stay part of the
  // host.
  r = tool("tcp", node, {"--iface", "1", "set", "[fe80::1]:+80"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tcp peer → [fe80::1]:80\n(saved to NVS)\n");
  r = tool("tcp", node, {"get", "--iface=1"});
  EXPECT_EQ(r.out, "tcp peer: [fe80::1]:80\n");
  EXPECT_EQ(sent(node).back(), (std::pair<std::uint8_t, Bytes>{kWrap, {1, kTcp}}));
  // Interface 0 still has its own peer, so the set on interface 1 did not touch it.
  r = tool("tcp", node, {"get"});
  EXPECT_EQ(r.out, "tcp peer: hub.example.net:4965\n");
  // A save must go to the same interface as the set it follows; gets add no entry.
  EXPECT_EQ(model.saves, (std::vector<std::optional<std::uint8_t>>{std::nullopt, 1}));

  // A failed save leaves the peer applied and says so.
  model.save_fails = true;
  r = tool("tcp", node, {"set", "relay.local:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "tcp peer → relay.local:1\n");
  EXPECT_EQ(
      r.err,
      "error: applied to the running config but NOT saved to NVS (device rejected: NVS store failed (0x03)) "
      "— it reverts at reboot\n");

  // Text from the node is not trusted.
  FakeNode odd(serve({{kTcp, always(kTcp, concat({{0, 80}, text_bytes("a\x1b]0;x")}))}}));
  // The port bytes {0, 80} print as 80, and the escape byte in the host is replaced.
  EXPECT_EQ(tool("tcp", odd).out, "tcp peer: a" + kFffd + "]0;x:80\n");
}

TEST(Tcp, HostPortChecks) {
  // The longest host allowed; one more "h" makes the 65 bytes that are refused below.
  const std::string host64(64, 'h');
  // The host is judged before the port, so ":" reports an empty host and not an empty port. A
  // leading plus is allowed but needs a digit after it, and "+0" is still port 0. The 20-digit
  // number must be refused and not wrap round into range.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"hub.example.net", "'hub.example.net' is not host:port (e.g. hub.example.net:4965)"},
      {":4965", "empty host"},
      {":", "empty host"},
      {host64 + "h:1", "host too long (65 > 64 bytes)"},
      {"host:0", "port 0 is invalid"},
      {"host:+0", "port 0 is invalid"},
      {"host:", "invalid port ''"},
      {"host:+", "invalid port '+'"},
      {"host:65536", "invalid port '65536'"},
      {"host:99999999999999999999", "invalid port '99999999999999999999'"},
      {"host:80a", "invalid port '80a'"},
      {"host:-1", "invalid port '-1'"},
      {"host: 80", "invalid port ' 80'"},
  };
  for (const auto& [text, err] : bad) {
    const auto r = qvcfg::parse_host_port(text);
    // Must be an ASSERT: the next line reads the error, which exists only if parsing failed.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, err);
  }
  const auto ok = qvcfg::parse_host_port(host64 + ":65535");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, host64);
  EXPECT_EQ(ok->port, 65535);
  // The address contains colons itself, so the port has to be split off at the last one.
  EXPECT_EQ(qvcfg::parse_host_port("[fe80::1]:4965")->host, "[fe80::1]");
}

TEST(Tcp, WordErrors) {
  FakeNode node(serve({}));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"set"}, "tcp set: missing <host:port>"},
      {{"set", "host:0"}, "port 0 is invalid"},
      {{"peer"}, "tcp: unknown action 'peer' (want get | set <host:port>)"},
      {{"--iface", "1", "put"}, "tcp: unknown action 'put' (want get | set <host:port>)"},
  };
  for (const auto& [words, err] : cases) {
    const auto r = tool("tcp", node, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  EXPECT_TRUE(node.commands().empty());

  // The interface flag is read before the port is opened.
  const auto before = node.requests().size();
  for (const auto& [words, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--iface", "256"}, "value out of u8 range: 256"},
           {{"get", "--iface"}, "missing value for flag"},
           {{"--ifcae", "1"}, "unknown flag '--ifcae'"},
       }) {
    const auto r = tool("tcp", node, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  EXPECT_EQ(node.requests().size(), before);
}

// ---- mesh ----

namespace {

const std::string kMeshNote =
    "note    : every node in one mesh must share a channel - ESP-NOW does not negotiate\n";
// Printed when the role reply lacks the mesh bit. A second, indented line follows it in the real
// output.
const std::string kInert = "WARNING: this firmware has no mesh role - the setting is stored but inert\n";

}  // namespace

TEST(Mesh, PrintoutAndChanges) {
  // Held by pointer so the test can change the node's answers between runs while the handlers keep
  // using the same objects.
  auto enabled = std::make_shared<std::uint8_t>(0);
  auto channel = std::make_shared<std::uint8_t>(0);
  auto roles = std::make_shared<Bytes>();
  FakeNode node(serve({
      {kMesh,
       [enabled](const Bytes& d) {
         if (!d.empty()) *enabled = d[0];
         return answer(kMesh, {*enabled});
       }},
      {kMeshChannel,
       [channel](const Bytes& d) {
         if (!d.empty()) *channel = d[0];
         return answer(kMeshChannel, {*channel});
       }},
      {kRoles, [roles](const Bytes&) { return answer(kRoles, *roles); }},
  }));

  // As a node without the role (the simulator) answers.
  auto r = tool("mesh", node);
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the start of the warning's second line, its nine-space indent, is compared. The newline
  // count below covers the rest: mesh, channel, two warning lines and the note make five.
  ASSERT_EQ(r.out.find("mesh    : off\nchannel : unset (firmware uses 1)\n" + kInert + "         "), 0u)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n" + kMeshNote));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);
  EXPECT_EQ(sent(node), (Sent{{kMesh, {}}, {kMeshChannel, {}}, {kRoles, {}}}));

  *roles = {0x04};
  // With role byte 0x04 the warning must disappear. Further down, 0xFB is the complement, all bits
  // but that one, and brings it back, so that single bit decides and not merely a non-zero byte.
  r = tool("mesh", node, {"on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "mesh    : on\nchannel : unset (firmware uses 1)\n" + kMeshNote);
  r = tool("mesh", node, {"channel", "11"});
  EXPECT_EQ(r.out, "mesh    : on\nchannel : 11\n" + kMeshNote);
  *roles = {0xFB};
  r = tool("mesh", node, {"get"});
  // 39 characters: two lines of 13, then the 13 of "WARNING: this".
  EXPECT_EQ(r.out.substr(0, 39), "mesh    : on\nchannel : 11\n" + kInert.substr(0, 13));
  const auto all = sent(node);
  // The first printout used indexes 0 to 2. "on" is sent at 3 and followed by three reads at 4 to
  // 6, which puts the channel change at 7.
  EXPECT_EQ(all[3], (std::pair<std::uint8_t, Bytes>{kMesh, {1}}));
  EXPECT_EQ(all[7], (std::pair<std::uint8_t, Bytes>{kMeshChannel, {11}}));

  *channel = 0;
  r = tool("mesh", node, {"off"});
  EXPECT_EQ(r.out.substr(0, 48), "mesh    : off\nchannel : unset (firmware uses 1)\n");
}

TEST(Mesh, FailuresAndWords) {
  // No answer to the role query: nothing said about it.
  FakeNode quiet(
      serve({{kMesh, always(kMesh, {})}, {kMeshChannel, always(kMeshChannel, {})}, {kRoles, refusing(1)}}));
  // Empty replies read as off and unset. A refused role query is not an error; the warning is
  // simply left out, since nothing is known about the role.
  auto r = tool("mesh", quiet);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "mesh    : off\nchannel : unset (firmware uses 1)\n" + kMeshNote);

  // A refused change prints no state at all, and the plain get fails as well because its first
  // query is refused. Contrast the role query above, whose refusal is tolerated.
  FakeNode sim(serve({{kMesh, refusing(3)}, {kMeshChannel, always(kMeshChannel, {0})}}));
  r = tool("mesh", sim, {"on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: device rejected: NVS store failed (0x03)\n");
  EXPECT_EQ(r.out, "");
  r = tool("mesh", sim);
  EXPECT_EQ(r.err, "error: device rejected: NVS store failed (0x03)\n");

  FakeNode node(serve({}));
  const std::string usage = "usage: qvcfg mesh <PORT> [get | on | off | channel N]";
  // 300 fails while being read as a byte, before the 1-13 check that catches 0 and 14, hence the
  // different message.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"channel", "14"}, "channel: 1-13, got 14"},
      {{"channel", "0"}, "channel: 1-13, got 0"},
      {{"channel", "300"}, "value out of u8 range: 300"},
      {{"channel"}, usage},
      {{"up"}, usage},
      {{"on", "now"}, usage},
  };
  for (const auto& [words, err] : cases) {
    r = tool("mesh", node, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  EXPECT_TRUE(node.commands().empty());
}

// ---- dispatch ----

TEST(ListAndBearerCommands, MissingPort) {
  // Without a port the commands fall into three groups. These give status 2 and the general usage
  // alone; the next add an error line to it with status 1; the last print just their own usage as
  // the error, also with status 1.
  for (const char* word : {"page", "statuspage", "auth", "tcp"}) {
    const auto r = run_tool({word});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.err, qvcfg::usage_text());
  }
  for (const auto& [word, err] : std::vector<std::pair<std::string, std::string>>{
           {"pages", "pages: missing PORT"}, {"mgmt", "mgmt: missing PORT"}}) {
    const auto r = run_tool({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, qvcfg::usage_text() + "error: " + err + "\n");
  }
  for (const auto& [word, err] : std::vector<std::pair<std::string, std::string>>{
           {"wifi", std::string(qvcfg::kWifiUsage)},
           {"ble", "usage: qvcfg ble <PORT> [get | on | off]"},
           {"mesh", "usage: qvcfg mesh <PORT> [get | on | off | channel N]"}}) {
    const auto r = run_tool({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
}

TEST(ListAndBearerCommands, PortErrorsComeFirst) {
  // The extra words are wrong for these commands, yet the open error is the one reported, so
  // opening comes before the word checks. The tcp flags are an exception, shown in Tcp.WordErrors:
  // they are read before the port is opened.
  for (const char* word : {"page", "pages", "statuspage", "auth", "mgmt", "wifi", "ble", "tcp", "mesh"}) {
    const auto r = run_tool({word, "/nonexistent/ttyACM9", "bogus", "words"});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, "error: failed to open /nonexistent/ttyACM9: No such file or directory\n");
  }
}
