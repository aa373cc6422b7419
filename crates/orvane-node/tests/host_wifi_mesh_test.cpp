// Host commands of the Wi-Fi access point, the Wi-Fi station and the mesh:
// on a store that keeps their records, and on one that has no room for
// them, as the simulator's.

#include <string_view>

#include <gtest/gtest.h>

#include "host_harness.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace tp = orvane_tarvik_proto;

namespace {

// Copies the characters only, with no terminating zero, as the commands carry text.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in order, so the record builders below can be written field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fills up with zeros to a fixed field width: "ap" in 32 bytes is two letters and 30 zeros. Text
// longer than n would be cut, while the length byte in the record would still give its full size.
Bytes padded(std::string_view s, std::size_t n) {
  Bytes out = text(s);
  out.resize(n, 0);
  return out;
}

// The stored access-point record.
Bytes ap_record(bool on, std::uint8_t ch, std::uint8_t max, std::string_view ssid, std::string_view psk) {
  // Six header bytes, 32 for the SSID and 63 for the passphrase make 101 bytes. The SSID starts at
  // byte 6 and the passphrase at 38, the offset the tests hand to without_psk.
  return cat({{1, static_cast<std::uint8_t>(on), ch, max, static_cast<std::uint8_t>(ssid.size()),
               static_cast<std::uint8_t>(psk.size())},
              padded(ssid, 32),
              padded(psk, 63)});
}

// Like the access-point record but without channel and connection limit: a header of four bytes,
// 99 in all, with the passphrase at byte 36.
Bytes sta_record(bool on, std::string_view ssid, std::string_view psk) {
  return cat({{1, static_cast<std::uint8_t>(on), static_cast<std::uint8_t>(ssid.size()),
               static_cast<std::uint8_t>(psk.size())},
              padded(ssid, 32),
              padded(psk, 63)});
}

// As a host reads them: the passphrase's length, never its bytes.
Bytes without_psk(Bytes rec, std::size_t psk_at) {
  // Only the passphrase field at the end is zeroed. Its length sits in the header and stays, and
  // since the record is passed by value the caller's copy keeps the real bytes.
  std::fill(rec.begin() + static_cast<std::ptrdiff_t>(psk_at), rec.end(), 0);
  return rec;
}

// The store of a board without these bearers.
void no_room(HostHarness& h) {
  // Only saves of these three kinds fail; reads still work and find no record.
  for (KvKind k : {KvKind::WifiAp, KvKind::WifiSta, KvKind::Mesh}) h.store->fail_save.insert(k);
}

// All steps run on one harness, so each starts from the state the one before it left. A step that
// is moved or added changes the records expected after it.
TEST(HostWifiAp, SettingsOneByOne) {
  HostHarness h;
  struct Step {
    const char* name;
    std::uint8_t cmd;
    Bytes request;
    Bytes reply;
    // The whole record expected after the step, also when the step is refused or only reads. It is
    // empty until the first setting is saved.
    std::optional<Bytes> store;
  };
  const Bytes k9 = text("password9");
  // Enabling needs both an SSID and a passphrase. A passphrase of 7 or 64 bytes is refused and one
  // of 9 is taken, so the single clear marker byte cannot be mistaken for one. Clearing the
  // passphrase also switches the access point off, as the on byte of that step's record shows.
  // Passphrase replies give the length only: 9 for "password9", 0 once it is cleared.
  const Step steps[] = {
      {"enable without SSID", tp::CMD_WIFI_ENABLE, {1}, refusal(2), std::nullopt},
      {"SSID", tp::CMD_WIFI_SSID, text("mesh-net"), kiss(tp::CMD_WIFI_SSID, text("mesh-net")),
       ap_record(false, 0, 0, "mesh-net", "")},
      {"SSID get",
       tp::CMD_WIFI_SSID,
       {},
       kiss(tp::CMD_WIFI_SSID, text("mesh-net")),
       ap_record(false, 0, 0, "mesh-net", "")},
      {"SSID 33 bytes", tp::CMD_WIFI_SSID, Bytes(33, 's'), refusal(1),
       ap_record(false, 0, 0, "mesh-net", "")},
      {"enable without passphrase",
       tp::CMD_WIFI_ENABLE,
       {1},
       refusal(2),
       ap_record(false, 0, 0, "mesh-net", "")},
      {"passphrase 7 bytes", tp::CMD_WIFI_PSK, Bytes(7, 'k'), refusal(1),
       ap_record(false, 0, 0, "mesh-net", "")},
      {"passphrase 64 bytes", tp::CMD_WIFI_PSK, Bytes(64, 'k'), refusal(1),
       ap_record(false, 0, 0, "mesh-net", "")},
      {"one byte, not the marker",
       tp::CMD_WIFI_PSK,
       {0x41},
       refusal(1),
       ap_record(false, 0, 0, "mesh-net", "")},
      {"passphrase", tp::CMD_WIFI_PSK, k9, kiss(tp::CMD_WIFI_PSK, {9}),
       ap_record(false, 0, 0, "mesh-net", "password9")},
      {"passphrase get",
       tp::CMD_WIFI_PSK,
       {},
       kiss(tp::CMD_WIFI_PSK, {9}),
       ap_record(false, 0, 0, "mesh-net", "password9")},
      {"enable",
       tp::CMD_WIFI_ENABLE,
       {1},
       kiss(tp::CMD_WIFI_ENABLE, {1}),
       ap_record(true, 0, 0, "mesh-net", "password9")},
      {"enable 2", tp::CMD_WIFI_ENABLE, {2}, refusal(2), ap_record(true, 0, 0, "mesh-net", "password9")},
      {"enable too long",
       tp::CMD_WIFI_ENABLE,
       {1, 1},
       refusal(1),
       ap_record(true, 0, 0, "mesh-net", "password9")},
      {"channel 13",
       tp::CMD_WIFI_CHANNEL,
       {13},
       kiss(tp::CMD_WIFI_CHANNEL, {13}),
       ap_record(true, 13, 0, "mesh-net", "password9")},
      {"channel 14", tp::CMD_WIFI_CHANNEL, {14}, refusal(2), ap_record(true, 13, 0, "mesh-net", "password9")},
      {"channel get",
       tp::CMD_WIFI_CHANNEL,
       {},
       kiss(tp::CMD_WIFI_CHANNEL, {13}),
       ap_record(true, 13, 0, "mesh-net", "password9")},
      {"max connections",
       tp::CMD_WIFI_MAXCONN,
       {200},
       kiss(tp::CMD_WIFI_MAXCONN, {200}),
       ap_record(true, 13, 200, "mesh-net", "password9")},
      {"max connections too long",
       tp::CMD_WIFI_MAXCONN,
       {1, 2},
       refusal(1),
       ap_record(true, 13, 200, "mesh-net", "password9")},
      {"shorter SSID leaves no tail", tp::CMD_WIFI_SSID, text("ap"), kiss(tp::CMD_WIFI_SSID, text("ap")),
       ap_record(true, 13, 200, "ap", "password9")},
      {"clear passphrase",
       tp::CMD_WIFI_PSK,
       {tp::CLEAR_MARKER},
       kiss(tp::CMD_WIFI_PSK, {0}),
       ap_record(false, 13, 200, "ap", "")},
      {"enable get",
       tp::CMD_WIFI_ENABLE,
       {},
       kiss(tp::CMD_WIFI_ENABLE, {0}),
       ap_record(false, 13, 200, "ap", "")},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(h.ask(s.cmd, s.request), s.reply) << s.name;
    // Comparing the complete record catches a command that changes a field other than its own.
    EXPECT_EQ(h.store->get(KvKind::WifiAp), s.store) << s.name;
  }
}

TEST(HostWifiAp, WholeRecord) {
  HostHarness h;
  const Bytes rec = ap_record(true, 6, 4, "mesh-net", "password9");
  // The reply blanks the passphrase, while the store has to keep it in full.
  EXPECT_EQ(h.ask(tp::CMD_WIFI_CONFIG, rec), kiss(tp::CMD_WIFI_CONFIG, without_psk(rec, 38)));
  EXPECT_EQ(h.store->get(KvKind::WifiAp), rec);
  EXPECT_EQ(h.ask(tp::CMD_WIFI_CONFIG), kiss(tp::CMD_WIFI_CONFIG, without_psk(rec, 38)));
  // Bytes past 101 are not read.
  const Bytes other = ap_record(false, 1, 2, "x", "");
  // Sends 103 bytes; the last two appear neither in the reply nor in the record checked further
  // down.
  EXPECT_EQ(h.ask(tp::CMD_WIFI_CONFIG, cat({other, {9, 9}})), kiss(tp::CMD_WIFI_CONFIG, other));

  // Four records, each with one thing wrong: the first byte is not 1, it is on without a
  // passphrase, on without an SSID, or on channel 14. The last one is off, so its missing
  // passphrase is no reason to refuse it.
  Bytes version2 = rec;
  version2[0] = 2;
  Bytes no_psk = ap_record(true, 6, 4, "mesh-net", "");
  Bytes no_ssid = ap_record(true, 6, 4, "", "password9");
  Bytes channel14 = ap_record(false, 14, 4, "mesh-net", "");
  for (const Bytes& bad : {version2, no_psk, no_ssid, channel14}) {
    EXPECT_EQ(h.ask(tp::CMD_WIFI_CONFIG, bad), refusal(2));
  }
  // One byte short of a record. This is answered as a wrong length, refusal 1, before its contents
  // count.
  EXPECT_EQ(h.ask(tp::CMD_WIFI_CONFIG, Bytes(100, 1)), refusal(1));
  // None of the refused records may have replaced the last good one.
  EXPECT_EQ(h.store->get(KvKind::WifiAp), other);

  // Text past a field's length is not kept.
  Bytes tail = ap_record(false, 0, 0, "ab", "");
  // Byte 11 is the sixth byte of the SSID field, beyond the two that the length byte covers. It
  // has to come back as zero.
  tail[6 + 5] = 'z';
  EXPECT_EQ(h.ask(tp::CMD_WIFI_CONFIG, tail), kiss(tp::CMD_WIFI_CONFIG, ap_record(false, 0, 0, "ab", "")));
}

// The station follows the access point's commands with two differences: it can be on without a
// passphrase, and clearing the passphrase does not switch it off.
TEST(HostWifiSta, SettingsAndRecord) {
  HostHarness h;
  // There is no SSID yet, and the station needs one to be switched on.
  EXPECT_EQ(h.ask(tp::CMD_STA_ENABLE, {1}), refusal(2));
  EXPECT_EQ(h.ask(tp::CMD_STA_SSID, text("home")), kiss(tp::CMD_STA_SSID, text("home")));
  // An open network: no passphrase needed.
  EXPECT_EQ(h.ask(tp::CMD_STA_ENABLE, {1}), kiss(tp::CMD_STA_ENABLE, {1}));
  EXPECT_EQ(h.store->get(KvKind::WifiSta), sta_record(true, "home", ""));
  EXPECT_EQ(h.ask(tp::CMD_STA_PSK, text("password9")), kiss(tp::CMD_STA_PSK, {9}));
  EXPECT_EQ(h.store->get(KvKind::WifiSta), sta_record(true, "home", "password9"));
  EXPECT_EQ(h.ask(tp::CMD_STA_CONFIG),
            kiss(tp::CMD_STA_CONFIG, without_psk(sta_record(true, "home", "password9"), 36)));
  // Clearing leaves the station on.
  EXPECT_EQ(h.ask(tp::CMD_STA_PSK, {tp::CLEAR_MARKER}), kiss(tp::CMD_STA_PSK, {0}));
  // The on byte is still 1 here; the access point would have gone off at this step.
  EXPECT_EQ(h.store->get(KvKind::WifiSta), sta_record(true, "home", ""));

  // Replaces the whole record, so it also switches the station off.
  const Bytes rec = sta_record(false, "cafe", "longer passphrase");
  EXPECT_EQ(h.ask(tp::CMD_STA_CONFIG, rec), kiss(tp::CMD_STA_CONFIG, without_psk(rec, 36)));
  EXPECT_EQ(h.store->get(KvKind::WifiSta), rec);
  // The first record is on without an SSID. The second is off, but its passphrase has five bytes
  // and is refused all the same, so the length rule does not depend on the switch.
  EXPECT_EQ(h.ask(tp::CMD_STA_CONFIG, sta_record(true, "", "")), refusal(2));
  EXPECT_EQ(h.ask(tp::CMD_STA_CONFIG, sta_record(false, "x", "short")), refusal(2));
  // One byte short of the 99 of a station record.
  EXPECT_EQ(h.ask(tp::CMD_STA_CONFIG, Bytes(98, 0)), refusal(1));
  EXPECT_EQ(h.ask(tp::CMD_STA_SSID, Bytes(33, 's')), refusal(1));
  EXPECT_EQ(h.store->get(KvKind::WifiSta), rec);

  // The state command answers with an empty payload here and takes no request bytes.
  EXPECT_EQ(h.ask(tp::CMD_STA_STATE), kiss(tp::CMD_STA_STATE));
  EXPECT_EQ(h.ask(tp::CMD_STA_STATE, {0}), refusal(1));
}

// The mesh record has four bytes, with the switch in the second and the channel in the third. Each
// command has to keep the other one's value.
TEST(HostMesh, EnableAndChannel) {
  HostHarness h;
  EXPECT_EQ(h.ask(tp::CMD_MESH_ENABLE), kiss(tp::CMD_MESH_ENABLE, {0}));
  EXPECT_EQ(h.ask(tp::CMD_MESH_ENABLE, {1}), kiss(tp::CMD_MESH_ENABLE, {1}));
  EXPECT_EQ(h.store->get(KvKind::Mesh), (Bytes{1, 1, 0, 0}));
  EXPECT_EQ(h.ask(tp::CMD_MESH_CHANNEL, {11}), kiss(tp::CMD_MESH_CHANNEL, {11}));
  EXPECT_EQ(h.store->get(KvKind::Mesh), (Bytes{1, 1, 11, 0}));
  // Channel 14 is out of range, as for the access point. The next three requests are refused too,
  // and the record checked after them still holds channel 11.
  EXPECT_EQ(h.ask(tp::CMD_MESH_CHANNEL, {14}), refusal(2));
  EXPECT_EQ(h.ask(tp::CMD_MESH_ENABLE, {2}), refusal(2));
  EXPECT_EQ(h.ask(tp::CMD_MESH_ENABLE, {0, 0}), refusal(1));
  EXPECT_EQ(h.ask(tp::CMD_MESH_CHANNEL, {0, 0}), refusal(1));
  EXPECT_EQ(h.ask(tp::CMD_MESH_ENABLE, {0}), kiss(tp::CMD_MESH_ENABLE, {0}));
  // Switching off keeps the channel for the next time the mesh is switched on.
  EXPECT_EQ(h.store->get(KvKind::Mesh), (Bytes{1, 0, 11, 0}));
  EXPECT_EQ(h.ask(tp::CMD_MESH_ROLES), kiss(tp::CMD_MESH_ROLES));
  EXPECT_EQ(h.ask(tp::CMD_MESH_ROLES, {1}), refusal(1));

  // A damaged record reads as the zero record.
  h.store->put(KvKind::Mesh, Bytes{1, 1, 14, 0});
  // Channel 14 spoils the whole record, not just its own field: the on byte is 1, yet the switch
  // reads as 0 as well.
  EXPECT_EQ(h.ask(tp::CMD_MESH_CHANNEL), kiss(tp::CMD_MESH_CHANNEL, {0}));
  EXPECT_EQ(h.ask(tp::CMD_MESH_ENABLE), kiss(tp::CMD_MESH_ENABLE, {0}));
}

// With no record to be had, reads answer with zeros or nothing and valid writes with refusal 3.
TEST(HostBearers, AStoreWithoutRoomForThem) {
  HostHarness h;
  no_room(h);
  struct Case {
    std::uint8_t cmd;
    Bytes request;
    Bytes reply;
  };
  // Requests are checked before anything is saved: enabling the access point or the station
  // without an SSID gives refusal 2, not 3. Enabling the mesh depends on no other setting, so it
  // gets as far as the save and gives 3.
  const Case cases[] = {
      {tp::CMD_WIFI_CONFIG, {}, kiss(tp::CMD_WIFI_CONFIG, Bytes(101, 0))},
      {tp::CMD_STA_CONFIG, {}, kiss(tp::CMD_STA_CONFIG, Bytes(99, 0))},
      {tp::CMD_WIFI_ENABLE, {}, kiss(tp::CMD_WIFI_ENABLE, {0})},
      {tp::CMD_WIFI_ENABLE, {1}, refusal(2)},
      {tp::CMD_WIFI_ENABLE, {0}, refusal(3)},
      {tp::CMD_WIFI_SSID, {}, kiss(tp::CMD_WIFI_SSID)},
      {tp::CMD_WIFI_SSID, text("net"), refusal(3)},
      {tp::CMD_WIFI_PSK, {}, kiss(tp::CMD_WIFI_PSK, {0})},
      {tp::CMD_WIFI_PSK, text("password9"), refusal(3)},
      {tp::CMD_WIFI_PSK, {tp::CLEAR_MARKER}, refusal(3)},
      {tp::CMD_WIFI_CHANNEL, {3}, refusal(3)},
      {tp::CMD_WIFI_MAXCONN, {3}, refusal(3)},
      {tp::CMD_WIFI_CONFIG, ap_record(false, 1, 1, "a", ""), refusal(3)},
      {tp::CMD_STA_ENABLE, {1}, refusal(2)},
      {tp::CMD_STA_SSID, text("net"), refusal(3)},
      {tp::CMD_STA_PSK, text("password9"), refusal(3)},
      {tp::CMD_STA_CONFIG, sta_record(false, "a", ""), refusal(3)},
      {tp::CMD_MESH_ENABLE, {}, kiss(tp::CMD_MESH_ENABLE, {0})},
      {tp::CMD_MESH_ENABLE, {1}, refusal(3)},
      {tp::CMD_MESH_CHANNEL, {}, kiss(tp::CMD_MESH_CHANNEL, {0})},
      {tp::CMD_MESH_CHANNEL, {5}, refusal(3)},
  };
  for (const Case& c : cases) {
    // The command is turned into an int because a std::uint8_t would print as a character.
    EXPECT_EQ(h.ask(c.cmd, c.request), c.reply) << std::hex << int{c.cmd} << " with " << c.request.size();
  }
  // A refused save may not leave a record behind, not even a partial one.
  for (KvKind k : {KvKind::WifiAp, KvKind::WifiSta, KvKind::Mesh}) EXPECT_FALSE(h.store->has(k));
}

}  // namespace
