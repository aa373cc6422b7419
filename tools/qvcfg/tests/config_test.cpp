/*
 * Runs the config command against a scripted node and compares exit status, stdout and stderr as
 * exact text. A table of replies keyed by command number goes through answers into a hook, the
 * hook goes into a SettingsNode that holds the interfaces as a FakeState, and config runs the tool
 * on that node's path. rich_node and lora_and_ble describe the fullest node; later tests feed
 * short, refused or odd replies and check which keys disappear. The byte builders, the kH strings
 * and the expected texts depend on one another, so changing one usually means changing the others.
 */
#include <gtest/gtest.h>

#include <map>

#include "fake_node.hpp"
#include "orvane_tarvik_proto/records.hpp"
#include "qvcfg/iface_settings.hpp"
#include "settings_node.hpp"

using namespace testing_support;

namespace {

using W = std::vector<std::string>;
using Replies = std::map<std::uint8_t, Reply>;

// Puts the command name and the node's port path ahead of the caller's words, so a test passes
// only what follows them, such as a key pattern.
Outcome config(const SettingsNode& node, W words = {}) {
  words.insert(words.begin(), {"config", node.path()});
  return run_tool(words);
}

// The node-wide answers by command, refusals for the node-wide commands not
// given; the interface settings come from the settings node itself.
SettingsNode::Hook answers(Replies replies) {
  // Tries three outcomes in order: a reply from the table, a refusal with code 2 for a listed
  // command, and nullopt, which leaves the request to the settings node. The table comes first, so
  // a listed command is refused only when the test gave no reply for it. The lookup goes by
  // command number alone; interface index and payload play no part.
  return
      [replies = std::move(replies)](std::uint8_t, std::uint8_t cmd, const Bytes&) -> std::optional<Reply> {
        if (auto it = replies.find(cmd); it != replies.end()) return it->second;
        // A command missing from both the table and this list reaches the settings node instead of
        // being refused, so a new node-wide request has to be listed here for the tests that
        // expect its keys to be absent.
        for (std::uint8_t c :
             {proto::CMD_IDENTITY_HASHES, proto::CMD_NODE_NAME, proto::CMD_BOARD_ID, proto::CMD_PROTO_LEVEL,
              proto::CMD_MESH_ROLES, proto::CMD_MESH_ENABLE, proto::CMD_MESH_CHANNEL, proto::CMD_WIFI_CONFIG,
              proto::CMD_STA_CONFIG, proto::CMD_STA_STATE, proto::CMD_NODE_STATS, proto::CMD_ANNOUNCE,
              proto::CMD_MGMT_ACL, proto::CMD_AUTH_LIST, proto::CMD_BLE_ENABLE}) {
          if (cmd == c) return refuse(2);
        }
        return std::nullopt;
      };
}

// Fills the 16-byte entry k with the byte k * 0x11, so entry 2 is sixteen times 0x22 and prints as
// kH2. The six kH strings cover n up to 96. An n that is no multiple of 16 leaves a partial last
// entry: hashes(37) is two whole entries and five bytes of 0x22.
Bytes hashes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i / 16 * 0x11);
  return b;
}

// Coded fields come out as words: reset_reason 3 as watchdog, status_page_mode 1 as safe,
// battery_state 2 as charging. The voltage is the caller's choice because 0 stands for no battery
// figures: both battery keys are then left out, even though battery_state is still 2.
Bytes status_blob(std::uint16_t battery_mv) {
  proto::NodeStatsBlob b;
  b.uptime_s = 3725;
  b.boot_number = 12;
  b.reset_reason = 3;
  b.status_page_mode = 1;
  b.status_page_public = true;
  b.transport_enabled = 1;
  // Expected to print as off, while the 1 in transport_enabled prints as on, so this field does
  // not read as a plain nonzero flag.
  b.propagation_enabled = 2;
  b.links_open = 1;
  b.paths_known = 4;
  b.announces_sent = 30;
  b.announces_received = 41;
  b.tx_deferred = 2;
  b.tx_deferral_expired = 1;
  b.announces_relayed = 5;
  b.packets_forwarded = 6;
  b.duty_used_permille = 3;
  b.duty_budget_permille = 10;
  b.duty_enforced = false;
  b.over_budget_ms = 250;
  b.over_budget_events = 1;
  b.battery_mv = battery_mv;
  b.battery_state = 2;
  Bytes out(proto::NodeStatsBlob::kWireLen);
  // The span has a fixed extent, so the buffer must be exactly kWireLen bytes long; building it
  // from another size is undefined behaviour.
  b.encode(std::span<std::uint8_t, proto::NodeStatsBlob::kWireLen>(out.data(), out.size()));
  return out;
}

// Channel and connection limit stay at their defaults, which the command shows as "auto" and "chip
// maximum".
Bytes wifi_ap() {
  proto::WifiConfig w;
  w.enabled = true;
  w.ssid_len = 6;
  // Six bytes but five characters, since é takes two bytes in UTF-8; the count has to match
  // ssid_len. The 0x01 at the end is expected back as U+FFFD, while é passes through unchanged.
  std::copy_n("café\x01", 6, w.ssid.begin());
  // Only the length is set, because the output shows the passphrase's byte count and not its
  // content.
  w.psk_len = 12;
  Bytes out(proto::WifiConfig::kStoredLen);
  w.encode(std::span<std::uint8_t, proto::WifiConfig::kStoredLen>(out.data(), out.size()));
  return out;
}

// A station record left at its defaults. The section is still shown, as off, <unset> and 0
// passphrase bytes.
Bytes wifi_sta() {
  proto::WifiStaConfig w;
  Bytes out(proto::WifiStaConfig::kStoredLen);
  w.encode(std::span<std::uint8_t, proto::WifiStaConfig::kStoredLen>(out.data(), out.size()));
  return out;
}

// Has a reply for each command that answers would otherwise refuse. Some payloads to decode by
// hand: protocol {0x01, 0x34} is 1.52 because 0x34 is 52, roles 6 has bits 1 and 2 set (station,
// mesh), and the announce interval 0x001B7740, high byte first, is 1800000 ms.
Replies rich_node() {
  // The count byte claims 3 entries, but only two follow. The command is expected to list the two
  // that are there.
  Bytes mgmt = {3};
  const Bytes two = hashes(32);
  mgmt.insert(mgmt.end(), two.begin(), two.end());
  // Two whole 16-byte keys and 5 spare bytes. This list has no count byte; the spare bytes give no
  // key.
  Bytes auth = hashes(37);
  // The station state below is 17 bytes: version 1, flags, then address, gateway and DNS server of
  // 4 bytes each, the prefix length 24 and two more bytes. In the flags 0x03, bit 0 means
  // associated and bit 1 means a lease.
  return {
      {proto::CMD_IDENTITY_HASHES, answer(proto::CMD_IDENTITY_HASHES, hashes(96))},
      {proto::CMD_NODE_NAME, answer(proto::CMD_NODE_NAME, text_bytes("Roof\x07top\xff"))},
      {proto::CMD_BOARD_ID, answer(proto::CMD_BOARD_ID, {0x93})},
      {proto::CMD_PROTO_LEVEL, answer(proto::CMD_PROTO_LEVEL, {0x01, 0x34})},
      {proto::CMD_MESH_ROLES, answer(proto::CMD_MESH_ROLES, {6})},
      {proto::CMD_MESH_ENABLE, answer(proto::CMD_MESH_ENABLE, {1})},
      {proto::CMD_MESH_CHANNEL, answer(proto::CMD_MESH_CHANNEL, {6})},
      {proto::CMD_WIFI_CONFIG, answer(proto::CMD_WIFI_CONFIG, wifi_ap())},
      {proto::CMD_STA_CONFIG, answer(proto::CMD_STA_CONFIG, wifi_sta())},
      {proto::CMD_STA_STATE,
       answer(proto::CMD_STA_STATE, {1, 0x03, 192, 168, 1, 20, 192, 168, 1, 1, 9, 9, 9, 9, 24, 0, 0})},
      {proto::CMD_NODE_STATS, answer(proto::CMD_NODE_STATS, status_blob(3900))},
      {proto::CMD_ANNOUNCE, answer(proto::CMD_ANNOUNCE, {0x00, 0x1B, 0x77, 0x40})},
      {proto::CMD_MGMT_ACL, answer(proto::CMD_MGMT_ACL, mgmt)},
      {proto::CMD_AUTH_LIST, answer(proto::CMD_AUTH_LIST, auth)},
      {proto::CMD_BLE_ENABLE, answer(proto::CMD_BLE_ENABLE, {1})},
  };
}

// A FakeState starts with the LoRa interface at index 0, so the BLE one appended here becomes
// index 1. That order fixes the iface.N prefixes in kIfaceLines.
FakeState lora_and_ble() {
  FakeState s;
  FakeIface ble;
  ble.kind = 5;
  ble.flags = 0;
  ble.phy = 2;
  ble.ble_power = -4;
  ble.repeats = 0;
  ble.interval = 40;
  s.ifaces.push_back(ble);
  // Mode 4 is shown as roaming. The BLE interface keeps its default mode, shown as full.
  s.ifaces[0].mode = 4;
  return s;
}

const std::string kH0 = "00000000000000000000000000000000";
const std::string kH1 = "11111111111111111111111111111111";
const std::string kH2 = "22222222222222222222222222222222";
const std::string kH3 = "33333333333333333333333333333333";
const std::string kH4 = "44444444444444444444444444444444";
const std::string kH5 = "55555555555555555555555555555555";

// The iface.1 lines must stay together at the end, because Filters cuts this text from the first
// "iface.1." onwards. The last line comes from the BLE switch in the reply table and not from the
// FakeIface, which is why it can say on while iface.1.active says off.
const std::string kIfaceLines =
    "iface.0.kind: LoRa sub-GHz\n"
    "iface.0.active: on\n"
    "iface.0.mode: roaming\n"
    "iface.0.lora.freq_hz: 869475000\n"
    "iface.0.lora.bandwidth_hz: 125000\n"
    "iface.0.lora.spreading_factor: 7\n"
    "iface.0.lora.coding_rate: 4/5\n"
    "iface.0.lora.txpower_dbm: 14\n"
    "iface.1.kind: BLE\n"
    "iface.1.active: off\n"
    "iface.1.mode: full\n"
    "iface.1.ble.phy: prefer LE 2M\n"
    "iface.1.ble.txpower_dbm: -4\n"
    "iface.1.ble.fragment_repeats: default\n"
    "iface.1.ble.repeat_interval: 40 ms\n"
    "iface.1.ble.enabled: on\n";

}  // namespace

TEST(Config, EverySection) {
  SettingsNode node(lora_and_ble(), answers(rich_node()));
  const auto r = config(node);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Bytes that cannot be shown as text are expected as U+FFFD (EF BF BD): the 0x07 and the 0xff in
  // the node name become one such character each.
  EXPECT_EQ(r.out, "identity.fingerprint: " + kH0 + "\n" + "destination.orvane_node: " + kH1 + "\n" +
                       "destination.vesk_delivery: " + kH2 + "\n" + "destination.veldergrid_node: " + kH3 +
                       "\n" + "destination.vesk_propagation: " + kH4 + "\n" +
                       "destination.management: " + kH5 + "\n" +
                       "node.name: Roof\xEF\xBF\xBDtop\xEF\xBF\xBD\n"
                       "node.board: RAK4630 — nRF52840 + SX1262 / LoRa sub-GHz\n"
                       "node.tarvik_protocol: 1.52\n"
                       "wifi.roles: station, mesh\n"
                       "mesh.enabled: on\n"
                       "mesh.channel: 6\n"
                       "wifi.enabled: on\n"
                       "wifi.ssid: café\xEF\xBF\xBD\n"
                       "wifi.psk_bytes: 12\n"
                       "wifi.channel: auto\n"
                       "wifi.max_connections_requested: chip maximum\n"
                       "wifi.usable: on\n"
                       "wifi.sta.enabled: off\n"
                       "wifi.sta.ssid: <unset>\n"
                       "wifi.sta.psk_bytes: 0\n"
                       "wifi.sta.associated: on\n"
                       "wifi.sta.dhcp_lease: on\n"
                       "wifi.sta.address: 192.168.1.20/24\n"
                       "wifi.sta.gateway: 192.168.1.1\n"
                       "wifi.sta.dns: 9.9.9.9\n"
                       "node.uptime_s: 3725\n"
                       "node.boots: 12\n"
                       "node.last_reset: watchdog\n"
                       "node.transport: on\n"
                       "node.propagation: off\n"
                       "node.status_page: safe\n"
                       "node.status_page_access: public\n"
                       "node.duty_budget_permille: 10\n"
                       "node.duty_used_permille: 3\n"
                       "node.duty_enforced: off\n"
                       "node.duty_overrun_ms: 250\n"
                       "node.duty_overrun_events: 1\n"
                       "node.battery_mv: 3900\n"
                       "node.battery_state: charging\n"
                       "counter.links_open: 1\n"
                       "counter.paths_known: 4\n"
                       "counter.announces_tx: 30\n"
                       "counter.announces_rx: 41\n"
                       "counter.tx_deferred: 2\n"
                       "counter.tx_dropped: 1\n"
                       "counter.relayed_announces: 5\n"
                       "counter.forwarded_packets: 6\n"
                       "node.announce_interval_ms: 1800000\n"
                       "management.0: " +
                       kH0 + "\nmanagement.1: " + kH1 + "\nwhitelist.0: " + kH0 + "\nwhitelist.1: " + kH1 +
                       "\n" + kIfaceLines);
  // The requests in their order; per-interface ones always wrapped, the
  // BLE switch bare.
  const std::vector<std::string> head = {"98", "a2", "47", "50",    "b5",    "b6", "b7", "af",
                                         "b3", "b4", "a6", "a3 01", "96 00", "88", "8f"};
  const auto t = node.trace();
  // Guards the iterator arithmetic below: with a shorter trace, begin() + head.size() would run
  // past the end, so the test has to stop here.
  ASSERT_GT(t.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + head.size()), head);
  // In a wrapped request, 9e is followed by the interface index and then the inner command with
  // its payload. Interface 0 is read completely before interface 1, and the bare a7 for the BLE
  // switch comes last.
  EXPECT_EQ(std::vector<std::string>(t.begin() + head.size(), t.end()),
            (std::vector<std::string>{"9e 00 92", "9e 00 01", "9e 00 02", "9e 00 04", "9e 00 05", "9e 00 03",
                                      "9e 00 92", "9e 00 95", "9e 00 be 01", "9e 00 be 03", "9e 00 be 04",
                                      "9e 01 92", "9e 01 a0", "9e 01 a1", "9e 01 a8", "9e 01 a9", "a7"}));
  // Nothing was changed.
  EXPECT_EQ(node.state().saves, 0);
}

TEST(Config, Filters) {
  SettingsNode node(lora_and_ble(), answers(rich_node()));
  auto r = config(node, {"^iface\\.1\\."});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kIfaceLines.substr(kIfaceLines.find("iface.1.")));
  // The pattern needs no anchors: it is found in the middle of iface.0.lora.freq_hz.
  r = config(node, {"lora"});
  EXPECT_EQ(r.out,
            "iface.0.lora.freq_hz: 869475000\n"
            "iface.0.lora.bandwidth_hz: 125000\n"
            "iface.0.lora.spreading_factor: 7\n"
            "iface.0.lora.coding_rate: 4/5\n"
            "iface.0.lora.txpower_dbm: 14\n");
  // Case matters, and the pattern is matched against the key only.
  r = config(node, {"LORA|propagation$"});
  // LORA finds nothing, and propagation$ finds two keys although a value follows each of them on
  // its line, so $ binds to the end of the key.
  EXPECT_EQ(r.out, "destination.vesk_propagation: " + kH4 + "\nnode.propagation: off\n");
  EXPECT_EQ(r.err, "");

  r = config(node, {"^nothing"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The 69 is counted before the filter: 53 node-wide lines and 8 for each of the two interfaces.
  // Adding or dropping a key for this node changes it. Finding no match is no failure, so the
  // status stays 0 and the hint goes to stderr, leaving stdout empty.
  EXPECT_EQ(r.err, "no key matched (the node answered 69 setting(s); try `qvcfg config " + node.path() +
                       "` with no pattern)\n");
}

TEST(Config, ANodeThatAnswersNothing) {
  // This hook refuses the interface commands too, so nothing falls through to the settings node.
  // Even then the command succeeds and reports 0 settings.
  SettingsNode node({}, [](std::uint8_t, std::uint8_t, const Bytes&) { return std::optional(refuse(2)); });
  const auto r = config(node);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no key matched (the node answered 0 setting(s); try `qvcfg config " + node.path() +
                       "` with no pattern)\n");
}

TEST(Config, Arguments) {
  SettingsNode node;
  // The pattern is compiled before the words are counted: "(" with a second word reports the
  // pattern, and only a valid pattern with a second word reports the count. In the second case the
  // pattern is an a and one backslash, which the message prints doubled.
  const std::vector<std::pair<W, std::string>> cases = {
      {{"("}, "bad key pattern \"(\": missing ): ("},
      {{"a\\"}, "bad key pattern \"a\\\\\": trailing \\"},
      {{"(", "two"}, "bad key pattern \"(\": missing ): ("},
      {{"lora", "two"}, "config: one optional KEY_REGEX argument"},
  };
  for (const auto& [words, err] : cases) {
    const auto r = config(node, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  // Both checks come before any exchange with the node, so a mistyped pattern costs no requests.
  EXPECT_TRUE(node.fake().requests().empty());
}

// Each case answers just the commands in its own table and the rest of the node-wide ones are
// refused, so the keys shown can be traced to the replies under test. The filter keeps out the
// interface keys, which the settings node still answers.
TEST(Config, SectionsByTheirReplies) {
  struct Case {
    const char* name;
    Replies replies;
    std::string filter;
    std::string out;
  };
  // Used whole for the case without battery figures, and cut to its first 100 bytes for the case
  // where the record is too short and neither uptime nor counters may appear.
  Bytes blank_status = status_blob(0);
  Bytes bad_wifi = wifi_ap();
  // One bad field rejects the whole record: not even the SSID is printed. This and the edits below
  // go by byte offset into the encoded record, so they depend on the layout of WifiConfig.
  bad_wifi[2] = 14;  // no such channel
  Bytes open_ap = wifi_ap();
  open_ap[2] = 6;  // channel
  open_ap[3] = 4;  // connections
  // Offset 5 is the passphrase length. With 0 there the access point still shows as enabled, but
  // wifi.usable turns to off.
  open_ap[5] = 0;  // no passphrase
  proto::WifiStaConfig sta;
  sta.enabled = true;
  sta.ssid_len = 4;
  std::copy_n("home", 4, sta.ssid.begin());
  sta.psk_len = 63;
  Bytes sta_record(proto::WifiStaConfig::kStoredLen);
  sta.encode(std::span<std::uint8_t, proto::WifiStaConfig::kStoredLen>(sta_record.data(), sta_record.size()));
  Bytes mgmt3of2 = {3};
  const Bytes two = hashes(32);
  mgmt3of2.insert(mgmt3of2.end(), two.begin(), two.end());
  Bytes auth_partial = hashes(15);
  // The address lengths lie just off the entry boundaries. 90 bytes hold five whole entries and 10
  // spare bytes, so destination.management is left out; 79 is one byte short of five entries, and
  // nothing is printed. For the roles, 0x09 gives ap from bit 0 and ignores bit 3, 0x08 alone
  // gives an empty list, and an empty reply means the build has none.
  const std::vector<Case> cases = {
      {"addresses without management",
       {{proto::CMD_IDENTITY_HASHES, answer(proto::CMD_IDENTITY_HASHES, hashes(90))}},
       "^(identity|destination)",
       "identity.fingerprint: " + kH0 + "\ndestination.orvane_node: " + kH1 +
           "\ndestination.vesk_delivery: " + kH2 + "\ndestination.veldergrid_node: " + kH3 +
           "\ndestination.vesk_propagation: " + kH4 + "\n"},
      {"addresses too short",
       {{proto::CMD_IDENTITY_HASHES, answer(proto::CMD_IDENTITY_HASHES, hashes(79))}},
       "^(identity|destination)",
       ""},
      {"empty name and unknown board",
       {{proto::CMD_NODE_NAME, answer(proto::CMD_NODE_NAME)},
        {proto::CMD_BOARD_ID, answer(proto::CMD_BOARD_ID, {0x42})}},
       "^node\\.(name|board)",
       "node.name: \nnode.board: unknown\n"},
      {"board zero and a short protocol reply",
       {{proto::CMD_BOARD_ID, answer(proto::CMD_BOARD_ID, {0x00})},
        {proto::CMD_PROTO_LEVEL, answer(proto::CMD_PROTO_LEVEL, {1})}},
       "^node\\.(board|tarvik)",
       "node.board: unknown (board glue did not declare an id)\n"},
      {"a build without Wi-Fi",
       {{proto::CMD_MESH_ROLES, answer(proto::CMD_MESH_ROLES)},
        {proto::CMD_MESH_ENABLE, answer(proto::CMD_MESH_ENABLE)},
        {proto::CMD_MESH_CHANNEL, answer(proto::CMD_MESH_CHANNEL, {0})},
        {proto::CMD_WIFI_CONFIG, answer(proto::CMD_WIFI_CONFIG, Bytes(101))},
        {proto::CMD_STA_CONFIG, answer(proto::CMD_STA_CONFIG, Bytes(99))},
        {proto::CMD_STA_STATE, answer(proto::CMD_STA_STATE)}},
       "^(wifi|mesh)",
       "wifi.roles: none (not in this build)\nmesh.enabled: off\nmesh.channel: unset\n"},
      {"roles by bit",
       {{proto::CMD_MESH_ROLES, answer(proto::CMD_MESH_ROLES, {0x09})}},
       "roles",
       "wifi.roles: ap\n"},
      {"roles without a known bit",
       {{proto::CMD_MESH_ROLES, answer(proto::CMD_MESH_ROLES, {0x08})}},
       "roles",
       "wifi.roles: \n"},
      {"an access point without a passphrase, and a station",
       {{proto::CMD_WIFI_CONFIG, answer(proto::CMD_WIFI_CONFIG, open_ap)},
        {proto::CMD_STA_CONFIG, answer(proto::CMD_STA_CONFIG, sta_record)}},
       "^wifi\\.(sta\\.)?[a-z_]+$",
       "wifi.enabled: on\nwifi.ssid: café\xEF\xBF\xBD\nwifi.psk_bytes: 0\nwifi.channel: 6\n"
       "wifi.max_connections_requested: 4\nwifi.usable: off\n"
       "wifi.sta.enabled: on\nwifi.sta.ssid: home\nwifi.sta.psk_bytes: 63\n"},
      {"an access point record that fails its checks",
       {{proto::CMD_WIFI_CONFIG, answer(proto::CMD_WIFI_CONFIG, bad_wifi)}},
       "^wifi\\.[a-z_]+$",
       ""},
      {"station state without a lease",
       {{proto::CMD_STA_STATE,
         answer(proto::CMD_STA_STATE, {1, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 0})}},
       "^wifi\\.sta",
       "wifi.sta.associated: on\nwifi.sta.dhcp_lease: off\n"},
      {"station state of another version",
       {{proto::CMD_STA_STATE, answer(proto::CMD_STA_STATE, Bytes(17, 2))}},
       "^wifi\\.sta",
       ""},
      {"status without battery figures",
       {{proto::CMD_NODE_STATS, answer(proto::CMD_NODE_STATS, blank_status)}},
       "battery",
       ""},
      {"status too short",
       {{proto::CMD_NODE_STATS,
         answer(proto::CMD_NODE_STATS, Bytes(blank_status.begin(), blank_status.begin() + 100))}},
       "^(node\\.uptime|counter)",
       ""},
      {"management count past its entries",
       {{proto::CMD_MGMT_ACL, answer(proto::CMD_MGMT_ACL, mgmt3of2)}},
       "^management",
       "management.0: " + kH0 + "\nmanagement.1: " + kH1 + "\n"},
      {"authorized keys with a partial entry",
       {{proto::CMD_AUTH_LIST, answer(proto::CMD_AUTH_LIST, auth_partial)}},
       "^whitelist",
       ""},
      {"short announce interval",
       {{proto::CMD_ANNOUNCE, answer(proto::CMD_ANNOUNCE, {0, 0, 1})}},
       "announce",
       ""},
  };
  for (const auto& c : cases) {
    SettingsNode node({}, answers(c.replies));
    const auto r = config(node, {c.filter});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST(Config, InterfacesThatAnswerInPart) {
  FakeState s = lora_and_ble();
  // A BLE interface that refuses its power, and LoRa reads that fail.
  const auto rest = answers({{proto::CMD_BLE_ENABLE, answer(proto::CMD_BLE_ENABLE, {0})}});
  SettingsNode node(s, [rest](std::uint8_t i, std::uint8_t cmd, const Bytes& p) -> std::optional<Reply> {
    // Refusing one BLE read costs only its own line: txpower_dbm goes missing and the other BLE
    // lines stay.
    if (i == 1 && cmd == proto::CMD_BLE_TXPWR) return refuse(2);
    // An empty coding rate reply costs all five lora lines, because the LoRa settings are shown
    // together or not at all.
    if (i == 0 && cmd == proto::CMD_LORA_CR) return answer(cmd);
    // Tried last, for the BLE switch and the node-wide refusals. For other interface commands it
    // returns nullopt, and the settings node replies.
    return rest(i, cmd, p);
  });
  auto r = config(node, {"^iface"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "iface.0.kind: LoRa sub-GHz\n"
            "iface.0.active: on\n"
            "iface.0.mode: roaming\n"
            "iface.1.kind: BLE\n"
            "iface.1.active: off\n"
            "iface.1.mode: full\n"
            "iface.1.ble.phy: prefer LE 2M\n"
            "iface.1.ble.fragment_repeats: default\n"
            "iface.1.ble.repeat_interval: 40 ms\n"
            "iface.1.ble.enabled: off\n");

  // An unreadable list gives no interface keys at all.
  node.set_hook([rest](std::uint8_t i, std::uint8_t cmd, const Bytes& p) -> std::optional<Reply> {
    // The count says 3 but a single pair follows. Unlike the management list, a short interface
    // list is not read as far as it goes.
    if (cmd == proto::CMD_IFACE_LIST) return answer(cmd, {3, 2, 1});
    return rest(i, cmd, p);
  });
  r = config(node, {"^iface"});
  EXPECT_EQ(r.out, "");
}
